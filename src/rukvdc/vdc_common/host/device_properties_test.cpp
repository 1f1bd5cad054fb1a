// The device's property tree read and written as "getProperty" and "setProperty" reach it: its own
// rows, behaviour lists, channels, output, scenes, undo state, model features and configurations.

#include "rukvdc/vdc_common/host/device.hpp"

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "device_test_support.hpp"
#include "rukvdc/vdc_common/api/vdc_api_error.hpp"

namespace ruk {
namespace {

/// An input of the type the test chooses, with one setting of its own.
class TestInput : public KvBehaviour
{
public:
  // The type the test passes decides which of the device's lists the input is read through; the
  // tests below expect buttons under the buttonInput rows, binary inputs under binaryInput and
  // sensors under sensor.
  TestInput(Device& device, BehaviourType type, const std::string& id) : KvBehaviour(device, id), type(type) {}

  BehaviourType getType() const override { return type; }
  const char* sqlTableName() override { return "TestInputSettings"; }
  int settingsCount() const override { return 1; }

  // One settings row, matching settingsCount; any other index yields an empty pointer. The row is
  // a function-local static, so it outlives every descriptor built on it, and it carries this
  // class's own marker so accessValue can tell it from the behaviour's common rows.
  PropertyDescriptorPtr settingsAt(int index, PropertyDescriptorPtr parentDescriptor) override
  {
    static const PropertyTableRow row = {"sensitivity", apiValueUint64, settingsGroupKey, &key()};
    if (index != 0) return PropertyDescriptorPtr();
    return new StaticPropertyDescriptor(&row, parentDescriptor);
  }

  // Only rows carrying this class's marker are answered here; every other row goes to KvBehaviour.
  // A write goes through setField, and the input-list test expects it to leave this behaviour, and
  // no other button, dirty.
  bool accessValue(PropertyAccessMode mode, const ApiValuePtr& propValue,
    const PropertyDescriptorPtr& descriptor) override
  {
    if (!descriptor->hasObjectKey(&key())) return KvBehaviour::accessValue(mode, propValue, descriptor);
    if (mode == accessRead) propValue->setUint64Value(sensitivity);
    else setField(sensitivity, propValue->uint64Value());
    return true;
  }

  // The address of this function-local static is the marker. It differs from every marker the
  // device uses, as the device requires of rows added by other classes.
  static char& key()
  {
    static char marker;
    return marker;
  }

  BehaviourType type;
  // Starts at 3 so a later write of 9 is seen as a change.
  uint64_t sensitivity = 3;
};

/// An output without rows of its own, as single devices have one.
class BareOutput : public OutputBehaviour
{
public:
  // All three counts are zero, so the output's description, settings and state show only the
  // common behaviour rows: name, type, kvIndex and x-ruk-behaviourType in the description, nothing
  // in settings, error in the state.
  explicit BareOutput(Device& device) : OutputBehaviour(device) {}
  BehaviourType getType() const override { return behaviourActionOutput; }
  int descriptionCount() const override { return 0; }
  int settingsCount() const override { return 0; }
  int stateCount() const override { return 0; }
};

/// A device class that appends a row of its own behind the device's rows, as single devices do.
class ExtendedDevice : public TestOutputDevice
{
public:
  // One channel in the default shape.
  explicit ExtendedDevice(Vdc& vdc) : TestOutputDevice(vdc, "extended", {TestChannel::Shape()}) {}

  // The extra row exists only at the device's root. Below it the count is Device's own, so list
  // and element counts are not shifted. With 22 common rows and 28 device rows the root count
  // becomes 51, as the last test expects.
  int propertyCount(int domain, const PropertyDescriptorPtr& parentDescriptor) override
  {
    int count = Device::propertyCount(domain, parentDescriptor);
    return parentDescriptor->isRootOfObject() ? count + 1 : count;
  }

  // Below the root, Device builds list and element descriptors. At the root, chainedDescriptorAt
  // puts this class's row after Device's rows, which the last test checks by finding it last.
  PropertyDescriptorPtr descriptorAt(int propIndex, int domain, const PropertyDescriptorPtr& parentDescriptor) override
  {
    static const PropertyTableRow rows[] = {{"x-test-extra", apiValueString, 0, &key()}};
    if (!parentDescriptor->isRootOfObject()) return Device::descriptorAt(propIndex, domain, parentDescriptor);
    return chainedDescriptorAt<Device>(this, propIndex, domain, parentDescriptor, rows);
  }

  // Only reads of the extra row are answered here. A write to it, and any other row, goes to
  // Device.
  bool accessValue(PropertyAccessMode mode, const ApiValuePtr& propValue,
    const PropertyDescriptorPtr& descriptor) override
  {
    if (mode != accessRead || !descriptor->hasObjectKey(&key())) return Device::accessValue(mode, propValue, descriptor);
    propValue->setStringValue("extra");
    return true;
  }

  static char& key()
  {
    static char marker;
    return marker;
  }
};

// Collects member names in the order nextMember yields them, so tests can check order as well as
// presence. A null object gives an empty list, so a missing part shows up as a failed comparison
// rather than a crash. rewindMembers restarts the walk before each collection.
std::vector<std::string> memberNames(ApiValuePtr object)
{
  std::vector<std::string> names;
  if (!object) return names;
  std::string name;
  ApiValuePtr value;
  object->rewindMembers();
  while (object->nextMember(name, value)) names.push_back(name);
  return names;
}

// Each test starts with a lamp with two default channels, which the tests see as "brightness" and
// "channel1" at API version 3.
class DevicePropertiesTest : public DeviceFixture
{
protected:
  void SetUp() override
  {
    DeviceFixture::SetUp();
    device = newDevice("lamp", {TestChannel::Shape(), TestChannel::Shape()});
  }

  // Version 3 is the default because from it on list elements are named by id; tests of the older
  // naming pass 2.
  ApiValuePtr read(const char* query, int apiVersion = 3) { return accessTree(*device, accessRead, json(query), apiVersion); }

  // Returns only the error, so tests can compare it with nullptr or check domain and code.
  // accessWritePreload is passed where a value should be stored without being applied yet.
  ErrorPtr write(const char* query, PropertyAccessMode mode = accessWrite)
  {
    ErrorPtr error;
    accessTree(*device, mode, json(query), 3, &error);
    return error;
  }

  TestOutputDevicePtr device;
};

// Reads the whole tree with the empty name and checks each part of the device's table.
TEST_F(DevicePropertiesTest, WholeTreeOfADeviceWithOutputAndChannels)
{
  // Makes group 1 a member so outputSettings.groups."1" reads true below.
  device->getOutput()->setGroupMembership(1, true);
  ApiValuePtr tree = read("{\"\":null}");
  ASSERT_TRUE(tree);
  EXPECT_EQ("vkVD", tree->get("type")->stringValue());
  EXPECT_EQ(8, tree->get("primaryGroup")->int64Value());
  EXPECT_EQ(0, tree->get("zoneID")->int64Value());
  EXPECT_FALSE(tree->get("progMode")->boolValue());
  EXPECT_EQ("testdevice", tree->get("implementationId")->stringValue());
  EXPECT_FALSE(tree->get("x-ruk-softwareRemovable")->boolValue());
  EXPECT_EQ(0, tree->get("x-ruk-teachInSignals")->int64Value());
  // descriptions, settings and states of the channels, named by id from version 3 on
  EXPECT_EQ((std::vector<std::string>{"brightness", "channel1"}), memberNames(tree->get("channelDescriptions")));
  EXPECT_EQ("brightness", tree->get("channelDescriptions")->get("brightness")->get("name")->stringValue());
  EXPECT_TRUE(memberNames(tree->get("channelSettings")->get("channel1")).empty());
  EXPECT_DOUBLE_EQ(0, tree->get("channelStates")->get("channel1")->get("value")->doubleValue());
  // the one output as plain objects
  EXPECT_EQ(0, tree->get("outputDescription")->get("function")->int64Value());
  EXPECT_EQ("output", tree->get("outputDescription")->get("type")->stringValue());
  EXPECT_TRUE(tree->get("outputSettings")->get("groups")->get("1")->boolValue());
  EXPECT_EQ((std::vector<std::string>{"error", "localPriority", "transitionTime"}),
    memberNames(tree->get("outputState")));
  // empty lists for the inputs it does not have
  for (const char* list : {"buttonInputDescriptions", "binaryInputSettings", "sensorStates", "configurationDescriptions"}) {
    ASSERT_TRUE(tree->get(list)) << list;
    EXPECT_TRUE(memberNames(tree->get(list)).empty()) << list;
  }
  // A device with scene settings lists 92 scenes, named by formatString("%d") from "0" to "91".
  EXPECT_EQ(92u, memberNames(tree->get("scenes")).size());
  EXPECT_EQ("91", memberNames(tree->get("scenes")).back());
  // Scene descriptors are made only when asked for, and the test expects reading them to enter no
  // scene into the table.
  EXPECT_EQ(0u, device->scenes().sceneCount());   // reading makes no scene part of the table
  EXPECT_TRUE(tree->get("modelFeatures")->get("blink")->boolValue());
  // nothing captured, no configuration, no class: left out
  for (const char* absent : {"undoState", "configurationId", "deviceClass", "deviceClassVersion"}) {
    // These rows answer no value while nothing is set, so the read leaves them out instead of
    // returning empty values.
    EXPECT_FALSE(tree->get(absent)) << absent;
  }
  ApiValuePtr count = read("{\"#\":null}");
  // 22 common rows plus the device's 28 rows.
  EXPECT_EQ(22 + 28, count->get("#")->int64Value());
}

// A bare device, without channels or output, has only two features enabled. The lamp adds the
// output features.
TEST_F(DevicePropertiesTest, ModelFeaturesListOnlyTheEnabledOnes)
{
  TestOutputDevicePtr bare = newDevice("bare", {}, TestOutputDevice::sceneSettings, false);
  ApiValuePtr features = accessTree(*bare, accessRead, json("{\"modelFeatures\":null}"), 3)->get("modelFeatures");
  EXPECT_EQ((std::vector<std::string>{"dontcare", "highlevel"}), memberNames(features));
  EXPECT_TRUE(features->get("highlevel")->boolValue());
  features = read("{\"modelFeatures\":null}")->get("modelFeatures");
  EXPECT_EQ((std::vector<std::string>{"dontcare", "blink", "outmodegeneric", "outvalue8", "highlevel", "jokerconfig"}),
    memberNames(features));
  // "#" counts every known feature, 39, although only enabled ones answer a value. elementCount
  // returns numModelFeatures, while accessValue drops the features that are not enabled.
  EXPECT_EQ(39, read("{\"modelFeatures\":{\"#\":null}}")->get("modelFeatures")->get("#")->int64Value());
  // Features can only be read; accessValue refuses any other mode, and the test expects 403.
  EXPECT_TRUE(Error::isError(write("{\"modelFeatures\":{\"blink\":false}}"), VdcApiError::domain(), 403));
}

// An empty configuration id answers no value, so configurationId is left out while the class texts
// show.
TEST_F(DevicePropertiesTest, ClassTextsShowOnlyWhenSet)
{
  device->className = "lamp class";
  device->classVersion = 2;
  ApiValuePtr answer = read("{\"deviceClass\":null,\"deviceClassVersion\":null,\"configurationId\":null}");
  EXPECT_EQ("lamp class", answer->get("deviceClass")->stringValue());
  EXPECT_EQ(2, answer->get("deviceClassVersion")->int64Value());
  EXPECT_FALSE(answer->get("configurationId"));
}

// One zoneID write: the text sent, whether it is accepted, the zone expected afterwards and the
// error code expected on refusal.
struct ZoneCase
{
  const char* name;
  const char* value;
  bool accepted;
  uint16_t stored;
  int errorCode;
};

class ZoneWriteTest : public DevicePropertiesTest, public ::testing::WithParamInterface<ZoneCase> {};

TEST_P(ZoneWriteTest, ZoneBeyondSixteenBitsIsRefusedNotCut)
{
  // Presets zone 7 and a clean state, so dirtiness shows only a real change and refused writes can
  // be seen to leave 7 in place.
  device->getDeviceSettings()->zoneID = 7;
  device->getDeviceSettings()->clearDirty();
  ErrorPtr error = write(formatString("{\"zoneID\":%s}", GetParam().value).c_str());
  EXPECT_EQ(GetParam().accepted, Error::succeeded(error)) << Error::text(error);
  if (!GetParam().accepted) {
    EXPECT_TRUE(Error::isError(error, VdcApiError::domain(), GetParam().errorCode));
  }
  EXPECT_EQ(GetParam().stored, device->getZoneID());
  // The device is dirty only when a write is accepted and changes the zone; writing 7 again keeps
  // it clean.
  EXPECT_EQ(GetParam().accepted && GetParam().stored != 7, device->getDeviceSettings()->isDirty());
}

// 65535 is the highest zone accepted. checkWriteValue refuses 70000 with 400 instead of cutting it
// to 16 bits. The test expects 415 for a negative value and for 1e300.
INSTANTIATE_TEST_SUITE_P(Zones, ZoneWriteTest, ::testing::Values(
  ZoneCase{"Highest", "65535", true, 65535, 0},
  ZoneCase{"SameZoneStaysClean", "7", true, 7, 0},
  ZoneCase{"AboveSixteenBits", "70000", false, 7, 400},
  ZoneCase{"Negative", "-1", false, 7, 415},
  ZoneCase{"HugeDouble", "1e300", false, 7, 415}),
  [](const ::testing::TestParamInfo<ZoneCase>& info) { return std::string(info.param.name); });

// In accessDeviceValue only zoneID and progMode can be written; any other device row answers
// false, which the test expects to surface as 403.
TEST_F(DevicePropertiesTest, ProgModeIsWritableOtherDeviceRowsAreNot)
{
  EXPECT_EQ(nullptr, write("{\"progMode\":true}"));
  EXPECT_TRUE(device->getProgMode());
  EXPECT_TRUE(read("{\"progMode\":null}")->get("progMode")->boolValue());
  for (const char* query : {"{\"primaryGroup\":2}", "{\"implementationId\":\"x\"}", "{\"x-ruk-teachInSignals\":1}"}) {
    EXPECT_TRUE(Error::isError(write(query), VdcApiError::domain(), 403)) << query;
  }
  EXPECT_EQ(8, device->getPrimaryGroup());
}

// The row asks teachInSignal with variant -1 and reports 1 when it succeeds. The test records the
// variants asked.
TEST_F(DevicePropertiesTest, TeachInSignalsAnswerForVariantMinusOne)
{
  device->teachInResult = true;
  EXPECT_EQ(1, read("{\"x-ruk-teachInSignals\":null}")->get("x-ruk-teachInSignals")->int64Value());
  EXPECT_EQ((std::vector<int>{-1}), device->teachInVariants);
}

// Without scene settings the scene list counts 0, so any scene number is out of range and "5" is
// not found.
TEST_F(DevicePropertiesTest, PlainSettingsHaveNoScenes)
{
  TestOutputDevicePtr plain = newDevice("plain", {TestChannel::Shape()}, TestOutputDevice::plainSettings);
  ApiValuePtr answer = accessTree(*plain, accessRead, json("{\"scenes\":{\"#\":null,\"5\":null}}"), 3)->get("scenes");
  EXPECT_EQ(0, answer->get("#")->int64Value());
  EXPECT_FALSE(answer->get("5"));
}

// "5" and "#7" both address scenes. "92" is past the last scene (91) and "x" is no number, so both
// are dropped from the answer.
TEST_F(DevicePropertiesTest, ScenesAreAddressedByNumberOnly)
{
  ApiValuePtr scenes = read("{\"scenes\":{\"5\":null,\"#7\":null,\"92\":null,\"x\":null}}")->get("scenes");
  EXPECT_EQ((std::vector<std::string>{"5", "7"}), memberNames(scenes));
  EXPECT_TRUE(scenes->get("5")->get("channels")->get("brightness"));
  EXPECT_EQ(0u, device->scenes().sceneCount());
  // a write enters the changed scene into the table
  EXPECT_EQ(nullptr, write("{\"scenes\":{\"5\":{\"dontCare\":true}}}"));
  EXPECT_EQ(1u, device->scenes().sceneCount());
  EXPECT_TRUE(device->scenes().getScene(5)->isDontCare());
  // Writing scene 92 finds no element, and the test expects 404.
  EXPECT_TRUE(Error::isError(write("{\"scenes\":{\"92\":{\"dontCare\":true}}}"), VdcApiError::domain(), 404));
}

// A NaN scene value is refused with 403, and the refusal enters no scene into the table and leaves
// the stored value finite.
TEST_F(DevicePropertiesTest, SceneValueThatIsNoNumberIsRefused)
{
  ErrorPtr error;
  accessTree(*device, accessWrite, doubleQuery({"scenes", "17", "channels", "brightness", "value"}, std::nan("")), 3,
    &error);
  EXPECT_TRUE(Error::isError(error, VdcApiError::domain(), 403));
  EXPECT_EQ(0u, device->scenes().sceneCount());
  EXPECT_TRUE(std::isfinite(device->scenes().getScene(17)->sceneValue(0)));
}

// The first channel has type 7 so its name differs from "0". descriptorNamed still answers "0"
// with index 0 whatever the name. At version 2 the channels are named "7" and "1". A device
// without channels makes no element for "0".
TEST_F(DevicePropertiesTest, ChannelZeroIsTheFirstChannelWhateverItsName)
{
  TestChannel::Shape typed;
  typed.type = 7;
  TestOutputDevicePtr pair = newDevice("pair", {typed, TestChannel::Shape()});
  pair->channel(0).setChannelValue(40, 0, false);
  ApiValuePtr v3 = accessTree(*pair, accessRead, json("{\"channelStates\":{\"0\":null}}"), 3)->get("channelStates");
  EXPECT_DOUBLE_EQ(40, v3->get("0")->get("value")->doubleValue());
  ApiValuePtr v2 = accessTree(*pair, accessRead, json("{\"channelStates\":null}"), 2)->get("channelStates");
  EXPECT_EQ((std::vector<std::string>{"7", "1"}), memberNames(v2));
  TestOutputDevicePtr bare = newDevice("bare", {}, TestOutputDevice::sceneSettings, false);
  EXPECT_TRUE(memberNames(accessTree(*bare, accessRead, json("{\"channelStates\":{\"0\":null}}"), 3)
    ->get("channelStates")).empty());
}

// The preload stores channel1's 30 without applying it. The following plain write applies once,
// sending both stored values to the hardware.
TEST_F(DevicePropertiesTest, ChannelStatesWriteStoresAndApplies)
{
  EXPECT_EQ(nullptr, write("{\"channelStates\":{\"channel1\":{\"value\":30}}}", accessWritePreload));
  EXPECT_TRUE(device->applies.empty());
  EXPECT_EQ(nullptr, write("{\"channelStates\":{\"brightness\":{\"value\":20}}}"));
  ASSERT_EQ(1u, device->applies.size());
  EXPECT_DOUBLE_EQ(20, device->hardwareValues[0]);
  EXPECT_DOUBLE_EQ(30, device->hardwareValues[1]);
  // Channel descriptions cannot be written.
  EXPECT_TRUE(Error::isError(write("{\"channelDescriptions\":{\"brightness\":{\"min\":3}}}"),
    VdcApiError::domain(), 403));
}

// Clears the dirty flag first so the check below shows that these writes set it.
TEST_F(DevicePropertiesTest, OutputSettingsAndStateAreWritable)
{
  device->clearDirty();
  EXPECT_EQ(nullptr, write("{\"outputSettings\":{\"groups\":{\"5\":true},\"pushChanges\":true},"
                           "\"outputState\":{\"localPriority\":true}}"));
  EXPECT_TRUE(device->getOutput()->isMember(5));
  EXPECT_TRUE(device->getOutput()->hasLocalPriority());
  EXPECT_TRUE(device->isDirty());
  // A negative transition time is refused with 403.
  EXPECT_TRUE(Error::isError(write("{\"outputState\":{\"transitionTime\":-1}}"), VdcApiError::domain(), 403));
}

TEST_F(DevicePropertiesTest, OutputWithoutOwnRowsShowsTheCommonRows)
{
  TestOutputDevicePtr single = newDevice("single", {}, TestOutputDevice::sceneSettings, false);
  single->addBehaviour(new BareOutput(*single));
  ApiValuePtr answer = accessTree(*single, accessRead,
    json("{\"outputDescription\":null,\"outputSettings\":null,\"outputState\":null}"), 3);
  EXPECT_EQ((std::vector<std::string>{"name", "type", "kvIndex", "x-ruk-behaviourType"}),
    memberNames(answer->get("outputDescription")));
  EXPECT_EQ("actionOutput", answer->get("outputDescription")->get("type")->stringValue());
  ASSERT_TRUE(answer->get("outputSettings"));
  EXPECT_TRUE(memberNames(answer->get("outputSettings")).empty());
  EXPECT_EQ((std::vector<std::string>{"error"}), memberNames(answer->get("outputState")));
  TestOutputDevicePtr bare = newDevice("bare", {}, TestOutputDevice::sceneSettings, false);
  EXPECT_TRUE(memberNames(accessTree(*bare, accessRead, json("{\"outputState\":null}"), 3)).empty());
}

// The sensor has an empty id, yet the test expects it under the name "sensor" at version 3. At
// version 2 buttons are named by index.
TEST_F(DevicePropertiesTest, InputListsShowTheirGroupAndAreNamedByIdFromVersionThree)
{
  device->addBehaviour(new TestInput(*device, behaviourButton, "up"));
  device->addBehaviour(new TestInput(*device, behaviourButton, "down"));
  device->addBehaviour(new TestInput(*device, behaviourBinaryInput, "window"));
  device->addBehaviour(new TestInput(*device, behaviourSensor, ""));
  ApiValuePtr tree = read("{\"\":null}");
  EXPECT_EQ((std::vector<std::string>{"up", "down"}), memberNames(tree->get("buttonInputDescriptions")));
  ApiValuePtr down = tree->get("buttonInputDescriptions")->get("down");
  EXPECT_EQ(1, down->get("kvIndex")->int64Value());
  EXPECT_EQ("buttonInput", down->get("type")->stringValue());
  EXPECT_EQ((std::vector<std::string>{"sensitivity"}), memberNames(tree->get("binaryInputSettings")->get("window")));
  EXPECT_EQ((std::vector<std::string>{"error"}), memberNames(tree->get("sensorStates")->get("sensor")));
  ApiValuePtr v2 = read("{\"buttonInputStates\":null}", 2)->get("buttonInputStates");
  EXPECT_EQ((std::vector<std::string>{"0", "1"}), memberNames(v2));
  EXPECT_EQ(nullptr, write("{\"buttonInputSettings\":{\"down\":{\"sensitivity\":9}}}"));
  EXPECT_EQ(9u, static_cast<TestInput&>(*device->getButtons()[1]).sensitivity);
  EXPECT_TRUE(device->getButtons()[1]->isDirty());
  EXPECT_FALSE(device->getButtons()[0]->isDirty());
  EXPECT_TRUE(Error::isError(write("{\"buttonInputDescriptions\":{\"down\":{\"name\":\"x\"}}}"),
    VdcApiError::domain(), 403));
}

// Before any scene call there is nothing captured, so undoState is absent. Calling scene 5
// captures the hardware values, so brightness reads 60.
TEST_F(DevicePropertiesTest, UndoStateAppearsOnceASceneCallCapturedValues)
{
  EXPECT_FALSE(read("{\"undoState\":null}")->get("undoState"));
  device->hardwareValues = {60, 0};
  device->callScene(5, false);
  ApiValuePtr undo = read("{\"undoState\":null}")->get("undoState");
  ASSERT_TRUE(undo);
  EXPECT_DOUBLE_EQ(60, undo->get("channels")->get("brightness")->get("value")->doubleValue());
}

// holdConfigurations keeps the fetch begun by prepareAccess pending, so the read cannot finish
// until completeConfigurations. After the read, finishAccess drops the list, so nothing is held.
// Only a read of the configurationDescriptions list starts a fetch, so the request count stays 1
// after a read of primaryGroup.
TEST_F(DevicePropertiesTest, ConfigurationsAreFetchedForTheReadAndDroppedAfterIt)
{
  device->configurations = {{"basic", "Basic mode"}, {"expert", "All settings"}};
  device->configurationId = "basic";
  device->holdConfigurations = true;
  ApiValuePtr answer;
  ErrorPtr error;
  bool done = false;
  device->accessProperty(accessRead, json("{\"configurationDescriptions\":null,\"configurationId\":null}"), 0, 3,
    [&](ApiValuePtr result, ErrorPtr err) {
      answer = result;
      error = err;
      done = true;
    });
  EXPECT_FALSE(done);   // waits for the device's configurations
  EXPECT_EQ(2u, device->heldConfigurations());
  device->completeConfigurations();
  ASSERT_TRUE(done);
  EXPECT_EQ(nullptr, error);
  ApiValuePtr list = answer->get("configurationDescriptions");
  EXPECT_EQ((std::vector<std::string>{"basic", "expert"}), memberNames(list));
  EXPECT_EQ("All settings", list->get("expert")->get("description")->stringValue());
  EXPECT_EQ("basic", answer->get("configurationId")->stringValue());
  EXPECT_EQ(0u, device->heldConfigurations());
  EXPECT_EQ(1, device->configurationRequests);
  // a read that does not name them does not fetch them
  read("{\"primaryGroup\":null}");
  EXPECT_EQ(1, device->configurationRequests);
}

// The extra row lands after every row of Device, and the rows below it, like channelStates, still
// work through Device.
TEST_F(DevicePropertiesTest, DeviceClassesAppendRowsBehindTheDevicesRows)
{
  boost::intrusive_ptr<ExtendedDevice> extended(new ExtendedDevice(*vdc));
  ApiValuePtr answer = accessTree(*extended, accessRead, json("{\"\":null}"), 3);
  std::vector<std::string> names = memberNames(answer);
  ASSERT_GE(names.size(), 2u);
  EXPECT_EQ("x-test-extra", names.back());
  EXPECT_EQ("extra", answer->get("x-test-extra")->stringValue());
  EXPECT_TRUE(answer->get("channelStates")->get("brightness"));
  EXPECT_EQ(22 + 28 + 1, accessTree(*extended, accessRead, json("{\"#\":null}"), 3)->get("#")->int64Value());
  extended->dropPending();
}

} // namespace
} // namespace ruk
