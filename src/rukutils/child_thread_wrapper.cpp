#include "rukutils/child_thread_wrapper.hpp"

#include <algorithm>
#include <cerrno>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "rukutils/main_loop.hpp"

namespace ruk {

ChildThreadWrapper::ChildThreadWrapper(MainLoop& parentLoop, WorkerRoutine routine, WorkerSignalHandler signalHandler) :
  parentLoop(parentLoop),
  signalHandler(std::move(signalHandler)),
  routine(std::move(routine))
{
  int signalPipe[2];
  if (pipe2(signalPipe, O_CLOEXEC) < 0) {
    if (this->signalHandler) this->signalHandler(*this, threadSignalFailedToStart);
    return;
  }
  parentSignalFd = signalPipe[0];
  childSignalFd = signalPipe[1];
  fcntl(parentSignalFd, F_SETFL, fcntl(parentSignalFd, F_GETFL) | O_NONBLOCK);
  parentLoop.watchFd(parentSignalFd, POLLIN, [this](int fd, int pollFlags) { return signalPipeHandler(fd, pollFlags); });
  threadRunning = true;
  // counted before the thread starts: the routine may count the wrapper, and release it again, before
  // whoever called this constructor holds a pointer to it
  selfKeepAlive = ChildThreadWrapperPtr(this);
  if (pthread_create(&thread, nullptr, runThread, this) != 0) {
    // no other count was taken: the count goes back without deleting what the caller is given
    releaseWithoutDelete(selfKeepAlive.detach());
    threadRunning = false;
    parentLoop.unwatchFd(parentSignalFd);
    close(parentSignalFd);
    close(childSignalFd);
    parentSignalFd = -1;
    childSignalFd = -1;
    if (this->signalHandler) this->signalHandler(*this, threadSignalFailedToStart);
    return;
  }
  parentLoop.runningWorkers.push_back(this);
}

ChildThreadWrapper::~ChildThreadWrapper()
{
  cancel();
  delete childLoop.exchange(nullptr);
  if (wakeFds[0] >= 0) close(wakeFds[0]);
  if (wakeFds[1] >= 0) close(wakeFds[1]);
}

void* ChildThreadWrapper::runThread(void* arg)
{
  ChildThreadWrapper* self = static_cast<ChildThreadWrapper*>(arg);
  self->routine(*self);
  // a loop the routine created without workerLoop() is still this wrapper's to delete
  if (!self->childLoop.load()) {
    MainLoop* loop = MainLoop::existingLoopForCurrentThread();
    if (loop) self->childLoop.store(loop);
  }
  self->signalCompletion();
  return nullptr;
}

void ChildThreadWrapper::notifyParent(WorkerSignal signal)
{
  while (write(childSignalFd, &signal, 1) < 0 && errno == EINTR) {}
}

MainLoop& ChildThreadWrapper::workerLoop()
{
  MainLoop* loop = childLoop.load();
  if (loop) return *loop;
  loop = &MainLoop::forCurrentThread();
  if (pipe2(wakeFds, O_CLOEXEC | O_NONBLOCK) == 0) {
    // wakes the worker's poll() when terminate() comes from the parent thread
    loop->watchFd(wakeFds[0], POLLIN, [](int fd, int) {
      uint8_t drain[16];
      while (read(fd, drain, sizeof(drain)) > 0) {}
      return true;
    });
  }
  else {
    wakeFds[0] = -1;
    wakeFds[1] = -1;
  }
  childLoop.store(loop);
  // terminate() may have run before the loop was published
  if (pendingTermination.load()) loop->terminate(0);
  return *loop;
}

void ChildThreadWrapper::terminate()
{
  pendingTermination.store(true);
  MainLoop* loop = childLoop.load();
  if (!loop) return;
  loop->terminate(0);
  if (wakeFds[1] >= 0) {
    uint8_t wake = 1;
    while (write(wakeFds[1], &wake, 1) < 0 && errno == EINTR) {}
  }
}

void ChildThreadWrapper::cancel()
{
  if (!threadRunning) return;
  ChildThreadWrapperPtr keepAlive(this);   // the handler may drop the owner's reference
  terminate();
  finalizeThreadExecution();
  callSignalHandler(threadSignalCancelled);
  selfKeepAlive.reset();
}

bool ChildThreadWrapper::signalPipeHandler(int fd, int pollFlags)
{
  WorkerSignal signal = threadSignalNone;
  if (pollFlags & POLLIN) {
    uint8_t byte;
    if (read(fd, &byte, 1) == 1) signal = byte;
  }
  else if (pollFlags & POLLHUP) {
    signal = threadSignalCompleted;
  }
  if (signal == threadSignalNone) return false;
  ChildThreadWrapperPtr keepAlive(this);   // dropping selfKeepAlive below must not delete us mid-call
  if (signal == threadSignalCompleted) finalizeThreadExecution();
  callSignalHandler(signal);
  // a routine that sends 2 or 3 itself is still running: it needs us alive
  if (signal <= threadSignalCancelled && !threadRunning) selfKeepAlive.reset();
  return true;
}

void ChildThreadWrapper::callSignalHandler(WorkerSignal signal)
{
  if (!signalHandler) return;
  const MicroSeconds t0 = MainLoop::now();
  WorkerSignalHandler handler = signalHandler;   // the handler may replace itself
  handler(*this, signal);
  parentLoop.threadSignalHandlerTime += MainLoop::now() - t0;
}

void ChildThreadWrapper::finalizeThreadExecution()
{
  if (threadRunning) {
    pthread_join(thread, nullptr);
    threadRunning = false;
    auto& workers = parentLoop.runningWorkers;
    workers.erase(std::remove(workers.begin(), workers.end(), this), workers.end());
  }
  if (parentSignalFd >= 0) {
    parentLoop.unwatchFd(parentSignalFd);
    close(parentSignalFd);
    parentSignalFd = -1;
  }
  if (childSignalFd >= 0) {
    close(childSignalFd);
    childSignalFd = -1;
  }
}

} // namespace ruk
