#pragma once

#include <list>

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

/// Operations in order, driven on one main loop: starts them, holds the queue behind an in-sequence
/// operation, aborts those that time out and finalises completed ones.
///
/// The queue works only when it has work: a pass over the operations runs on the loop cycle after an
/// operation was queued or told the queue that it changed (Operation::notifyQueue), and at the earliest
/// initiation time or deadline of the operations it waits for. An empty or blocked queue holds no timer
/// beyond that one. A pass goes on step by step until nothing more can be done, so operations that
/// complete at once all run in the same pass.
///
/// Must be owned by counted pointers (or marked embedded): a pass keeps the queue alive while it runs.
class OperationQueue : public RukObj
{
  friend class Operation;

public:
  explicit OperationQueue(MainLoop& loop);
  ~OperationQueue() override;

  OperationQueue(const OperationQueue&) = delete;
  OperationQueue& operator=(const OperationQueue&) = delete;

  /// Stops the queue's timer for good and ends every queued operation without calling its callback.
  virtual void terminate();

  /// Appends; the operation is looked at on the next loop cycle, or at once by a processAll right after.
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
  /// From an operation of this queue: look at the operations again on the next loop cycle.
  void operationChanged();
  /// The step of processNext, without arranging the next look; the caller keeps the queue alive and
  /// has checked for re-entry.
  bool step();
  /// After a step or pass: look again on the next cycle when something may have become possible,
  /// else at the earliest time an operation the queue waits for can start or times out, else never.
  void arrangeNextLook(bool moreMayBePossible);
  /// The earliest initiation time or deadline among the operations a pass would look at; 0 = none.
  MicroSeconds earliestDueTime() const;
  /// Makes sure a pass runs at `time` or earlier.
  void lookAt(MicroSeconds time);
  // Position of the operation in the queue after removing it; queue size when it was not there.
  size_t removeOperation(const OperationPtr& op);
  void adopt(const OperationPtr& op);
  static void release(const OperationPtr& op);

  bool isProcessingQueue = false;              // guards against re-entry from operation callbacks
  bool changedWhileProcessing = false;         // an operation told the queue during a pass
  bool terminated = false;                     // no timer any more
  MicroSeconds lastStepTime = 0;               // the time the last step went by
  TimerTicket lookTicket = 0;                  // the next pass; 0 when none is due
  MicroSeconds lookTime = 0;                   // when lookTicket is due
  std::list<OperationPtr> operationQueue;      // owned, in order; each carries a back pointer here
};

} // namespace ruk
