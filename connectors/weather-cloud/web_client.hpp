#pragma once

#include <functional>
#include <utility>

#include "rukutils/error.hpp"
#include "rukutils/http_comm.hpp"
#include "rukutils/logger.hpp"
#include "rukutils/main_loop.hpp"
#include "rukutils/operation_queue.hpp"

namespace ruk {

/// An operation queue for a web API whose requests carry an access token that can expire: it owns
/// the transport that carries one request at a time and knows which errors mean that the
/// authorisation was refused.
template <class Transport> class Client : public OperationQueue
{
  using inherited = OperationQueue;

public:
  using AuthErrorPredicate = std::function<bool(ErrorPtr)>;

  /// Refused credentials: an error with code 401 or 403, whatever its domain.
  static bool defaultAuthError(ErrorPtr error)
  {
    return Error::notOK(error) && (error->codeValue() == 401 || error->codeValue() == 403);
  }

  explicit Client(AuthErrorPredicate predicate = defaultAuthError) :
    inherited(MainLoop::forCurrentThread()),
    httpComm(MainLoop::forCurrentThread()),
    authErrorPredicate(std::move(predicate))
  {
    httpComm.markAsEmbedded();
  }

  ~Client() override
  {
    // the operations refer to the transport: they go first
    inherited::terminate();
  }

  bool isAuthError(ErrorPtr error) const { return authErrorPredicate && authErrorPredicate(error); }

  /// Logs the class of one answer's outcome.
  void updateStatus(ErrorPtr error) const
  {
    if (Error::succeeded(error)) return;
    if (error->inDomain(HttpCommError::domain())) {
      LOG(LOG_ERR_LVL, "HttpCommError %s %d", error->messageText(), error->codeValue());
    }
    else if (isAuthError(error)) {
      LOG(LOG_ERR_LVL, "Authorization Error %s %d", error->messageText(), error->codeValue());
    }
    else {
      LOG(LOG_ERR_LVL, "Communication Error %s %d", error->messageText(), error->codeValue());
    }
  }

  /// Queues the operation and lets the queue work at once.
  void enqueueAndProcess(OperationPtr operation)
  {
    enqueue(std::move(operation));
    processAll();
  }

  Transport httpComm;                      // embedded; carries the operations' requests one at a time

private:
  AuthErrorPredicate authErrorPredicate;   // may be empty: then nothing is an authorisation error
};

} // namespace ruk
