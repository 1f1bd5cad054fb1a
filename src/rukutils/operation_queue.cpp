#include "rukutils/operation_queue.hpp"

#include <algorithm>
#include <iterator>

namespace ruk {

OperationQueue::OperationQueue(MainLoop& loop) :
  mainLoop(loop)
{}

OperationQueue::~OperationQueue()
{
  terminate();
}

void OperationQueue::terminate()
{
  terminated = true;
  mainLoop.cancelTimer(lookTicket);
  lookTime = 0;
  abortAll(ErrorPtr());
}

void OperationQueue::adopt(const OperationPtr& op)
{
  op->queue = this;
}

void OperationQueue::release(const OperationPtr& op)
{
  op->queue = nullptr;
}

void OperationQueue::enqueue(OperationPtr op)
{
  adopt(op);
  operationQueue.push_back(std::move(op));
  operationChanged();
}

void OperationQueue::operationChanged()
{
  if (terminated) return;
  if (isProcessingQueue) {
    // the pass under way may already have looked at the operation
    changedWhileProcessing = true;
    return;
  }
  lookAt(MainLoop::now());
}

void OperationQueue::lookAt(MicroSeconds time)
{
  if (terminated) return;
  if (lookTicket != 0 && lookTime <= time) return;
  lookTime = time;
  // the queue owns the ticket and cancels it when terminated or destroyed
  mainLoop.replaceTimerAt(lookTicket, [this](MLTimer&, MicroSeconds) {
    lookTicket = 0;
    lookTime = 0;
    processAll();
  }, time);
}

void OperationQueue::arrangeNextLook(bool moreMayBePossible)
{
  if (terminated) return;
  if (moreMayBePossible || changedWhileProcessing) {
    changedWhileProcessing = false;
    lookAt(MainLoop::now());
    return;
  }
  const MicroSeconds due = earliestDueTime();
  if (due == 0) {
    mainLoop.cancelTimer(lookTicket);
    lookTime = 0;
    return;
  }
  if (lookTicket != 0 && lookTime == due) return;
  mainLoop.cancelTimer(lookTicket);
  lookAt(due);
}

MicroSeconds OperationQueue::earliestDueTime() const
{
  MicroSeconds earliest = 0;
  auto consider = [&earliest](MicroSeconds time) {
    if (time != 0 && (earliest == 0 || time < earliest)) earliest = time;
  };
  // The same walk as a step's: after a pass, every in-sequence operation left either waits to start
  // or runs, and the operations behind it are not looked at.
  for (const OperationPtr& op : operationQueue) {
    consider(op->timesOutAt);
    // An operation may start once its initiation time lies strictly in the past. One that the last
    // step found past its time and that still did not start waits for a condition of its own; it
    // tells the queue when that is met.
    const MicroSeconds startable = op->initiatesAt + 1;
    if (!op->isInitiated() && op->initiatesAt != 0 && startable > lastStepTime) consider(startable);
    if (op->inSequence) break;
  }
  return earliest;
}

void OperationQueue::processAll()
{
  if (isProcessingQueue) return;
  OperationQueuePtr keepAlive(this);
  while (!step()) {
    // dropped by its owner from inside a callback: it ends (without callbacks) once the pass lets go
    if (currentRefCount() == 1) return;
  }
  arrangeNextLook(false);
}

bool OperationQueue::processNext()
{
  if (isProcessingQueue) return true;
  OperationQueuePtr keepAlive(this);
  const bool nothingDone = step();
  arrangeNextLook(!nothingDone);
  return nothingDone;
}

size_t OperationQueue::removeOperation(const OperationPtr& op)
{
  auto pos = std::find(operationQueue.begin(), operationQueue.end(), op);
  const size_t index = static_cast<size_t>(std::distance(operationQueue.begin(), pos));
  if (pos != operationQueue.end()) operationQueue.erase(pos);
  release(op);
  return index;
}

bool OperationQueue::step()
{
  isProcessingQueue = true;
  // a change told during an earlier step is covered by this step's walk from the front
  changedWhileProcessing = false;
  const MicroSeconds now = MainLoop::now();
  lastStepTime = now;
  bool nothingDone = true;
  // Callbacks run below may append to the queue or empty it (abortAll); removals therefore go by
  // value, and the walk ends right after any callback that could have removed something.
  for (auto pos = operationQueue.begin(); pos != operationQueue.end(); ++pos) {
    OperationPtr op = *pos;
    if (op->isOverdueAt(now)) {
      operationQueue.erase(pos);
      release(op);
      op->abortOperation(OQError::err(OQError::timedOut));
      nothingDone = false;
      break;
    }
    // aborted by its owner: it goes without being started, whatever its place
    if (op->isAborted()) {
      removeOperation(op);
      nothingDone = false;
      break;
    }
    if (!op->isInitiated()) {
      if (!op->initiate() && op->inSequence) break;   // the queue waits for this one
    }
    if (op->isInitiated() && op->hasCompleted()) {
      const size_t index = removeOperation(op);
      OperationPtr chained = op->finalize();
      if (chained) {
        // the chained operation takes the place of the finished one
        auto insertPos = std::next(operationQueue.begin(),
          static_cast<std::ptrdiff_t>(std::min(index, operationQueue.size())));
        adopt(chained);
        operationQueue.insert(insertPos, chained);
        chained->initiate();
      }
      nothingDone = false;
      break;
    }
    if (op->isInitiated() && op->inSequence) break;   // running; the ones behind it wait
  }
  isProcessingQueue = false;
  return nothingDone;
}

void OperationQueue::abortAll(ErrorPtr error)
{
  // Taken out first: an operation that a callback queues while the others are aborted stays queued
  // instead of vanishing without its callback.
  std::list<OperationPtr> aborting;
  aborting.swap(operationQueue);
  for (auto& op : aborting) release(op);
  for (auto& op : aborting) op->abortOperation(error);
}

} // namespace ruk
