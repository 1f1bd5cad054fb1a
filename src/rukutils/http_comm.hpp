#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>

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

/// Asynchronous HTTP(S) client: one request at a time, carried out on the main loop that created the
/// client (no thread of its own), its result delivered there. HTTPS verifies the server's certificate
/// chain and host name unless the server certificate check is set empty.
///
/// Each client owns one libcurl multi handle and one easy handle, both kept from request to request,
/// so consecutive requests to one server go over one kept-alive connection. The multi handle's
/// sockets are watched by the main loop and its time-outs run on one main-loop timer. A multi handle
/// per client rather than one per loop: a client talks to one server in practice, so a shared pool
/// would gain nothing, while its own handle keeps every registration the client makes in the loop
/// its own, to drop in its destructor whatever the other clients do.
///
/// Time-outs measure real time; they are looked at when the loop's timer fires, so while a test runs
/// the loop on its test clock they end a request only as the test moves that clock on. When the loop
/// finishes its run, the requests still under way are cancelled and the kept connections closed.
/// A client is made and used on its loop's thread. Its callbacks follow the loop's lifetime rule
/// (MainLoop): the owner of a client may capture a raw `this` when its destructor cancels the request.
class HttpComm : public RukObj
{
public:
  explicit HttpComm(MainLoop& mainLoop);
  ~HttpComm() override;

  HttpComm(const HttpComm&) = delete;
  HttpComm& operator=(const HttpComm&) = delete;

  /// False (nothing started, no callback) while a request runs or when url is null. Otherwise the
  /// callback runs on the main loop once at the end, never from inside this call; when streaming,
  /// also once per received piece.
  bool startRequest(const char* url, HttpCommCallback responseCallback, const char* method, const char* requestBody,
    const char* contentType = nullptr, int responseDataFd = -1, bool saveHeaders = false,
    bool streamResult = false);
  /// Ends a running request without calling its callback (also from inside a piece or completion
  /// callback); a new request may start at once.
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
  /// Largest piece handed over while streaming, and the bytes a read waits for (below).
  void setBufferSize(size_t size) { bufferSize = size > 0 ? size : 1; }
  /// Limit for connecting, for the response head and for each buffer-size part of the body (so a
  /// server that trickles is ended as well as a silent one); not for streamed bodies. 0 = none set:
  /// the idle limit applies instead.
  void setTimeout(MicroSeconds limit) { timeout = limit > 0 ? limit : 0; }
  /// What takes the place of a timeout when none is set, and the silence a streamed body may keep:
  /// a half-open connection must not stall the client for ever. Default 60 seconds.
  void setIdleLimit(MicroSeconds limit) { idleLimit = limit > 0 ? limit : defaultIdleLimit; }

  /// The largest body a response may have, from what the client's peer legitimately sends; a longer
  /// one ends the request with HttpCommError::readError. Also counted for streamed bodies and bodies
  /// written to a descriptor. Default 16 MiB.
  void setResponseSizeLimit(size_t limit) { maxResponseSize = limit; }

  /// Letters and digits stay, a blank becomes '+' when spaceAsPlus, every other byte "%XX".
  static std::string urlEncode(const std::string& text, bool spaceAsPlus);
  /// Appends "key=value" form-encoded, preceded by '&' when data is not empty.
  static void appendFormValue(std::string& data, const std::string& key, const std::string& value);
  /// The URL as it may appear in a log: without user information, query and fragment.
  static std::string urlForLog(const char* url);

  /// Empties the response callback, then cancels a running request.
  virtual void clearCallbacks();

  static constexpr MicroSeconds defaultIdleLimit = 60 * Second;
  static constexpr size_t defaultResponseSizeLimit = 16 * 1024 * 1024;

protected:
  virtual const char* defaultContentType();
  // Events of the running request, on the main loop.
  /// The request has ended, response and requestError holding its outcome: calls the callback.
  virtual void requestCompleted();
  /// A streamed piece is in response: calls the callback with it.
  virtual void pieceReceived();
  /// The request was cancelled: its callback is dropped uncalled.
  virtual void requestCancelled();
  /// The URL of the request under way or last made.
  const std::string& requestUrl() const { return url; }

  /// The outcome of the request, taken over by the completion handling.
  std::string response;          // body, or the current piece while streaming
  ErrorPtr requestError;
  bool inProgress = false;

private:
  struct Exchange;

  static void loopFinished(MainLoop& loop);
  void releaseHandles();
  ErrorPtr beginExchange(bool saveHeaders);
  ErrorPtr startAttempt();
  void attemptDone(int curlResult);
  void endWithTimeout();
  void endExchange();
  void complete();
  bool deliverPieces(unsigned serial);

  // libcurl on the main loop
  static int socketCallback(void* easy, int socket, int what, void* context, void* socketContext);
  static int timerCallback(void* multi, long timeoutMs, void* context);
  void socketReady(int fd, int pollFlags);
  void timerFired();
  void drive(int socket, int events);
  void afterTransferStep();
  void armTimer();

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
  size_t bufferSize = 2048;
  size_t maxResponseSize = defaultResponseSizeLimit;
  bool streamResult = false;
  MicroSeconds timeout = 0;
  MicroSeconds idleLimit = defaultIdleLimit;
  mg_digest_auth_info* digestState = nullptr;  // owned (malloc), kept from request to request
  HttpHeaderMapPtr responseHeaderMap;        // filled when the head of a request with header capture is in
  HttpHeaderMap requestHeaders;

  void* multiHandle = nullptr;               // owned CURLM; holds the kept connections
  void* easyHandle = nullptr;                // owned CURL; in the multi handle while an exchange runs
  std::unique_ptr<Exchange> exchange;        // owned; of the running request, null when idle
  unsigned requestSerial = 0;                // changes whenever a request starts or ends
  std::set<int> watchedSockets;              // descriptors the multi handle has us watch
  MicroSeconds curlDeadline = 0;             // real time the multi handle wants its time-out call; 0 = none
  TimerTicket wakeTicket = 0;                // the earlier of curlDeadline and the exchange's read limit
  TimerTicket startFailureTicket = 0;        // completes a request that failed in startRequest
};

} // namespace ruk
