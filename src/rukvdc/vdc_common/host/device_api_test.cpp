// The vDC API methods and notifications of a device, delivered through the host's session with an
// in-process vkVM connection: scene calls, control values, dimming, channel values, identification,
// configurations, removal and teach-in, with the refusal of numbers out of range.

#include "rukvdc/vdc_common/host/device.hpp"

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "device_test_support.hpp"
#include "log_capture.hpp"
#include "rukvdc/vdc_common/api/vdc_api_error.hpp"
#include "sqlite_cli.hpp"

namespace ruk {
namespace {

/// A request that notes how many messages the vkVM had received when it was answered.
class OrderedRequest : public FakeApiRequest
{
public:
  // The request holds its own reference to the connection so that it can count what was sent.
  explicit OrderedRequest(VkvmConnectionPtr vkvm) : FakeApiRequest(vkvm), vkvm(vkvm) {}

  ErrorPtr sendResult(ApiValuePtr result) override
  {
    // This records how many messages the vkVM had received when the answer went out, so a test can
    // prove that the answer came before later messages.
    sentBeforeAnswer = vkvm->sent.size();
    return FakeApiRequest::sendResult(result);
  }

  VkvmConnectionPtr vkvm;
  size_t sentBeforeAnswer = 0;
};

// The fixture is a two-channel device registered with both the host and the vDC, with an open
// session whose announcements are all answered.
class DeviceApiTest : public DeviceFixture
{
protected:
  void SetUp() override
  {
    DeviceFixture::SetUp();
    device = newDevice("lamp", {TestChannel::Shape(), TestChannel::Shape()});
    // Channel 0 starts at 50, the same as the hardware, so an undo has a known value to return to.
    device->channel(0).syncChannelValue(50, true);
    device->hardwareValues[0] = 50;
    ASSERT_TRUE(host->addDevice(device));
    vdc->appendDevice(device);
    vkvm = startSession();
    // the vDC, then the device, each 10 ms after the previous answer
    for (size_t answered = 0; answered < vkvm->sent.size(); answered++) {
      vkvm->answer(answered);
      loop.advanceTestClock(10 * MilliSecond);
    }
    // Every test starts from an announced device.
    ASSERT_TRUE(device->isAnnounced());
    // Clearing the list means each test sees only the messages its own actions caused.
    vkvm->sent.clear();
  }

  // paramsFor addresses the parameters to this device by its KvUid.
  void notify(const char* notification, const char* params) { vkvm->notify(notification, paramsFor(device->getKvUid(), params)); }

  FakeApiRequestPtr call(const char* method, const char* params)
  {
    return vkvm->call(method, paramsFor(device->getKvUid(), params));
  }

  TestOutputDevicePtr device;
  VkvmConnectionPtr vkvm;
};

// MARK: refusals

struct RefusedCase
{
  const char* name;
  const char* notification;
  const char* params;
  const char* logged;   // the warning, after the device's prefix
};

class RefusedNotificationTest : public DeviceApiTest, public ::testing::WithParamInterface<RefusedCase> {};

// Each refused notification must log exactly one warning and leave the channels, scenes, local
// priority, control values and the vkVM untouched.
TEST_P(RefusedNotificationTest, LogsAndLeavesTheDeviceAsItWas)
{
  LogCapture log;
  notify(GetParam().notification, GetParam().params);
  // On a failure the whole captured log is printed.
  EXPECT_EQ(1, log.count(LOG_WARNING_LVL, GetParam().logged)) << log.text();
  EXPECT_TRUE(device->applies.empty());
  EXPECT_EQ(0, device->syncs);
  EXPECT_EQ(0u, device->scenes().sceneCount());
  EXPECT_FALSE(device->getOutput()->hasLocalPriority());
  EXPECT_TRUE(device->controlValues.empty());
  EXPECT_FALSE(device->channel(0).needsApplying());
  EXPECT_FALSE(device->channel(1).needsApplying());
  EXPECT_EQ(0, log.count("dimChannel (generic)"));
  EXPECT_TRUE(vkvm->sent.empty());   // notifications are never answered
}

// In DimUnknownTypeIsNotRetriedById, type 9 matches no channel, and the "channelId" that would
// match is not tried; each case's name becomes the suffix of its test.
INSTANTIATE_TEST_SUITE_P(Notifications, RefusedNotificationTest, ::testing::Values(
  RefusedCase{"SceneBeyondEightBits", "callScene", "{\"scene\":273,\"force\":false}",
    "callScene error: Invalid Parameters - 'scene' out of range"},
  RefusedCase{"NegativeScene", "callScene", "{\"scene\":-239,\"force\":true}",
    "callScene error: Invalid Parameters - 'scene' out of range"},
  RefusedCase{"SceneThatIsNoNumber", "callScene", "{\"scene\":1e300,\"force\":true}",
    "callScene error: Invalid Parameters - 'scene' out of range"},
  RefusedCase{"CallWithoutForce", "callScene", "{\"scene\":17}",
    "callScene error: Invalid Parameters - missing 'force'"},
  RefusedCase{"CallWithoutScene", "callScene", "{\"force\":true}",
    "callScene error: Invalid Parameters - missing 'scene'"},
  RefusedCase{"SaveBeyondEightBits", "saveScene", "{\"scene\":256}",
    "saveScene error: Invalid Parameters - 'scene' out of range"},
  RefusedCase{"UndoWithoutScene", "undoScene", "{}", "undoScene error: Invalid Parameters - missing 'scene'"},
  RefusedCase{"LocalPriorityBeyondEightBits", "setLocalPriority", "{\"scene\":4113}",
    "setLocalPriority error: Invalid Parameters - 'scene' out of range"},
  RefusedCase{"MinimumBeyondEightBits", "callSceneMin", "{\"scene\":300}",
    "callSceneMin error: Invalid Parameters - 'scene' out of range"},
  RefusedCase{"ControlValueWithoutName", "setControlValue", "{\"value\":1}",
    "setControlValue error: Invalid Parameters - missing 'name'"},
  RefusedCase{"ControlValueWithoutValue", "setControlValue", "{\"name\":\"heating\"}",
    "setControlValue error: Invalid Parameters - missing 'value'"},
  RefusedCase{"DimUnknownTypeIsNotRetriedById", "dimChannel", "{\"channel\":9,\"channelId\":\"brightness\",\"mode\":1}",
    "dimChannel error: Need to specify channel(type) or channelId"},
  RefusedCase{"DimWithoutChannel", "dimChannel", "{\"mode\":1}",
    "dimChannel error: Need to specify channel(type) or channelId"},
  RefusedCase{"DimTypeBeyondThirtyTwoBits", "dimChannel", "{\"channel\":4294967297,\"mode\":1}",
    "dimChannel error: Invalid Parameters - 'channel' out of range"},
  RefusedCase{"DimWithoutMode", "dimChannel", "{\"channel\":0}",
    "dimChannel error: Invalid Parameters - missing 'mode'"},
  RefusedCase{"DimModeBeyondThirtyTwoBits", "dimChannel", "{\"channel\":0,\"mode\":-4294967296}",
    "dimChannel error: Invalid Parameters - 'mode' out of range"},
  RefusedCase{"DimAreaBeyondThirtyTwoBits", "dimChannel", "{\"channel\":0,\"mode\":1,\"area\":4294967297}",
    "dimChannel error: Invalid Parameters - 'area' out of range"},
  RefusedCase{"ChannelValueWithoutChannel", "setOutputChannelValue", "{\"value\":3}",
    "setOutputChannelValue error: Need to specify channel(type) or channelId"},
  RefusedCase{"ChannelValueWithoutValue", "setOutputChannelValue", "{\"channelId\":\"channel1\"}",
    "setOutputChannelValue error: Invalid Parameters - missing 'value'"}),
  [](const ::testing::TestParamInfo<RefusedCase>& info) { return std::string(info.param.name); });

TEST_F(DeviceApiTest, NumbersThatAreNotFiniteAreRefused)
{
  LogCapture log;
  ApiValuePtr channelValue = paramsFor(device->getKvUid(), "{\"channel\":0}");
  // NaN and infinity are added as doubles, because JSON text cannot spell them.
  channelValue->add("value", channelValue->newDouble(std::nan("")));
  vkvm->notify("setOutputChannelValue", channelValue);
  ApiValuePtr controlValue = paramsFor(device->getKvUid(), "{\"name\":\"heating\"}");
  controlValue->add("value", controlValue->newDouble(-INFINITY));
  vkvm->notify("setControlValue", controlValue);
  EXPECT_EQ(1, log.count(LOG_WARNING_LVL, "setOutputChannelValue error: Invalid Parameters - 'value' is not a finite number"));
  EXPECT_EQ(1, log.count(LOG_WARNING_LVL, "setControlValue error: Invalid Parameters - 'value' is not a finite number"));
  EXPECT_FALSE(device->channel(0).needsApplying());
  // The refused value leaves channel 0 at its starting 50.
  EXPECT_DOUBLE_EQ(50, device->channel(0).getChannelValue());
  EXPECT_TRUE(device->controlValues.empty());
}

// MARK: scenes

TEST_F(DeviceApiTest, CallSceneAppliesTheSceneWithItsNumber)
{
  notify("callScene", "{\"scene\":17,\"force\":false}");
  ASSERT_EQ(1u, device->applies.size());
  // Calling scene 17 writes channel 0 to the hardware at 75.
  EXPECT_DOUBLE_EQ(75, device->applies[0].values[0]);
  ASSERT_TRUE(device->getUndoCapture());
  // The undo capture records the number of the scene it was taken for.
  EXPECT_EQ(17, device->getUndoCapture()->sceneNo);
  notify("undoScene", "{\"scene\":5}");   // not the scene called last
  EXPECT_EQ(1u, device->applies.size());
  // Undoing scene 17 writes back the 50 that was captured before the call.
  notify("undoScene", "{\"scene\":17}");
  ASSERT_EQ(2u, device->applies.size());
  EXPECT_DOUBLE_EQ(50, device->applies[1].values[0]);
}

TEST_F(DeviceApiTest, LocalPrioritySuppressesCallsThatAreNotForced)
{
  notify("setLocalPriority", "{\"scene\":17}");
  EXPECT_TRUE(device->getOutput()->hasLocalPriority());
  // With local priority set, a call that is not forced does not apply anything.
  notify("callScene", "{\"scene\":17,\"force\":false}");
  EXPECT_TRUE(device->applies.empty());
  notify("callScene", "{\"scene\":17,\"force\":true}");
  EXPECT_EQ(1u, device->applies.size());
  // The forced call applies the scene and clears the local priority.
  EXPECT_FALSE(device->getOutput()->hasLocalPriority());
}

TEST_F(DeviceApiTest, SaveSceneStoresTheHardwareValues)
{
  // The hardware is set to differ from the channel's 50, so a stored 33 proves that the value was
  // read back.
  device->hardwareValues[0] = 33;
  notify("saveScene", "{\"scene\":17}");
  // Saving a scene reads the hardware back exactly once.
  EXPECT_EQ(1, device->syncs);
  EXPECT_EQ(1u, device->scenes().sceneCount());
  EXPECT_DOUBLE_EQ(33, device->scenes().getScene(17)->sceneValue(0));
}

TEST_F(DeviceApiTest, CallSceneMinReachesTheOutput)
{
  LogCapture log;
  notify("callSceneMin", "{\"scene\":17}");
  EXPECT_TRUE(log.has(LOG_NOTICE_LVL, "CallSceneMin(17):"));
}

// MARK: control values, dimming, channel values, identify

TEST_F(DeviceApiTest, ControlValueAppliesOnlyWhenTheOutputChangedChannels)
{
  LogCapture log;
  // By default the test output reports no change, so the control value is recorded but nothing is
  // applied.
  notify("setControlValue", "{\"name\":\"heating\",\"value\":21.5}");
  ASSERT_EQ(1u, device->controlValues.size());
  EXPECT_EQ("heating", device->controlValues[0].first);
  EXPECT_DOUBLE_EQ(21.5, device->controlValues[0].second);
  EXPECT_TRUE(device->applies.empty());
  EXPECT_EQ(0, log.count("processControlValue"));
  device->controlValueResult = true;
  notify("setControlValue", "{\"name\":\"heating\",\"value\":22}");
  EXPECT_EQ(1u, device->applies.size());
  // The value appears in %f form, so 22 shows as 22.000000.
  EXPECT_EQ(1, log.count(LOG_NOTICE_LVL, "processControlValue(heating, 22.000000) completed -> requests applying channels now"));
}

struct DimCase
{
  const char* name;
  const char* params;
  const char* logged;
};

class DimNotificationTest : public DeviceApiTest, public ::testing::WithParamInterface<DimCase> {};

// Each mode logs its own start or stop; the final mode 0 ends any dimming that is still running.
TEST_P(DimNotificationTest, DirectionFromTheSignOfTheMode)
{
  LogCapture log;
  notify("dimChannel", GetParam().params);
  EXPECT_EQ(1, log.count(LOG_INFO_LVL, GetParam().logged)) << log.text();
  device->dropPending();
  notify("dimChannel", "{\"channel\":0,\"mode\":0}");
}

// Channel type 0 and type 1 both reach 'brightness', and an area of 0 still dims.
INSTANTIATE_TEST_SUITE_P(Modes, DimNotificationTest, ::testing::Values(
  DimCase{"UpByTypeZero", "{\"channel\":0,\"mode\":3}", "dimChannel (generic): channel 'brightness' starts dimming UP"},
  DimCase{"DownById", "{\"channelId\":\"channel1\",\"mode\":-7}",
    "dimChannel (generic): channel 'channel1' starts dimming DOWN"},
  DimCase{"StopByIndex", "{\"channelId\":\"#1\",\"mode\":0}", "dimChannel (generic): channel 'channel1' STOPS dimming"},
  DimCase{"UpByType", "{\"channel\":1,\"mode\":1,\"area\":0}", "dimChannel (generic): channel 'brightness' starts dimming UP"}),
  [](const ::testing::TestParamInfo<DimCase>& info) { return std::string(info.param.name); });

TEST_F(DeviceApiTest, DimmingStopsByItselfAfterFiveSeconds)
{
  LogCapture log;
  notify("dimChannel", "{\"channel\":0,\"mode\":1}");
  // The clock counts microseconds: one microsecond before five seconds, dimming is still running
  // and has raised the value past 50.
  loop.advanceTestClock(5 * Second - 1);
  EXPECT_EQ(0, log.count("STOPS dimming"));
  double reached = device->channel(0).getChannelValue();
  EXPECT_GT(reached, 50);
  // At exactly five seconds the automatic stop fires.
  loop.advanceTestClock(1);
  EXPECT_EQ(1, log.count("STOPS dimming"));
  loop.advanceTestClock(Second);
  // No dim step moves the channel after the stop.
  EXPECT_DOUBLE_EQ(reached, device->channel(0).getChannelValue());
}

TEST_F(DeviceApiTest, DimmingWithoutAreaHonoursLocalPriority)
{
  LogCapture log;
  device->getOutput()->setLocalPriority(true);
  // Without an area, local priority blocks the dimming entirely.
  notify("dimChannel", "{\"channel\":0,\"mode\":1}");
  EXPECT_EQ(0, log.count("starts dimming"));
  // With area 1 the same request dims up despite the local priority.
  notify("dimChannel", "{\"channel\":0,\"mode\":1,\"area\":1}");
  EXPECT_EQ(1, log.count("starts dimming UP"));
  notify("dimChannel", "{\"channel\":0,\"mode\":0,\"area\":1}");
}

TEST_F(DeviceApiTest, ChannelValueIsPreloadedOrApplied)
{
  // A preload stores 42 and leaves channel 1 waiting, with no apply.
  notify("setOutputChannelValue", "{\"channelId\":\"channel1\",\"value\":42,\"apply_now\":false}");
  EXPECT_TRUE(device->applies.empty());
  EXPECT_TRUE(device->channel(1).needsApplying());
  EXPECT_DOUBLE_EQ(42, device->channel(1).getChannelValue());
  notify("setOutputChannelValue", "{\"channel\":0,\"value\":10}");
  ASSERT_EQ(1u, device->applies.size());
  // The applying write to channel 0 also carries the preloaded channel 1 to the hardware, in one
  // single apply.
  EXPECT_DOUBLE_EQ(10, device->hardwareValues[0]);
  EXPECT_DOUBLE_EQ(42, device->hardwareValues[1]);
}

TEST_F(DeviceApiTest, IdentifyAndUnknownNotifications)
{
  LogCapture log;
  notify("identify", "{}");
  EXPECT_EQ(1, device->identifyCalls);
  EXPECT_EQ(1, log.count(LOG_NOTICE_LVL, ": Identify"));
  notify("x-test-unknown", "{}");
  // The unknown notification reaches the inherited handling, which logs it as unknown.
  EXPECT_EQ(1, log.count(LOG_WARNING_LVL, "unknown notification 'x-test-unknown'"));
}

TEST_F(DeviceApiTest, OutputStateIsPushedAsTheDevicesOutputState)
{
  // A hardware error on the output is pushed to the vkVM at once, as the device's "outputState"
  // with its error code and the local-priority flag.
  device->getOutput()->setHardwareError(4);
  ASSERT_EQ(1u, vkvm->sent.size());
  EXPECT_EQ("pushNotification", vkvm->sent[0].method);
  ApiValuePtr state = vkvm->sent[0].params->get("changedproperties")->get("outputState");
  ASSERT_TRUE(state);
  EXPECT_EQ(4, state->get("error")->int64Value());
  EXPECT_FALSE(state->get("localPriority")->boolValue());
}

// MARK: methods

TEST_F(DeviceApiTest, SetConfiguration)
{
  // Only "basic" is offered, so "expert" is refused with 404 by the test device's
  // setConfiguration.
  device->configurations = {{"basic", "Basic mode"}};
  FakeApiRequestPtr missing = call("setConfiguration", "{}");
  EXPECT_EQ(400u, missing->errorCode);
  EXPECT_EQ("missing configurationId parameter", missing->errorMessage);
  FakeApiRequestPtr unknown = call("setConfiguration", "{\"configurationId\":\"expert\"}");
  EXPECT_EQ(404u, unknown->errorCode);
  EXPECT_EQ("Unknown configurationId 'expert'", unknown->errorMessage);
  FakeApiRequestPtr known = call("setConfiguration", "{\"configurationId\":\"basic\"}");
  EXPECT_EQ(1, known->answered);
  EXPECT_EQ(0u, known->errorCode);
  EXPECT_EQ("basic", device->configurationId);
}

TEST_F(DeviceApiTest, RemovalNeedsASoftwareRemovableDevice)
{
  // The test device is not removable by default, so it stays in the host and nothing is sent.
  FakeApiRequestPtr refused = call("x-ruk-removeDevice", "{}");
  EXPECT_EQ(403u, refused->errorCode);
  EXPECT_EQ("device cannot be removed with this method", refused->errorMessage);
  EXPECT_EQ(1u, host->getDevices().count(device->getKvUid()));
  EXPECT_TRUE(vkvm->sent.empty());
}

TEST_F(DeviceApiTest, RemovedDeviceAnswersThenVanishesAndIsForgotten)
{
  // a device that only the host and its vDC hold: the removal drops their references
  TestOutputDevicePtr removable(new TestOutputDevice(*vdc, "removable", {TestChannel::Shape()}));
  removable->removable = true;
  // The dirty zone makes save write a settings row, so that its deletion can be checked
  // afterwards.
  removable->getDeviceSettings()->zoneID = 3;
  removable->getDeviceSettings()->setDirty();
  ASSERT_TRUE(host->addDevice(removable));
  vdc->appendDevice(removable);
  ASSERT_TRUE(Error::succeeded(removable->save()));
  // These answers complete the announcement of the second device.
  for (size_t answered = 0; answered < vkvm->sent.size(); answered++) {
    vkvm->answer(answered);
    loop.advanceTestClock(10 * MilliSecond);
  }
  ASSERT_TRUE(removable->isAnnounced());
  KvUid removedKvUid = removable->getKvUid();
  // After this, only the host and the vDC still hold the device.
  removable.reset();
  size_t before = vkvm->sent.size();
  boost::intrusive_ptr<OrderedRequest> request(new OrderedRequest(vkvm));
  // "genericRequest" carries the method name and its params to the device the KvUid names.
  vkvm->callWith(request, "genericRequest",
    paramsFor(removedKvUid, "{\"methodname\":\"x-ruk-removeDevice\",\"params\":{}}"));
  EXPECT_EQ(1, request->answered);
  EXPECT_EQ(0u, request->errorCode);
  EXPECT_EQ(before, request->sentBeforeAnswer);   // the answer goes out before the vanish
  ASSERT_EQ(before + 1, vkvm->sent.size());
  EXPECT_EQ("vanish", vkvm->sent.back().method);
  EXPECT_EQ(removedKvUid, kvUidOf(vkvm->sent.back().params));
  // The device has left the host and none of its DeviceSettings rows remain in the store.
  EXPECT_EQ(0u, host->getDevices().count(removedKvUid));
  EXPECT_EQ("0", sqliteCli(storePath(), "SELECT count(*) FROM DeviceSettings WHERE parentID='" +
    removedKvUid.getString() + "'"));
}

struct TeachInCase
{
  const char* name;
  const char* params;
  bool deviceCan;
  std::vector<int> asked;
  uint32_t errorCode;
};

class TeachInTest : public DeviceApiTest, public ::testing::WithParamInterface<TeachInCase> {};

TEST_P(TeachInTest, VariantIsAnUnsignedByte)
{
  // teachInResult decides whether the device reports that it can send the variant.
  device->teachInResult = GetParam().deviceCan;
  FakeApiRequestPtr request = call("x-ruk-teachInSignal", GetParam().params);
  EXPECT_EQ(1, request->answered);
  EXPECT_EQ(GetParam().errorCode, request->errorCode) << request->errorMessage;
  EXPECT_EQ(GetParam().asked, device->teachInVariants);
}

// Without a variant, 0 is asked and 255 arrives as -1; 256 and -1 are refused before the device is
// asked; a device that cannot send its variant is asked for it and still answers 400.
INSTANTIATE_TEST_SUITE_P(Variants, TeachInTest, ::testing::Values(
  TeachInCase{"WithoutVariant", "{}", true, {0}, 0},
  TeachInCase{"ByteTwoFiftyFiveIsMinusOne", "{\"variant\":255}", true, {-1}, 0},
  TeachInCase{"BeyondAByteIsRefused", "{\"variant\":256}", true, {}, 400},
  TeachInCase{"NegativeIsRefused", "{\"variant\":-1}", true, {}, 400},
  TeachInCase{"DeviceCannot", "{\"variant\":2}", false, {2}, 400}),
  [](const ::testing::TestParamInfo<TeachInCase>& info) { return std::string(info.param.name); });

TEST_F(DeviceApiTest, OtherMethodsReachTheInheritedHandling)
{
  // A property read goes through the inherited handling, down into the property tree.
  FakeApiRequestPtr read = call("getProperty", "{\"query\":{\"outputState\":{\"localPriority\":null}}}");
  ASSERT_TRUE(read->answerResult);
  EXPECT_FALSE(read->answerResult->get("outputState")->get("localPriority")->boolValue());
  FakeApiRequestPtr unknown = call("x-test-unknown", "{}");
  // A method that no level handles is answered with 405.
  EXPECT_EQ(405u, unknown->errorCode);
}

} // namespace
} // namespace ruk
