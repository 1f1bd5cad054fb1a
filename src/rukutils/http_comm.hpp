#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "rukutils/child_thread_wrapper.hpp"
#include "rukutils/error.hpp"
#include "rukutils/main_loop.hpp"
#include "rukutils/rukobj.hpp"

namespace ruk {

struct mg_digest_auth_info;

/// A failure of the HTTP request itself, as opposed to an HTTP status (those are WebErrors).
class HttpCommError : public ErrorClass<HttpCommError>
{
public:
  enum : ErrorCode {
    invalidProtocol = 10000,    // URL protocol is neither "http" nor "https"
    readError = 10002,          // reading the response failed or stalled
    noConnection = 20000        // no connection or no valid response head
  };

  using ErrorClass::ErrorClass;

  static const char* domain() { return "HttpComm"; }

  static ErrorPtr errText(ErrorCode code, const char* text);
};

class HttpComm;
using HttpCommPtr = boost::intrusive_ptr<HttpComm>;

/// Called on the main loop with the response body (or one streamed piece) and the outcome so far.
using HttpCommCallback = std::function<void(const std::string& response, ErrorPtr error)>;
using HttpHeaderMap = std::map<std::string, std::string>;
using HttpHeaderMapPtr = std::shared_ptr<HttpHeaderMap>;

/// Asynchronous HTTP(S) client: one request at a time runs on a worker thread, its result is
/// delivered on the main loop that created the client. HTTPS verifies the server's certificate
/// chain and host name unless the server certificate check is set empty.
class HttpComm : public RukObj
{
public:
  explicit HttpComm(MainLoop& mainLoop);
  ~HttpComm() override;

  HttpComm(const HttpComm&) = delete;
  HttpComm& operator=(const HttpComm&) = delete;

  /// False (nothing started, no callback) while a request runs or when url is null. Otherwise the
  /// callback runs on the main loop once at the end; when streaming, also once per received piece.
  bool startRequest(const char* url, HttpCommCallback responseCallback, const char* method, const char* requestBody,
    const char* contentType = nullptr, int responseDataFd = -1, bool saveHeaders = false,
    bool streamResult = false);
  /// Ends a running request without calling its callback (also from inside a piece callback); a new
  /// request may start at once.
  void cancelRequest();
  /// True from startRequest until the completion callback is called or the request is cancelled.
  bool requestInProgress() const { return inProgress; }

  /// Extra headers sent with every later request; a name or value that could break the request
  /// apart (control characters, a name that is no token) is refused and logged.
  void clearRequestHeaders();
  void addRequestHeader(const std::string& name, const std::string& value);

  /// Response headers of the last request, once it has completed, when it was started with header
  /// capture (a repeated name keeps its last value); null without capture.
  HttpHeaderMapPtr responseHeaders() const { return responseHeaderMap; }

  // Settings; they take effect with the next request.
  void setHttpAuthCredentials(const std::string& user, const std::string& password);
  /// "*": the system's trusted certificates (SSL_CERT_FILE and SSL_CERT_DIR honoured); a path: that
  /// CA file only; empty: no verification at all.
  void setServerCertCheck(const std::string& check) { serverCertCheck = check; }
  /// PEM file holding the client's certificate and key; empty for none.
  void setClientCertificate(const std::string& path) { clientCertificate = path; }
  void setBufferSize(size_t size) { bufferSize = size > 0 ? size : 1; }
  /// Limit for connecting and for each wait for data (not for streamed bodies); 0 = none set, and
  /// then connecting may take 60 seconds and the server may stay silent for as long.
  void setTimeout(MicroSeconds limit) { timeout = limit > 0 ? limit : 0; }

  /// Letters and digits stay, a blank becomes '+' when spaceAsPlus, every other byte "%XX".
  static std::string urlEncode(const std::string& text, bool spaceAsPlus);
  /// Appends "key=value" form-encoded, preceded by '&' when data is not empty.
  static void appendFormValue(std::string& data, const std::string& key, const std::string& value);
  /// The URL as it may appear in a log: without user information, query and fragment.
  static std::string urlForLog(const char* url);

  /// Empties the response callback, then cancels a running request.
  virtual void clearCallbacks();

protected:
  virtual const char* defaultContentType();
  /// Signals of the request's worker, on the main loop.
  virtual void requestWorkerSignal(ChildThreadWrapper& thread, WorkerSignal signal);

  /// The outcome of the finished request, taken over by the completion handling.
  std::string response;          // body, or the current piece while streaming
  ErrorPtr requestError;
  ChildThreadWrapperPtr worker;  // of the running request
  bool inProgress = false;

private:
  struct Transfer;
  struct RequestSettings;

  void requestWorker(ChildThreadWrapper& thread);
  void performRequest(ChildThreadWrapper& thread, const RequestSettings& settings);
  void runTransfer(Transfer& transfer);
  bool handOverPiece(const char* data, size_t length, ChildThreadWrapper& thread);
  bool cancelRequested(ChildThreadWrapper& thread) const;
  void releasePiece();

  MainLoop& mainLoop;                        // not owned; outlives the client

  HttpCommCallback responseCallback;
  std::string url;
  std::string method;
  std::string contentType;
  std::string requestBody;                   // empty = none
  std::string username;                      // Digest credentials; empty = none
  std::string password;
  std::string clientCertificate;             // path; empty = none
  std::string serverCertCheck = "*";
  int responseDataFd = -1;                   // not owned; >= 0: the body goes there
  size_t bufferSize = 2048;                  // largest piece handed over while streaming
  bool streamResult = false;
  MicroSeconds timeout = 0;
  mg_digest_auth_info* digestState = nullptr;  // owned (malloc), kept from request to request
  HttpHeaderMapPtr responseHeaderMap;        // filled by the worker of a request with header capture
  HttpHeaderMap requestHeaders;

  std::unique_ptr<RequestSettings> activeSettings;  // snapshot for the running request's worker
  void* multiHandle = nullptr;               // owned curl multi handle; lets cancelRequest wake the worker
  bool workerStartFailed = false;
  TimerTicket startFailureTicket = 0;

  // streaming hand-over: the worker publishes a piece and waits until the main thread took it
  std::mutex handOverMutex;
  std::condition_variable handOverCondition;
  bool pieceWaiting = false;                 // under handOverMutex
  std::atomic<bool> cancelPending{false};
};

} // namespace ruk
