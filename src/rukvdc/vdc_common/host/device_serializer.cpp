// The apply and update serializer of a device: one hardware write or read-back at a time, requests
// during a write merged into one final write of the newest values, and a watchdog for hardware that
// never reports back.

#include "rukvdc/vdc_common/host/device.hpp"

#include "rukutils/logger.hpp"

namespace ruk {

namespace {

// A hardware write that has not reported back after ten seconds is ended by serializerWatchdog.
// Reads get twenty seconds. Apply and update share one watchdogTicket, and each start uses
// replaceTimer on it.
constexpr MicroSeconds applyWatchdogTime = 10 * Second;
constexpr MicroSeconds updateWatchdogTime = 20 * Second;

} // namespace

// MARK: hardware operations of device classes

void Device::applyChannelValues(SimpleCallback done, bool forDimming)
{
  (void)forDimming;
  // With no hardware to write, the write completes at once. Any replacement must call done exactly
  // once. Otherwise applyRunning stays set until the watchdog fires.
  if (done) done();
}

// The read-back counterpart completes at once too. A replacement that never calls done leaves
// updateRunning set until the twenty-second watchdog ends it.
void Device::syncChannelValues(SimpleCallback done)
{
  if (done) done();
}

// MARK: apply

void Device::requestApplyingChannels(SimpleCallback applied, bool forDimming, bool modeChange)
{
  // With the output disabled, only a mode change is written. The caller is still answered at once,
  // so nobody waits on a write that never starts. A device without outputBehaviour always
  // proceeds.
  if (!modeChange && outputBehaviour && !outputBehaviour->isEnabled()) {
    DEVICE_LOG(*this, LOG_DEBUG_LVL, "requestApplyingChannels called with output disabled -> NOP");
    if (applied) applied();
    return;
  }
  DEVICE_LOG(*this, LOG_DEBUG_LVL, "requestApplyingChannels entered");
  // Only one write runs at a time. A request arriving during it takes the stored callback's place,
  // and the replaced one is confirmed at once. The new callback is stored before the old one is
  // called, so a re-entrant request from that callback sees a consistent state.
  if (applyRunning) {
    LOG(LOG_DEBUG_LVL, "- requestApplyingChannels called while apply already running");
    if (applyDoneCallback) {
      LOG(LOG_DEBUG_LVL, "- confirming previous (superseded) apply request");
      SimpleCallback superseded = std::move(applyDoneCallback);
      applyDoneCallback = std::move(applied);
      superseded();
      LOG(LOG_DEBUG_LVL, "- previous (superseded) apply request confirmed");
    }
    else {
      applyDoneCallback = std::move(applied);
    }
    // Every merged request counts here. Any nonzero count makes checkForReapply issue one more
    // write once the running one completes.
    missedApplies++;
    LOG(LOG_DEBUG_LVL, "- missed requestApplyingChannels requests now %d", missedApplies);
    return;
  }
  // The postponed apply sets applyRunning without a timer or a write, so further requests merge
  // into it. The missedApplies increment is what makes checkForReapply, called from
  // endUpdatingChannels, start the real write.
  if (updateRunning) {
    LOG(LOG_DEBUG_LVL, "- requestApplyingChannels called while update running -> postpone apply");
    missedApplies++;
    applyDoneCallback = std::move(applied);
    applyRunning = true;
    return;
  }
  DEVICE_LOG(*this, LOG_DEBUG_LVL, "ready, calling applyChannelValues()");
  MainLoop::forCurrentThread().replaceTimer(watchdogTicket, [this](MLTimer&, MicroSeconds) { serializerWatchdog(); },
    applyWatchdogTime, 0);
  LOG(LOG_DEBUG_LVL, "+++++ Serializer watchdog started for apply with ticket #%ld", static_cast<long>(watchdogTicket));
  applyDoneCallback = std::move(applied);
  applyRunning = true;
  startApply(forDimming);
}

void Device::startApply(bool forDimming)
{
  // Apply and update draw serials from the same counter, so a pending apply and a pending update
  // never hold the same serial until it wraps. Wrapping is skipped past 0: from UINT_MAX the first
  // increment gives 0, and the second gives 1.
  unsigned serial = ++hardwareSerial;
  if (serial == 0) serial = ++hardwareSerial;   // 0 stands for "none"
  pendingApplySerial = serial;
  // the completion may come from outside the device (an operation of the device class): it holds it
  DevicePtr self(this);
  // The captured serial lets hardwareApplyDone tell this write's completion from one the watchdog
  // has already given up on.
  applyChannelValues([self, serial] { self->hardwareApplyDone(serial); }, forDimming);
}

void Device::hardwareApplyDone(unsigned serial)
{
  if (serial != pendingApplySerial) {
    // the watchdog has ended that apply already; this must not confirm a later one
    DEVICE_LOG(*this, LOG_WARNING_LVL, "late or repeated completion of applyChannelValues() -> discarded");
    return;
  }
  // The serial is cleared before completing, so a repeated call of the same completion is
  // discarded too.
  pendingApplySerial = 0;
  applyingChannelsComplete();
}

void Device::applyingChannelsComplete()
{
  DEVICE_LOG(*this, LOG_DEBUG_LVL, "applyingChannelsComplete entered");
  // After the watchdog fired, the ticket is already 0 and there is nothing to cancel.
  if (watchdogTicket) {
    LOG(LOG_DEBUG_LVL, "----- Serializer watchdog ticket #%ld cancelled - apply complete",
      static_cast<long>(watchdogTicket));
    MainLoop::forCurrentThread().cancelTimer(watchdogTicket);
  }
  // applyRunning must be cleared before the re-run. Otherwise requestApplyingChannels would count
  // the re-run as one more merged request.
  applyRunning = false;
  if (checkForReapply()) return;   // the callbacks stay for the re-run
  LOG(LOG_DEBUG_LVL, "- applyingChannelsComplete - really completed, now checking callbacks");
  if (applyDoneCallback) {
    LOG(LOG_DEBUG_LVL, "- confirming apply (really) finalized");
    // The callback is taken out before it is called, so it may start a new apply and store its own
    // callback without that being cleared afterwards. The explicit nullptr makes sure the
    // moved-from function is empty.
    SimpleCallback done = std::move(applyDoneCallback);
    applyDoneCallback = nullptr;
    done();
  }
  // Waiters run after the request callback, so a waiter sees the result of whatever that callback
  // started.
  if (applyWaiter) {
    LOG(LOG_DEBUG_LVL, "- confirming apply (really) finalized to waitForApplyComplete() client");
    SimpleCallback waiter = std::move(applyWaiter);
    applyWaiter = nullptr;
    waiter();
  }
  LOG(LOG_DEBUG_LVL, "- confirmed apply (really) finalized");
}

bool Device::checkForReapply()
{
  DEVICE_LOG(*this, LOG_DEBUG_LVL, "checkForReapply - missed %d apply attempts in between", missedApplies);
  // Returns true only when a re-run started. Callers then must not fire callbacks. Example: three
  // requests merged during one write give missedApplies 3, which is reset to 0, and exactly one
  // more write follows.
  if (missedApplies <= 0) return false;
  LOG(LOG_DEBUG_LVL, "- checkForReapply now requesting final channel apply");
  missedApplies = 0;
  applyRunning = false;
  // one final apply of the newest values serves every request that came in meanwhile
  SimpleCallback newest = applyDoneCallback;
  requestApplyingChannels(newest, false, false);
  return true;
}

void Device::waitForApplyComplete(SimpleCallback applyComplete)
{
  // applyRunning is also set while an apply is postponed behind an update, so a waiter then waits
  // for that apply.
  if (!applyRunning) {
    LOG(LOG_DEBUG_LVL, "- waitForApplyComplete() called while no apply in progress -> immediately call back");
    if (applyComplete) applyComplete();
    return;
  }
  if (applyWaiter) {
    LOG(LOG_DEBUG_LVL,
      "- waitForApplyComplete() called while apply in progress and another callback already set -> install callback fork");
    SimpleCallback first = std::move(applyWaiter);
    // Waiters nest, with earlier ones run first. With waiters A, B and C the stored callback
    // becomes fork(fork(A, B), C).
    applyWaiter = [first, applyComplete] { forkDoneCB(first, applyComplete); };
    return;
  }
  LOG(LOG_DEBUG_LVL,
    "- waitForApplyComplete() called while apply in progress and no callback already set -> install callback");
  applyWaiter = std::move(applyComplete);
}

void Device::forkDoneCB(SimpleCallback first, SimpleCallback added)
{
  LOG(LOG_DEBUG_LVL, "forkDoneCB:");
  LOG(LOG_DEBUG_LVL, "- calling original callback");
  if (first) first();
  LOG(LOG_DEBUG_LVL, "- calling new callback");
  if (added) added();
}

// MARK: update

void Device::requestUpdatingChannels(SimpleCallback updated)
{
  DEVICE_LOG(*this, LOG_DEBUG_LVL, "requestUpdatingChannels entered");
  // Only one read-back runs. A repeated request confirms the previous caller at once, with values
  // not fresh from hardware, and takes its place for the running read.
  if (updateRunning) {
    if (updateDoneCallback) {
      LOG(LOG_DEBUG_LVL, "- confirming channels updated for PREVIOUS request with stale values (as asked again)");
      SimpleCallback previous = std::move(updateDoneCallback);
      updateDoneCallback = std::move(updated);
      previous();
      LOG(LOG_DEBUG_LVL, "- confirmed channels updated for PREVIOUS request with stale values (as asked again)");
    }
    else {
      updateDoneCallback = std::move(updated);
    }
    return;
  }
  // A read during a write is answered at once without touching hardware. The callback is only
  // called if it is set.
  if (applyRunning) {
    // the values in memory are the newest ones
    if (updated) {
      LOG(LOG_DEBUG_LVL, "- confirming channels already up-to-date (as HW update is in progress)");
      updated();
      LOG(LOG_DEBUG_LVL, "- confirmed channels already up-to-date (as HW update is in progress)");
    }
    return;
  }
  DEVICE_LOG(*this, LOG_DEBUG_LVL, "requestUpdatingChannels: hardware ready, calling syncChannelValues()");
  updateDoneCallback = std::move(updated);
  updateRunning = true;
  MainLoop::forCurrentThread().replaceTimer(watchdogTicket, [this](MLTimer&, MicroSeconds) { serializerWatchdog(); },
    updateWatchdogTime, 0);
  LOG(LOG_DEBUG_LVL, "+++++ Serializer watchdog started for update with ticket #%ld", static_cast<long>(watchdogTicket));
  unsigned serial = ++hardwareSerial;
  if (serial == 0) serial = ++hardwareSerial;
  pendingUpdateSerial = serial;
  DevicePtr self(this);
  syncChannelValues([self, serial] { self->hardwareUpdateDone(serial); });
}

void Device::hardwareUpdateDone(unsigned serial)
{
  if (serial != pendingUpdateSerial) {
    // the watchdog has ended that update already; this must not confirm a later one
    DEVICE_LOG(*this, LOG_DEBUG_LVL, "UNEXPECTED endUpdatingChannels -> discarded");
    return;
  }
  pendingUpdateSerial = 0;
  endUpdatingChannels();
}

void Device::endUpdatingChannels()
{
  if (watchdogTicket) {
    LOG(LOG_DEBUG_LVL, "----- Serializer watchdog ticket #%ld cancelled - update complete",
      static_cast<long>(watchdogTicket));
    MainLoop::forCurrentThread().cancelTimer(watchdogTicket);
  }
  // only the update's own completion (its serial matched) and the watchdog of a running update end it
  DEVICE_LOG(*this, LOG_DEBUG_LVL, "endUpdatingChannels (while actually waiting for these updates!)");
  // updateRunning is cleared before the callback, so the callback can start a new update, or an
  // apply that runs at once instead of being postponed.
  updateRunning = false;
  if (updateDoneCallback) {
    LOG(LOG_DEBUG_LVL, "- confirming channels updated from hardware (= calling callback now)");
    SimpleCallback done = std::move(updateDoneCallback);
    updateDoneCallback = nullptr;
    done();
    LOG(LOG_DEBUG_LVL,
      "- confirmed channels updated from hardware (= callback has possibly launched apply already and returned now)");
  }
  // an apply postponed by the update runs now
  checkForReapply();
}

// MARK: watchdog

void Device::serializerWatchdog()
{
  LOG(LOG_DEBUG_LVL, "##### Serializer watchdog ticket #%ld expired", static_cast<long>(watchdogTicket));
  // The timer has fired, so the ticket is zeroed. The completion paths below then do not cancel an
  // expired timer.
  watchdogTicket = 0;
  if (applyRunning) {
    DEVICE_LOG(*this, LOG_WARNING_LVL, "##### Serializer watchdog force-ends apply with %d missed attempts",
      missedApplies);
    // Resetting the count stops applyingChannelsComplete from re-running. Clearing the serial
    // makes a late hardware completion be discarded. The apply's callbacks still fire, without a
    // new write.
    missedApplies = 0;
    pendingApplySerial = 0;
    applyingChannelsComplete();
    LOG(LOG_DEBUG_LVL, "##### Force-ending apply complete");
  }
  // A postponed apply was already ended above with no write. So its callback fires before the
  // update's callback.
  if (updateRunning) {
    DEVICE_LOG(*this, LOG_WARNING_LVL, "##### Serializer watchdog force-ends update");
    pendingUpdateSerial = 0;
    endUpdatingChannels();
    LOG(LOG_DEBUG_LVL, "##### Force-ending complete");
  }
}

} // namespace ruk
