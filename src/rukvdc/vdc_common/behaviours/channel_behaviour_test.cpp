// Output channels: requested values with resolution, limits and wrapping, transitions, hardware
// reports, and the channel's description and state properties.

#include "rukvdc/vdc_common/behaviours/channel_behaviour.hpp"

#include <cmath>

#include <gtest/gtest.h>

#include "device_test_support.hpp"

namespace ruk {
namespace {

// One row of the request test: a channel shape, a value reported first, one request, and the
// cached value and pending flag expected afterwards.
struct RequestCase
{
  const char* name;
  double min;
  double max;
  bool wraps;
  double start;       // value the hardware reported before the request
  double requested;
  bool alwaysApply;
  double cached;      // value afterwards
  bool pending;       // the request took effect
};

// Lets gtest print a failing case by its name.
std::ostream& operator<<(std::ostream& out, const RequestCase& c)
{
  return out << c.name;
}

class ChannelRequestTest : public DeviceFixture, public ::testing::WithParamInterface<RequestCase> {};

// The request uses a transition time of 0, so only rounding, range handling and the drop check
// decide the outcome.
TEST_P(ChannelRequestTest, RoundsLimitsWrapsOrDrops)
{
  const RequestCase& c = GetParam();
  TestChannel::Shape shape;
  shape.min = c.min;
  shape.max = c.max;
  shape.wraps = c.wraps;
  TestOutputDevicePtr device = newDevice("lamp", {shape});
  TestChannel& channel = device->channel(0);
  // A forced sync makes the start value the cached one, which the drop check compares against.
  channel.syncChannelValue(c.start, true);
  channel.setChannelValue(c.requested, 0, c.alwaysApply);
  EXPECT_DOUBLE_EQ(c.cached, channel.getChannelValue());
  EXPECT_EQ(c.pending, channel.needsApplying());
}

// Examples: 370 on a 0..360 cyclic channel becomes 10; 360 becomes 0, since the cyclic range
// excludes max; -10 becomes 350. 50.4 against 50 is closer than one step and is dropped unless
// alwaysApply, in which case the value stays 50 but is marked pending. With min equal to max, the
// value stays at min.
INSTANTIATE_TEST_SUITE_P(Requests, ChannelRequestTest, ::testing::Values(
  RequestCase{"RoundedToResolution", 0, 100, false, 0, 49.6, false, 50, true},
  RequestCase{"LimitedToMax", 0, 100, false, 0, 120, false, 100, true},
  RequestCase{"LimitedToMin", 0, 100, false, 50, -3, false, 0, true},
  RequestCase{"CloserThanResolutionDropped", 0, 100, false, 50, 50.4, false, 50, false},
  RequestCase{"CloserThanResolutionForced", 0, 100, false, 50, 50.4, true, 50, true},
  RequestCase{"WrapsAboveMax", 0, 360, true, 0, 370, false, 10, true},
  RequestCase{"MaxWrapsToMin", 0, 360, true, 100, 360, false, 0, true},
  RequestCase{"WrapsBelowMin", 0, 360, true, 0, -10, false, 350, true},
  RequestCase{"WrappingEmptyRangeStaysAtMin", 5, 5, true, 5, 7, true, 5, true}),
  [](const ::testing::TestParamInfo<RequestCase>& info) { return std::string(info.param.name); });

// One hardware report and the value the channel must hold after it.
struct SyncCase
{
  const char* name;
  bool wraps;
  double reported;    // by the hardware
  double cached;      // value afterwards
};

class ChannelSyncTest : public DeviceFixture, public ::testing::WithParamInterface<SyncCase> {};

// A forced report leaves no transition running, so the transitional value must equal the cached
// one.
TEST_P(ChannelSyncTest, HardwareValueIsWrappedOrLimited)
{
  const SyncCase& c = GetParam();
  TestChannel::Shape shape;
  shape.max = 360;
  shape.wraps = c.wraps;
  TestOutputDevicePtr device = newDevice("lamp", {shape});
  TestChannel& channel = device->channel(0);
  channel.syncChannelValue(c.reported, true);
  EXPECT_DOUBLE_EQ(c.cached, channel.getChannelValue());
  EXPECT_DOUBLE_EQ(c.cached, channel.transitionalValue());
}

// A cyclic channel maps 360 to 0 and 370.5 to 10.5. A limited channel keeps 360 as max and cuts
// 370 down to 360.
INSTANTIATE_TEST_SUITE_P(Reports, ChannelSyncTest, ::testing::Values(
  SyncCase{"FullCircleWrapsToZero", true, 360, 0},
  SyncCase{"AboveFullCircleWraps", true, 370.5, 10.5},
  SyncCase{"BelowZeroWraps", true, -10, 350},
  SyncCase{"WithinCircleStays", true, 359.9, 359.9},
  SyncCase{"NonWrappingMaxStays", false, 360, 360},
  SyncCase{"NonWrappingLimited", false, 370, 360}),
  [](const ::testing::TestParamInfo<SyncCase>& info) { return std::string(info.param.name); });

class ChannelTest : public DeviceFixture {};

// From 350 to 10 the shorter way crosses 360 and spans 20, not 340. Halfway is 350 + 10 = 360,
// wrapped to 0. Stepping 0.6 from 0.5 passes 1, so the transition ends on 10.
TEST_F(ChannelTest, WrappingTransitionTakesTheShorterWay)
{
  TestChannel::Shape hue;
  hue.max = 360;
  hue.wraps = true;
  TestOutputDevicePtr device = newDevice("lamp", {hue});
  TestChannel& channel = device->channel(0);
  channel.syncChannelValue(350, true);
  channel.setChannelValue(10, 0, false);
  ASSERT_TRUE(channel.transitionStep(0));
  channel.setTransitionProgress(0.5);
  EXPECT_DOUBLE_EQ(0, channel.transitionalValue());
  EXPECT_FALSE(channel.transitionStep(0.6));   // completes
  EXPECT_DOUBLE_EQ(10, channel.transitionalValue());
}

// Before any sync the transition starts at the new value, so 40 shows at once. After a sync at 40,
// a request for 80 at progress 0.25 gives 40 + 0.25 × 40 = 50.
TEST_F(ChannelTest, NeverSynchronisedChannelStartsItsTransitionAtTheNewValue)
{
  TestOutputDevicePtr device = newDevice();
  TestChannel& channel = device->channel(0);
  channel.setChannelValue(40, 0, false);
  channel.transitionStep(0);
  EXPECT_DOUBLE_EQ(40, channel.transitionalValue());
  channel.syncChannelValue(40, true);
  channel.setChannelValue(80, 0, false);
  channel.transitionStep(0);
  channel.setTransitionProgress(0.25);
  EXPECT_DOUBLE_EQ(50, channel.transitionalValue());
}

TEST_F(ChannelTest, HardwareReportLeavesAPendingRequestUnlessForced)
{
  TestOutputDevicePtr device = newDevice();
  TestChannel& channel = device->channel(0);
  channel.setChannelValue(70, 0, false);
  channel.syncChannelValue(20, false);
  EXPECT_DOUBLE_EQ(70, channel.getChannelValue());
  EXPECT_TRUE(channel.needsApplying());
  channel.syncChannelValue(120, true);
  EXPECT_DOUBLE_EQ(100, channel.getChannelValue());   // limited, not rounded
  EXPECT_FALSE(channel.needsApplying());
}

// 98 + 4.3 = 102.3 stops at 100, and the 300 ms dim time becomes the time to apply. The hue
// channel wraps: 358 + 4 gives 2, and 2 - 6 gives 356.
TEST_F(ChannelTest, DimmingStopsAtTheEndsAndWraps)
{
  TestChannel::Shape hue;
  hue.max = 360;
  hue.wraps = true;
  TestOutputDevicePtr device = newDevice("lamp", {TestChannel::Shape(), hue});
  TestChannel& brightness = device->channel(0);
  brightness.syncChannelValue(98, true);
  EXPECT_DOUBLE_EQ(100, brightness.dimChannelValue(4.3, 300 * MilliSecond));
  EXPECT_TRUE(brightness.needsApplying());
  EXPECT_EQ(300 * MilliSecond, brightness.transitionTimeToApply());
  TestChannel& channel = device->channel(1);
  channel.syncChannelValue(358, true);
  EXPECT_DOUBLE_EQ(2, channel.dimChannelValue(4, 0));
  EXPECT_DOUBLE_EQ(356, channel.dimChannelValue(-6, 0));
}

// The span is 1000 - 100 = 900, and half of it is 450, counted from zero, not from min. So 449 is
// false and 450 true. A false boolean sets the value to min, 100.
TEST_F(ChannelTest, BooleanViewTurnsTrueAtHalfTheSpanFromZero)
{
  TestChannel::Shape shape;
  shape.min = 100;
  shape.max = 1000;
  TestOutputDevicePtr device = newDevice("lamp", {shape});
  TestChannel& channel = device->channel(0);
  channel.syncChannelValue(449, true);
  EXPECT_FALSE(channel.getChannelValueBool());
  channel.syncChannelValue(450, true);
  EXPECT_TRUE(channel.getChannelValueBool());
  channel.syncChannelValueBool(false, true);
  EXPECT_DOUBLE_EQ(100, channel.getChannelValue());
}

// Decimals follow the resolution: 1 gives none, 0.1 one, 0.01 two. A resolution of zero or less
// shows none.
TEST_F(ChannelTest, StatusTextShowsTheDecimalsOfTheResolution)
{
  struct Case { double resolution; const char* text; };
  const Case cases[] = {{1, "42 "}, {0.1, "42.0 "}, {0.01, "42.00 "}, {0, "42 "}, {-1, "42 "}};
  for (const Case& c : cases) {
    TestChannel::Shape shape;
    shape.resolution = c.resolution;
    TestOutputDevicePtr device = newDevice("lamp", {shape});
    device->channel(0).syncChannelValue(42, true);
    EXPECT_EQ(0u, device->channel(0).getStatusText().find(c.text)) << c.resolution;
  }
}

// Age stays null while the channel was never confirmed. After channelValueApplied and 2 s on the
// test clock it reads 2, in seconds.
TEST_F(ChannelTest, AgeIsNullUntilTheHardwareConfirms)
{
  TestOutputDevicePtr device = newDevice();
  const char* query = "{\"channelStates\":{\"brightness\":{\"age\":null,\"value\":null}}}";
  ApiValuePtr state = accessTree(*device, accessRead, json(query), 3)->get("channelStates")->get("brightness");
  ASSERT_TRUE(state->get("age"));
  EXPECT_TRUE(state->get("age")->isNull());
  device->channel(0).setChannelValue(30, 0, false);
  device->channel(0).channelValueApplied(false);
  loop.advanceTestClock(2 * Second);
  state = accessTree(*device, accessRead, json(query), 3)->get("channelStates")->get("brightness");
  EXPECT_DOUBLE_EQ(2, state->get("age")->doubleValue());
  EXPECT_DOUBLE_EQ(30, state->get("value")->doubleValue());
}

// In API version 3 descriptions are keyed by channel id and carry kvIndex but no channelIndex. In
// version 2 they are keyed by the type number and carry channelIndex. A channel with an empty id
// falls back to its type, "7".
TEST_F(ChannelTest, DescriptionNamesTheChannelByIdFromVersionThree)
{
  TestChannel::Shape shape;
  shape.type = 7;
  TestOutputDevicePtr device = newDevice("lamp", {TestChannel::Shape(), shape});
  ApiValuePtr v3 = accessTree(*device, accessRead, json("{\"channelDescriptions\":null}"), 3)->get("channelDescriptions");
  ASSERT_TRUE(v3->get("channel1"));
  EXPECT_FALSE(v3->get("channel1")->get("channelIndex"));
  EXPECT_EQ(1, v3->get("channel1")->get("kvIndex")->int32Value());
  EXPECT_EQ(7, v3->get("channel1")->get("channelType")->int32Value());
  EXPECT_DOUBLE_EQ(100, v3->get("channel1")->get("max")->doubleValue());
  ApiValuePtr v2 = accessTree(*device, accessRead, json("{\"channelDescriptions\":null}"), 2)->get("channelDescriptions");
  ASSERT_TRUE(v2->get("7"));
  EXPECT_EQ(1, v2->get("7")->get("channelIndex")->int32Value());
  EXPECT_EQ("brightness", device->channel(0).getApiId(3));
  TestChannelPtr unnamed(new TestChannel(*device->getOutput(), "", shape));
  EXPECT_EQ("7", unnamed->getApiId(3));
}

// A NaN write in preload mode returns an error and leaves the channel unchanged and not pending.
TEST_F(ChannelTest, WritingAValueThatIsNoNumberIsRefused)
{
  TestOutputDevicePtr device = newDevice();
  ApiValuePtr query = doubleQuery({"channelStates", "brightness", "value"}, std::nan(""));
  ErrorPtr error;
  accessTree(*device, accessWritePreload, query, 3, &error);
  EXPECT_TRUE(Error::notOK(error));
  EXPECT_FALSE(device->channel(0).needsApplying());
  EXPECT_DOUBLE_EQ(0, device->channel(0).getChannelValue());
}

} // namespace
} // namespace ruk
