#include "rukutils/http_comm.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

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
constexpr size_t maxResponseSize = 16 * 1024 * 1024;  // largest body accepted
constexpr size_t authorizationBufferSize = 8192;
// Without a timeout set, connecting may take this long, and so may a silence of the server: a
// half-open connection must not stall the client for ever.
constexpr long defaultConnectTimeoutMs = 60000;
constexpr MicroSeconds defaultIdleLimit = 60 * Second;
constexpr long maxPollWaitMs = 1000;

using Clock = std::chrono::steady_clock;

std::once_flag curlGlobalInitOnce;

void initCurlOnce()
{
  std::call_once(curlGlobalInitOnce, []() { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

MicroSeconds microsSince(Clock::time_point start)
{
  return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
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

struct FreeDeleter
{
  void operator()(mg_digest_auth_info* p) const { std::free(p); }
};
using DigestStatePtr = std::unique_ptr<mg_digest_auth_info, FreeDeleter>;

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

// ---- what the worker needs of the request, fixed when it starts

struct HttpComm::RequestSettings
{
  std::string url;
  std::string method;
  std::string requestBody;
  std::string contentType;
  std::vector<std::string> headerLines;   // "Name: value", in the map's key order
  std::string username;
  std::string password;
  std::string clientCertificate;
  std::string serverCertCheck;
  std::string caFileFromEnvironment;      // SSL_CERT_FILE, for the check "*"
  std::string caDirFromEnvironment;       // SSL_CERT_DIR
  size_t bufferSize = 2048;
  MicroSeconds timeout = 0;
  int responseDataFd = -1;
  bool streamResult = false;
  bool saveHeaders = false;
};

// ---- one exchange of request and response on one connection

struct HttpComm::Transfer
{
  enum class Abort { none, cancelled, idle, tooLarge };

  Transfer(HttpComm& comm, ChildThreadWrapper& thread, const RequestSettings& settings) :
    comm(comm), thread(thread), settings(settings)
  {}

  HttpComm& comm;
  ChildThreadWrapper& thread;
  const RequestSettings& settings;

  // request
  std::string curlUrl;
  std::string path;
  bool useTls = false;
  std::string authorization;        // "Authorization: ..." line, empty for none
  bool mayRetryWithDigest = false;  // a Digest challenge to this attempt earns one more attempt

  // response
  int status = 0;                   // of the response head being read
  bool headComplete = false;        // the final (non-1xx) response head is in
  bool retryWithDigest = false;     // decided at the end of the head: the body is not wanted
  HttpHeaderMap headers;            // of the head being read
  bool digestChallenged = false;    // a "WWW-Authenticate: Digest ..." header came
  std::string digestParams;         // the first such challenge's text after "Digest "
  std::string authInfo;             // "Authentication-Info" value
  Abort abort = Abort::none;
  size_t bodySize = 0;              // body bytes received
  CURLcode result = CURLE_OK;
  char errorText[CURL_ERROR_SIZE] = {};
  Clock::time_point lastActivity = Clock::now();

  static size_t headerCallback(char* data, size_t size, size_t count, void* context);
  static size_t writeCallback(char* data, size_t size, size_t count, void* context);
  void headerLine(const std::string& line);
  void headEnded();
  size_t bodyData(const char* data, size_t length);
};

size_t HttpComm::Transfer::headerCallback(char* data, size_t size, size_t count, void* context)
{
  Transfer& t = *static_cast<Transfer*>(context);
  t.lastActivity = Clock::now();
  t.headerLine(std::string(data, size * count));
  return size * count;
}

size_t HttpComm::Transfer::writeCallback(char* data, size_t size, size_t count, void* context)
{
  Transfer& t = *static_cast<Transfer*>(context);
  size_t taken = t.bodyData(data, size * count);
  t.lastActivity = Clock::now();
  return taken;
}

void HttpComm::Transfer::headerLine(const std::string& line)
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

void HttpComm::Transfer::headEnded()
{
  if (status >= 100 && status < 200) return;   // an interim response: the real one follows
  headComplete = true;
  if (status == 401 && mayRetryWithDigest && digestChallenged) {
    retryWithDigest = true;
    return;
  }
  if (status == 401) LOG(LOG_DEBUG_LVL, "401 - http auth?");
  if (status != 200) comm.requestError = WebError::fromStatus(static_cast<uint16_t>(status), "HTTP non-ok status");
  if (settings.saveHeaders && comm.responseHeaderMap) *comm.responseHeaderMap = headers;
}

size_t HttpComm::Transfer::bodyData(const char* data, size_t length)
{
  // a body that is not wanted ends the exchange, like a closed connection would
  if (retryWithDigest || !headComplete) return CURL_WRITEFUNC_ERROR;
  if (comm.cancelRequested(thread)) {
    abort = Abort::cancelled;
    return CURL_WRITEFUNC_ERROR;
  }
  // whoever takes the body, in memory, piece by piece or into a file, must not be flooded
  bodySize += length;
  if (bodySize > maxResponseSize) {
    abort = Abort::tooLarge;
    return CURL_WRITEFUNC_ERROR;
  }
  if (settings.responseDataFd >= 0) {
    // write errors of the caller's descriptor are not reported
    size_t done = 0;
    while (done < length) {
      ssize_t n = write(settings.responseDataFd, data + done, length - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    return length;
  }
  if (settings.streamResult) {
    for (size_t offset = 0; offset < length; offset += settings.bufferSize) {
      if (!comm.handOverPiece(data + offset, std::min(settings.bufferSize, length - offset), thread)) {
        abort = Abort::cancelled;
        return CURL_WRITEFUNC_ERROR;
      }
    }
    return length;
  }
  comm.response.append(data, length);
  return length;
}

// ---- HttpComm

HttpComm::HttpComm(MainLoop& mainLoop) :
  mainLoop(mainLoop)
{
  initCurlOnce();
}

HttpComm::~HttpComm()
{
  // the worker may still use the Digest state and the multi handle: it goes first
  HttpComm::clearCallbacks();
  mainLoop.cancelTimer(startFailureTicket);
  std::free(digestState);
  digestState = nullptr;
  if (multiHandle) curl_multi_cleanup(static_cast<CURLM*>(multiHandle));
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
  if (saveHeaders) responseHeaderMap = std::make_shared<HttpHeaderMap>();
  url = aUrl;
  responseCallback = std::move(aCallback);
  method = aMethod ? aMethod : "GET";
  requestBody = aRequestBody ? aRequestBody : "";
  contentType = aContentType ? aContentType : defaultContentType();
  streamResult = aStreamResult;

  auto settings = std::make_unique<RequestSettings>();
  settings->url = url;
  settings->method = method;
  settings->requestBody = requestBody;
  settings->contentType = contentType;
  for (const auto& header : requestHeaders) {
    // curl sends "Name;" as a header with an empty value ("Name:" would remove it)
    settings->headerLines.push_back(header.second.empty() ? header.first + ";" : header.first + ": " + header.second);
  }
  settings->username = username;
  settings->password = password;
  settings->clientCertificate = clientCertificate;
  settings->serverCertCheck = serverCertCheck;
  if (const char* caFile = getenv("SSL_CERT_FILE")) settings->caFileFromEnvironment = caFile;
  if (const char* caDir = getenv("SSL_CERT_DIR")) settings->caDirFromEnvironment = caDir;
  settings->bufferSize = bufferSize;
  settings->timeout = timeout;
  settings->responseDataFd = responseDataFd;
  settings->streamResult = streamResult;
  settings->saveHeaders = saveHeaders;
  activeSettings = std::move(settings);

  if (!multiHandle) multiHandle = curl_multi_init();
  cancelPending = false;
  {
    std::lock_guard<std::mutex> lock(handOverMutex);
    pieceWaiting = false;
  }
  inProgress = true;
  workerStartFailed = false;
  worker = mainLoop.runInWorker([this](ChildThreadWrapper& thread) { requestWorker(thread); },
    [this](ChildThreadWrapper& thread, WorkerSignal signal) { requestWorkerSignal(thread, signal); });
  if (workerStartFailed) {
    // completes like any request, but not from inside this call
    startFailureTicket = mainLoop.scheduleOnce([this](MLTimer&, MicroSeconds) {
      startFailureTicket = 0;
      if (worker) requestWorkerSignal(*worker, threadSignalCompleted);
    }, 0);
  }
  return true;
}

void HttpComm::cancelRequest()
{
  if (!inProgress) return;
  inProgress = false;
  cancelPending = true;
  {
    std::lock_guard<std::mutex> lock(handOverMutex);
    handOverCondition.notify_all();
  }
  if (multiHandle) curl_multi_wakeup(static_cast<CURLM*>(multiHandle));
  mainLoop.cancelTimer(startFailureTicket);
  ChildThreadWrapperPtr thread;
  thread.swap(worker);
  if (!thread) return;
  if (workerStartFailed) requestWorkerSignal(*thread, threadSignalCancelled);
  else thread->cancel();   // joins the worker, then reports threadSignalCancelled
}

void HttpComm::requestWorkerSignal(ChildThreadWrapper& thread, WorkerSignal signal)
{
  LOG(LOG_DEBUG_LVL, "HttpComm: Received signal from child thread: %d", signal);
  switch (signal) {
    case threadSignalCompleted: {
      if (&thread != worker.get()) return;
      HttpCommPtr keepAlive(this);   // the callback may drop the last reference to this client
      LOG(LOG_DEBUG_LVL, "- HTTP subthread exited - request completed");
      inProgress = false;
      HttpCommCallback callback;
      callback.swap(responseCallback);
      std::string result;
      result.swap(response);
      ErrorPtr err = requestError;
      worker.reset();
      activeSettings.reset();
      if (callback) callback(result, err);
      break;
    }
    case threadSignalFailedToStart:
      // from inside runInWorker: startRequest schedules the completion
      workerStartFailed = true;
      requestError = HttpCommError::errText(HttpCommError::noConnection, "cannot start request thread");
      break;
    case threadSignalCancelled:
      // nothing of the request is called any more
      responseCallback = nullptr;
      activeSettings.reset();
      break;
    case threadSignalUserSignal: {
      if (&thread != worker.get()) return;
      HttpCommPtr keepAlive(this);
      LOG(LOG_DEBUG_LVL, "- HTTP subthread delivers chunk of data - request going on");
      std::string piece;
      ErrorPtr err;
      {
        std::lock_guard<std::mutex> lock(handOverMutex);
        piece = response;
        err = requestError;
      }
      if (responseCallback) {
        HttpCommCallback callback = responseCallback;   // it may cancel and clear itself
        callback(piece, err);
      }
      releasePiece();
      break;
    }
    default:
      break;
  }
}

bool HttpComm::cancelRequested(ChildThreadWrapper& thread) const
{
  return cancelPending.load() || thread.terminationPending();
}

bool HttpComm::handOverPiece(const char* data, size_t length, ChildThreadWrapper& thread)
{
  std::unique_lock<std::mutex> lock(handOverMutex);
  if (cancelRequested(thread)) return false;
  response.assign(data, length);
  pieceWaiting = true;
  thread.notifyParent(threadSignalUserSignal);
  handOverCondition.wait(lock, [&]() { return !pieceWaiting || cancelRequested(thread); });
  return !cancelRequested(thread);
}

void HttpComm::releasePiece()
{
  std::lock_guard<std::mutex> lock(handOverMutex);
  pieceWaiting = false;
  handOverCondition.notify_all();
}

void HttpComm::requestWorker(ChildThreadWrapper& thread)
{
  requestError.reset();
  response.clear();
  performRequest(thread, *activeSettings);
  // a streamed body has been delivered piece by piece: the completion carries no text
  if (activeSettings->streamResult) response.clear();
}

void HttpComm::performRequest(ChildThreadWrapper& thread, const RequestSettings& settings)
{
  std::string protocol, hostPart, path;
  parseUrl(settings.url.c_str(), &protocol, &hostPart, &path, nullptr, nullptr);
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
    requestError = HttpCommError::errText(HttpCommError::invalidProtocol, "invalid protocol");
    return;
  }
  std::string host;
  if (!splitHost(hostPart, host, port)) {
    requestError = HttpCommError::errText(HttpCommError::noConnection, "invalid host");
    return;
  }
  path = path.substr(0, path.find('#'));   // a fragment is never sent
  if (path.empty()) path = "/";
  if (!isToken(settings.method) || !isSafePath(path)) {
    requestError = HttpCommError::errText(HttpCommError::noConnection, "Invalid method or path");
    return;
  }
  if (!multiHandle) {
    requestError = HttpCommError::errText(HttpCommError::noConnection, "cannot set up the transfer");
    return;
  }

  const bool haveCredentials = !settings.username.empty() && !settings.password.empty();
  DigestStatePtr digest(digestState);   // taken over while the request runs
  digestState = nullptr;
  std::string authorization;
  bool fromKeptState = false;
  if (digest && haveCredentials) {
    authorization = makeAuthorization(digest.get(), path, settings.method, settings.username, settings.password);
    fromKeptState = !authorization.empty();
  }
  for (;;) {
    Transfer transfer(*this, thread, settings);
    transfer.curlUrl = formatString("%s://%s:%u%s", protocol.c_str(), host.c_str(), port, path.c_str());
    transfer.path = path;
    transfer.useTls = useTls;
    transfer.authorization = authorization;
    transfer.mayRetryWithDigest = haveCredentials && (authorization.empty() || fromKeptState);
    runTransfer(transfer);
    if (transfer.abort == Transfer::Abort::cancelled) break;
    if (transfer.retryWithDigest) {
      // refused: answer the fresh challenge, once
      digest.reset(mg_new_digest_auth_info(transfer.digestParams.c_str()));
      fromKeptState = false;
      authorization = makeAuthorization(digest.get(), path, settings.method, settings.username, settings.password);
      if (authorization.empty()) {
        requestError = HttpCommError::errText(HttpCommError::noConnection, "");
        digest.reset();
        break;
      }
      continue;
    }
    if (transfer.abort == Transfer::Abort::idle) {
      requestError = HttpCommError::errText(HttpCommError::readError, "HTTP read error: timeout");
    }
    else if (transfer.abort == Transfer::Abort::tooLarge) {
      requestError = HttpCommError::errText(HttpCommError::readError, "HTTP read error: response too large");
    }
    else if (transfer.result != CURLE_OK) {
      const char* text = transfer.errorText[0] ? transfer.errorText : curl_easy_strerror(transfer.result);
      if (transfer.headComplete) {
        requestError = HttpCommError::err(HttpCommError::readError, "HTTP read error: %s", text);
      }
      else {
        requestError = HttpCommError::err(HttpCommError::noConnection, "%.*s", static_cast<int>(maxErrorTextLength),
          text);
      }
    }
    if (!transfer.headComplete) {
      digest.reset();   // no answer: the state is not worth keeping
    }
    else if (digest && mg_get_next_nonce(transfer.authInfo.c_str(), digest->nextnonce)) {
      digest->nonce = digest->nextnonce;
    }
    break;
  }
  digestState = digest.release();
}

void HttpComm::runTransfer(Transfer& t)
{
  const RequestSettings& s = t.settings;
  CURL* curl = curl_easy_init();
  if (!curl) {
    t.result = CURLE_OUT_OF_MEMORY;
    return;
  }
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, t.errorText);
  curl_easy_setopt(curl, CURLOPT_URL, t.curlUrl.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
    s.timeout > 0 ? std::max<long>(1, static_cast<long>(s.timeout / MilliSecond)) : defaultConnectTimeoutMs);
  curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, static_cast<long>(std::clamp<size_t>(s.bufferSize, 1024, 512 * 1024)));
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &Transfer::headerCallback);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Transfer::writeCallback);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, s.method.c_str());

  struct curl_slist* headers = nullptr;
  if (!t.authorization.empty()) headers = curl_slist_append(headers, t.authorization.c_str());
  if (s.method == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  }
  else {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(s.requestBody.size()));
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, s.requestBody.c_str());
    std::string contentTypeLine = s.requestBody.empty() ? "Content-Type:" : "Content-Type: " + s.contentType;
    headers = curl_slist_append(headers, contentTypeLine.c_str());
  }
  headers = curl_slist_append(headers, "Expect:");
  for (const auto& line : s.headerLines) headers = curl_slist_append(headers, line.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);

  if (t.useTls) {
    if (s.serverCertCheck.empty()) {
      curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
      curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
    }
    else {
      curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
      curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
      curl_easy_setopt(curl, CURLOPT_CA_CACHE_TIMEOUT, 0L);   // a changed CA file counts at once
      if (s.serverCertCheck == "*") {
        // the system's trust, with the variables OpenSSL itself honours
        if (!s.caFileFromEnvironment.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, s.caFileFromEnvironment.c_str());
        if (!s.caDirFromEnvironment.empty()) curl_easy_setopt(curl, CURLOPT_CAPATH, s.caDirFromEnvironment.c_str());
      }
      else {
        curl_easy_setopt(curl, CURLOPT_CAINFO, s.serverCertCheck.c_str());
        curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
      }
    }
    if (!s.clientCertificate.empty()) {
      curl_easy_setopt(curl, CURLOPT_SSLCERT, s.clientCertificate.c_str());
      curl_easy_setopt(curl, CURLOPT_SSLKEY, s.clientCertificate.c_str());
    }
  }

  CURLM* multi = static_cast<CURLM*>(multiHandle);
  curl_multi_add_handle(multi, curl);
  // Silence is measured once connected (connecting has its own limit); a streamed body may be quiet
  // for as long as a plain one without a timeout.
  const MicroSeconds idleLimit = (s.timeout > 0 && !s.streamResult) ? s.timeout : defaultIdleLimit;
  bool connected = false;
  bool finished = false;
  curl_off_t uploaded = 0;
  while (!finished) {
    if (cancelRequested(t.thread)) {
      t.abort = Transfer::Abort::cancelled;
      break;
    }
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi, &running);
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == curl) {
        t.result = msg->data.result;
        finished = true;
      }
    }
    if (finished || t.abort != Transfer::Abort::none) break;
    if (mc != CURLM_OK || running == 0) {
      t.result = CURLE_RECV_ERROR;
      snprintf(t.errorText, sizeof(t.errorText), "%s", curl_multi_strerror(mc));
      break;
    }
    if (!connected) {
      curl_off_t connectTime = 0;
      curl_easy_getinfo(curl, t.useTls ? CURLINFO_APPCONNECT_TIME_T : CURLINFO_CONNECT_TIME_T, &connectTime);
      connected = connectTime > 0;
      if (connected) t.lastActivity = Clock::now();
    }
    else {
      curl_off_t nowUploaded = 0;
      curl_easy_getinfo(curl, CURLINFO_SIZE_UPLOAD_T, &nowUploaded);
      if (nowUploaded != uploaded) {
        uploaded = nowUploaded;
        t.lastActivity = Clock::now();
      }
      if (microsSince(t.lastActivity) >= idleLimit) {
        t.abort = Transfer::Abort::idle;
        break;
      }
    }
    long waitMs = maxPollWaitMs;
    if (connected) {
      const MicroSeconds left = idleLimit - microsSince(t.lastActivity);
      waitMs = std::min<long>(waitMs, std::max<long>(1, static_cast<long>((left + MilliSecond - 1) / MilliSecond)));
    }
    curl_multi_poll(multi, nullptr, 0, static_cast<int>(waitMs), nullptr);
  }
  curl_multi_remove_handle(multi, curl);
  curl_easy_cleanup(curl);
  curl_slist_free_all(headers);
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
