// The shade's movement sequencer on the test clock, against a recording motor: timed position and angle
// moves, the restrictions of motor controllers, long moves confirmed early, end contacts and learning
// the travel times, dimming, stopping and the completion of every apply; its settings in a real store.

#include <cmath>
#include <deque>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "log_capture.hpp"
#include "recording_output_device.hpp"
#include "rukvdc/vdc_common/behaviours/lights/shadow_behaviour.hpp"
#include "rukvdc/vdc_common/behaviours/lights/shadow_scene.hpp"
#include "sqlite_cli.hpp"

namespace ruk {
namespace {

// One motor call as the recording motor saw it; tests compare lists of these against the expected
// sequence.
struct MotorCommand
{
  MicroSeconds at;    // since the test's start
  int direction;      // 1 up, -1 down, 0 stop

  // Exact equality, used where a time falls on a whole step of the test clock; sameCommands below
  // allows timeSlack instead.
  bool operator==(const MotorCommand& other) const { return at == other.at && direction == other.direction; }
};

std::ostream& operator<<(std::ostream& out, const MotorCommand& command)
{
  // Prints the time in whole milliseconds (integer division), so failure messages read like the
  // expected lists.
  return out << "{" << command.at / 1000 << " ms, " << command.direction << "}";
}

// Shorthand so expected times read as, for example, 25500 * ms.
constexpr MicroSeconds ms = MilliSecond;

// Fixture with one blind on the jalousie settings. Its defaults, as the tests show, are 51 s for a
// full close and 54 s for a full open.
class BlindTest : public OutputDeviceFixture
{
protected:
  void SetUp() override
  {
    OutputDeviceFixture::SetUp();
    // Recorded times count from here; settleAt moves this mark forward.
    start = MainLoop::now();
    device = newDevice<ShadowBehaviour, ShadowJalousieDeviceSetting>("blind");
    blind = outputOf<ShadowBehaviour>(device);
    // the device hands every hardware write to the sequencer, with its motor
    device->applyHandler = [this](SimpleCallback done, bool forDimming) {
      blind->applyBlindChannels(motor(), done, forDimming);
    };
  }

  void TearDown() override
  {
    // The held callbacks are dropped before the blind and the device, whose state they may reach
    // when run.
    heldMotor.clear();
    blind.reset();
    device.reset();
    OutputDeviceFixture::TearDown();
  }

  MovementChangeCallback motor()
  {
    // Each call is logged with its time since start. Its done callback either runs at once, like a
    // motor that switches instantly, or is queued while holdMotor is set, which keeps the
    // sequencer waiting on that command.
    return [this](SimpleCallback done, int direction) {
      commands.push_back({MainLoop::now() - start, direction});
      if (holdMotor) heldMotor.push_back(done);
      else done();
    };
  }

  void releaseMotor()
  {
    // Runs the held callbacks in the order the commands came. A callback that leads to a further
    // motor call has that call confirmed at once once holdMotor is false.
    while (!heldMotor.empty()) {
      SimpleCallback done = heldMotor.front();
      heldMotor.pop_front();
      done();
    }
  }

  /// Requests the position (and angle, when given) through the device's apply serializer, as a scene
  /// call or a channel write would; counts its completion.
  void request(double position, double angle = NAN, bool forDimming = false)
  {
    blind->getPositionChannel()->setChannelValue(position, 0, true);
    if (!std::isnan(angle)) blind->getAngleChannel()->setChannelValue(angle, 0, true);
    // Each completion is stored as its time since start, so tests check both how many applies
    // ended and when.
    device->requestApplyingChannels([this] { completions.push_back(MainLoop::now() - start); }, forDimming);
  }

  void requestAngle(double angle)
  {
    blind->getAngleChannel()->setChannelValue(angle, 0, true);
    device->requestApplyingChannels([this] { completions.push_back(MainLoop::now() - start); }, false);
  }

  MicroSeconds elapsed() const { return MainLoop::now() - start; }

  /// Moves the blind to the position and lets the sequence end; the records start afresh.
  void settleAt(double position)
  {
    request(position);
    // 200 s is longer than any move here, even a full 54 s travel with its 20 % overrun, so the
    // sequence has ended and the motor stands.
    loop.advanceTestClock(200 * Second);
    commands.clear();
    completions.clear();
    start = MainLoop::now();
  }

  ErrorPtr write(const char* query)
  {
    ErrorPtr error;
    // The error, if any, is handed back so tests can check refusals such as the 403 for invalid
    // times.
    accessTree(*device, accessWrite, jsonParams(query), 3, &error);
    return error;
  }

  MicroSeconds start = 0;
  RecordingOutputDevicePtr device;
  ShadowBehaviourPtr blind;
  std::vector<MotorCommand> commands;
  std::vector<MicroSeconds> completions;
  // While true, motor commands are still recorded but their done callbacks wait for releaseMotor.
  bool holdMotor = false;
  std::deque<SimpleCallback> heldMotor;
};

using Commands = std::vector<MotorCommand>;

/// Positions and angles are rounded to 100/65536 %, so move times land within a millisecond of the
/// exact ones.
constexpr MicroSeconds timeSlack = 1 * MilliSecond;
// Tolerance in percent for positions and angles, from the same rounding.
constexpr double valueSlack = 0.005;

::testing::AssertionResult sameCommands(const Commands& expected, const Commands& actual)
{
  // Lists of different lengths fail at once; otherwise each pair must match the direction exactly
  // and the time within timeSlack.
  bool same = expected.size() == actual.size();
  for (size_t i = 0; same && i < expected.size(); i++) {
    same = expected[i].direction == actual[i].direction && std::llabs(expected[i].at - actual[i].at) <= timeSlack;
  }
  if (same) return ::testing::AssertionSuccess();
  ::testing::AssertionResult failure = ::testing::AssertionFailure();
  failure << "expected " << ::testing::PrintToString(expected) << ", got " << ::testing::PrintToString(actual);
  return failure;
}

::testing::AssertionResult sameTimes(const std::vector<MicroSeconds>& expected, const std::vector<MicroSeconds>& actual)
{
  bool same = expected.size() == actual.size();
  for (size_t i = 0; same && i < expected.size(); i++) same = std::llabs(expected[i] - actual[i]) <= timeSlack;
  if (same) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "expected " << ::testing::PrintToString(expected) << ", got "
                                       << ::testing::PrintToString(actual);
}

// MARK: timed moves

TEST_F(BlindTest, HalfwayDownTakesHalfTheCloseTime)
{
  // Captures the log so the test can check the info lines the sequencer writes for the move.
  LogCapture log;
  request(50);
  // a long move confirms its apply at its start, so that a new request can interrupt it
  EXPECT_TRUE(sameTimes(std::vector<MicroSeconds>{0}, completions));
  loop.advanceTestClock(40 * Second);
  // 50 % of the 51 s close time is 25.5 s; no overrun is added, since the target isn't an end.
  EXPECT_TRUE(sameCommands(Commands{{0, -1}, {25500 * ms, 0}}, commands));
  EXPECT_TRUE(log.has(LOG_INFO_LVL, "Blind position=50.0% requested, current=100.0% -> moving down for 25.500 Seconds"));
  EXPECT_TRUE(log.has(LOG_INFO_LVL, "End of movement sequence, reached position=50.0%, angle=0.0"));
  EXPECT_DOUBLE_EQ(50, blind->getPosition());
  EXPECT_EQ(blindIdle, blind->getSequenceState());
  EXPECT_FALSE(blind->getPositionChannel()->needsApplying());
  EXPECT_EQ(1u, completions.size());
}

TEST_F(BlindTest, ClosingRunsOverTheEndByTwentyPercent)
{
  request(0);
  loop.advanceTestClock(100 * Second);
  // Going to the bottom runs 20 % past the full 51 s: 51 × 1.2 = 61.2 s, so the blind surely
  // reaches the end.
  EXPECT_TRUE(sameCommands(Commands{{0, -1}, {61200 * ms, 0}}, commands));
  EXPECT_DOUBLE_EQ(0, blind->getPosition());
}

TEST_F(BlindTest, PositionEstimateFollowsTheMoveAndStopsAtTheEnd)
{
  ASSERT_EQ(nullptr, write("{\"outputSettings\":{\"openTime\":50}}"));
  // With openTime 50 s, 2 s up is 4 %, so from 40 the estimate is 44 after 2 s.
  settleAt(40);
  request(60);
  loop.advanceTestClock(2 * Second);
  EXPECT_NEAR(44, blind->getPosition(), valueSlack);
  loop.advanceTestClock(20 * Second);
  // From 60, the move up needs only 20 s at 50 s per full travel, plus overrun; the estimate is
  // clamped at 100 however long the clock runs.
  request(100);
  loop.advanceTestClock(40 * Second);
  EXPECT_DOUBLE_EQ(100, blind->getPosition());   // 60 s up from 60 would be far beyond
  loop.advanceTestClock(40 * Second);
  // The channel value, synced from the estimate, must not pass 100 either.
  EXPECT_LE(blind->getPositionChannel()->getChannelValue(), 100);
}

TEST_F(BlindTest, UnchangedPositionMovesOnlyTheSlatsAfterAPause)
{
  settleAt(50);
  request(50, 30);
  loop.advanceTestClock(10 * Second);
  // slats from closed (they ran down with the blind) to 30 % at one second per full travel
  EXPECT_TRUE(sameCommands(Commands{{1 * Second, 1}, {1300 * ms, 0}}, commands));
  // This short slat move isn't confirmed early, so the apply completes at its stop, 1.3 s.
  EXPECT_TRUE(sameTimes(std::vector<MicroSeconds>{1300 * ms}, completions));
  EXPECT_NEAR(30, blind->getAngle(), valueSlack);
  EXPECT_NEAR(50 + 100 * 0.3 / 54, blind->getPosition(), valueSlack);   // the slats' move moves the blind a little
}

TEST_F(BlindTest, AngleOfAnOpenJalousieIsOnlyTaken)
{
  // The fresh blind stands open, and the angle is taken without any motor command, yet its apply
  // still completes once.
  requestAngle(100);
  loop.advanceTestClock(10 * Second);
  EXPECT_TRUE(commands.empty());
  EXPECT_EQ(1u, completions.size());
  EXPECT_FALSE(blind->getAngleChannel()->needsApplying());
  EXPECT_DOUBLE_EQ(100, blind->getAngle());
}

TEST_F(BlindTest, BlindWithoutSlatsMakesNoAngleMove)
{
  blind->setDeviceParams(2, false, 200 * ms, 0, 0);
  settleAt(50);
  // A blind without slats has no angle move to make, but the write's apply still completes once.
  requestAngle(60);
  loop.advanceTestClock(10 * Second);
  EXPECT_TRUE(commands.empty());
  EXPECT_EQ(1u, completions.size());
}

// MARK: restrictions

struct RestrictionCase
{
  const char* name;
  // Longest single move the controller takes as a step; 0 in both this and minLongMove means no
  // restriction.
  MicroSeconds maxShortMove;
  // Moves at least this long are taken as continuous and run whole.
  MicroSeconds minLongMove;
  double target;                  // from 100, at 1 s per percent
  std::vector<MotorCommand> commands;
  MicroSeconds completion;
};

class BlindRestrictionTest : public BlindTest, public ::testing::WithParamInterface<RestrictionCase> {};

TEST_P(BlindRestrictionTest, MovesAreCutSoTheControllerTakesThemAsSteps)
{
  // closeTime 100 makes each percent down one second, so target 97 is a 3 s move and 94 a 6 s one.
  ASSERT_EQ(nullptr, write("{\"outputSettings\":{\"closeTime\":100}}"));
  blind->setDeviceParams(shadowDeviceKindJalousie, false, 200 * ms, GetParam().maxShortMove, GetParam().minLongMove);
  request(GetParam().target);
  loop.advanceTestClock(60 * Second);
  EXPECT_TRUE(sameCommands(GetParam().commands, commands));
  ASSERT_EQ(1u, completions.size());
  EXPECT_TRUE(sameTimes({GetParam().completion}, completions));
  EXPECT_NEAR(GetParam().target, blind->getPosition(), valueSlack);
}

// Each case starts from 100 %. With maxShortMove 1 s and minLongMove 5 s, the 3 s move lies
// between and is cut into 1.5 s, a 1 s pause, 0.75 s, a 1 s pause and 0.75 s, ending at 5 s. Its
// apply completes at 6 s, one second after the last stop.
INSTANTIATE_TEST_SUITE_P(Moves, BlindRestrictionTest, ::testing::Values(
  // 3 s: halves until a piece is short enough
  // the apply completes after the pause for the slats, which need no move here
  RestrictionCase{"SplitInHalves", 1 * Second, 5 * Second, 97,
    {{0, -1}, {1500 * ms, 0}, {2500 * ms, -1}, {3250 * ms, 0}, {4250 * ms, -1}, {5000 * ms, 0}}, 6000 * ms},
  // 6 s: a long move the controller takes as continuous anyway, confirmed at its start
  RestrictionCase{"LongMoveUnrestricted", 1 * Second, 5 * Second, 94, {{0, -1}, {6 * Second, 0}}, 0},
  RestrictionCase{"NoRestriction", 0, 0, 97, {{0, -1}, {3 * Second, 0}}, 4 * Second}),
  [](const ::testing::TestParamInfo<RestrictionCase>& info) { return std::string(info.param.name); });

TEST_F(BlindTest, ShortAngleMoveRestTooShortToMakeIsSkipped)
{
  settleAt(50);
  // maxShortMove 250 ms: the 0.3 s slat move is made as one 250 ms piece and the 50 ms rest is
  // dropped, so the angle ends at 25, not 30.
  blind->setDeviceParams(shadowDeviceKindJalousie, false, 200 * ms, 250 * ms, 5 * Second);
  requestAngle(30);   // 0.3 s
  loop.advanceTestClock(10 * Second);
  EXPECT_TRUE(sameCommands(Commands{{0, 1}, {250 * ms, 0}}, commands));
  EXPECT_EQ(1u, completions.size());
  EXPECT_NEAR(25, blind->getAngle(), valueSlack);
}

// MARK: interruptions and completions

TEST_F(BlindTest, NewRequestStopsTheRunningMoveFirst)
{
  request(20);   // 40.8 s down
  loop.advanceTestClock(10 * Second);
  request(90);
  loop.advanceTestClock(100 * Second);
  // 10 s down at 51 s per 100 % leaves the blind at about 80.4 %.
  double reached = 100 - 100 * 10 / 51.0;
  // Up runs at 0.54 s per percent, so the move from about 80.4 % to 90 % lasts about 5.2 s.
  MicroSeconds up = static_cast<MicroSeconds>(54.0 * Second / 100 * (90 - reached));
  ASSERT_LE(4u, commands.size());
  EXPECT_EQ((MotorCommand{0, -1}), commands[0]);
  // The stop and the new up command share one instant, because the recording motor confirms each
  // command at once.
  EXPECT_EQ((MotorCommand{10 * Second, 0}), commands[1]);
  EXPECT_EQ((MotorCommand{10 * Second, 1}), commands[2]);
  EXPECT_TRUE(sameCommands({{10 * Second + up, 0}}, {commands[3]}));
  // both applies were long moves, confirmed at their start
  EXPECT_TRUE(sameTimes(std::vector<MicroSeconds>{0, 10 * Second}, completions));
}

TEST_F(BlindTest, DimmingApplyRetargetsWithoutStopping)
{
  request(20);
  loop.advanceTestClock(5 * Second);
  // The last argument marks the apply as a dimming one, which changes the target of the running
  // move instead of stopping it.
  request(60, NAN, true);
  loop.advanceTestClock(100 * Second);
  // 5 s down leaves about 90.2 %; the move continues toward 60 at 0.51 s per percent, about 15.4 s
  // more.
  double reached = 100 - 100 * 5 / 51.0;
  MicroSeconds down = static_cast<MicroSeconds>(51.0 * Second / 100 * (reached - 60));
  // Three commands only: the down command is reissued at 5 s with no stop before it.
  ASSERT_EQ(3u, commands.size());
  EXPECT_EQ((MotorCommand{5 * Second, -1}), commands[1]);
  EXPECT_TRUE(sameCommands({{5 * Second + down, 0}}, {commands[2]}));
  EXPECT_NEAR(60, blind->getPosition(), valueSlack);
}

TEST_F(BlindTest, CancelledShortMoveStillCompletesItsApply)
{
  ASSERT_EQ(nullptr, write("{\"outputSettings\":{\"closeTime\":100}}"));
  LogCapture log;
  request(97);   // 3 s, not confirmed early
  loop.advanceTestClock(1 * Second);
  EXPECT_TRUE(completions.empty());
  // Cancelling at 1 s stops the motor at once; at 1 s per percent the blind has reached 99.
  device->cancelSceneActions();
  loop.advanceTestClock(5 * Second);
  EXPECT_TRUE(sameCommands(Commands{{0, -1}, {1 * Second, 0}}, commands));
  ASSERT_EQ(1u, completions.size());
  // The apply completes with the stop, before the planned 3 s end.
  EXPECT_LT(completions[0], 3 * Second);
  EXPECT_NEAR(99, blind->getPosition(), valueSlack);
  // A watchdog completion would log this line; none shows the sequence completed the apply itself.
  EXPECT_EQ(0, log.count("watchdog force-ends"));
}

TEST_F(BlindTest, StopDuringAPauseBetweenSegmentsEndsTheMove)
{
  ASSERT_EQ(nullptr, write("{\"outputSettings\":{\"closeTime\":100}}"));
  // Same cuts as SplitInHalves; at 2 s the blind is in the first 1 s pause.
  blind->setDeviceParams(shadowDeviceKindJalousie, false, 200 * ms, 1 * Second, 5 * Second);
  request(97);   // 3 s in pieces: 1.5 s, pause, ...
  loop.advanceTestClock(2 * Second);
  device->cancelSceneActions();
  loop.advanceTestClock(20 * Second);
  // the pending rest of the move is dropped with the stop; the apply still completes
  EXPECT_TRUE(sameCommands(Commands{{0, -1}, {1500 * ms, 0}, {2 * Second, 0}}, commands));
  EXPECT_EQ(1u, completions.size());
  // Only the first 1.5 s piece ran, so 100 − 1.5 = 98.5.
  EXPECT_NEAR(98.5, blind->getPosition(), valueSlack);
  EXPECT_EQ(blindIdle, blind->getSequenceState());
}

TEST_F(BlindTest, RequestArrivingWhileStoppingCompletesWithTheFollowingMove)
{
  settleAt(50);
  LogCapture log;
  // Dimming calls the sequencer directly with the motor, outside the device's apply serializer.
  blind->dimBlind(motor(), dimModeUp);
  loop.advanceTestClock(2 * Second);
  holdMotor = true;
  // With holdMotor set, the stop command stays unconfirmed, so the sequencer remains in
  // blindStopping.
  blind->dimBlind(motor(), dimModeStop);
  ASSERT_EQ(blindStopping, blind->getSequenceState());
  request(30);
  loop.advanceTestClock(1 * Second);
  // The request can't complete while the stop it follows is unconfirmed.
  EXPECT_TRUE(completions.empty());
  holdMotor = false;
  // Confirming the stop lets the waiting request run as a down move from about 53.7 % to 30.
  releaseMotor();
  loop.advanceTestClock(30 * Second);
  ASSERT_EQ(1u, completions.size());
  EXPECT_LT(completions[0], 10 * Second);
  EXPECT_EQ(0, log.count("watchdog force-ends"));
  EXPECT_NEAR(30, blind->getPosition(), valueSlack);
  EXPECT_EQ(1, commands[0].direction);
  EXPECT_EQ((MotorCommand{2 * Second, 0}), commands[1]);
  EXPECT_EQ(-1, commands[2].direction);
}

// MARK: dimming and identification

TEST_F(BlindTest, DimmingTakesOverAMoveAndCompletesItsApply)
{
  ASSERT_EQ(nullptr, write("{\"outputSettings\":{\"closeTime\":100}}"));
  settleAt(50);
  LogCapture log;
  request(47);   // 3 s, not confirmed early
  loop.advanceTestClock(1 * Second);
  ASSERT_TRUE(completions.empty());
  // Dimming starts 1 s into the 3 s move down, with the blind at 49 %.
  blind->dimBlind(motor(), dimModeUp);
  // the dimming ends the apply's sequence without a stop command, and the apply with it
  EXPECT_TRUE(sameTimes(std::vector<MicroSeconds>{1 * Second}, completions));
  EXPECT_EQ(blindDimming, blind->getSequenceState());
  loop.advanceTestClock(1 * Second);
  blind->dimBlind(motor(), dimModeStop);
  loop.advanceTestClock(10 * Second);
  // The up command follows the down one at 1 s with no stop between; the dimming stop ends it at 2
  // s.
  EXPECT_TRUE(sameCommands(Commands{{0, -1}, {1 * Second, 1}, {2 * Second, 0}}, commands));
  // 1 s up at 54 s per 100 % adds about 1.85 % to 49.
  EXPECT_NEAR(49 + 100 / 54.0, blind->getPosition(), valueSlack);
  EXPECT_EQ(1u, completions.size());
  EXPECT_EQ(0, log.count("watchdog force-ends"));
}

TEST_F(BlindTest, DimmingMovesUntilStoppedAndSyncsTheChannels)
{
  settleAt(20);
  blind->dimBlind(motor(), dimModeUp);
  EXPECT_EQ(blindDimming, blind->getSequenceState());
  // 27 s up at 54 s per 100 % is exactly 50 %, from 20 to 70.
  loop.advanceTestClock(27 * Second);
  blind->dimBlind(motor(), dimModeStop);
  loop.advanceTestClock(1 * Second);
  EXPECT_TRUE(sameCommands(Commands{{0, 1}, {27 * Second, 0}}, commands));
  EXPECT_NEAR(70, blind->getPosition(), valueSlack);
  // The channel value is synced to the reached position, so it needs no apply afterwards.
  EXPECT_NEAR(70, blind->getPositionChannel()->getChannelValue(), valueSlack);
  EXPECT_EQ(blindIdle, blind->getSequenceState());
}

TEST_F(BlindTest, DimmingWithoutStopEndsAfterTheFullTravelAndMore)
{
  settleAt(20);
  // Dimming without a stop runs the full close time with overrun, 61.2 s, though only 20 % were
  // left to go.
  blind->dimBlind(motor(), dimModeDown);
  loop.advanceTestClock(100 * Second);
  EXPECT_TRUE(sameCommands(Commands{{0, -1}, {61200 * ms, 0}}, commands));
  EXPECT_DOUBLE_EQ(0, blind->getPosition());
}

TEST_F(BlindTest, IdentifyDimsAwayAndBack)
{
  // The value is synced without an apply, so identify starts from 80.
  blind->getPositionChannel()->syncChannelValue(80, true);
  LogCapture log;
  blind->identify();
  EXPECT_TRUE(log.has(LOG_DEBUG_LVL, "dimChannelForArea: aChannel=shade position (outside), aDimMode=-1, aArea=-1"));
  loop.advanceTestClock(3 * Second);
  EXPECT_TRUE(log.has(LOG_DEBUG_LVL, "dimChannelForArea: aChannel=shade position (outside), aDimMode=1, aArea=-1"));
  // Lets the identification and its moves run out before the test ends.
  loop.advanceTestClock(200 * Second);
}

// MARK: end contacts

TEST_F(BlindTest, EndContactsEndTheMoveAndConfirmItAtOnce)
{
  // The second argument turns end contacts on; there are no restrictions, so no move is cut.
  blind->setDeviceParams(shadowDeviceKindJalousie, true, 200 * ms, 0, 0);
  LogCapture log;
  request(0);
  EXPECT_TRUE(sameTimes(std::vector<MicroSeconds>{0}, completions));   // not held until the contact reports
  loop.advanceTestClock(80 * Second);
  EXPECT_TRUE(sameCommands(Commands{{0, -1}}, commands));   // no stop: the motor stops at the contact
  // false reports the bottom contact, true the top one, as the learning tests below use them.
  blind->endReached(false);
  EXPECT_DOUBLE_EQ(0, blind->getPosition());
  EXPECT_DOUBLE_EQ(0, blind->getAngle());
  // the slats, closed with the blind, are already where the channel asks
  loop.advanceTestClock(2 * Second);
  EXPECT_EQ(blindIdle, blind->getSequenceState());
  EXPECT_TRUE(sameCommands(Commands{{0, -1}}, commands));
  EXPECT_EQ(0, log.count("watchdog force-ends"));
}

TEST_F(BlindTest, SlatsTiltAfterTheBlindRanIntoTheBottomContact)
{
  blind->setDeviceParams(shadowDeviceKindJalousie, true, 200 * ms, 0, 0);
  request(0, 50);
  loop.advanceTestClock(50 * Second);
  blind->endReached(false);
  loop.advanceTestClock(10 * Second);
  // as after a timed move: a pause, then the slats from closed to half open
  EXPECT_TRUE(sameCommands(Commands{{0, -1}, {51 * Second, 1}, {51500 * ms, 0}}, commands));
  EXPECT_NEAR(50, blind->getAngle(), valueSlack);
  EXPECT_FALSE(blind->getAngleChannel()->needsApplying());
  EXPECT_EQ(blindIdle, blind->getSequenceState());
  EXPECT_EQ(1u, completions.size());
}

TEST_F(BlindTest, SlatMoveAfterRunningIntoTheEndIsTimed)
{
  blind->setDeviceParams(shadowDeviceKindJalousie, true, 200 * ms, 0, 0);
  request(0);
  loop.advanceTestClock(50 * Second);
  blind->endReached(false);
  loop.advanceTestClock(2 * Second);
  commands.clear();
  // Restarts the records so the slat move is timed from its own request.
  start = MainLoop::now();
  requestAngle(50);
  loop.advanceTestClock(10 * Second);
  // without the reset the slats' move would run the blind up into the top contact
  EXPECT_TRUE(sameCommands(Commands{{0, 1}, {500 * ms, 0}}, commands));
  EXPECT_NEAR(50, blind->getAngle(), valueSlack);
}

struct LearnCase
{
  const char* name;
  // How long the move up runs before the top contact reports.
  MicroSeconds travel;
  // The open time expected after the report.
  double openTime;
};

class BlindLearningTest : public BlindTest, public ::testing::WithParamInterface<LearnCase> {};

TEST_P(BlindLearningTest, FullRangeMoveIntoTheTopContactTeachesTheOpenTime)
{
  settleAt(50);
  blind->setDeviceParams(shadowDeviceKindJalousie, true, 200 * ms, 0, 0);
  request(0);   // from halfway: no full-range move, nothing learned
  loop.advanceTestClock(50 * Second);
  blind->endReached(false);
  // The bottom contact, reached from halfway, leaves the 51 s close time as it was.
  ASSERT_DOUBLE_EQ(51, blind->getCloseTime());
  // Cleared here so that isDirty below shows whether learning marked the settings as changed.
  blind->clearDirty();
  request(100);
  loop.advanceTestClock(GetParam().travel);
  blind->endReached(true);
  // A 53.7 s measurement is kept as whole seconds, 53; the 0.5 s and 1000 s cases leave the
  // default 54.
  EXPECT_DOUBLE_EQ(GetParam().openTime, blind->getOpenTime());
  EXPECT_DOUBLE_EQ(51, blind->getCloseTime());
  EXPECT_FALSE(blind->isDirty());   // learned, not configured
  EXPECT_DOUBLE_EQ(100, blind->getPosition());
}

INSTANTIATE_TEST_SUITE_P(Travels, BlindLearningTest, ::testing::Values(
  LearnCase{"WholeSecondsOfTheMeasurement", 53700 * ms, 53},
  LearnCase{"Faster", 20 * Second, 20},
  LearnCase{"ImplausiblyShort", 500 * ms, 54},
  LearnCase{"ImplausiblyLong", 1000 * Second, 54}),
  [](const ::testing::TestParamInfo<LearnCase>& info) { return std::string(info.param.name); });

TEST_F(BlindTest, MoveNotFromTheOtherEndTeachesNothing)
{
  blind->setDeviceParams(shadowDeviceKindJalousie, true, 200 * ms, 0, 0);
  settleAt(50);
  request(100);
  loop.advanceTestClock(20 * Second);
  blind->endReached(true);
  // The move started from 50, not from the bottom, so the 20 s it took teaches nothing.
  EXPECT_DOUBLE_EQ(54, blind->getOpenTime());
}

TEST_F(BlindTest, EndContactReportWithoutContactsIsIgnored)
{
  request(50);
  loop.advanceTestClock(5 * Second);
  // Without end contacts the report changes nothing; the timed move goes on.
  blind->endReached(false);
  EXPECT_EQ(blindMovingPosition, blind->getSequenceState());
  loop.advanceTestClock(60 * Second);
}

// MARK: settings

TEST_F(BlindTest, TravelTimesMustBePositive)
{
  // Zero and negative travel times are each refused with 403 and leave the defaults in place.
  for (const char* query : {"{\"outputSettings\":{\"openTime\":0}}", "{\"outputSettings\":{\"closeTime\":-3}}",
         "{\"outputSettings\":{\"angleOpenTime\":0}}", "{\"outputSettings\":{\"angleCloseTime\":-0.5}}"}) {
    ErrorPtr error = write(query);
    ASSERT_TRUE(error) << query;
    EXPECT_EQ(403, error->codeValue()) << query;
  }
  EXPECT_DOUBLE_EQ(54, blind->getOpenTime());
  EXPECT_DOUBLE_EQ(51, blind->getCloseTime());
  // The stop delay may be zero, but a negative one is refused.
  EXPECT_EQ(nullptr, write("{\"outputSettings\":{\"stopDelayTime\":0}}"));
  ErrorPtr error = write("{\"outputSettings\":{\"stopDelayTime\":-1}}");
  ASSERT_TRUE(error);
  EXPECT_EQ(403, error->codeValue());
}

TEST_F(BlindTest, SettingsRoundTripThroughTheStore)
{
  ASSERT_EQ(nullptr, write("{\"outputSettings\":{\"openTime\":40,\"closeTime\":38.5,\"angleOpenTime\":1.5,"
                           "\"angleCloseTime\":1.2,\"stopDelayTime\":0.5}}"));
  EXPECT_TRUE(blind->isDirty());
  RecordingOutputDevicePtr fresh = reloaded<ShadowBehaviour, ShadowJalousieDeviceSetting>(device, "blind");
  ApiValuePtr settings = accessTree(*fresh, accessRead, jsonParams("{\"outputSettings\":null}"), 3)->get("outputSettings");
  EXPECT_DOUBLE_EQ(40, settings->get("openTime")->doubleValue());
  EXPECT_DOUBLE_EQ(38.5, settings->get("closeTime")->doubleValue());
  EXPECT_DOUBLE_EQ(1.5, settings->get("angleOpenTime")->doubleValue());
  EXPECT_DOUBLE_EQ(1.2, settings->get("angleCloseTime")->doubleValue());
  EXPECT_DOUBLE_EQ(0.5, settings->get("stopDelayTime")->doubleValue());
  // The times are read back with sqlite's command line tool, which prints 40 as 40.0.
  EXPECT_EQ("40.0|38.5", sqliteCli(storePath(), "SELECT openTime, closeTime FROM ShadowOutputSettings;"));
}

TEST_F(BlindTest, StoredRowWithoutUsableTimesKeepsTheDefaults)
{
  ASSERT_EQ(nullptr, write("{\"outputSettings\":{\"openTime\":40,\"closeTime\":38}}"));
  ASSERT_TRUE(Error::succeeded(device->save()));
  // Makes the stored row unusable: no open time, and a close time of 0.
  sqliteCli(storePath(), "UPDATE ShadowOutputSettings SET openTime=NULL, closeTime=0;");
  RecordingOutputDevicePtr fresh = newDevice<ShadowBehaviour, ShadowJalousieDeviceSetting>("blind");
  fresh->load();
  ShadowBehaviourPtr loaded = outputOf<ShadowBehaviour>(fresh);
  // Both times fall back to the defaults rather than taking the stored values.
  EXPECT_DOUBLE_EQ(54, loaded->getOpenTime());
  EXPECT_DOUBLE_EQ(51, loaded->getCloseTime());
}

TEST_F(BlindTest, StopDelayPostponesTheEvaluation)
{
  ASSERT_EQ(nullptr, write("{\"outputSettings\":{\"stopDelayTime\":2}}"));
  // The 25.5 s move has stopped by 26 s, but the end is evaluated only after the 2 s stop delay,
  // so the state is still blindPositionDone; by 36 s it is idle.
  request(50);
  loop.advanceTestClock(26 * Second);
  EXPECT_EQ(blindPositionDone, blind->getSequenceState());
  loop.advanceTestClock(10 * Second);
  EXPECT_EQ(blindIdle, blind->getSequenceState());
}

TEST_F(BlindTest, DescribesItselfAsAShade)
{
  EXPECT_EQ("shadow", std::string(blind->behaviourTypeIdentifier()));
  EXPECT_EQ("position", blind->getHardwareName());
  EXPECT_TRUE(blind->isMember(2));
  EXPECT_EQ((std::vector<int>{7, 9}),
    (std::vector<int>{device->channelAt(0, false)->getChannelType(), device->channelAt(1, false)->getChannelType()}));
  EXPECT_EQ("shadePositionOutside", device->channelAt(0, false)->getApiId(3));
  // 100 % per 50000 ms: the position channel dims over its full range in 50 s, and the angle
  // channel in 1.5 s.
  EXPECT_NEAR(100.0 / 50000, device->channelAt(0, false)->dimStepPerMs(), 1e-12);
  EXPECT_NEAR(100.0 / 1500, device->channelAt(1, false)->dimStepPerMs(), 1e-12);
  EXPECT_EQ(tristateNo, device->featureEnabled(modelFeatureTranst));
  EXPECT_EQ(tristateNo, device->featureEnabled(modelFeatureOutvalue8));
  EXPECT_EQ(tristateYes, device->featureEnabled(modelFeatureShadeposition));
  EXPECT_NE(std::string::npos, blind->description().find("Shadow behaviour\n- position = 0.0, angle = 0.0"));
}

} // namespace
} // namespace ruk
