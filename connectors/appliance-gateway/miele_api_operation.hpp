#pragma once

#include <functional>
#include <string>

#include "rukutils/json_object.hpp"
#include "rukutils/json_web_client.hpp"
#include "rukutils/operation.hpp"

namespace ruk {

/// Called on the main loop with the operation's data (a poll's answer, a command's body) and its
/// outcome; called at most once.
using MieleApiOperationResultCallback = std::function<void(JsonObjectPtr data, ErrorPtr error)>;

class MieleApiOperationBase;
using MieleApiOperationBasePtr = boost::intrusive_ptr<MieleApiOperationBase>;

/// One request to the gateway, run by the gateway client's queue strictly after the ones before it. Each
/// has a deadline from its start; the queue then aborts it with OQError::timedOut and goes on.
class MieleApiOperationBase : public Operation
{
  typedef Operation inherited;

public:
  MieleApiOperationBase(JsonWebClient* client, const std::string& url, JsonObjectPtr data,
    MieleApiOperationResultCallback callback);
  MieleApiOperationBase(JsonWebClient* client, const std::string& url, MieleApiOperationResultCallback callback);
  ~MieleApiOperationBase() override;

  bool hasCompleted() override;
  /// Hands the data and the outcome to the result callback.
  OperationPtr finalize() override;
  /// Cancels the operation's running request; the result callback gets (null, error).
  void abortOperation(ErrorPtr error) override;
  /// Ends the operation, its running request cancelled, without calling its result callback: whoever
  /// it reports to has gone. The queue takes it out on its next pass without starting it.
  void cancel();

  const std::string& getUrl() const { return url; }

protected:
  /// Starts the request; when the client refuses it the operation completes at once with an error,
  /// so that the queue behind it goes on.
  void startRequest(const char* method, JsonObjectPtr body, const char* contentType,
    JsonWebClientCallback answerHandler);
  /// Marks the operation completed and lets the queue finalise it and start the next one.
  void complete();

  JsonWebClient* client;                      // not owned; the gateway client's, outlives its queue
  std::string url;
  bool completed = false;                     // the answer (or failure) has arrived
  ErrorPtr error;
  MieleApiOperationResultCallback resultCallback;
  JsonObjectPtr data;                         // a command's body; a poll's answer once it arrived
};

/// PUT of a command document to an appliance's state resource; 10 s to its deadline.
class MieleApiOperation : public MieleApiOperationBase
{
  typedef MieleApiOperationBase inherited;

public:
  MieleApiOperation(JsonWebClient* client, const std::string& url, JsonObjectPtr body,
    MieleApiOperationResultCallback callback);
  ~MieleApiOperation() override;

  bool initiate() override;

private:
  void answerReceived(JsonObjectPtr answer, ErrorPtr requestError);
  /// Logs the gateway's answer to the command; the error the callback gets.
  ErrorPtr commandOutcome(JsonObjectPtr answer, ErrorPtr requestError) const;
};

/// GET of an appliance's state document; 4 s to its deadline, two polling passes.
class MieleApiPollingOperation : public MieleApiOperationBase
{
  typedef MieleApiOperationBase inherited;

public:
  MieleApiPollingOperation(JsonWebClient* client, const std::string& url, MieleApiOperationResultCallback callback);
  ~MieleApiPollingOperation() override;

  bool initiate() override;
};

} // namespace ruk
