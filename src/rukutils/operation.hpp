#pragma once

#include "rukutils/error.hpp"
#include "rukutils/main_loop.hpp"
#include "rukutils/rukobj.hpp"

namespace ruk {

class Operation;
class OperationQueue;
using OperationPtr = boost::intrusive_ptr<Operation>;

/// One step of a conversation with a device or service, driven by an OperationQueue: it may wait before
/// it starts, starts, completes later or times out, and may hand over to a chained operation.
/// Subclasses supply the work by overriding the virtual operations and calling the base where they extend it.
///
/// A queue looks at its operations only when it has reason to: when one is queued, when one tells it
/// (notifyQueue), and at the earliest initiation time or deadline. An operation that completes or
/// changes later than inside its own initiate must therefore call notifyQueue.
///
/// Completion callbacks follow the loop's lifetime rule (MainLoop): one that calls back into an object
/// that does not own the queue holds a counted pointer to it.
class Operation : public RukObj
{
  friend class OperationQueue;

public:
  Operation() = default;
  ~Operation() override = default;

  /// True once a pending initiation delay has passed; the delay counts from the first call.
  virtual bool canInitiate();
  /// Starts the operation; false (and nothing done) while it cannot start yet.
  virtual bool initiate();
  /// Base: true, so an operation completes as soon as it is initiated.
  virtual bool hasCompleted();
  /// Reports success unless a chained operation takes over; returns that chained operation or null.
  virtual OperationPtr finalize();
  /// Ends the operation: its callback gets the error (only once, and not at all for a null error);
  /// a chained operation is aborted as well.
  virtual void abortOperation(ErrorPtr error);

  void setTimeout(MicroSeconds timeoutAfterInitiation) { timeout = timeoutAfterInitiation; }
  void setInitiationDelay(MicroSeconds delay);
  void setInitiatesAt(MicroSeconds time) { initiatesAt = time; }
  void setChainedOperation(OperationPtr op) { chainedOp = std::move(op); }
  void setCompletionCallback(StatusCallback callback) { completionCallback = std::move(callback); }

  bool isInitiated() const { return initiated; }
  bool isAborted() const { return aborted; }
  bool isOverdueAt(MicroSeconds time) const { return timesOutAt != 0 && time >= timesOutAt; }

  /// Drops the completion callback and the chained operation (reset as well).
  void reset();

  /// Asks the queue that holds this operation to look at it on its next loop cycle. Subclasses call it
  /// when the operation completes, and after anything else the queue has to act on that it could not
  /// foresee (a restart, readiness to start that no initiation time expresses). Aborting calls it.
  /// Does nothing while no queue holds the operation.
  void notifyQueue();

  /// While this operation waits to start or runs, the operations behind it are not looked at.
  /// Subclasses clear it for operations that may run alongside others.
  bool inSequence = true;

protected:
  // subclasses may clear both flags to have the queue run the operation again
  bool initiated = false;
  bool aborted = false;
  MicroSeconds timeout = 0;           // counted from initiation; 0 = none
  MicroSeconds timesOutAt = 0;        // set on initiation; 0 = none
  MicroSeconds initiationDelay = 0;   // turned into initiatesAt on the first check; 0 = none
  MicroSeconds initiatesAt = 0;       // not initiated before this time; 0 = none
  StatusCallback completionCallback;
  OperationPtr chainedOp;             // owned until it takes this operation's place

private:
  OperationQueue* queue = nullptr;    // back pointer, set while a queue holds the operation
};

} // namespace ruk
