/*
 * Implements a blocking HTTP/1.1 client in which libcurl only opens the connection and does the
 * TLS handshake (CURLOPT_CONNECT_ONLY), and every request and response byte then passes through
 * curl_easy_send and curl_easy_recv. mg_connection keeps one receive buffer that the head parser,
 * the line reader and the body readers all consume from. Bytes that arrive with the head therefore
 * stay buffered for the body, and bytes past a body's end are left unread. The calls must come in
 * order: mg_connect_client, mg_write or mg_printf for the request, mg_get_response, then mg_read
 * until it returns 0. The first write decides whether the request is a HEAD request, and
 * mg_get_response chooses the body framing that mg_read follows.
 */
#include "http_client_connection.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <poll.h>
#include <strings.h>

#include <curl/curl.h>

#include "string_utils.hpp"

namespace ruk {

namespace {

// The limit on a response head, without its closing empty line; mg_get_response reports a larger
// head as 413.
constexpr size_t maxHeadSize = 16384;
constexpr size_t maxLineSize = 4096;            // chunk size lines and trailers
// Used when the options give no positive timeout; reads then wait without limit, but connecting
// and writing are still bounded.
constexpr double defaultConnectSeconds = 60;
constexpr double defaultWriteSeconds = 60;      // a peer that stops reading must not hold the worker forever

using Clock = std::chrono::steady_clock;

// When limited is false there is no deadline and at is never read.
struct Deadline
{
  bool limited = false;
  Clock::time_point at;
};

// Any seconds <= 0 gives no limit, so mg_timeout_none and mg_timeout_stream both wait without
// limit. For example, 0.05 gives a deadline 50 ms from now.
Deadline deadlineAfter(double seconds)
{
  Deadline d;
  if (seconds > 0) {
    d.limited = true;
    d.at = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  }
  return d;
}

/// -1 for no limit, as poll takes it.
int remainingMillis(const Deadline& d)
{
  if (!d.limited) return -1;
  // duration_cast truncates, so the +1 rounds up: with 0.4 ms left the count is 0 and becomes 1.
  // Without it poll would be given 0, return at once and report a timeout early. A deadline
  // already past gives a count of 0 or less.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(d.at - Clock::now()).count() + 1;
  if (left <= 0) return 0;
  // poll takes an int, so very long waits are clamped.
  return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

void setErrorText(char* buffer, size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));

// Does nothing without a usable buffer; vsnprintf truncates long texts and always terminates them
// within size.
void setErrorText(char* buffer, size_t size, const char* format, ...)
{
  if (!buffer || size == 0) return;
  va_list args;
  va_start(args, format);
  vsnprintf(buffer, size, format, args);
  va_end(args);
}

// curl_global_init runs once per process, and its result is kept so that every later connect fails
// in the same way if it failed.
std::once_flag curlInitOnce;
CURLcode curlInitResult = CURLE_FAILED_INIT;

bool isHostNameChar(char c)
{
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
}

/// The host as it goes into a URL, or empty when it is no plain name or address: nothing in it may
/// change which server the URL names.
std::string urlHost(const char* host)
{
  // A null host becomes empty and is rejected below.
  std::string h = host ? host : "";
  // Brackets around an IPv6 literal are stripped for the check. Because size must be > 2, "[]" is
  // kept as it is and then fails the character check.
  if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  // 253 characters is the longest DNS name.
  if (h.empty() || h.size() > 253) return "";
  // Any colon makes the host an IPv6 literal, in which only hex digits, colons and dots may
  // appear. "host:80" therefore fails at its 'h', so no port or user part can slip in.
  bool ipv6 = h.find(':') != std::string::npos;
  for (char c : h) {
    bool ok = ipv6 ? (std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.') : isHostNameChar(c);
    if (!ok) return "";
  }
  // An IPv6 literal needs brackets again inside a URL, whether or not the caller gave them.
  return ipv6 ? "[" + h + "]" : h;
}

bool equalsNoCase(const std::string& a, const char* b)
{
  return strcasecmp(a.c_str(), b) == 0;
}

// Strips spaces and tabs at both ends; a string made only of them gives "".
std::string trimmed(const std::string& s)
{
  size_t start = s.find_first_not_of(" \t");
  if (start == std::string::npos) return "";
  size_t end = s.find_last_not_of(" \t");
  return s.substr(start, end - start + 1);
}

} // namespace

// The state of one connection across the calls below, in the order those calls must come.
struct mg_connection
{
  enum class Body { none, untilClose, length, chunked };
  enum class Chunk { sizeLine, data, dataEnd, trailer, done };

  CURL* curl = nullptr;                        // owned; holds the socket and the TLS session
  curl_socket_t socket = CURL_SOCKET_BAD;      // curl's
  char curlError[CURL_ERROR_SIZE] = {};        // curl writes its texts here while the handle lives
  // Replaced by the options' timeout in mg_connect_client when that timeout is positive.
  double timeout = mg_timeout_none;
  bool requestStarted = false;
  bool headRequest = false;                    // a HEAD response has no body whatever it announces

  // Consuming advances inputStart instead of erasing, so taking many small pieces does not copy
  // the rest of the buffer each time.
  std::string input;                           // received, from inputStart on not yet consumed
  size_t inputStart = 0;

  std::string statusText;                      // storage behind info
  std::string httpVersion;
  std::vector<std::pair<std::string, std::string>> headers;
  // Its pointers refer to statusText, httpVersion and the header strings, so they stay valid until
  // the next mg_get_response or until close.
  mg_response_info info = {};

  Body body = Body::none;
  uint64_t remaining = 0;                      // of the body (length) or of the current chunk
  Chunk chunk = Chunk::sizeLine;

  size_t buffered() const { return input.size() - inputStart; }
  const char* bufferedData() const { return input.data() + inputStart; }

  // When everything is consumed the buffer resets for free. Otherwise the consumed prefix is
  // erased only once it passes 64 KiB, which spreads the cost of that copy over many reads.
  void consume(size_t n)
  {
    inputStart += n;
    if (inputStart == input.size()) {
      input.clear();
      inputStart = 0;
    }
    else if (inputStart > 65536) {
      input.erase(0, inputStart);
      inputStart = 0;
    }
  }

  // Copies what is already buffered, possibly 0 bytes; it never receives.
  size_t take(char* dst, size_t length)
  {
    size_t n = std::min(length, buffered());
    std::memcpy(dst, bufferedData(), n);
    consume(n);
    return n;
  }

  /// 1 ready, 0 timed out, -1 failed (errno set).
  int waitFor(short events, const Deadline& deadline)
  {
    // A poll interrupted by a signal is retried with the time that remains, so the whole wait is
    // still bounded by the one deadline.
    for (;;) {
      struct pollfd pfd = {socket, events, 0};
      int r = poll(&pfd, 1, remainingMillis(deadline));
      if (r > 0) return 1;
      if (r == 0) return 0;
      if (errno != EINTR) return -1;
    }
  }

  /// Appends received bytes to input: their count, 0 when the peer closed, -1 (errno set) or mg_read_timeout.
  int receiveMore(const Deadline& deadline)
  {
    // Returns after the first successful receive. curl_easy_recv reports a closed peer as CURLE_OK
    // with 0 bytes, which becomes the 0 result. CURLE_AGAIN means no data yet and leads to a wait.
    // Every other curl error is reported to callers as ECONNRESET.
    char chunkBuffer[16384];
    for (;;) {
      size_t got = 0;
      CURLcode rc = curl_easy_recv(curl, chunkBuffer, sizeof(chunkBuffer), &got);
      if (rc == CURLE_OK) {
        input.append(chunkBuffer, got);
        return static_cast<int>(got);
      }
      if (rc != CURLE_AGAIN) {
        errno = ECONNRESET;
        return -1;
      }
      int w = waitFor(POLLIN, deadline);
      if (w == 0) return mg_read_timeout;
      if (w < 0) return -1;
    }
  }

  /// Takes one line without its line end: 1, or what receiveMore reported (a close becomes -1).
  int takeLine(std::string& line, const Deadline& deadline)
  {
    // Looks only in buffered data, then receives more and searches again. The check after the
    // search means a line longer than maxLineSize without a newline fails with EPROTO instead of
    // growing the buffer. A close in the middle of a line is an error, not an end.
    for (;;) {
      const char* start = bufferedData();
      const void* nl = std::memchr(start, '\n', buffered());
      if (nl) {
        size_t length = static_cast<size_t>(static_cast<const char*>(nl) - start);
        line.assign(start, length);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        consume(length + 1);
        return 1;
      }
      if (buffered() > maxLineSize) {
        errno = EPROTO;
        return -1;
      }
      int r = receiveMore(deadline);
      if (r == 0) {
        errno = ECONNRESET;
        return -1;
      }
      if (r < 0) return r;
    }
  }

  /// Makes sure some body bytes are buffered: 1, or what receiveMore reported.
  int fillSome(const Deadline& deadline)
  {
    if (buffered() > 0) return 1;
    return receiveMore(deadline);
  }

  // Never takes more than remaining, so what follows the body stays buffered: with Content-Length
  // 5 and "helloEXTRA" buffered, a 7-byte read takes "hello" and leaves "EXTRA". A close before
  // remaining reaches 0 is ECONNRESET.
  int readFixed(char* dst, size_t length, const Deadline& deadline)
  {
    int r = fillSome(deadline);
    if (r == 0) {
      errno = ECONNRESET;   // the body ended before its announced size
      return -1;
    }
    if (r < 0) return r;
    size_t n = take(dst, static_cast<size_t>(std::min<uint64_t>(length, remaining)));
    remaining -= n;
    return static_cast<int>(n);
  }

  // A state machine whose state lives in chunk and remaining, so a read that ends inside a chunk,
  // or between a chunk and its line end, resumes there on the next call. Each call returns at most
  // the rest of one chunk, and mg_read loops to fill its buffer.
  int readChunked(char* dst, size_t length, const Deadline& deadline)
  {
    std::string line;
    for (;;) {
      switch (chunk) {
      case Chunk::sizeLine: {
        int r = takeLine(line, deadline);
        if (r <= 0) return r;
        if (!parseChunkSize(line)) {
          errno = EPROTO;
          return -1;
        }
        // A zero-size chunk ends the data; the trailer lines that follow are read and discarded.
        chunk = remaining == 0 ? Chunk::trailer : Chunk::data;
        break;
      }
      case Chunk::data: {
        int r = readFixed(dst, length, deadline);
        // Only after the chunk's last bytes are taken does the reader expect the chunk's line end.
        if (r > 0 && remaining == 0) chunk = Chunk::dataEnd;
        return r;
      }
      case Chunk::dataEnd: {
        int r = takeLine(line, deadline);
        if (r <= 0) return r;
        // The data must be followed directly by a line end. With "2\r\nabX\r\n" the reader gets
        // "ab", and the next line "X" fails with EPROTO.
        if (!line.empty()) {
          errno = EPROTO;
          return -1;
        }
        chunk = Chunk::sizeLine;
        break;
      }
      case Chunk::trailer: {
        int r = takeLine(line, deadline);
        if (r <= 0) return r;
        if (line.empty()) chunk = Chunk::done;
        break;
      }
      case Chunk::done:
        return 0;
      }
    }
  }

  // Takes hex digits, then optional spaces or tabs, then either the end of the line or a ';' whose
  // extension is ignored. For example, "6;x=1" gives 6, and "zz" has no digits and fails.
  bool parseChunkSize(const std::string& line)
  {
    uint64_t size = 0;
    size_t digits = 0;
    size_t i = 0;
    for (; i < line.size() && std::isxdigit(static_cast<unsigned char>(line[i])); i++) {
      // Fifteen hex digits stay below 2^60, so size cannot overflow a uint64_t.
      if (++digits > 15) return false;   // no body is that large; refuse before overflowing
      char c = line[i];
      // OR-ing with 0x20 lowercases 'A' to 'F', so both cases decode the same.
      size = size * 16 + static_cast<uint64_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
    }
    if (digits == 0) return false;
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) i++;
    if (i < line.size() && line[i] != ';') return false;
    remaining = size;
    return true;
  }

  // For untilClose, a close from the peer is the clean end (0). For length, 0 is returned once
  // remaining reaches 0, without touching the socket.
  int readBody(char* dst, size_t length, const Deadline& deadline)
  {
    switch (body) {
    case Body::none:
      return 0;
    case Body::untilClose: {
      int r = fillSome(deadline);
      if (r <= 0) return r;
      return static_cast<int>(take(dst, length));
    }
    case Body::length:
      if (remaining == 0) return 0;
      return readFixed(dst, length, deadline);
    case Body::chunked:
      return readChunked(dst, length, deadline);
    }
    return 0;
  }

  /// 0, or 400 for a malformed head. headText holds the lines without the empty one.
  int parseHead(const std::string& headText)
  {
    headers.clear();
    size_t pos = 0;
    bool first = true;
    while (pos < headText.size()) {
      size_t nl = headText.find('\n', pos);
      if (nl == std::string::npos) nl = headText.size();
      std::string line = headText.substr(pos, nl - pos);
      pos = nl + 1;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (first) {
        if (!parseStatusLine(line)) return 400;
        first = false;
        continue;
      }
      size_t colon = line.find(':');
      // folded continuation lines are obsolete and a known way to smuggle headers
      if (colon == std::string::npos || colon == 0 || line[0] == ' ' || line[0] == '\t') return 400;
      std::string name = line.substr(0, colon);
      if (name.find_first_of(" \t") != std::string::npos) return 400;
      headers.emplace_back(name, trimmed(line.substr(colon + 1)));
    }
    return first ? 400 : 0;
  }

  // Expects "HTTP/", a version up to the first space, exactly three digits from 100 to 599, then
  // either the end of the line or a space and the reason. For example, "HTTP/1.1 404 Not Found"
  // gives sp 8, version "1.1", code 404 and reason "Not Found". In "HTTP/1.1 2000 OK" the fourth
  // digit sits where a space must be, so it fails.
  bool parseStatusLine(const std::string& line)
  {
    if (line.compare(0, 5, "HTTP/") != 0) return false;
    size_t sp = line.find(' ');
    // Guarantees that the three code characters exist before they are indexed.
    if (sp == std::string::npos || sp + 4 > line.size()) return false;
    httpVersion = line.substr(5, sp - 5);
    int code = 0;
    for (size_t i = sp + 1; i < sp + 4; i++) {
      if (!std::isdigit(static_cast<unsigned char>(line[i]))) return false;
      code = code * 10 + (line[i] - '0');
    }
    if (code < 100 || code > 599) return false;
    if (sp + 4 < line.size() && line[sp + 4] != ' ') return false;
    statusText = sp + 5 <= line.size() ? line.substr(std::min(sp + 5, line.size())) : "";
    info.status_code = code;
    return true;
  }

  /// 0, or 400 when the framing headers contradict themselves.
  int chooseBodyFraming()
  {
    long long length = -1;
    const std::string* transferEncoding = nullptr;
    for (auto& h : headers) {
      if (equalsNoCase(h.first, "Content-Length")) {
        const std::string& v = h.second;
        if (v.empty() || v.size() > 18 || v.find_first_not_of("0123456789") != std::string::npos) return 400;
        long long value = std::stoll(v);
        if (length >= 0 && value != length) return 400;
        length = value;
      }
      else if (equalsNoCase(h.first, "Transfer-Encoding")) {
        transferEncoding = &h.second;
      }
    }
    // Reported as given even when there is no body; a 204 with Content-Length 5 shows 5.
    info.content_length = length;
    int status = info.status_code;
    if (headRequest || status == 204 || status == 304 || status < 200) {
      body = Body::none;
    }
    else if (transferEncoding) {
      // the framing is chunked only when chunked is the last coding applied
      std::string te = *transferEncoding;
      // Only the last coding in the list matters: "gzip, Chunked" gives "Chunked", which means
      // chunked framing. A list ending in any other coding makes the body run until the close.
      size_t comma = te.rfind(',');
      std::string last = trimmed(comma == std::string::npos ? te : te.substr(comma + 1));
      body = equalsNoCase(last, "chunked") ? Body::chunked : Body::untilClose;
      info.content_length = -1;
      chunk = Chunk::sizeLine;
    }
    else if (length >= 0) {
      body = Body::length;
      remaining = static_cast<uint64_t>(length);
    }
    else {
      body = Body::untilClose;
    }
    return 0;
  }

  // Runs only after the framing succeeded. Headers beyond mg_max_headers are left out of info and
  // so cannot be found by mg_get_header, though chooseBodyFraming already saw them.
  void publishInfo()
  {
    info.status_text = statusText.c_str();
    info.http_version = httpVersion.c_str();
    info.num_headers = static_cast<int>(std::min<size_t>(headers.size(), mg_max_headers));
    for (int i = 0; i < info.num_headers; i++) {
      info.http_headers[i].name = headers[static_cast<size_t>(i)].first.c_str();
      info.http_headers[i].value = headers[static_cast<size_t>(i)].second.c_str();
    }
  }
};

// Validates the options before libcurl is initialized. It then has curl perform only the
// connection and, with useSsl, the TLS handshake, and takes curl's socket so that later calls can
// poll it. On failure the text comes from curl's error buffer or, when that is empty, from the
// error code, and the handle is freed.
mg_connection* mg_connect_client(const mg_client_options* options, int useSsl, char* errorBuffer,
                                 size_t errorBufferSize)
{
  if (errorBuffer && errorBufferSize > 0) errorBuffer[0] = 0;
  if (!options) {
    setErrorText(errorBuffer, errorBufferSize, "No client options");
    return nullptr;
  }
  std::string host = urlHost(options->host);
  if (host.empty()) {
    setErrorText(errorBuffer, errorBufferSize, "Invalid host name");
    return nullptr;
  }
  if (options->port <= 0 || options->port > 65535) {
    setErrorText(errorBuffer, errorBufferSize, "Invalid port");
    return nullptr;
  }
  std::call_once(curlInitOnce, [] { curlInitResult = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (curlInitResult != CURLE_OK) {
    setErrorText(errorBuffer, errorBufferSize, "Cannot initialize TLS: %s", curl_easy_strerror(curlInitResult));
    return nullptr;
  }
  mg_connection* conn = new mg_connection;
  conn->timeout = options->timeout > 0 ? options->timeout : mg_timeout_none;
  conn->curl = curl_easy_init();
  if (!conn->curl) {
    delete conn;
    setErrorText(errorBuffer, errorBufferSize, "Cannot create connection");
    return nullptr;
  }
  CURL* c = conn->curl;
  // The host has passed urlHost, so nothing in it can change which server curl connects to.
  std::string url = formatString("%s://%s:%d/", useSsl ? "https" : "http", host.c_str(), options->port);
  double connectSeconds = options->timeout > 0 ? options->timeout : defaultConnectSeconds;
  // A very short timeout still gives at least 1 ms: 0.0001 s computes to 0 ms and becomes 1.
  long connectMillis = std::max(1L, static_cast<long>(connectSeconds * 1000));
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, conn->curlError);
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_CONNECT_ONLY, 1L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);         // worker threads must not get SIGALRM
  curl_easy_setopt(c, CURLOPT_PROXY, "");            // the request line is written for the server itself
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, connectMillis);
  if (useSsl) {
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    const char* ca = options->server_cert;
    // Only a real file name replaces curl's default CA store; null, "" and "*" keep the default.
    if (ca && *ca && std::strcmp(ca, "*") != 0) curl_easy_setopt(c, CURLOPT_CAINFO, ca);
    if (options->client_cert && *options->client_cert) {
      curl_easy_setopt(c, CURLOPT_SSLCERT, options->client_cert);
      curl_easy_setopt(c, CURLOPT_SSLCERTTYPE, "PEM");
    }
  }
  CURLcode rc = curl_easy_perform(c);
  if (rc == CURLE_OK) rc = curl_easy_getinfo(c, CURLINFO_ACTIVESOCKET, &conn->socket);
  if (rc != CURLE_OK || conn->socket == CURL_SOCKET_BAD) {
    setErrorText(errorBuffer, errorBufferSize, "%s", conn->curlError[0] ? conn->curlError : curl_easy_strerror(rc));
    mg_close_connection(conn);
    return nullptr;
  }
  return conn;
}

// Loops over partial sends until all bytes are out. One deadline covers the whole call, and a
// timeout fails with ETIMEDOUT. After a failure, part of the data may already have been sent.
// Lengths above INT_MAX are refused because the result is an int.
int mg_write(mg_connection* conn, const void* data, size_t length)
{
  if (!conn || (!data && length > 0) || length > INT_MAX) {
    errno = EINVAL;
    return -1;
  }
  if (!conn->requestStarted) {
    conn->requestStarted = true;
    // Only the first write of the connection is checked, so a HEAD request must begin with "HEAD "
    // in that first write.
    conn->headRequest = length >= 5 && std::memcmp(data, "HEAD ", 5) == 0;
  }
  Deadline deadline = deadlineAfter(conn->timeout > 0 ? conn->timeout : defaultWriteSeconds);
  const char* p = static_cast<const char*>(data);
  size_t left = length;
  while (left > 0) {
    size_t sent = 0;
    CURLcode rc = curl_easy_send(conn->curl, p, left, &sent);
    if (rc == CURLE_OK) {
      p += sent;
      left -= sent;
      continue;
    }
    if (rc != CURLE_AGAIN) {
      errno = ECONNRESET;
      return -1;
    }
    int w = conn->waitFor(POLLOUT, deadline);
    if (w == 0) errno = ETIMEDOUT;
    if (w != 1) return -1;
  }
  return static_cast<int>(length);
}

int mg_printf(mg_connection* conn, const char* format, ...)
{
  std::string text;
  va_list args;
  va_start(args, format);
  // The whole text is formatted first and sent with a single mg_write, so the result is its length
  // or -1.
  formatStringV(text, false, format, args);
  va_end(args);
  return mg_write(conn, text.data(), text.size());
}

// Repeatedly scans the buffered bytes for the empty line that ends the head, and receives more
// until it is found. Interim 1xx heads are parsed and discarded, and bytes after them stay
// buffered for the next head. Status 101 counts as final. Only 400 and 413 go to parseError;
// connection problems go to errorBuffer as text.
int mg_get_response(mg_connection* conn, char* errorBuffer, size_t errorBufferSize, int* parseError)
{
  if (parseError) *parseError = 0;
  if (errorBuffer && errorBufferSize > 0) errorBuffer[0] = 0;
  if (!conn) {
    setErrorText(errorBuffer, errorBufferSize, "No connection");
    return -1;
  }
  auto fail = [&](int code) {
    if (parseError) *parseError = code;
    return -1;
  };
  Deadline deadline = deadlineAfter(conn->timeout);
  size_t searchFrom = 0;
  for (;;) {
    // the head ends with an empty line; bare newlines are tolerated as line ends
    const std::string pending(conn->bufferedData(), std::min(conn->buffered(), maxHeadSize + 4));
    size_t end = std::string::npos;
    size_t endLength = 0;
    for (size_t i = searchFrom; i < pending.size(); i++) {
      if (pending[i] != '\n') continue;
      if (i + 1 < pending.size() && pending[i + 1] == '\n') {
        // end is just past the first of the two newlines, so headText keeps the last header's line
        // end and endLength covers the rest. In "OK\r\n\r\nBODY", the newline is followed by
        // "\r\n", so end points at that '\r', endLength is 2, and consuming end + 2 leaves "BODY"
        // buffered.
        end = i + 1;
        endLength = 1;
        break;
      }
      if (i + 2 < pending.size() && pending[i + 1] == '\r' && pending[i + 2] == '\n') {
        end = i + 1;
        endLength = 2;
        break;
      }
    }
    if (end != std::string::npos) {
      if (end > maxHeadSize) return fail(413);
      std::string headText = pending.substr(0, end);
      conn->consume(end + endLength);
      searchFrom = 0;
      int code = conn->parseHead(headText);
      if (code) return fail(code);
      int status = conn->info.status_code;
      if (status >= 100 && status < 200 && status != 101) continue;   // interim answer, the real one follows
      code = conn->chooseBodyFraming();
      if (code) return fail(code);
      conn->publishInfo();
      return 0;
    }
    if (pending.size() > maxHeadSize) return fail(413);
    // The scan restarts 2 bytes back, so a terminator split across two receives is still found
    // without scanning everything again.
    searchFrom = pending.size() >= 2 ? pending.size() - 2 : 0;
    int r = conn->receiveMore(deadline);
    if (r == 0) {
      setErrorText(errorBuffer, errorBufferSize, "Connection closed before the response was complete");
      return -1;
    }
    if (r == mg_read_timeout) {
      setErrorText(errorBuffer, errorBufferSize, "Timeout waiting for the response");
      return -1;
    }
    if (r < 0) {
      setErrorText(errorBuffer, errorBufferSize, "Error reading the response: %s", std::strerror(errno));
      return -1;
    }
  }
}

// Before a successful mg_get_response, the fields hold what earlier parsing left, starting from
// all zero and null.
const mg_response_info* mg_get_response_info(const mg_connection* conn)
{
  return conn ? &conn->info : nullptr;
}

// Returns the first header of that name among those kept in info.
const char* mg_get_header(const mg_connection* conn, const char* name)
{
  if (!conn || !name) return nullptr;
  for (int i = 0; i < conn->info.num_headers; i++) {
    if (strcasecmp(conn->info.http_headers[i].name, name) == 0) return conn->info.http_headers[i].value;
  }
  return nullptr;
}

// The timeout covers the whole call, not each receive. Apart from streaming reads, it keeps
// reading until the buffer is full, so several chunks can be merged into one result. For example,
// with Content-Length 100, only 3 bytes sent and a 0.05 s timeout, the call returns 3, and the
// next call returns mg_read_timeout.
int mg_read(mg_connection* conn, void* buffer, size_t length, double timeout)
{
  if (!conn || !buffer) {
    errno = EINVAL;
    return -1;
  }
  if (length == 0) return 0;
  // The result is an int, so a single read is capped at INT_MAX bytes.
  length = std::min<size_t>(length, INT_MAX);
  const bool streaming = timeout == mg_timeout_stream;
  Deadline deadline = deadlineAfter(timeout);
  char* dst = static_cast<char*>(buffer);
  size_t got = 0;
  while (got < length) {
    int r = conn->readBody(dst + got, length - got, deadline);
    if (r > 0) {
      got += static_cast<size_t>(r);
      if (streaming) break;
      continue;
    }
    // what was read is handed out first; the end, timeout or failure shows on the next call
    if (got > 0) break;
    return r;
  }
  return static_cast<int>(got);
}

// curl_easy_cleanup also closes the socket curl opened.
void mg_close_connection(mg_connection* conn)
{
  if (!conn) return;
  if (conn->curl) curl_easy_cleanup(conn->curl);
  delete conn;
}

} // namespace ruk
