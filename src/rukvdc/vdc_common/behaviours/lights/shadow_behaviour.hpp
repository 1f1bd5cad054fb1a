#pragma once

#include <functional>
#include <string>

#include "rukvdc/vdc_common/behaviours/channel_behaviour.hpp"
#include "rukvdc/vdc_common/behaviours/output_behaviour.hpp"
#include "rukvdc/vdc_common/host/device.hpp"

namespace ruk {

/// A channel of a shade in percent (100 = fully open), dimmed over its full range in a fixed time.
class ShadowChannel : public ChannelBehaviour
{
  typedef ChannelBehaviour inherited;

public:
  ShadowChannel(OutputBehaviour& output, const std::string& channelId, MicroSeconds fullRangeTime);

  UnitCode getChannelUnit() const override { return 0x0A02; }   // percent
  double getMin() const override { return 0; }
  double getMax() const override { return 100; }
  double dimStepPerMs() const override;

private:
  MicroSeconds fullRangeDimTime;      // time dimming takes across the whole range
};

/// Position of the shade (100 = open, rolled in).
class ShadowPositionChannel : public ShadowChannel
{
public:
  explicit ShadowPositionChannel(OutputBehaviour& output) :
    ShadowChannel(output, "shadePositionOutside", 50 * Second) {}

  ChannelType getChannelType() const override { return 7; }
  const char* getName() const override { return "shade position (outside)"; }
};

/// Opening angle of the slats.
class ShadowAngleChannel : public ShadowChannel
{
public:
  explicit ShadowAngleChannel(OutputBehaviour& output) :
    ShadowChannel(output, "shadeOpeningAngleOutside", 1500 * MilliSecond) {}

  ChannelType getChannelType() const override { return 9; }
  const char* getName() const override { return "shade angle (outside)"; }
};

/// What the shade is: a jalousie tilts its slats; anything else only moves.
using ShadowDeviceKind = int32_t;
enum : int32_t {
  shadowDeviceKindJalousie = 1
};

/// Where a movement sequence stands.
enum BlindSequenceState : int32_t {
  blindIdle = 0,
  blindStopping = 1,                  // a stop without a position move or apply waiting behind it
  blindStopBeforeApply = 2,           // a new apply waits for the running movement to stop
  blindMovingPosition = 3,
  blindPositionDone = 4,              // the angle move follows after a pause
  blindMovingAngle = 5,
  blindDimming = 6
};

/// The device commands its motor: 1 up (open), -1 down (close), 0 stop, and calls done once the
/// command has taken effect.
using MovementChangeCallback = std::function<void(SimpleCallback done, int newDirection)>;

class ShadowBehaviour;
using ShadowBehaviourPtr = boost::intrusive_ptr<ShadowBehaviour>;

/// The output of a blind, jalousie or awning whose motor only knows up, down and stop. Estimates
/// position and slat angle from the running time and the full-travel times, and turns each request
/// into a timed sequence of motor commands: position move, pause, angle move. Restricts moves a motor
/// controller could take for continuous movement, confirms long moves early so that they can be
/// interrupted, runs into the end contacts when the hardware has them and learns the full-travel
/// times from such moves. Settings: a row of "ShadowOutputSettings"; scenes: ShadowScenes.
class ShadowBehaviour : public OutputBehaviour
{
  typedef OutputBehaviour inherited;

public:
  explicit ShadowBehaviour(Device& device);
  ~ShadowBehaviour() override;

  ChannelBehaviourPtr getPositionChannel() const { return position; }
  ChannelBehaviourPtr getAngleChannel() const { return angle; }
  BlindSequenceState getSequenceState() const { return sequenceState; }
  double getOpenTime() const { return openTime; }
  double getCloseTime() const { return closeTime; }

  // ---- for device classes

  void setDeviceParams(ShadowDeviceKind kind, bool hasEndContacts, MicroSeconds minMoveTime,
    MicroSeconds maxShortMoveTime, MicroSeconds minLongMoveTime);
  /// From the device's apply: starts or redirects a sequence towards the channel values; done follows
  /// when they are reached, or early for long moves.
  void applyBlindChannels(MovementChangeCallback movementCB, SimpleCallback done, bool forDimming);
  /// From the device's dimming: 1 up, -1 down, 0 stop.
  void dimBlind(MovementChangeCallback movementCB, VdcDimMode dimMode);
  /// The device reports the end contact at the top (true) or bottom.
  void endReached(bool top);
  /// The present estimates, from the reference and the time moved since.
  double getPosition();
  double getAngle();
  void syncChannelsFromPosition();

  // ---- OutputBehaviour

  Tristate featureEnabled(ModelFeature feature) override;
  void cancelSceneActions() override;
  /// Wiggles the blind: 1.5 s one way, back again 3 s later.
  void identify() override;
  void channelsFromScene(KvScenePtr scene) override;
  void channelsToScene(KvScenePtr scene) override;

  // ---- KvBehaviour

  const char* behaviourTypeIdentifier() const override { return "shadow"; }
  std::string description() const override;
  std::string displayTypeName() const override { return "Shadow"; }
  int settingsCount() const override;
  PropertyDescriptorPtr settingsAt(int index, PropertyDescriptorPtr parentDescriptor) override;
  bool accessValue(PropertyAccessMode mode, const ApiValuePtr& propValue,
    const PropertyDescriptorPtr& descriptor) override;

  // ---- persistence (table "ShadowOutputSettings")

  const char* sqlTableName() override;
  size_t fieldCount() override;
  const ColumnSpec* fieldAt(size_t index) override;
  void readRow(sqlite3pp::query::iterator& row, int& index, uint64_t* commonFlags) override;
  void bindRow(sqlite3pp::statement& statement, int& index, const char* parentIdentifier,
    uint64_t commonFlags) override;

private:
  using SequenceStep = std::function<void(SimpleCallback done)>;

  // sequence steps
  void applyPosition(SimpleCallback done);
  void applyAngle(SimpleCallback done);
  void moveTimed(MicroSeconds moveTime, SimpleCallback done);
  void moveStarted(MicroSeconds moveTime, SimpleCallback done);
  void endMove(MicroSeconds later, SimpleCallback done);
  void movePaused(MicroSeconds later, SimpleCallback done);
  void stop(SimpleCallback done);
  void stopped(SimpleCallback done, bool withDelay);
  void afterStop(SimpleCallback done);
  void endMovementSequence(SimpleCallback done);
  void updateReferencePosition();

  /// Schedules the sequence's next step, which carries done; a step still pending is cancelled and
  /// its completion handed on to the new one.
  void scheduleStep(MicroSeconds delay, SimpleCallback done, SequenceStep step);
  /// Cancels the pending step; returns the completion it carried.
  SimpleCallback cancelStep();
  /// The movement callback of the running sequence, with the continuation.
  void commandMotor(int direction, SimpleCallback continuation);

  double estimate(double reference, double max, double upTime, double downTime);
  bool accessShadowSetting(PropertyAccessMode mode, ApiValuePtr propValue, size_t fieldKey);
  /// Learns a measured full-travel time, unless it is implausible.
  void learnTravelTime(double& travelTime, MicroSeconds measured);

  // device parameters, not stored
  ShadowDeviceKind kind = shadowDeviceKindJalousie;
  MicroSeconds minMoveTime = 200 * MilliSecond;   // shorter moves are not made
  MicroSeconds maxShortMoveTime = 0;  // longest move the controller takes as a step; 0: no restriction
  MicroSeconds minLongMoveTime = 0;   // shortest move it takes as a continuous move
  bool hasEndContacts = false;        // the motor stops at the ends and the device reports them

  // settings, stored, in seconds
  double openTime = 54;               // full travel up
  double closeTime = 51;              // full travel down
  double angleOpenTime = 1;           // full slat travel up
  double angleCloseTime = 1;          // full slat travel down
  double stopDelayTime = 0;           // after a confirmed stop, before the position is evaluated

  // sequence state, not stored
  BlindSequenceState sequenceState = blindIdle;
  bool movingUp = false;              // direction of the present or last move
  double targetPosition = 0;
  double targetAngle = 0;
  double referencePosition = 100;     // at referenceTime
  double referenceAngle = 100;        // at referenceTime
  MovementChangeCallback movementCB;  // of the running sequence; empty when none
  MicroSeconds referenceTime = 0;     // start of the present move; 0: the blind stands
  TimerTicket sequenceTicket = 0;     // the sequence's next step (segment end, pause, stop delay)
  SimpleCallback sequenceDone;        // completion the pending step carries
  SimpleCallback pendingApplyDone;    // of an apply that came while a stop was under way
  bool runIntoEnd = false;            // the present position target is an end position
  bool fullRangeMove = false;         // the present move goes from one end to the other
  TimerTicket identifyTicket = 0;     // the way back of an identification
  ChannelBehaviourPtr position;       // owned; channel 0
  ChannelBehaviourPtr angle;          // owned; channel 1
};

} // namespace ruk
