#include "rukutils/http_comm.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include <poll.h>
#include <strings.h>
#include <unistd.h>

#include <curl/curl.h>

#include "rukutils/http_digest.hpp"
#include "rukutils/logger.hpp"
#include "rukutils/string_utils.hpp"

namespace ruk {

// ---- HttpCommError

ErrorPtr HttpCommError::errText(ErrorCode code, const char* text)
{
  return ErrorPtr(new HttpCommError(code, text ? text : ""));
}

namespace {

constexpr size_t maxErrorTextLength = 99;            // texts of "no connection" errors are cut there
constexpr size_t authorizationBufferSize = 8192;

// The numbers by which the debug log tells the events of a request apart.
constexpr int completedEvent = 1;
constexpr int cancelledEvent = 3;
constexpr int pieceEvent = 4;

std::once_flag curlGlobalInitOnce;

/// The clients living on this thread, and the loops that know to cancel them when their run ends.
struct ThreadClients
{
  std::set<HttpComm*> clients;      // not owned; each enters and leaves itself
  std::set<MainLoop*> loopsTold;    // not owned; the loops of this thread live as long as it
};

/// Made on first use and never freed: clients held by static objects go after every thread-local
/// object of the main thread is gone.
ThreadClients& threadClients()
{
  thread_local ThreadClients* clients = nullptr;
  if (!clients) clients = new ThreadClients;
  return *clients;
}

void initCurlOnce()
{
  std::call_once(curlGlobalInitOnce, []() { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

/// Real time, also while tests run the main loop on its virtual clock: libcurl measures its own
/// time-outs with it, and so do the read limits.
MicroSeconds realNow()
{
  return std::chrono::duration_cast<std::chrono::microseconds>(
    std::chrono::steady_clock::now().time_since_epoch()).count();
}

bool isTokenChar(char c)
{
  return std::isalnum(static_cast<unsigned char>(c)) || std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

bool isToken(const std::string& text)
{
  return !text.empty() && std::all_of(text.begin(), text.end(), isTokenChar);
}

/// No character that could end a header line or the request line.
bool isSafeHeaderValue(const std::string& text)
{
  return std::none_of(text.begin(), text.end(), [](char c) { return c == '\r' || c == '\n' || c == 0; });
}

/// A path as it may stand in the request line.
bool isSafePath(const std::string& path)
{
  return std::none_of(path.begin(), path.end(),
    [](char c) { return static_cast<unsigned char>(c) <= ' ' || static_cast<unsigned char>(c) == 0x7f; });
}

bool isHostChar(char c)
{
  return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_';
}

/// Splits the URL's host part; false when the host is no plain name or address, so nothing in it
/// can change which server the request goes to.
bool splitHost(const std::string& hostPart, std::string& host, uint16_t& port)
{
  if (!hostPart.empty() && hostPart[0] == '[') {
    size_t close = hostPart.find(']');
    if (close == std::string::npos) return false;
    host = hostPart.substr(0, close + 1);
    std::string inner = hostPart.substr(1, close - 1);
    if (inner.empty() || !std::all_of(inner.begin(), inner.end(),
          [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.'; })) {
      return false;
    }
    if (close + 1 < hostPart.size()) {
      if (hostPart[close + 1] != ':') return false;
      parseHostPort(("x" + hostPart.substr(close + 1)).c_str(), nullptr, &port);
    }
    return true;
  }
  parseHostPort(hostPart.c_str(), &host, &port);
  return !host.empty() && std::all_of(host.begin(), host.end(), isHostChar);
}

/// The "Authorization: ..." line made from the state, without its line end; empty when none can be made.
std::string makeAuthorization(mg_digest_auth_info* state, const std::string& uri, const std::string& method,
  const std::string& user, const std::string& password)
{
  std::string buffer(authorizationBufferSize, '\0');
  if (!mg_make_digest_authorization(state, uri.c_str(), method.c_str(), user.c_str(), password.c_str(), &buffer[0],
        buffer.size())) {
    return "";
  }
  std::string line = buffer.c_str();
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  return line;
}

std::string trimmed(const std::string& s)
{
  size_t start = s.find_first_not_of(" \t\r\n");
  if (start == std::string::npos) return "";
  size_t end = s.find_last_not_of(" \t\r\n");
  return s.substr(start, end - start + 1);
}

} // namespace

// ---- one request with its answer; a Digest challenge makes a second attempt on the wire

struct HttpComm::Exchange
{
  explicit Exchange(HttpComm& comm) : comm(comm) {}
  ~Exchange() { curl_slist_free_all(headerList); }

  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  HttpComm& comm;                   // back pointer

  // fixed when the request starts: later changes of the client's settings count from the next one
  std::string curlUrl;
  std::string path;
  std::string method;
  std::string body;
  std::string contentType;
  std::vector<std::string> headerLines;   // "Name: value", in the map's key order
  std::string username;
  std::string password;
  std::string clientCertificate;
  std::string serverCertCheck;
  std::string caFileFromEnvironment;      // SSL_CERT_FILE, for the check "*"
  std::string caDirFromEnvironment;       // SSL_CERT_DIR
  size_t bufferSize = 2048;
  size_t maxResponseSize = 0;
  MicroSeconds connectLimit = 0;
  MicroSeconds readLimit = 0;             // for the head, and for each buffer-size part of the body
  bool useTls = false;
  bool streamResult = false;
  bool saveHeaders = false;
  int responseDataFd = -1;

  // the attempt on the wire
  std::string authorization;              // "Authorization: ..." line, empty for none
  bool fromKeptState = false;             // the authorization came from the state of an earlier request
  bool mayRetryWithDigest = false;        // a Digest challenge to this attempt earns one more attempt
  struct curl_slist* headerList = nullptr;  // owned; the easy handle points to it during the attempt
  bool inMulti = false;                   // the easy handle is in the multi handle
  char errorText[CURL_ERROR_SIZE] = {};

  // the answer to the attempt
  int status = 0;                         // of the response head being read
  bool headComplete = false;              // the final (non-1xx) response head is in
  bool retryWithDigest = false;           // decided at the end of the head: the body is not wanted
  HttpHeaderMap headers;                  // of the head being read
  bool digestChallenged = false;          // a "WWW-Authenticate: Digest ..." header came
  std::string digestParams;               // the first such challenge's text after "Digest "
  std::string authInfo;                   // "Authentication-Info" value
  bool tooLarge = false;
  size_t bodySize = 0;                    // body bytes received
  std::string pendingPieces;              // streamed data not yet handed out
  size_t pendingOffset = 0;               // of the first byte not handed out

  // read limit: a read starts on connecting, on the end of the head, on sending progress and each
  // time a buffer-size part of the body (any data, when streaming) has come
  bool connected = false;
  MicroSeconds readStart = 0;
  size_t readBytes = 0;
  curl_off_t uploaded = 0;

  void newAttempt();
  void startRead() { readStart = realNow(); readBytes = 0; }
  /// Real time by which the current read must be done; 0 while connecting (libcurl limits that).
  MicroSeconds readDeadline() const { return connected ? readStart + readLimit : 0; }
  void received(size_t length);

  static size_t headerCallback(char* data, size_t size, size_t count, void* context);
  static size_t writeCallback(char* data, size_t size, size_t count, void* context);
  static int connectedCallback(void* context, char* remoteIp, char* localIp, int remotePort, int localPort);
  void headerLine(const std::string& line);
  void headEnded();
  size_t bodyData(const char* data, size_t length);
};

void HttpComm::Exchange::newAttempt()
{
  curl_slist_free_all(headerList);
  headerList = nullptr;
  errorText[0] = 0;
  status = 0;
  headComplete = false;
  retryWithDigest = false;
  headers.clear();
  digestChallenged = false;
  digestParams.clear();
  authInfo.clear();
  tooLarge = false;
  bodySize = 0;
  connected = false;
  uploaded = 0;
}

void HttpComm::Exchange::received(size_t length)
{
  readBytes += length;
  const size_t partSize = streamResult ? 1 : bufferSize;
  if (headComplete && readBytes >= partSize) startRead();
}

size_t HttpComm::Exchange::headerCallback(char* data, size_t size, size_t count, void* context)
{
  Exchange& x = *static_cast<Exchange*>(context);
  x.headerLine(std::string(data, size * count));
  return size * count;
}

size_t HttpComm::Exchange::writeCallback(char* data, size_t size, size_t count, void* context)
{
  Exchange& x = *static_cast<Exchange*>(context);
  const size_t taken = x.bodyData(data, size * count);
  if (taken == size * count) x.received(taken);
  return taken;
}

int HttpComm::Exchange::connectedCallback(void* context, char*, char*, int, int)
{
  // a new connection is up, or a kept one taken: from here on the server has to answer in time
  Exchange& x = *static_cast<Exchange*>(context);
  x.connected = true;
  x.startRead();
  return CURL_PREREQFUNC_OK;
}

void HttpComm::Exchange::headerLine(const std::string& line)
{
  if (headComplete) return;   // trailers of a chunked body
  if (line.compare(0, 5, "HTTP/") == 0) {
    // a new response head: an interim 1xx one before is forgotten
    status = 0;
    headers.clear();
    digestChallenged = false;
    digestParams.clear();
    authInfo.clear();
    size_t space = line.find(' ');
    if (space != std::string::npos) status = std::atoi(line.c_str() + space + 1);
    return;
  }
  std::string text = trimmed(line);
  if (text.empty()) {
    headEnded();
    return;
  }
  size_t colon = text.find(':');
  if (colon == std::string::npos) return;
  std::string name = trimmed(text.substr(0, colon));
  std::string value = trimmed(text.substr(colon + 1));
  if (strcasecmp(name.c_str(), "WWW-Authenticate") == 0 && !digestChallenged &&
      strncasecmp(value.c_str(), "Digest ", 7) == 0) {
    digestChallenged = true;
    digestParams = value.substr(7);
  }
  if (strcasecmp(name.c_str(), "Authentication-Info") == 0) authInfo = value;
  headers[name] = value;
}

void HttpComm::Exchange::headEnded()
{
  if (status >= 100 && status < 200) return;   // an interim response: the real one follows
  headComplete = true;
  startRead();
  if (status == 401 && mayRetryWithDigest && digestChallenged) {
    retryWithDigest = true;
    return;
  }
  if (status == 401) LOG(LOG_DEBUG_LVL, "401 - http auth?");
  if (status != 200) comm.requestError = WebError::fromStatus(static_cast<uint16_t>(status), "HTTP non-ok status");
  if (saveHeaders && comm.responseHeaderMap) *comm.responseHeaderMap = headers;
}

size_t HttpComm::Exchange::bodyData(const char* data, size_t length)
{
  if (!headComplete) return CURL_WRITEFUNC_ERROR;
  // whoever takes the body, in memory, piece by piece or into a file, must not be flooded
  bodySize += length;
  if (bodySize > maxResponseSize) {
    tooLarge = true;
    return CURL_WRITEFUNC_ERROR;
  }
  // the body of a refused attempt is read to its end, so that its connection serves the retry
  if (retryWithDigest) return length;
  if (responseDataFd >= 0) {
    // write errors of the caller's descriptor are not reported
    size_t done = 0;
    while (done < length) {
      ssize_t n = write(responseDataFd, data + done, length - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    return length;
  }
  // pieces are handed out once libcurl has returned: a callback may cancel or drop the client
  if (streamResult) pendingPieces.append(data, length);
  else comm.response.append(data, length);
  return length;
}

// ---- HttpComm

HttpComm::HttpComm(MainLoop& mainLoop) :
  mainLoop(mainLoop)
{
  initCurlOnce();
  threadClients().clients.insert(this);
  if (threadClients().loopsTold.insert(&mainLoop).second) {
    MainLoop* loop = &mainLoop;
    mainLoop.addCleanupHandler([loop]() { loopFinished(*loop); });
  }
}

HttpComm::~HttpComm()
{
  threadClients().clients.erase(this);
  releaseHandles();
  HttpComm::clearCallbacks();
  mainLoop.cancelTimer(startFailureTicket);
  std::free(digestState);
  digestState = nullptr;
}

void HttpComm::loopFinished(MainLoop& loop)
{
  // The loop has dropped its watches and timers: no request of it can go on. Cancelling them lets
  // go of their callbacks (and whatever those hold), and the kept connections are closed while the
  // TLS library is still there, not by destructors after the exit handlers. A client's callback may
  // hold the owner of other clients: one client at a time, looked up afresh.
  while (true) {
    std::set<HttpComm*>& clients = threadClients().clients;
    auto pos = std::find_if(clients.begin(), clients.end(), [&loop](HttpComm* client) {
      return &client->mainLoop == &loop && (client->multiHandle || client->easyHandle || client->inProgress);
    });
    if (pos == clients.end()) return;
    HttpComm* client = *pos;
    client->releaseHandles();
    client->cancelRequest();   // last: letting go of its callback may end the client itself
  }
}

void HttpComm::releaseHandles()
{
  CURLM* multi = static_cast<CURLM*>(multiHandle);
  CURL* curl = static_cast<CURL*>(easyHandle);
  if (multi) {
    // closing the connections must not reach back into this object
    curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, nullptr);
    curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, nullptr);
    if (exchange && exchange->inMulti) curl_multi_remove_handle(multi, curl);
  }
  if (exchange) exchange->inMulti = false;
  for (int fd : watchedSockets) mainLoop.unwatchFd(fd);
  watchedSockets.clear();
  mainLoop.cancelTimer(wakeTicket);
  curlDeadline = 0;
  if (multi) curl_multi_cleanup(multi);
  if (curl) curl_easy_cleanup(curl);
  multiHandle = nullptr;
  easyHandle = nullptr;
}

void HttpComm::clearCallbacks()
{
  responseCallback = nullptr;
  cancelRequest();
}

const char* HttpComm::defaultContentType()
{
  return "text/html; charset=UTF-8";
}

void HttpComm::setHttpAuthCredentials(const std::string& user, const std::string& pw)
{
  username = user;
  password = pw;
}

void HttpComm::clearRequestHeaders()
{
  requestHeaders.clear();
}

void HttpComm::addRequestHeader(const std::string& name, const std::string& value)
{
  if (!isToken(name) || !isSafeHeaderValue(value)) {
    LOG(LOG_WARNING_LVL, "HttpComm: request header refused: name or value would break the request apart");
    return;
  }
  requestHeaders[name] = value;
}

bool HttpComm::startRequest(const char* aUrl, HttpCommCallback aCallback, const char* aMethod,
  const char* aRequestBody, const char* aContentType, int aResponseDataFd, bool saveHeaders, bool aStreamResult)
{
  if (inProgress || !aUrl) return false;
  responseDataFd = aResponseDataFd;
  responseHeaderMap.reset();
  requestError.reset();
  response.clear();
  if (saveHeaders) responseHeaderMap = std::make_shared<HttpHeaderMap>();
  url = aUrl;
  responseCallback = std::move(aCallback);
  method = aMethod ? aMethod : "GET";
  requestBody = aRequestBody ? aRequestBody : "";
  contentType = aContentType ? aContentType : defaultContentType();
  streamResult = aStreamResult;
  inProgress = true;
  requestSerial++;
  ErrorPtr err = beginExchange(saveHeaders);
  if (err) {
    // completes like any request, but not from inside this call
    requestError = err;
    endExchange();
    startFailureTicket = mainLoop.scheduleOnce([this](MLTimer&, MicroSeconds) {
      startFailureTicket = 0;
      HttpCommPtr keepAlive(this);   // the callback may drop the last reference to this client
      complete();
    }, 0);
  }
  return true;
}

ErrorPtr HttpComm::beginExchange(bool saveHeaders)
{
  std::string protocol, hostPart, path;
  parseUrl(url.c_str(), &protocol, &hostPart, &path, nullptr, nullptr);
  uint16_t port;
  bool useTls;
  if (protocol == "http") {
    port = 80;
    useTls = false;
  }
  else if (protocol == "https") {
    port = 443;
    useTls = true;
  }
  else {
    return HttpCommError::errText(HttpCommError::invalidProtocol, "invalid protocol");
  }
  std::string host;
  if (!splitHost(hostPart, host, port)) return HttpCommError::errText(HttpCommError::noConnection, "invalid host");
  path = path.substr(0, path.find('#'));   // a fragment is never sent
  if (path.empty()) path = "/";
  if (!isToken(method) || !isSafePath(path)) {
    return HttpCommError::errText(HttpCommError::noConnection, "Invalid method or path");
  }
  if (!multiHandle) {
    CURLM* multi = curl_multi_init();
    if (multi) {
      curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &HttpComm::socketCallback);
      curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
      curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &HttpComm::timerCallback);
      curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
    }
    multiHandle = multi;
  }
  if (!easyHandle) easyHandle = curl_easy_init();
  if (!multiHandle || !easyHandle) {
    return HttpCommError::errText(HttpCommError::noConnection, "cannot set up the transfer");
  }

  exchange = std::make_unique<Exchange>(*this);
  Exchange& x = *exchange;
  x.curlUrl = formatString("%s://%s:%u%s", protocol.c_str(), host.c_str(), port, path.c_str());
  x.path = path;
  x.method = method;
  x.body = requestBody;
  x.contentType = contentType;
  for (const auto& header : requestHeaders) {
    // libcurl sends "Name;" as a header with an empty value ("Name:" would remove it)
    x.headerLines.push_back(header.second.empty() ? header.first + ";" : header.first + ": " + header.second);
  }
  x.username = username;
  x.password = password;
  x.clientCertificate = clientCertificate;
  x.serverCertCheck = serverCertCheck;
  if (const char* caFile = getenv("SSL_CERT_FILE")) x.caFileFromEnvironment = caFile;
  if (const char* caDir = getenv("SSL_CERT_DIR")) x.caDirFromEnvironment = caDir;
  x.bufferSize = bufferSize;
  x.maxResponseSize = maxResponseSize;
  x.connectLimit = timeout > 0 ? timeout : idleLimit;
  x.readLimit = (timeout > 0 && !streamResult) ? timeout : idleLimit;
  x.useTls = useTls;
  x.streamResult = streamResult;
  x.saveHeaders = saveHeaders;
  x.responseDataFd = responseDataFd;

  const bool haveCredentials = !x.username.empty() && !x.password.empty();
  if (digestState && haveCredentials) {
    x.authorization = makeAuthorization(digestState, path, x.method, x.username, x.password);
    x.fromKeptState = !x.authorization.empty();
  }
  return startAttempt();
}

ErrorPtr HttpComm::startAttempt()
{
  Exchange& x = *exchange;
  x.newAttempt();
  x.mayRetryWithDigest = !x.username.empty() && !x.password.empty() && (x.authorization.empty() || x.fromKeptState);
  CURL* curl = static_cast<CURL*>(easyHandle);
  curl_easy_reset(curl);   // keeps the connections; every option of the request is set below
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, x.errorText);
  curl_easy_setopt(curl, CURLOPT_URL, x.curlUrl.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, std::max<long>(1, static_cast<long>(x.connectLimit / MilliSecond)));
  curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, static_cast<long>(std::clamp<size_t>(x.bufferSize, 1024, 512 * 1024)));
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &Exchange::headerCallback);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &x);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Exchange::writeCallback);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &x);
  curl_easy_setopt(curl, CURLOPT_PREREQFUNCTION, &Exchange::connectedCallback);
  curl_easy_setopt(curl, CURLOPT_PREREQDATA, &x);
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, x.method.c_str());

  // Only the headers of the request format and the caller's go out: every one libcurl would add on
  // its own is named here empty, which keeps it off the wire.
  struct curl_slist* headers = nullptr;
  if (!x.authorization.empty()) headers = curl_slist_append(headers, x.authorization.c_str());
  if (x.method == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  }
  else {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(x.body.size()));
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, x.body.c_str());
    const std::string contentTypeLine = x.body.empty() ? "Content-Type:" : "Content-Type: " + x.contentType;
    headers = curl_slist_append(headers, contentTypeLine.c_str());
  }
  headers = curl_slist_append(headers, "Accept:");
  headers = curl_slist_append(headers, "Expect:");
  for (const auto& line : x.headerLines) headers = curl_slist_append(headers, line.c_str());
  x.headerList = headers;
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);

  if (x.useTls) {
    if (x.serverCertCheck.empty()) {
      curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
      curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
    }
    else {
      curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
      curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
      curl_easy_setopt(curl, CURLOPT_CA_CACHE_TIMEOUT, 0L);   // a changed CA file counts at once
      if (x.serverCertCheck == "*") {
        // the system's trust, with the variables OpenSSL itself honours
        if (!x.caFileFromEnvironment.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, x.caFileFromEnvironment.c_str());
        if (!x.caDirFromEnvironment.empty()) curl_easy_setopt(curl, CURLOPT_CAPATH, x.caDirFromEnvironment.c_str());
      }
      else {
        curl_easy_setopt(curl, CURLOPT_CAINFO, x.serverCertCheck.c_str());
        curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
      }
    }
    if (!x.clientCertificate.empty()) {
      curl_easy_setopt(curl, CURLOPT_SSLCERT, x.clientCertificate.c_str());
      curl_easy_setopt(curl, CURLOPT_SSLKEY, x.clientCertificate.c_str());
    }
  }

  // libcurl asks for a time-out call at once: the transfer starts from the main loop, not from here
  CURLMcode added = curl_multi_add_handle(static_cast<CURLM*>(multiHandle), curl);
  if (added != CURLM_OK) {
    return HttpCommError::err(HttpCommError::noConnection, "%.*s", static_cast<int>(maxErrorTextLength),
      curl_multi_strerror(added));
  }
  x.inMulti = true;
  return ErrorPtr();
}

void HttpComm::attemptDone(int curlResult)
{
  Exchange& x = *exchange;
  const CURLcode result = static_cast<CURLcode>(curlResult);
  curl_multi_remove_handle(static_cast<CURLM*>(multiHandle), static_cast<CURL*>(easyHandle));
  x.inMulti = false;
  if (x.retryWithDigest) {
    // refused: answer the fresh challenge, once
    std::free(digestState);
    digestState = mg_new_digest_auth_info(x.digestParams.c_str());
    x.fromKeptState = false;
    x.authorization = makeAuthorization(digestState, x.path, x.method, x.username, x.password);
    ErrorPtr err;
    if (x.authorization.empty()) {
      err = HttpCommError::errText(HttpCommError::noConnection, "");
      std::free(digestState);
      digestState = nullptr;
    }
    else {
      err = startAttempt();
    }
    if (!err) return;
    requestError = err;
    complete();
    return;
  }
  if (x.tooLarge) {
    // nothing else would show that a peer answers more than it ever should
    LOG(LOG_WARNING_LVL, "HttpComm: answer from %s refused: body larger than %zu bytes", urlForLog(url.c_str()).c_str(),
      x.maxResponseSize);
    requestError = HttpCommError::err(HttpCommError::readError, "HTTP read error: response larger than %zu bytes",
      x.maxResponseSize);
  }
  else if (result != CURLE_OK) {
    const char* text = x.errorText[0] ? x.errorText : curl_easy_strerror(result);
    if (x.headComplete) {
      requestError = HttpCommError::err(HttpCommError::readError, "HTTP read error: %s", text);
    }
    else {
      requestError = HttpCommError::err(HttpCommError::noConnection, "%.*s", static_cast<int>(maxErrorTextLength),
        text);
    }
  }
  if (!x.headComplete) {
    // no answer: the state is not worth keeping
    std::free(digestState);
    digestState = nullptr;
  }
  else if (digestState && mg_get_next_nonce(x.authInfo.c_str(), digestState->nextnonce)) {
    digestState->nonce = digestState->nextnonce;
  }
  complete();
}

void HttpComm::endWithTimeout()
{
  if (!exchange->headComplete) {
    std::free(digestState);
    digestState = nullptr;
  }
  requestError = HttpCommError::errText(HttpCommError::readError, "HTTP read error: timeout");
  complete();
}

void HttpComm::endExchange()
{
  if (exchange && exchange->inMulti) {
    // an unfinished transfer's connection is closed, a finished one's kept for the next request
    curl_multi_remove_handle(static_cast<CURLM*>(multiHandle), static_cast<CURL*>(easyHandle));
  }
  // nothing of the handle may point into the exchange any more
  if (exchange && easyHandle) curl_easy_reset(static_cast<CURL*>(easyHandle));
  exchange.reset();
  armTimer();
}

void HttpComm::complete()
{
  endExchange();
  // a streamed body has been delivered piece by piece: the completion carries no text
  if (streamResult) response.clear();
  inProgress = false;   // a new request may start from inside the callback
  requestSerial++;
  LOG(LOG_DEBUG_LVL, "HttpComm: Received signal from child thread: %d", completedEvent);
  LOG(LOG_DEBUG_LVL, "- HTTP subthread exited - request completed");
  requestCompleted();
}

void HttpComm::cancelRequest()
{
  if (!inProgress) return;
  inProgress = false;
  requestSerial++;
  mainLoop.cancelTimer(startFailureTicket);
  endExchange();
  LOG(LOG_DEBUG_LVL, "HttpComm: Received signal from child thread: %d", cancelledEvent);
  requestCancelled();
}

void HttpComm::requestCompleted()
{
  HttpCommCallback callback;
  callback.swap(responseCallback);
  std::string result;
  result.swap(response);
  ErrorPtr err = requestError;
  if (callback) callback(result, err);
}

void HttpComm::requestCancelled()
{
  // the callback goes last: it may hold this client's owner
  HttpCommCallback released;
  released.swap(responseCallback);
  response.clear();
}

void HttpComm::pieceReceived()
{
  if (!responseCallback) return;
  HttpCommCallback callback = responseCallback;   // it may cancel and clear itself
  callback(response, requestError);
}

/// Called with a counted reference held, so that a count of 1 tells that the owner let go.
bool HttpComm::deliverPieces(unsigned serial)
{
  while (exchange && exchange->pendingOffset < exchange->pendingPieces.size()) {
    Exchange& x = *exchange;
    const size_t length = std::min(x.bufferSize, x.pendingPieces.size() - x.pendingOffset);
    response.assign(x.pendingPieces, x.pendingOffset, length);
    x.pendingOffset += length;
    if (x.pendingOffset == x.pendingPieces.size()) {
      x.pendingPieces.clear();
      x.pendingOffset = 0;
    }
    LOG(LOG_DEBUG_LVL, "HttpComm: Received signal from child thread: %d", pieceEvent);
    LOG(LOG_DEBUG_LVL, "- HTTP subthread delivers chunk of data - request going on");
    pieceReceived();
    // cancelled meanwhile, or let go by its owner: nothing more is handed out
    if (serial != requestSerial || currentRefCount() <= 1) return false;
  }
  return true;
}

// ---- libcurl on the main loop

int HttpComm::socketCallback(void*, int socket, int what, void* context, void*)
{
  HttpComm& self = *static_cast<HttpComm*>(context);
  if (what == CURL_POLL_REMOVE) {
    if (self.watchedSockets.erase(socket)) self.mainLoop.unwatchFd(socket);
    return 0;
  }
  const int flags = ((what & CURL_POLL_IN) ? POLLIN : 0) | ((what & CURL_POLL_OUT) ? POLLOUT : 0);
  if (self.watchedSockets.count(socket)) {
    self.mainLoop.updateFdEvents(socket, flags, -1);
    return 0;
  }
  self.watchedSockets.insert(socket);
  HttpComm* client = &self;   // the registration goes with the socket, at the latest in the destructor
  self.mainLoop.watchFd(socket, flags, [client](int fd, int pollFlags) {
    client->socketReady(fd, pollFlags);
    return true;
  });
  return 0;
}

int HttpComm::timerCallback(void*, long timeoutMs, void* context)
{
  // libcurl must not be called from here: its time-out call comes from the main-loop timer
  HttpComm& self = *static_cast<HttpComm*>(context);
  self.curlDeadline = timeoutMs < 0 ? 0 : realNow() + static_cast<MicroSeconds>(timeoutMs) * MilliSecond;
  self.armTimer();
  return 0;
}

void HttpComm::socketReady(int fd, int pollFlags)
{
  int events = 0;
  if (pollFlags & (POLLIN | POLLHUP)) events |= CURL_CSELECT_IN;
  if (pollFlags & POLLOUT) events |= CURL_CSELECT_OUT;
  if (pollFlags & (POLLERR | POLLNVAL)) events |= CURL_CSELECT_ERR;
  drive(fd, events);
}

void HttpComm::timerFired()
{
  HttpCommPtr keepAlive(this);   // a callback may drop the last reference to this client
  if (exchange && exchange->readDeadline() != 0 && realNow() >= exchange->readDeadline()) {
    endWithTimeout();
    return;
  }
  if (curlDeadline != 0 && realNow() >= curlDeadline) {
    curlDeadline = 0;
    drive(CURL_SOCKET_TIMEOUT, 0);
    return;
  }
  // early: the test clock moved the main loop's time on
  armTimer();
}

void HttpComm::drive(int socket, int events)
{
  HttpCommPtr keepAlive(this);   // a callback may drop the last reference to this client
  int running = 0;
  curl_multi_socket_action(static_cast<CURLM*>(multiHandle), socket, events, &running);
  afterTransferStep();
}

void HttpComm::afterTransferStep()
{
  if (!exchange) return;
  if (!deliverPieces(requestSerial)) return;
  CURL* curl = static_cast<CURL*>(easyHandle);
  int queued = 0;
  while (CURLMsg* msg = curl_multi_info_read(static_cast<CURLM*>(multiHandle), &queued)) {
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == curl) {
      attemptDone(msg->data.result);
      return;
    }
  }
  if (exchange->connected && !exchange->headComplete) {
    // sending progress counts as the server taking part
    curl_off_t uploaded = 0;
    curl_easy_getinfo(curl, CURLINFO_SIZE_UPLOAD_T, &uploaded);
    if (uploaded != exchange->uploaded) {
      exchange->uploaded = uploaded;
      exchange->startRead();
    }
  }
  armTimer();
}

void HttpComm::armTimer()
{
  MicroSeconds deadline = curlDeadline;
  const MicroSeconds readDeadline = exchange ? exchange->readDeadline() : 0;
  if (readDeadline != 0 && (deadline == 0 || readDeadline < deadline)) deadline = readDeadline;
  if (deadline == 0) {
    mainLoop.cancelTimer(wakeTicket);
    return;
  }
  const MicroSeconds delay = std::max<MicroSeconds>(0, deadline - realNow());
  if (wakeTicket != 0 && mainLoop.rescheduleTimer(wakeTicket, delay)) return;
  wakeTicket = mainLoop.scheduleOnce([this](MLTimer&, MicroSeconds) {
    wakeTicket = 0;
    timerFired();
  }, delay);
}

// ---- URL helpers

std::string HttpComm::urlEncode(const std::string& text, bool spaceAsPlus)
{
  std::string result;
  for (char c : text) {
    if (std::isalnum(static_cast<unsigned char>(c))) result += c;
    else if (c == ' ' && spaceAsPlus) result += '+';
    else appendFormat(result, "%%%02X", static_cast<unsigned char>(c));
  }
  return result;
}

void HttpComm::appendFormValue(std::string& data, const std::string& key, const std::string& value)
{
  if (!data.empty()) data += '&';
  data += urlEncode(key, true);
  data += '=';
  data += urlEncode(value, true);
}

std::string HttpComm::urlForLog(const char* aUrl)
{
  if (!aUrl) return "";
  std::string text(aUrl);
  text = text.substr(0, text.find_first_of("?#"));
  // user information would sit between "//" and "@" of the authority
  size_t authorityStart = text.find("//");
  if (authorityStart != std::string::npos) {
    authorityStart += 2;
    size_t authorityEnd = text.find('/', authorityStart);
    size_t at = text.rfind('@', authorityEnd == std::string::npos ? std::string::npos : authorityEnd);
    if (at != std::string::npos && at >= authorityStart && (authorityEnd == std::string::npos || at < authorityEnd)) {
      text.erase(authorityStart, at + 1 - authorityStart);
    }
  }
  return text;
}

} // namespace ruk
