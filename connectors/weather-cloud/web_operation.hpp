#pragma once

#include <functional>
#include <string>
#include <utility>

#include "rukutils/error.hpp"
#include "rukutils/http_comm.hpp"
#include "rukutils/logger.hpp"
#include "rukutils/operation.hpp"
#include "sidekit/connector_utils.hpp"

namespace ruk {

/// Receives the collected answer text and the outcome of a web operation, once.
using WebOperationResultCallback = std::function<void(const std::string& responseText, ErrorPtr error)>;
/// Renews the authorisation, then calls `retry` once with the outcome.
using WebOperationAuthFunctor = std::function<void(StatusCallback retry)>;

/// One queued HTTP request of a Client: collects its answer (also when it comes in pieces), asks the
/// owner to renew the authorisation when the answer refuses it and then sends the request again, and
/// hands the answer text and error to its result callback once.
///
/// The class of an answer's outcome (Client::updateStatus) is logged once, on the final delivery, for
/// what the whole answer says.
///
/// An operation renews its authorisation at most once, and only on the answer's final delivery: the
/// pieces of a streamed refusal would otherwise each start a renewal while the transport is still
/// busy, and what the refusal says is known only then. While a renewal runs the operation has no
/// deadline, so that the queue never ends it (and with it the renewal's request on the shared
/// transport) half-way. However it ends, an operation
/// cancels only a request of its own: the transport may carry another one meanwhile.
template <class ClientT> class WebOperation : public Operation
{
  using inherited = Operation;

public:
  WebOperation(ClientT& client, HttpMethod method, const std::string& url, const std::string& requestData,
    WebOperationResultCallback resultCallback, WebOperationAuthFunctor authFunctor) :
    client(&client),
    method(method),
    url(url),
    requestData(requestData),
    resultCallback(std::move(resultCallback)),
    authFunctor(std::move(authFunctor))
  {}

  bool initiate() override
  {
    if (!inherited::canInitiate()) return false;
    sendRequest();
    return inherited::initiate();
  }

  bool hasCompleted() override { return completed; }

  /// True from a request start the transport accepted until that request's final delivery or its
  /// cancelling: the transport then carries this operation's request and no other.
  bool isRequestUnderWay() const { return requestUnderWay; }

  OperationPtr finalize() override
  {
    OperationPtr keepAlive(this);
    if (resultCallback) {
      WebOperationResultCallback callback = std::move(resultCallback);
      resultCallback = nullptr;
      callback(response, error);
    }
    client->processAll();
    return inherited::finalize();
  }

  void abortOperation(ErrorPtr abortError) override
  {
    OperationPtr keepAlive(this);
    if (!aborted) {
      if (requestUnderWay) {
        requestUnderWay = false;
        client->httpComm.cancelRequest();
      }
      if (resultCallback && abortError) {
        WebOperationResultCallback callback = std::move(resultCallback);
        resultCallback = nullptr;
        callback("", abortError);
      }
    }
    inherited::abortOperation(abortError);
  }

  /// The HTTP client's callback: once for a plain request, once per piece and finally once with an
  /// empty text for a streamed one.
  void handleResponse(const std::string& text, ErrorPtr deliveryError)
  {
    if (LOGENABLED(LOG_DEBUG_LVL)) {
      LOG(LOG_DEBUG_LVL, "- Processing Http response:\n- Error(%s)\n- Response: '%s'",
        deliveryError ? deliveryError->description().c_str() : "ok", text.c_str());
    }
    const bool finalDelivery = text.empty() || !streaming;
    // a refusal is collected too: only the whole answer tells what it means
    response += text;
    error = deliveryError;
    if (!finalDelivery) return;
    requestUnderWay = false;
    error = answerOutcome(response, error);
    // one line per answer, however many pieces it came in, and for what the whole answer says
    client->updateStatus(error);
    if (isAuthPending(error)) return;
    completed = true;
    notifyQueue();
  }

protected:
  /// Sets the URL and the headers, then calls issueRequest.
  virtual void sendRequest() = 0;

  void issueRequest(const std::string& data, const char* contentType, bool saveHeaders, bool streamResult)
  {
    // the query may carry an access token: it never reaches the log
    if (LOGENABLED(LOG_DEBUG_LVL)) {
      LOG(LOG_DEBUG_LVL, "- Http Request to '%s' with data: '%s'", HttpComm::urlForLog(url.c_str()).c_str(),
        data.c_str());
    }
    streaming = streamResult;
    OperationPtr self(this);
    // a refused start (another request still running) leaves this operation to its deadline
    requestUnderWay = client->httpComm.startRequest(url.c_str(),
      [self](const std::string& text, ErrorPtr deliveryError) {
        static_cast<WebOperation*>(self.get())->handleResponse(text, deliveryError);
      },
      httpMethodName(method), data.c_str(), contentType, -1, saveHeaders, streamResult);
  }

  void issueRequest(const char* contentType, bool saveHeaders, bool streamResult)
  {
    issueRequest(requestData, contentType, saveHeaders, streamResult);
  }

  /// The outcome of the whole answer, once its final delivery is in: a subclass may tell from the text
  /// what the status alone does not say, such as a refusal that no renewal would lift.
  virtual ErrorPtr answerOutcome(const std::string& answer, ErrorPtr answerError)
  {
    (void)answer;
    return answerError;
  }

  /// True when the whole answer is a refusal of the authorisation that a renewal answers; its text
  /// then goes with the restart or the abort.
  bool isAuthPending(ErrorPtr answerError)
  {
    if (!authFunctor || authRenewed || !client->isAuthError(answerError)) return false;
    authRenewed = true;
    timesOutAt = 0;
    OperationPtr self(this);
    authFunctor([self](ErrorPtr status) { static_cast<WebOperation*>(self.get())->authorizationRenewed(status); });
    return true;
  }

  void restart()
  {
    LOG(LOG_DEBUG_LVL, "- Restarting operation");
    initiated = false;
    aborted = false;
    completed = false;
    error.reset();
    response.clear();
    // back to queued: the queue must initiate it again
    notifyQueue();
  }

  ClientT* client;                          // not owned; its queue holds this operation
  HttpMethod method;
  std::string url;                          // set by the subclass before the request is issued
  std::string requestData;
  std::string response;                     // collected so far
  bool completed = false;
  ErrorPtr error;                           // of the last delivery
  WebOperationResultCallback resultCallback;   // called at most once, then cleared
  WebOperationAuthFunctor authFunctor;      // may be empty
  bool streaming = false;                   // of the request last issued

private:
  void authorizationRenewed(ErrorPtr status)
  {
    if (aborted) return;   // ended meanwhile by its owner
    if (Error::succeeded(status)) {
      // back to queued: the queue initiates it again with a new deadline and a new request
      restart();
      return;
    }
    LOG(LOG_INFO_LVL, "Authorization not successful, aborting request to '%s'",
      HttpComm::urlForLog(url.c_str()).c_str());
    abortOperation(status);
  }

  bool authRenewed = false;                 // the one renewal was asked for
  bool requestUnderWay = false;             // the transport carries this operation's request
};

} // namespace ruk
