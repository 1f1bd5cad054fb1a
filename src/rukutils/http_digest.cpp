#include "http_digest.hpp"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <strings.h>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "string_utils.hpp"

namespace ruk {

namespace {

constexpr size_t authorizationBufferSize = 8192;
constexpr size_t authInfoCopySize = 8192;
constexpr size_t cnonceBytes = 16;

void setErrorText(char* buffer, size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));

void setErrorText(char* buffer, size_t size, const char* format, ...)
{
  if (!buffer || size == 0) return;
  va_list args;
  va_start(args, format);
  vsnprintf(buffer, size, format, args);
  va_end(args);
}

void clearErrorText(char* buffer, size_t size)
{
  if (buffer && size > 0) buffer[0] = 0;
}

/// Calls handler(name, value) for each parameter of a challenge or "Authentication-Info" text,
/// terminating the tokens in place.
template <typename Handler> void parseAuthParams(char* p, Handler handler)
{
  for (;;) {
    while (*p == ' ' || *p == '\t' || *p == ',') p++;
    char* name = p;
    while (*p && *p != '=') p++;
    if (p == name || !*p) return;
    *p++ = 0;
    char* value;
    if (*p == '"') {
      value = ++p;
      while (*p && *p != '"') {
        if (*p == '\\' && p[1]) p++;   // an escaped character, kept as it stands
        p++;
      }
      if (*p) *p++ = 0;
      if (*p == ',') p++;
    }
    else {
      value = p;
      while (*p && *p != ',' && *p != ' ') p++;
      if (*p) *p++ = 0;
    }
    handler(name, value);
  }
}

/// A state from the text behind "Digest " of a WWW-Authenticate header value.
mg_digest_auth_info* newDigestState(const char* headerValue)
{
  size_t length = std::strlen(headerValue);
  if (length < 7) return nullptr;
  size_t textSize = length - 6;   // the parameters after "Digest " and their NUL
  auto* state = static_cast<mg_digest_auth_info*>(std::calloc(1, sizeof(mg_digest_auth_info) + textSize));
  if (!state) return nullptr;
  state->textlen = static_cast<int>(textSize);
  state->text = reinterpret_cast<char*>(state + 1);
  std::memcpy(state->text, headerValue + 7, textSize);   // with the NUL
  parseAuthParams(state->text, [state](char* name, char* value) {
    if (std::strcmp(name, "realm") == 0) state->realm = value;
    else if (std::strcmp(name, "domain") == 0) state->domain = value;
    else if (std::strcmp(name, "nonce") == 0) state->nonce = value;
    else if (std::strcmp(name, "opaque") == 0) state->opaque = value;
    else if (std::strcmp(name, "algorithm") == 0) state->algorithm = value;
    else if (std::strcmp(name, "stale") == 0) state->stale = value;
    else if (std::strcmp(name, "qop") == 0) state->qop = value;
  });
  return state;
}

/// The first Digest challenge among the response's WWW-Authenticate headers.
const char* digestChallenge(const mg_connection* conn)
{
  const mg_response_info* info = mg_get_response_info(conn);
  if (!info) return nullptr;
  for (int i = 0; i < info->num_headers; i++) {
    const mg_header& h = info->http_headers[i];
    if (strcasecmp(h.name, "WWW-Authenticate") == 0 && strncasecmp(h.value, "Digest ", 7) == 0) return h.value;
  }
  return nullptr;
}

bool containsNoCase(const char* text, const char* part)
{
  size_t n = std::strlen(part);
  for (; *text; text++) {
    if (strncasecmp(text, part, n) == 0) return true;
  }
  return false;
}

/// Lower-case hexadecimal MD5 of text; false when the digest is not available.
bool md5Hex(const std::string& text, std::string& hex)
{
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestLength = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &digestLength, EVP_md5(), nullptr) != 1) return false;
  hex.clear();
  for (unsigned int i = 0; i < digestLength; i++) appendFormat(hex, "%02x", digest[i]);
  return true;
}

/// A client nonce no one can predict.
bool makeClientNonce(std::string& cnonce)
{
  unsigned char bytes[cnonceBytes];
  if (RAND_bytes(bytes, sizeof(bytes)) != 1) return false;
  cnonce.clear();
  for (unsigned char b : bytes) appendFormat(cnonce, "%02x", b);
  return true;
}

/// Values that go into the request must not end its line or header.
bool isSingleLine(const char* text)
{
  return text && !std::strpbrk(text, "\r\n");
}

bool isValidRequestLine(const char* method, const char* path)
{
  if (!method || !*method || !path || !*path) return false;
  for (const char* p = method; *p; p++) {
    if (static_cast<unsigned char>(*p) <= ' ' || *p == 0x7f) return false;
  }
  for (const char* p = path; *p; p++) {
    if (static_cast<unsigned char>(*p) <= ' ' || *p == 0x7f) return false;
  }
  return true;
}

struct DigestStateFree
{
  void operator()(mg_digest_auth_info* state) const { std::free(state); }
};

struct ConnectionCloser
{
  void operator()(mg_connection* conn) const { mg_close_connection(conn); }
};

} // namespace

int mg_make_digest_authorization(mg_digest_auth_info* state, const char* uri, const char* method, const char* user,
                                 const char* password, char* buffer, size_t bufferSize)
{
  if (!state || !uri || !method || !user || !password || !buffer || bufferSize == 0) return 0;
  if (!state->realm || !state->nonce || !state->qop || !containsNoCase(state->qop, "auth")) return 0;
  if (!isSingleLine(uri) || !isSingleLine(method) || !isSingleLine(user) || std::strchr(user, '"')) return 0;
  std::string cnonce;
  if (!makeClientNonce(cnonce)) return 0;
  std::string nc = formatString("%08X", state->nc + 1);
  std::string ha1, ha2, response;
  if (!md5Hex(formatString("%s:%s:%s", user, state->realm, password), ha1)) return 0;
  if (!md5Hex(formatString("%s:%s", method, uri), ha2)) return 0;
  if (!md5Hex(formatString("%s:%s:%s:%s:auth:%s", ha1.c_str(), state->nonce, nc.c_str(), cnonce.c_str(), ha2.c_str()),
              response)) {
    return 0;
  }
  std::string header = formatString(
    "Authorization: Digest username=\"%s\", realm=\"%s\", nonce=\"%s\", uri=\"%s\", response=\"%s\", "
    "algorithm=\"MD5\", cnonce=\"%s\", nc=%s, qop=\"auth\"",
    user, state->realm, state->nonce, uri, response.c_str(), cnonce.c_str(), nc.c_str());
  if (state->opaque) appendFormat(header, ", opaque=\"%s\"", state->opaque);
  header += "\r\n";
  if (header.size() >= bufferSize) return 0;
  std::memcpy(buffer, header.c_str(), header.size() + 1);
  state->nc++;
  return 1;
}

int mg_get_next_nonce(mg_connection* conn, char* buffer)
{
  const char* header = mg_get_header(conn, "Authentication-Info");
  if (!header || !buffer) return 0;
  std::string copy(header, std::min(std::strlen(header), authInfoCopySize - 1));
  const char* nextNonce = nullptr;
  parseAuthParams(&copy[0], [&nextNonce](char* name, char* value) {
    if (std::strcmp(name, "nextnonce") == 0) nextNonce = value;
  });
  if (!nextNonce || !*nextNonce) return 0;
  size_t n = std::min<size_t>(std::strlen(nextNonce), 255);
  std::memcpy(buffer, nextNonce, n);
  buffer[n] = 0;
  return 1;
}

mg_connection* mg_download_auth(const mg_client_options* options, int useSsl, const char* method, const char* path,
                                const char* user, const char* password, mg_digest_auth_info** state,
                                char* errorBuffer, size_t errorBufferSize, const char* headerFormat, ...)
{
  clearErrorText(errorBuffer, errorBufferSize);
  if (!isValidRequestLine(method, path)) {
    setErrorText(errorBuffer, errorBufferSize, "Invalid method or path");
    return nullptr;
  }
  std::string callerHeaders;
  va_list args;
  va_start(args, headerFormat);
  if (headerFormat) formatStringV(callerHeaders, false, headerFormat, args);
  va_end(args);

  // owned here while the request runs, so that an aborted worker still releases them
  std::unique_ptr<mg_digest_auth_info, DigestStateFree> digest;
  std::unique_ptr<mg_connection, ConnectionCloser> conn;
  std::string authorization;        // empty: none sent
  bool fromKeptState = false;
  auto makeAuthorization = [&]() {
    std::string buffer(authorizationBufferSize, '\0');
    if (!mg_make_digest_authorization(digest.get(), path, method, user, password, &buffer[0], buffer.size())) {
      return false;
    }
    authorization = buffer.c_str();
    return true;
  };
  if (state && *state) {
    digest.reset(*state);
    *state = nullptr;
    if (makeAuthorization()) fromKeptState = true;
  }

  // the reason of a failure is collected here, so it is seen even when the caller gave no buffer
  char reason[256] = "";
  for (;;) {
    reason[0] = 0;
    conn.reset(mg_connect_client(options, useSsl, reason, sizeof(reason)));
    if (!conn) break;
    int parseError = 0;
    if (mg_printf(conn.get(), "%s %s HTTP/1.1\r\nHost: %s\r\n%s%s", method, path, options->host,
                  authorization.c_str(), callerHeaders.c_str()) < 0) {
      setErrorText(reason, sizeof(reason), "Error sending request");
    }
    else if (mg_get_response(conn.get(), reason, sizeof(reason), &parseError) != 0) {
      if (parseError) setErrorText(reason, sizeof(reason), "Error parsing response: %d", parseError);
      if (!reason[0]) setErrorText(reason, sizeof(reason), "Error reading response");
    }
    if (reason[0]) {
      conn.reset();
      break;
    }
    // a stale or missing authorization earns one retry; a fresh one refused is the answer
    bool mayRetry = authorization.empty() || fromKeptState;
    if (mg_get_response_info(conn.get())->status_code != 401 || !user || !password || !mayRetry) break;
    const char* challenge = digestChallenge(conn.get());
    if (!challenge) break;
    digest.reset(newDigestState(challenge));
    conn.reset();
    fromKeptState = false;
    if (!makeAuthorization()) break;   // null with an empty reason
  }
  setErrorText(errorBuffer, errorBufferSize, "%s", reason);

  // a state without a connection to show for it, or without a place to keep it, is dropped
  if (digest && conn && state) {
    if (mg_get_next_nonce(conn.get(), digest->nextnonce)) digest->nonce = digest->nextnonce;
    *state = digest.release();
  }
  return conn.release();
}

} // namespace ruk
