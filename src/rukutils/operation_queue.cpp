#include "rukutils/operation_queue.hpp"

#include <algorithm>
#include <iterator>

namespace ruk {

namespace {

constexpr MicroSeconds processingInterval = 30 * MilliSecond;
constexpr MicroSeconds processingTolerance = 15 * MilliSecond;

} // namespace

OperationQueue::OperationQueue(MainLoop& loop) :
  mainLoop(loop),
  timerWanted(std::make_shared<bool>(true))
{
  std::shared_ptr<bool> wanted = timerWanted;
  recurringTimer = mainLoop.scheduleOnce(
    [this, wanted](MLTimer& timer, MicroSeconds) {
      // The queue may be terminated, or even deleted, from inside the step; the flag tells without
      // touching the queue, and the timer is re-armed before the step so nothing is touched after it.
      if (!*wanted) return;
      MainLoop::repeatTimer(timer, processingInterval, processingTolerance, -1);
      processNext();
    },
    0, 0);
}

OperationQueue::~OperationQueue()
{
  terminate();
}

void OperationQueue::terminate()
{
  *timerWanted = false;
  mainLoop.cancelTimer(recurringTimer);
  abortAll(ErrorPtr());
}

void OperationQueue::enqueue(OperationPtr op)
{
  operationQueue.push_back(std::move(op));
}

void OperationQueue::processAll()
{
  while (!processNext()) {}
}

size_t OperationQueue::removeOperation(const OperationPtr& op)
{
  auto pos = std::find(operationQueue.begin(), operationQueue.end(), op);
  const size_t index = static_cast<size_t>(std::distance(operationQueue.begin(), pos));
  if (pos != operationQueue.end()) operationQueue.erase(pos);
  return index;
}

bool OperationQueue::processNext()
{
  if (isProcessingQueue) return true;
  OperationQueuePtr keepAlive(this);
  isProcessingQueue = true;
  const MicroSeconds now = MainLoop::now();
  bool nothingDone = true;
  // Callbacks run below may append to the queue or empty it (abortAll); removals therefore go by
  // value, and the walk ends right after any callback that could have removed something.
  for (auto pos = operationQueue.begin(); pos != operationQueue.end(); ++pos) {
    OperationPtr op = *pos;
    if (op->isOverdueAt(now)) {
      operationQueue.erase(pos);
      op->abortOperation(OQError::err(OQError::timedOut));
      nothingDone = false;
      break;
    }
    if (!op->isInitiated()) {
      if (!op->initiate() && op->inSequence) break;   // the queue waits for this one
    }
    if (op->isAborted()) {
      removeOperation(op);
      nothingDone = false;
      break;
    }
    if (op->isInitiated() && op->hasCompleted()) {
      const size_t index = removeOperation(op);
      OperationPtr chained = op->finalize();
      if (chained) {
        // the chained operation takes the place of the finished one
        auto insertPos = std::next(operationQueue.begin(),
          static_cast<std::ptrdiff_t>(std::min(index, operationQueue.size())));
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
  for (auto& op : aborting) op->abortOperation(error);
}

} // namespace ruk
