/*
 * Estimates a shade's position and slat angle from elapsed motor time and the configured
 * full-travel times, and drives the motor through timed sequences of up, down and stop commands. A
 * request enters through applyBlindChannels or dimBlind. applyPosition or applyAngle computes a
 * move time, moveTimed sends the motor command, and moveStarted records the start and schedules
 * endMove, which either stops or pauses and continues through movePaused. stop leads to stopped
 * and then afterStop, which dispatches on sequenceState to the angle move, a re-targeted position
 * move or endMovementSequence. Every step shares one timer ticket, sequenceTicket, together with
 * the completion it carries, sequenceDone; settings are exposed both as property rows and as
 * SQLite columns in the same order.
 */
#include "rukvdc/vdc_common/behaviours/lights/shadow_behaviour.hpp"

#include <cmath>
#include <iterator>
#include <limits>

#include "rukutils/logger.hpp"
#include "rukutils/string_utils.hpp"
#include "rukvdc/vdc_common/behaviours/lights/behaviour_rows.hpp"
#include "rukvdc/vdc_common/behaviours/lights/shadow_scene.hpp"

namespace ruk {

namespace {

// Only its address matters: each row below carries it, and accessValue uses hasObjectKey on it to
// tell shade settings from inherited ones.
char shadowKey;   // the shade's settings rows

// Keys count up from settingsGroupKey in row order; accessShadowSetting maps each one back to its
// member.
enum : size_t {
  openTimeFieldKey = settingsGroupKey,
  closeTimeFieldKey,
  angleOpenTimeFieldKey,
  angleCloseTimeFieldKey,
  stopDelayTimeFieldKey
};

// chainedSettingsAt appends these rows after the inherited settings, so their indices start at the
// base settingsCount.
const PropertyTableRow shadowSettingsRows[] = {
  {"openTime", apiValueDouble, openTimeFieldKey, &shadowKey},
  {"closeTime", apiValueDouble, closeTimeFieldKey, &shadowKey},
  {"angleOpenTime", apiValueDouble, angleOpenTimeFieldKey, &shadowKey},
  {"angleCloseTime", apiValueDouble, angleCloseTimeFieldKey, &shadowKey},
  {"stopDelayTime", apiValueDouble, stopDelayTimeFieldKey, &shadowKey}
};

// This column order must match readRow and bindRow, which both handle openTime, closeTime,
// angleOpenTime, angleCloseTime and stopDelayTime in that order after the inherited columns.
const ColumnSpec shadowFields[] = {
  {"openTime", SQLITE_FLOAT},
  {"closeTime", SQLITE_FLOAT},
  {"angleOpenTime", SQLITE_FLOAT},
  {"angleCloseTime", SQLITE_FLOAT},
  {"stopDelayTime", SQLITE_FLOAT}
};

/// Moves longer than this confirm their apply at their start, so that a new request can interrupt them.
constexpr MicroSeconds longMoveTime = 5 * Second;
/// Pause between segments of a restricted move, and between the position and the angle move.
constexpr MicroSeconds stepPause = 1 * Second;
/// Full-travel times measured outside this band are taken for a failed measurement, not learned.
constexpr int64_t minLearnedTravelSeconds = 1;
// Both bounds are inclusive and compared against truncated whole seconds: 300.9 s counts as 300
// and is learned, while 0.9 s counts as 0 and is rejected.
constexpr int64_t maxLearnedTravelSeconds = 300;
/// An end position is run over by this factor, so that the blind surely reaches it.
constexpr double endOvershoot = 1.2;
/// Identification moves the blind this long one way, and this much later back.
constexpr MicroSeconds identifyMoveTime = 1500 * MilliSecond;
// The return timer is counted from when identify runs, not from the end of the first move.
constexpr MicroSeconds identifyReturnDelay = 3 * Second;

/// Times derived from settings the vkVM may have written with any finite value: a conversion that would
/// overflow saturates (far beyond any real move) instead of being undefined; negative and NaN give 0.
MicroSeconds saturatedMicroSeconds(double microSeconds)
{
  // A quarter of the maximum leaves headroom, so later products such as moveTime * endOvershoot
  // stay within range.
  constexpr MicroSeconds longest = std::numeric_limits<MicroSeconds>::max() / 4;
  // Written as a negated comparison so that NaN, which fails every comparison, also yields 0.
  if (!(microSeconds > 0)) return 0;
  // The range check is done in double before the cast, because casting an out-of-range double to
  // an integer is undefined.
  if (microSeconds >= static_cast<double>(longest)) return longest;
  return static_cast<MicroSeconds>(microSeconds);
}

// For example, 1.5 s gives 1,500,000 µs; a NaN or negative setting gives 0.
MicroSeconds toMicroSeconds(double seconds)
{
  return saturatedMicroSeconds(seconds * Second);
}

// Used for the elapsed time in estimate and for logging.
double toSeconds(MicroSeconds time)
{
  return static_cast<double>(time) / Second;
}

/// Both callbacks, the first one first; either may be empty.
SimpleCallback chained(SimpleCallback first, SimpleCallback second)
{
  // When one callback is empty the other is returned unwrapped, so the result is empty only if
  // both are.
  if (!first) return second;
  if (!second) return first;
  return [first, second] {
    first();
    second();
  };
}

// Moves the callback out and explicitly empties the source, because a moved-from std::function is
// left unspecified; a completion held in a member is therefore handed on at most once.
SimpleCallback taken(SimpleCallback& callback)
{
  SimpleCallback result = std::move(callback);
  callback = SimpleCallback();
  return result;
}

/// Full-travel times must be positive: the estimates divide by them.
bool isTravelTime(double seconds)
{
  // isfinite also rejects NaN and infinities, which would give NaN or zero rates in estimate.
  return std::isfinite(seconds) && seconds > 0;
}

// Zero is allowed: stopped then schedules afterStop with no delay.
bool isDelayTime(double seconds)
{
  return std::isfinite(seconds) && seconds >= 0;
}

} // namespace

// MARK: channels

ShadowChannel::ShadowChannel(OutputBehaviour& output, const std::string& channelId, MicroSeconds fullRangeTime) :
  inherited(output, channelId),
  fullRangeDimTime(fullRangeTime)
{
  // The value resolution is a 65536th of the 0 to 100 range, about 0.0015 %.
  resolution = 100.0 / 65536;
}

double ShadowChannel::dimStepPerMs() const
{
  // The position channel's 50 s gives 100 * 1000 / 50,000,000 µs = 0.002 % per ms; the angle
  // channel's 1.5 s gives about 0.067 % per ms.
  return (getMax() - getMin()) * 1000 / static_cast<double>(fullRangeDimTime);
}

// MARK: shadow

ShadowBehaviour::ShadowBehaviour(Device& device) :
  inherited(device)
{
  setGroupMembership(2, true);
  setHardwareName("position");
  // Position is added first and angle second; channelsToScene reads each channel's index rather
  // than assuming it.
  position = new ShadowPositionChannel(*this);
  addChannel(position);
  angle = new ShadowAngleChannel(*this);
  addChannel(angle);
}

ShadowBehaviour::~ShadowBehaviour()
{
  // Both timers' lambdas capture a raw this, so they are cancelled before the object goes away.
  MainLoop& loop = MainLoop::forCurrentThread();
  loop.cancelTimer(sequenceTicket);
  loop.cancelTimer(identifyTicket);
}

void ShadowBehaviour::setDeviceParams(ShadowDeviceKind deviceKind, bool endContacts, MicroSeconds minMove,
  MicroSeconds maxShortMove, MicroSeconds minLongMove)
{
  // Stored as given; a maxShortMoveTime of 0 disables segmenting in moveStarted.
  kind = deviceKind;
  hasEndContacts = endContacts;
  minMoveTime = minMove;
  maxShortMoveTime = maxShortMove;
  minLongMoveTime = minLongMove;
}

// MARK: position estimate

double ShadowBehaviour::estimate(double reference, double max, double upTime, double downTime)
{
  // Extrapolates linearly from the reference value taken at referenceTime; if referenceTime is 0
  // the blind stands and the reference is returned. Example: reference 20, openTime 54 s, moving
  // up for 27 s gives 20 + 100 * 27 / 54 = 70. The result is clamped to 0..max.
  double value = reference;
  if (referenceTime != 0) {
    double elapsed = toSeconds(MainLoop::now() - referenceTime);
    if (movingUp) value += max * elapsed / upTime;
    else value -= max * elapsed / downTime;
  }
  if (value < 0) return 0;
  if (value > max) return max;
  return value;
}

double ShadowBehaviour::getPosition()
{
  return estimate(referencePosition, position->getMax(), openTime, closeTime);
}

double ShadowBehaviour::getAngle()
{
  // during a position move the slats run to their end at slat speed
  return estimate(referenceAngle, angle->getMax(), angleOpenTime, angleCloseTime);
}

void ShadowBehaviour::updateReferencePosition()
{
  // Both estimates are read before referenceTime is cleared; clearing it first would make estimate
  // return the old references.
  referencePosition = getPosition();
  referenceAngle = getAngle();
  referenceTime = 0;
}

void ShadowBehaviour::syncChannelsFromPosition()
{
  // Writes the estimates into the channels, so channel values follow where the blind is believed
  // to be rather than the last request.
  position->syncChannelValue(getPosition(), false);
  angle->syncChannelValue(getAngle(), false);
}

// MARK: sequence plumbing

void ShadowBehaviour::scheduleStep(MicroSeconds delay, SimpleCallback done, SequenceStep step)
{
  // Only one step can be pending, because there is a single ticket. The replaced step's completion
  // runs first, then done, and both are carried by the new step.
  sequenceDone = chained(cancelStep(), done);
  sequenceTicket = MainLoop::forCurrentThread().scheduleOnce([this, step](MLTimer&, MicroSeconds) {
    // The ticket is cleared before the step runs, since the step may schedule the next one into
    // the same ticket. taken empties sequenceDone so a later cancelStep cannot return it again.
    sequenceTicket = 0;
    step(taken(sequenceDone));
  }, delay, 0);
}

SimpleCallback ShadowBehaviour::cancelStep()
{
  // The carried completion is returned rather than run, so the caller decides when it runs.
  MainLoop::forCurrentThread().cancelTimer(sequenceTicket);
  return taken(sequenceDone);
}

void ShadowBehaviour::commandMotor(int direction, SimpleCallback continuation)
{
  // Without a movement callback the continuation runs at once, inside this call.
  if (!movementCB) {
    // no motor to wait for
    continuation();
    return;
  }
  // Called through a copy so the call survives the continuation clearing or replacing movementCB,
  // as endMovementSequence does.
  MovementChangeCallback motor = movementCB;
  motor(continuation, direction);
}

// MARK: requests

void ShadowBehaviour::applyBlindChannels(MovementChangeCallback newMovementCB, SimpleCallback done, bool forDimming)
{
  DEVICE_LOG(device, LOG_INFO_LVL, "Initiating blind moving sequence");
  // The newest callback replaces the old one even during a sequence, so any stop goes through it.
  movementCB = newMovementCB;
  if (sequenceState == blindIdle) {
    applyPosition(done);
    return;
  }
  // stopped without delay runs afterStop directly, and in blindDimming that calls applyPosition
  // with the carried completion followed by done.
  if (forDimming && sequenceState == blindMovingPosition) {
    // the running move is re-targeted without a stop command; its planned end no longer applies
    sequenceState = blindDimming;
    stopped(chained(cancelStep(), done), false);
    return;
  }
  if (sequenceState == blindStopping) {
    // the stop under way continues into the apply, which completes this request too
    sequenceState = blindStopBeforeApply;
    // Completions of requests that arrive during a stop are chained; endMovementSequence or
    // afterStop runs them all.
    pendingApplyDone = chained(taken(pendingApplyDone), done);
    return;
  }
  // In any other running state the motor is stopped first; afterStop's blindStopBeforeApply case
  // then starts the apply.
  sequenceState = blindStopBeforeApply;
  stop(done);
}

void ShadowBehaviour::dimBlind(MovementChangeCallback newMovementCB, VdcDimMode dimMode)
{
  DEVICE_LOG(device, LOG_INFO_LVL, "dimBlind called for %s",
    dimMode == dimModeUp ? "UP" : (dimMode == dimModeDown ? "DOWN" : "STOP"));
  if (dimMode == dimModeStop) {
    movementCB = newMovementCB;
    stop(SimpleCallback());
    return;
  }
  // A non-empty movementCB means a sequence is running. With state blindIdle, afterStop's default
  // case marks the channels applied, syncs them and ends the sequence, which clears movementCB
  // before it is reassigned below.
  if (movementCB) {
    // closes the running sequence without a stop command: the dimming takes over the motor
    sequenceState = blindIdle;
    stopped(cancelStep(), false);
  }
  movementCB = newMovementCB;
  movingUp = dimMode == dimModeUp;
  sequenceState = blindDimming;
  // Runs for the full travel plus 20 %, e.g. down with closeTime 51 s for 61.2 s, unless a
  // dimModeStop stops it earlier.
  moveTimed(toMicroSeconds((movingUp ? openTime : closeTime) * endOvershoot), SimpleCallback());
}

void ShadowBehaviour::endReached(bool top)
{
  // Without end contacts the report is ignored and the timed estimate stands.
  if (!hasEndContacts) return;
  DEVICE_LOG(device, LOG_INFO_LVL, "reports %s actually reached", top ? "top (fully rolled in)" : "bottom (fully extended)");
  // The pending step (the timed stop) is cancelled and its completion carried into stopped.
  SimpleCallback carried = cancelStep();
  if (fullRangeMove) {
    // referenceTime was set by moveStarted when this move began; fullRangeMove is only set by
    // applyPosition for a move from one end to the other.
    MicroSeconds measured = MainLoop::now() - referenceTime;
    LOG(LOG_INFO_LVL, "- is end of a full range movement : measured move time %.1f -> updating settings",
      toSeconds(measured));
    // The top end is the opening end, so openTime is learned there and closeTime at the bottom.
    learnTravelTime(top ? openTime : closeTime, measured);
  }
  referenceTime = 0;
  // The references snap to exact end values, discarding any drift in the estimate.
  referencePosition = top ? 100 : 0;
  referenceAngle = top ? 100 : 0;
  // the contact ends the position move as its timed stop would: the slats' move still follows
  if (sequenceState == blindMovingPosition) sequenceState = blindPositionDone;
  stopped(carried, false);
}

void ShadowBehaviour::learnTravelTime(double& travelTime, MicroSeconds measured)
{
  // Integer division truncates, e.g. 53.8 s gives 53, which becomes the new travel time.
  int64_t seconds = measured / Second;
  if (seconds < minLearnedTravelSeconds || seconds > maxLearnedTravelSeconds) {
    LOG(LOG_INFO_LVL, "- measured move time %lld seconds is implausible -> not learned",
      static_cast<long long>(seconds));
    return;
  }
  // learned, not configured: the setting is not marked for saving
  travelTime = static_cast<double>(seconds);
}

// MARK: sequence steps

void ShadowBehaviour::applyPosition(SimpleCallback done)
{
  // Position is applied first; a pending angle is captured in targetAngle and applied afterwards
  // through blindPositionDone and afterStop.
  if (position->needsApplying()) {
    LOG(LOG_INFO_LVL, "- starting position apply: %.1f -> %.1f", referencePosition, position->getChannelValue());
    targetPosition = position->getChannelValue();
    targetAngle = angle->getChannelValue();
    runIntoEnd = false;
    MicroSeconds moveTime = 0;
    double distance = 0;
    // End targets ignore the current estimate and travel 120 % of the range, so the blind reaches
    // the end from anywhere. A move counts as full range only when it starts at the opposite end.
    if (targetPosition >= 100) {
      distance = 100 * endOvershoot;
      runIntoEnd = true;
      if (referencePosition <= 0) fullRangeMove = true;
    }
    else if (targetPosition <= 0) {
      distance = -100 * endOvershoot;
      runIntoEnd = true;
      if (referencePosition >= 100) fullRangeMove = true;
    }
    else {
      // A zero difference gives moveTime 0, which moveTimed treats as too short; the sequence then
      // goes on to the angle.
      distance = targetPosition - referencePosition;
    }
    if (distance > 0) {
      LOG(LOG_INFO_LVL, "- currently saved open time: %.1f, angle open time: %.2f", openTime, angleOpenTime);
      movingUp = true;
      // Example: openTime 54 s and distance 30 give 54 s / 100 * 30 = 16.2 s; an end target
      // (distance 120) gives 64.8 s. A position move is never shorter than a full slat travel in
      // its direction.
      moveTime = saturatedMicroSeconds(openTime * Second / 100 * distance);
      if (moveTime < toMicroSeconds(angleOpenTime)) moveTime = toMicroSeconds(angleOpenTime);
    }
    else if (distance < 0) {
      LOG(LOG_INFO_LVL, "- currently saved close time: %.1f, angle close time: %.2f", closeTime, angleCloseTime);
      movingUp = false;
      moveTime = saturatedMicroSeconds(closeTime * Second / 100 * -distance);
      if (moveTime < toMicroSeconds(angleCloseTime)) moveTime = toMicroSeconds(angleCloseTime);
    }
    DEVICE_LOG(device, LOG_INFO_LVL, "Blind position=%.1f%% requested, current=%.1f%% -> moving %s for %.3f Seconds",
      targetPosition, referencePosition, movingUp ? "up" : "down", toSeconds(moveTime));
    // The state is set before moveTimed, which may immediately turn it into blindPositionDone when
    // the move is too short.
    sequenceState = blindMovingPosition;
    moveTimed(moveTime, done);
    return;
  }
  if (angle->needsApplying()) {
    targetAngle = angle->getChannelValue();
    applyAngle(done);
    return;
  }
  endMovementSequence(done);
}

void ShadowBehaviour::applyAngle(SimpleCallback done)
{
  // Only a jalousie tilts its slats; other kinds end the sequence without moving.
  if (kind != shadowDeviceKindJalousie) {
    endMovementSequence(done);
    return;
  }
  // Uses the live estimate, where 100 means fully open.
  if (getPosition() >= 100) {
    // fully open: the slats cannot be tilted, the value is only taken
    referenceAngle = targetAngle;
    angle->channelValueApplied(false);
    endMovementSequence(done);
    return;
  }
  LOG(LOG_INFO_LVL, "- starting angle apply: %.1f -> %.1f", referenceAngle, targetAngle);
  // a tilt is timed, never run into the end contacts that the last position move may have aimed at
  runIntoEnd = false;
  // Measured from referenceAngle, which stopped updated after the position move. Example:
  // angleCloseTime 1 s and 100 to 25 give 0.75 s.
  double difference = targetAngle - referenceAngle;
  MicroSeconds moveTime = 0;
  if (difference > 0) {
    movingUp = true;
    moveTime = saturatedMicroSeconds(angleOpenTime * Second / 100 * difference);
  }
  else if (difference < 0) {
    movingUp = false;
    moveTime = saturatedMicroSeconds(angleCloseTime * Second / 100 * -difference);
  }
  // End angles overshoot by 20 %: going from 100 to 0 with 1 s takes 1.2 s.
  if (targetAngle >= 100 || targetAngle <= 0) moveTime = static_cast<MicroSeconds>(moveTime * endOvershoot);
  DEVICE_LOG(device, LOG_INFO_LVL, "Blind angle=%.1f%% requested, current=%.1f%% -> moving %s for %.3f Seconds",
    targetAngle, referenceAngle, movingUp ? "up" : "down", toSeconds(moveTime));
  sequenceState = blindMovingAngle;
  moveTimed(moveTime, done);
}

void ShadowBehaviour::moveTimed(MicroSeconds moveTime, SimpleCallback done)
{
  int direction = movingUp ? 1 : -1;
  // With the default of 200 ms, a 10 % tilt at 1 s (100 ms) sends nothing to the motor; the
  // sequence continues as after a stop, without the stop delay.
  if (moveTime < minMoveTime) {
    // too short to be made
    if (sequenceState == blindMovingPosition) sequenceState = blindPositionDone;
    stopped(done, false);
    return;
  }
  LOG(LOG_INFO_LVL, "- start moving into direction = %d", direction);
  // The intrusive pointer keeps the behaviour alive until the motor confirms the command.
  ShadowBehaviourPtr self(this);
  commandMotor(direction, [self, moveTime, done] { self->moveStarted(moveTime, done); });
}

void ShadowBehaviour::moveStarted(MicroSeconds moveTime, SimpleCallback done)
{
  // The start is recorded only on confirmation, so the estimate counts from when the motor
  // actually runs.
  referenceTime = MainLoop::now();
  // No timer is scheduled here; the move ends when endReached fires or when a new request stops
  // it.
  if (hasEndContacts && runIntoEnd) {
    LOG(LOG_INFO_LVL, "- move started, let movement run into end contacts");
    // the end contact may be a full travel away: confirmed now, so that a new request can interrupt
    if (done) done();
    return;
  }
  MicroSeconds stopAfter = moveTime;
  MicroSeconds later = 0;
  // Splits moves longer than a short step but shorter than a continuous move. Example: maxShort 1
  // s, minLong 3 s, minMove 0.2 s and moveTime 2 s give 1 s now and 1 s after a pause. The rest
  // passes through moveTimed again and may be split or skipped.
  if (maxShortMoveTime > 0 && maxShortMoveTime < moveTime && moveTime < minLongMoveTime) {
    if (moveTime < 2 * minLongMoveTime && moveTime > 2 * minMoveTime) {
      stopAfter = moveTime / 2;
      later = moveTime / 2;
    }
    else {
      stopAfter = maxShortMoveTime;
      later = moveTime - maxShortMoveTime;
    }
    LOG(LOG_INFO_LVL, "- must restrict to %.3f Seconds now (%.3f later) to prevent starting continuous blind movement",
      toSeconds(stopAfter), toSeconds(later));
  }
  SimpleCallback confirmNow;
  // Example: a 16.2 s segment is confirmed at its start; done becomes empty, so the step only
  // carries an earlier pending completion.
  if (stopAfter > longMoveTime) {
    LOG(LOG_INFO_LVL, "- is long move, should be interruptable -> confirming applied now");
    confirmNow = taken(done);
  }
  LOG(LOG_INFO_LVL, "- move started, scheduling stop in %.3f Seconds", toSeconds(stopAfter));
  scheduleStep(stopAfter, done, [this, later](SimpleCallback stepDone) { endMove(later, stepDone); });
  // confirmed after scheduling: the confirmation may bring the next apply, which must find the step
  if (confirmNow) confirmNow();
}

void ShadowBehaviour::endMove(MicroSeconds later, SimpleCallback done)
{
  // A remaining time of 0 marks the last segment, which ends with a full stop; otherwise a plain
  // motor stop pauses the move and leaves sequenceState unchanged.
  if (later <= 0) {
    stop(done);
    return;
  }
  LOG(LOG_INFO_LVL, "- end of move segment, pause now");
  ShadowBehaviourPtr self(this);
  commandMotor(0, [self, later, done] { self->movePaused(later, done); });
}

void ShadowBehaviour::movePaused(MicroSeconds later, SimpleCallback done)
{
  LOG(LOG_INFO_LVL, "- move paused, waiting to start next segment");
  // The segment's end becomes the new reference and referenceTime is cleared, so the estimate
  // holds still during the pause.
  updateReferencePosition();
  // the rest is a new timed move, under the same restrictions
  scheduleStep(stepPause, done, [this, later](SimpleCallback stepDone) { moveTimed(later, stepDone); });
}

void ShadowBehaviour::stop(SimpleCallback done)
{
  // With nothing to command, the state becomes idle and done runs at once.
  if (!movementCB) {
    sequenceState = blindIdle;
    if (done) done();
    return;
  }
  // An interrupted position move still goes on to the angle. Every other stop, except one with a
  // pending apply, becomes blindStopping and ends in afterStop's default case.
  if (sequenceState == blindMovingPosition) sequenceState = blindPositionDone;
  else if (sequenceState != blindStopBeforeApply) sequenceState = blindStopping;
  DEVICE_LOG(device, LOG_INFO_LVL, "Stopping all movement%s",
    sequenceState == blindStopBeforeApply ? " before applying" : "");
  // The pending step's completion runs first and then done, both after the motor confirms the
  // stop.
  SimpleCallback stopDone = chained(cancelStep(), done);
  ShadowBehaviourPtr self(this);
  commandMotor(0, [self, stopDone] { self->stopped(stopDone, true); });
}

void ShadowBehaviour::stopped(SimpleCallback done, bool withDelay)
{
  // Any stop ends eligibility for learning; endReached learns before it calls this.
  fullRangeMove = false;
  updateReferencePosition();
  LOG(LOG_INFO_LVL, "- calculated current blind position=%.1f%%, angle=%.1f", referencePosition, referenceAngle);
  if (!withDelay) {
    afterStop(done);
    return;
  }
  // Even a zero stop delay goes through the timer, so afterStop runs after this call returns.
  scheduleStep(toMicroSeconds(stopDelayTime), done, [this](SimpleCallback stepDone) { afterStop(stepDone); });
}

void ShadowBehaviour::afterStop(SimpleCallback done)
{
  switch (sequenceState) {
    case blindPositionDone:
      scheduleStep(stepPause, done, [this](SimpleCallback stepDone) { applyAngle(stepDone); });
      return;
    case blindDimming:
      // re-targeting while dimming continues with the new channel value
      applyPosition(done);
      return;
    case blindStopBeforeApply:
      sequenceState = blindIdle;
      // The stop's own completion runs first, then those of every apply that arrived during the
      // stop.
      applyPosition(chained(done, taken(pendingApplyDone)));
      return;
    default:
      // Covers blindStopping, blindMovingAngle and blindIdle: the channels are marked applied and
      // reset to the estimates, so an interrupted request does not stay pending.
      position->channelValueApplied(false);
      angle->channelValueApplied(false);
      syncChannelsFromPosition();
      endMovementSequence(done);
      return;
  }
}

void ShadowBehaviour::endMovementSequence(SimpleCallback done)
{
  // Any pending step is cancelled and its completion runs along with done and every waiting apply.
  // Clearing movementCB makes the next request start from idle.
  done = chained(cancelStep(), done);
  updateReferencePosition();
  movementCB = MovementChangeCallback();
  sequenceState = blindIdle;
  DEVICE_LOG(device, LOG_INFO_LVL, "End of movement sequence, reached position=%.1f%%, angle=%.1f", referencePosition,
    referenceAngle);
  done = chained(done, taken(pendingApplyDone));
  if (done) done();
}

// MARK: output behaviour

Tristate ShadowBehaviour::featureEnabled(ModelFeature feature)
{
  // Only these three features are decided here; all others fall through to the base class.
  switch (feature) {
    case modelFeatureTranst: return tristateNo;
    case modelFeatureOutvalue8: return tristateNo;
    case modelFeatureShadeposition: return tristateYes;
    default: return inherited::featureEnabled(feature);
  }
}

void ShadowBehaviour::cancelSceneActions()
{
  // The running sequence is stopped through the normal stop path, with no completion of its own.
  stop(SimpleCallback());
  inherited::cancelSceneActions();
}

void ShadowBehaviour::identify()
{
  // Moves away from the nearer end so the wiggle has room: a value of 80 goes down, while 50 or
  // below goes up.
  VdcDimMode direction = position->getChannelValue() > 50 ? dimModeDown : dimModeUp;
  device.dimChannelForArea(position, direction, -1, identifyMoveTime);
  // replaceTimer makes a repeated identify replace the pending return instead of adding another;
  // -direction reverses the first move.
  MainLoop::forCurrentThread().replaceTimer(identifyTicket, [this, direction](MLTimer&, MicroSeconds) {
    identifyTicket = 0;
    device.dimChannelForArea(position, -direction, -1, identifyMoveTime);
  }, identifyReturnDelay, 0);
}

void ShadowBehaviour::channelsFromScene(KvScenePtr scene)
{
  // Scenes that are not ShadowScenes are ignored.
  ShadowScenePtr shadowScene = boost::dynamic_pointer_cast<ShadowScene>(scene);
  if (!shadowScene) return;
  position->setChannelValueUnlessDontCare(scene, shadowScene->getValue(), 0, 0, true);
  angle->setChannelValueUnlessDontCare(scene, shadowScene->getAngle(), 0, 0, true);
}

void ShadowBehaviour::channelsToScene(KvScenePtr scene)
{
  if (!boost::dynamic_pointer_cast<ShadowScene>(scene)) return;
  // Both channel values are stored with the dontCare flag set to false, so recalling the scene
  // applies both.
  for (const ChannelBehaviourPtr& channel : {position, angle}) {
    int index = static_cast<int>(channel->getChannelIndex());
    scene->setSceneValue(index, channel->getChannelValue());
    scene->setSceneValueFlags(index, sceneValueFlagDontCare, false);
  }
}

// MARK: texts

std::string ShadowBehaviour::description() const
{
  std::string text = formatString("%s behaviour", displayTypeName().c_str());
  appendFormat(text, "\n- position = %.1f, angle = %.1f, localPriority = %d", position->getChannelValue(),
    angle->getChannelValue(), hasLocalPriority());
  return text + inherited::description();
}

// MARK: properties

int ShadowBehaviour::settingsCount() const
{
  // Adds the five shade rows to the inherited count.
  return inherited::settingsCount() + static_cast<int>(std::size(shadowSettingsRows));
}

PropertyDescriptorPtr ShadowBehaviour::settingsAt(int index, PropertyDescriptorPtr parentDescriptor)
{
  return chainedSettingsAt<inherited>(this, index, parentDescriptor, shadowSettingsRows);
}

bool ShadowBehaviour::accessValue(PropertyAccessMode mode, const ApiValuePtr& propValue,
  const PropertyDescriptorPtr& descriptor)
{
  // Descriptors without the shade key go to the base class.
  if (!descriptor->hasObjectKey(&shadowKey)) return inherited::accessValue(mode, propValue, descriptor);
  return accessShadowSetting(mode, propValue, descriptor->fieldKey());
}

bool ShadowBehaviour::accessShadowSetting(PropertyAccessMode mode, ApiValuePtr propValue, size_t fieldKey)
{
  double* setting = nullptr;
  switch (fieldKey) {
    case openTimeFieldKey: setting = &openTime; break;
    case closeTimeFieldKey: setting = &closeTime; break;
    case angleOpenTimeFieldKey: setting = &angleOpenTime; break;
    case angleCloseTimeFieldKey: setting = &angleCloseTime; break;
    case stopDelayTimeFieldKey: setting = &stopDelayTime; break;
    // An unknown field key is not handled and returns false.
    default: return false;
  }
  if (mode == accessRead) {
    propValue->setDoubleValue(*setting);
    return true;
  }
  double seconds = propValue->doubleValue();
  // A rejected write returns false and leaves the setting unchanged; for example, openTime 0 is
  // refused because estimate divides by it, while a stop delay of 0 is accepted.
  if (setting == &stopDelayTime ? !isDelayTime(seconds) : !isTravelTime(seconds)) return false;
  setField(*setting, seconds);
  return true;
}

// MARK: persistence

const char* ShadowBehaviour::sqlTableName()
{
  return "ShadowOutputSettings";
}

size_t ShadowBehaviour::fieldCount()
{
  return inherited::fieldCount() + std::size(shadowFields);
}

const ColumnSpec* ShadowBehaviour::fieldAt(size_t index)
{
  return chainedFieldAt<inherited>(this, index, shadowFields);
}

void ShadowBehaviour::readRow(sqlite3pp::query::iterator& row, int& index, uint64_t* commonFlags)
{
  inherited::readRow(row, index, commonFlags);
  // The index advances even for NULL or invalid values, so later columns stay aligned; rejected
  // values keep the defaults (54, 51, 1, 1).
  for (double* travelTime : {&openTime, &closeTime, &angleOpenTime, &angleCloseTime}) {
    double seconds = 0;
    if (row->getIfNotNull(index++, seconds) && isTravelTime(seconds)) *travelTime = seconds;
  }
  double delay = 0;
  // The stop delay follows its own rule, which also accepts 0.
  if (row->getIfNotNull(index++, delay) && isDelayTime(delay)) stopDelayTime = delay;
}

void ShadowBehaviour::bindRow(sqlite3pp::statement& statement, int& index, const char* parentIdentifier,
  uint64_t commonFlags)
{
  inherited::bindRow(statement, index, parentIdentifier, commonFlags);
  // The bind order must match shadowFields and readRow.
  statement.bind(index++, openTime);
  statement.bind(index++, closeTime);
  statement.bind(index++, angleOpenTime);
  statement.bind(index++, angleCloseTime);
  statement.bind(index++, stopDelayTime);
}

} // namespace ruk
