#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include <pthread.h>

#include "rukutils/rukobj.hpp"

namespace ruk {

class MainLoop;
class ChildThreadWrapper;
using ChildThreadWrapperPtr = boost::intrusive_ptr<ChildThreadWrapper>;

/// One byte sent from a worker thread to its parent loop.
using WorkerSignal = uint8_t;
enum : WorkerSignal {
  threadSignalNone = 0,
  threadSignalCompleted = 1,       // the routine returned; the thread is joined before the handler sees it
  threadSignalFailedToStart = 2,
  threadSignalCancelled = 3,
  threadSignalUserSignal = 4       // this and higher values belong to the routine
};

/// Runs in the worker thread.
using WorkerRoutine = std::function<void(ChildThreadWrapper& thread)>;
/// Runs on the parent loop.
using WorkerSignalHandler = std::function<void(ChildThreadWrapper& thread, WorkerSignal signal)>;

/// One worker thread that runs a blocking routine and reports to the loop that started it through a
/// pipe of one-byte signals. It keeps itself alive while the thread runs, so its owner may drop it.
///
/// Cancellation is cooperative: cancel() requests termination (terminationPending() becomes true and the
/// worker's own loop, if it uses workerLoop(), is terminated and woken) and then joins the thread. A
/// routine must therefore check terminationPending() at least every few hundred milliseconds, or run its
/// waits on workerLoop(); a routine that blocks on a condition of its owner must be woken by the owner
/// before cancel(). The thread is never killed while it might hold a lock.
class ChildThreadWrapper : public RukObj
{
public:
  /// Starts the thread. When that fails, the handler receives threadSignalFailedToStart from inside this
  /// constructor (it must not take a counted reference to the wrapper there).
  ChildThreadWrapper(MainLoop& parentLoop, WorkerRoutine routine, WorkerSignalHandler signalHandler);
  ~ChildThreadWrapper() override;

  ChildThreadWrapper(const ChildThreadWrapper&) = delete;
  ChildThreadWrapper& operator=(const ChildThreadWrapper&) = delete;

  // ---- worker side

  /// Sends one signal byte to the parent loop.
  void notifyParent(WorkerSignal signal);
  void signalCompletion() { notifyParent(threadSignalCompleted); }
  /// The worker thread's own loop, created on first use; deleted with this wrapper.
  MainLoop& workerLoop();
  /// True once termination was requested (by terminate() or cancel()).
  bool terminationPending() const { return pendingTermination; }

  // ---- parent side

  /// Requests cooperative termination and joins the thread, then reports threadSignalCancelled.
  /// Does nothing when the thread is not running.
  void cancel();
  /// Requests termination without waiting; may be called from any thread.
  void terminate();

  // Counted atomically: the routine gets the wrapper on the worker thread and may count it there,
  // while the parent loop counts it too (its owner, selfKeepAlive).
  friend void intrusive_ptr_add_ref(ChildThreadWrapper* wrapper) { addRefAcrossThreads(wrapper); }
  friend void intrusive_ptr_release(ChildThreadWrapper* wrapper) { releaseAcrossThreads(wrapper); }

private:
  static void* runThread(void* arg);
  bool signalPipeHandler(int fd, int pollFlags);
  void finalizeThreadExecution();
  void callSignalHandler(WorkerSignal signal);

  pthread_t thread{};
  bool threadRunning = false;                    // parent thread only
  MainLoop& parentLoop;                          // not owned; outlives the wrapper
  int childSignalFd = -1;                        // owned, write end of the signal pipe (worker writes)
  int parentSignalFd = -1;                       // owned, read end, watched by parentLoop
  WorkerSignalHandler signalHandler;
  WorkerRoutine routine;
  ChildThreadWrapperPtr selfKeepAlive;           // set while the thread runs
  std::atomic<bool> pendingTermination{false};
  std::atomic<MainLoop*> childLoop{nullptr};     // owned, the worker's loop once it asked for it
  int wakeFds[2] = {-1, -1};                     // owned, wakes childLoop when terminated from outside
};

} // namespace ruk
