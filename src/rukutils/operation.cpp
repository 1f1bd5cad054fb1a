#include "rukutils/operation.hpp"

#include "rukutils/operation_queue.hpp"

namespace ruk {

void Operation::setInitiationDelay(MicroSeconds delay)
{
  initiationDelay = delay;
  initiatesAt = 0;
}

bool Operation::canInitiate()
{
  const MicroSeconds now = MainLoop::now();
  if (initiationDelay > 0 && initiatesAt == 0) {
    // the delay counts from the first time the queue looks at the operation, not from enqueuing
    initiatesAt = now + initiationDelay;
    initiationDelay = 0;
  }
  return initiatesAt == 0 || initiatesAt < now;
}

bool Operation::initiate()
{
  if (!canInitiate()) return false;
  initiated = true;
  timesOutAt = timeout != 0 ? MainLoop::now() + timeout : 0;
  return true;
}

bool Operation::hasCompleted()
{
  return true;
}

OperationPtr Operation::finalize()
{
  OperationPtr keepAlive(this);
  if (completionCallback) {
    StatusCallback callback = std::move(completionCallback);
    completionCallback = nullptr;
    // a chain reports its end through the callback of its last operation
    if (!chainedOp) callback(ErrorPtr());
  }
  OperationPtr next = std::move(chainedOp);
  chainedOp.reset();
  return next;
}

void Operation::abortOperation(ErrorPtr error)
{
  OperationPtr keepAlive(this);
  if (!aborted) {
    aborted = true;
    if (completionCallback) {
      StatusCallback callback = std::move(completionCallback);
      completionCallback = nullptr;
      // a null error ends the operation silently (queue termination)
      if (error) callback(error);
    }
  }
  if (chainedOp) {
    OperationPtr chained = std::move(chainedOp);
    chainedOp.reset();
    chained->abortOperation(error);
  }
  reset();
  // aborted by its owner while queued: the queue must take it out and go on
  notifyQueue();
}

void Operation::notifyQueue()
{
  if (queue) queue->operationChanged();
}

void Operation::reset()
{
  completionCallback = nullptr;
  if (chainedOp) {
    OperationPtr chained = std::move(chainedOp);
    chainedOp.reset();
    chained->reset();
  }
}

} // namespace ruk
