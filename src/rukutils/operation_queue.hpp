#pragma once

#include <list>
#include <memory>

#include "rukutils/error.hpp"
#include "rukutils/main_loop.hpp"
#include "rukutils/operation.hpp"
#include "rukutils/rukobj.hpp"

namespace ruk {

/// Failures of queued operations.
class OQError : public ErrorClass<OQError>
{
public:
  enum : ErrorCode {
    timedOut = 2   // the operation passed its deadline
  };

  using ErrorClass::ErrorClass;

  static const char* domain() { return "OperationQueue"; }
};

class OperationQueue;
using OperationQueuePtr = boost::intrusive_ptr<OperationQueue>;

/// Operations in order, driven by a recurring timer on one main loop: starts them, holds the queue behind
/// an in-sequence operation, aborts those that time out and finalises completed ones.
/// Must be owned by counted pointers (or marked embedded): a step keeps the queue alive while it runs.
class OperationQueue : public RukObj
{
public:
  /// Starts the recurring processing timer at once.
  explicit OperationQueue(MainLoop& loop);
  ~OperationQueue() override;

  OperationQueue(const OperationQueue&) = delete;
  OperationQueue& operator=(const OperationQueue&) = delete;

  /// Stops the timer and ends every queued operation without calling its callback.
  virtual void terminate();

  /// Appends; call processAll right after so that an operation that can start does so at once.
  void enqueue(OperationPtr op);
  /// Steps until a step does nothing.
  void processAll();
  /// One step: at most one timeout, removal or completion. True when it did nothing (idle or blocked).
  bool processNext();
  /// Aborts every queued operation with the error, in order, and empties the queue.
  void abortAll(ErrorPtr error);

protected:
  /// The queued operations, in order (for subclasses that hand them input).
  const std::list<OperationPtr>& queuedOperations() const { return operationQueue; }

  MainLoop& mainLoop;                          // not owned; outlives the queue

private:
  // Position of the operation in the queue after removing it; queue size when it was not there.
  size_t removeOperation(const OperationPtr& op);

  bool isProcessingQueue = false;              // guards against re-entry from operation callbacks
  TimerTicket recurringTimer = 0;              // 0 once terminated
  std::shared_ptr<bool> timerWanted;           // shared with the timer callback, false once terminated
  std::list<OperationPtr> operationQueue;      // owned, in order
};

} // namespace ruk
