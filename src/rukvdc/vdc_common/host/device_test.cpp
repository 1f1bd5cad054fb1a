// The device's structure, identity and persistence: behaviours and their ids, the output, model
// features and model identifier, icon colour, settings preset files, loading and saving, and the
// timers a destroyed device leaves behind.

#include "rukvdc/vdc_common/host/device.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "device_test_support.hpp"
#include "log_capture.hpp"
#include "sqlite_cli.hpp"

namespace ruk {
namespace {

/// A behaviour of a list type with a settings table.
class TestListBehaviour : public KvBehaviour
{
public:
  // The type is given by the caller, so one class can be filed as a button, input, sensor or
  // undefined behaviour. Tests set status to control getStatusText.
  TestListBehaviour(Device& device, const std::string& id, BehaviourType type) : KvBehaviour(device, id), type(type) {}
  BehaviourType getType() const override { return type; }
  const char* sqlTableName() override { return "TestListBehaviourSettings"; }
  std::string getStatusText() const override { return status; }

  BehaviourType type;
  std::string status;
};
using TestListBehaviourPtr = boost::intrusive_ptr<TestListBehaviour>;

class DeviceTest : public DeviceFixture
{
protected:
  // Adds the behaviour to the device and returns it, so the test can still change its status or
  // dirty flag.
  TestListBehaviourPtr add(TestOutputDevicePtr device, const std::string& id, BehaviourType type = behaviourButton)
  {
    TestListBehaviourPtr behaviour(new TestListBehaviour(*device, id, type));
    device->addBehaviour(behaviour);
    return behaviour;
  }

  std::vector<std::string> ids(const std::vector<KvBehaviourPtr>& list)
  {
    std::vector<std::string> result;
    for (const KvBehaviourPtr& behaviour : list) result.push_back(behaviour->getBehaviourId());
    return result;
  }
};

// One suffixing case: ids added in this order, the button ids expected back, and a name used for
// the test instance.
struct IdCase
{
  const char* name;
  std::vector<std::string> added;
  std::vector<std::string> result;
};

class BehaviourIdTest : public DeviceTest, public ::testing::WithParamInterface<IdCase> {};

// A repeated id gets the first free suffix. In "SuffixTakenFirst" the ids x and x_2 are taken, so
// the second x becomes x_3. An empty id takes the automatic id, which is then suffixed the same
// way.
TEST_P(BehaviourIdTest, RepeatedIdsGetSuffixes)
{
  TestOutputDevicePtr device = newDevice();
  for (const std::string& id : GetParam().added) add(device, id);
  EXPECT_EQ(GetParam().result, ids(device->getButtons()));
  // Each button's index must equal its position in the list.
  for (size_t i = 0; i < device->getButtons().size(); i++) EXPECT_EQ(i, device->getButtons()[i]->getIndex());
}

INSTANTIATE_TEST_SUITE_P(Ids, BehaviourIdTest, ::testing::Values(
  IdCase{"ThreeEqual", {"x", "x", "x"}, {"x", "x_2", "x_3"}},
  IdCase{"SuffixTakenFirst", {"x", "x_2", "x"}, {"x", "x_2", "x_3"}},
  IdCase{"SuffixedFirst", {"x_2", "x", "x"}, {"x_2", "x", "x_3"}},
  IdCase{"EmptyTakesAutoId", {"", ""}, {"buttonInput", "buttonInput_2"}}),
  [](const ::testing::TestParamInfo<IdCase>& info) { return std::string(info.param.name); });

// An empty sensor id becomes "sensor", at index 1 after "temp". An undefined type and a null
// behaviour are both logged as errors and filed nowhere. The description lists only kinds that
// have members, so there is no Buttons line.
TEST_F(DeviceTest, BehavioursAreFiledByType)
{
  TestOutputDevicePtr device = newDevice();
  add(device, "in", behaviourBinaryInput);
  add(device, "temp", behaviourSensor);
  add(device, "", behaviourSensor);
  LogCapture log;
  add(device, "odd", behaviourUndefined);
  device->addBehaviour(KvBehaviourPtr());
  EXPECT_EQ(1u, device->getInputs().size());
  EXPECT_EQ((std::vector<std::string>{"temp", "sensor"}), ids(device->getSensors()));
  EXPECT_EQ(1u, device->getSensors()[1]->getIndex());
  EXPECT_TRUE(log.has(LOG_ERR_LVL, "Device::addBehaviour: unknown behaviour type"));
  EXPECT_TRUE(log.has(LOG_ERR_LVL, "Device::addBehaviour: NULL behaviour passed"));
  std::string text = device->description();
  EXPECT_NE(std::string::npos, text.find("\n- Binary Inputs: 1"));
  EXPECT_NE(std::string::npos, text.find("\n- Sensors: 2"));
  EXPECT_NE(std::string::npos, text.find("\n- Output Channels: 1"));
  EXPECT_EQ(std::string::npos, text.find("Buttons"));
}

// Adding a second output replaces the first. The replacement takes index 0, and the channel count
// follows its two channels.
TEST_F(DeviceTest, SecondOutputReplacesTheFirst)
{
  TestOutputDevicePtr device = newDevice();
  OutputBehaviourPtr second(new OutputBehaviour(*device));
  second->addChannel(new TestChannel(*second, "a", TestChannel::Shape()));
  second->addChannel(new TestChannel(*second, "b", TestChannel::Shape()));
  device->addBehaviour(second);
  EXPECT_EQ(second, device->getOutput());
  EXPECT_EQ(0u, second->getIndex());
  EXPECT_EQ(2, device->channelCount());
}

// Two devices built alike share a model UID. Changing the primary group or adding a button changes
// it. The UID itself is 34 characters long.
TEST_F(DeviceTest, ModelUidFollowsTypeGroupBehavioursAndFeatures)
{
  TestOutputDevicePtr first = newDevice("one");
  TestOutputDevicePtr second = newDevice("two");
  EXPECT_EQ(first->modelUID(), second->modelUID());
  std::string hash;
  first->addToModelUIDHash(hash);
  EXPECT_EQ("testdevice:8:outputTTFFFFFTTFFFFFFFFFFFTFTFFFFFFFFFFFFFFFF", hash);
  second->setPrimaryGroup(2);
  EXPECT_NE(first->modelUID(), second->modelUID());
  TestOutputDevicePtr third = newDevice("three");
  add(third, "b");
  EXPECT_NE(first->modelUID(), third->modelUID());
  EXPECT_EQ(34u, first->modelUID().size());
}

// Without an output, scene settings enable exactly these two features. Plain settings leave
// dontcare and jokerconfig off until a button is added, which turns on pushbutton and jokerconfig.
// Group 3 then answers highlevel with no and shadeprops with undecided.
TEST_F(DeviceTest, FeaturesOfADeviceWithoutOutput)
{
  TestOutputDevicePtr scenes = newDevice("scenes", {}, TestOutputDevice::sceneSettings, false);
  TestOutputDevicePtr plain = newDevice("plain", {}, TestOutputDevice::plainSettings, false);
  std::vector<std::string> enabled;
  for (int feature = 0; feature < numModelFeatures; feature++) {
    if (scenes->featureEnabled(static_cast<ModelFeature>(feature)) == tristateYes) enabled.push_back(modelFeatureName(feature));
  }
  EXPECT_EQ((std::vector<std::string>{"dontcare", "highlevel"}), enabled);
  EXPECT_EQ(tristateNo, plain->featureEnabled(modelFeatureDontcare));
  EXPECT_EQ(tristateNo, plain->featureEnabled(modelFeatureJokerconfig));
  add(plain, "b");
  EXPECT_EQ(tristateYes, plain->featureEnabled(modelFeaturePushbutton));
  EXPECT_EQ(tristateYes, plain->featureEnabled(modelFeatureJokerconfig));
  plain->setPrimaryGroup(3);
  EXPECT_EQ(tristateNo, plain->featureEnabled(modelFeatureHighlevel));
  EXPECT_EQ(tristateUndecided, plain->featureEnabled(modelFeatureShadeprops));
  // Asking for a name past the last feature returns null.
  EXPECT_EQ(nullptr, modelFeatureName(numModelFeatures));
}

TEST_F(DeviceTest, IconColourClass)
{
  TestOutputDevicePtr device = newDevice();
  device->getOutput()->setGroupMembership(5, true);
  device->getOutput()->setGroupMembership(2, true);
  // A device in groups 5 and 2 gets colour class 2. A device without an output gets its primary
  // group, 48 here.
  EXPECT_EQ(2, device->iconColorClass());
  TestOutputDevicePtr bare = newDevice("bare", {}, TestOutputDevice::sceneSettings, false);
  bare->setPrimaryGroup(48);
  EXPECT_EQ(48, bare->iconColorClass());
  EXPECT_EQ(3, Device::colorClassFromGroup(49));
  EXPECT_EQ(0, Device::colorClassFromGroup(13));
  EXPECT_EQ(8, Device::colorClassFromGroup(8));
}

// A sensor's text takes precedence over an input's. An output's text starts with its channel
// value, "30 " here.
TEST_F(DeviceTest, StatusTextFromOutputThenSensorThenInput)
{
  TestOutputDevicePtr bare = newDevice("bare", {}, TestOutputDevice::sceneSettings, false);
  TestListBehaviourPtr input = add(bare, "in", behaviourBinaryInput);
  TestListBehaviourPtr sensor = add(bare, "s", behaviourSensor);
  input->status = "open";
  EXPECT_EQ("open", bare->getStatusText());
  sensor->status = "21 C";
  EXPECT_EQ("21 C", bare->getStatusText());
  TestOutputDevicePtr lamp = newDevice();
  lamp->channel(0).syncChannelValue(30, true);
  EXPECT_EQ(0u, lamp->getStatusText().find("30 "));
}

TEST_F(DeviceTest, NeedsToApplyChannelsOnlyWhenOneIsPending)
{
  TestOutputDevicePtr device = newDevice("pair", {TestChannel::Shape(), TestChannel::Shape()});
  EXPECT_FALSE(device->needsToApplyChannels());
  device->channel(1).setChannelValue(9, 0, false);
  EXPECT_TRUE(device->needsToApplyChannels());
}

// Saving writes the device, output and button rows and clears the dirty flag. Forget deletes all
// three again.
TEST_F(DeviceTest, LoadSaveAndForgetCoverSettingsAndBehaviours)
{
  TestOutputDevicePtr device = newDevice();
  TestListBehaviourPtr button = add(device, "b");
  button->setDirty();
  device->setName("Lamp");
  EXPECT_TRUE(device->isDirty());
  ASSERT_TRUE(Error::succeeded(device->save()));
  EXPECT_FALSE(device->isDirty());
  EXPECT_EQ("1", sqliteCli(storePath(), "SELECT count(*) FROM TestListBehaviourSettings"));
  EXPECT_EQ("1", sqliteCli(storePath(), "SELECT count(*) FROM OutputSettings"));
  EXPECT_EQ("Lamp", sqliteCli(storePath(), "SELECT deviceName FROM DeviceSettings"));
  device->getOutput()->setGroupMembership(3, true);
  EXPECT_TRUE(device->isDirty());
  device->clearDirty();
  EXPECT_FALSE(device->isDirty());
  device->forget();
  EXPECT_EQ("0", sqliteCli(storePath(), "SELECT count(*) FROM TestListBehaviourSettings"));
  EXPECT_EQ("0", sqliteCli(storePath(), "SELECT count(*) FROM OutputSettings"));
  EXPECT_EQ("0", sqliteCli(storePath(), "SELECT count(*) FROM DeviceSettings"));
}

// A file for the device type applies to a device with nothing stored, without marking it dirty.
// Once a device has been saved, only lines starting with "!" override it. Here that is a file
// named for its UID.
TEST_F(DeviceTest, SettingsFilesApplyOnlyOverridesToAStoredDevice)
{
  TestOutputDevicePtr device = newDevice();
  writeFile("devicesettings_testdevice_device.csv", "name,From file\n");
  device->load();
  EXPECT_EQ("From file", device->getName());
  EXPECT_FALSE(device->isDirty());   // values from files are not written back
  device->setName("Stored");
  ASSERT_TRUE(Error::succeeded(device->save()));
  TestOutputDevicePtr fresh = newDevice();
  fresh->load();
  EXPECT_EQ("Stored", fresh->getName());   // a stored device takes only "!" lines
  writeFile("devicesettings_vkvd_" + device->getKvUid().getString() + ".csv", "!name,Forced\n");
  TestOutputDevicePtr forced = newDevice();
  forced->load();
  EXPECT_EQ("Forced", forced->getName());
  EXPECT_FALSE(forced->isDirty());
}

TEST_F(DeviceTest, SetNameMarksTheSettingsOnlyWhenItChanges)
{
  TestOutputDevicePtr device = newDevice();
  device->setName("A");
  device->clearDirty();
  device->setName("A");
  EXPECT_FALSE(device->isDirty());
  device->setName("B");
  EXPECT_TRUE(device->isDirty());
}

// Passing null settings keeps a plain settings object instead of leaving none.
TEST_F(DeviceTest, SettingsAreReplacedByTheDeviceClass)
{
  TestOutputDevicePtr device = newDevice("lamp", {}, TestOutputDevice::plainSettings);
  EXPECT_FALSE(device->getSceneDeviceSettings());
  device->setDeviceSettings(new SceneDeviceSettings(*device));
  EXPECT_TRUE(device->getSceneDeviceSettings());
  device->setDeviceSettings(DeviceSettingsPtr());
  EXPECT_TRUE(device->getDeviceSettings());
  EXPECT_FALSE(device->getSceneDeviceSettings());
}

TEST_F(DeviceTest, IdentificationHelpers)
{
  TestOutputDevicePtr device = newDevice();
  ErrorPtr error;
  Device* identified = nullptr;
  IdentifyDeviceCallback callback = [&](ErrorPtr err, Device* dev) {
    error = err;
    identified = dev;
  };
  device->identificationSucceeded(callback, nullptr);
  EXPECT_EQ(device.get(), identified);
  // A failure without a reason still reports an error, with this fixed message and a null device.
  // An unknown configuration gives a 404 error.
  device->identificationFailed(callback, ErrorPtr());
  EXPECT_EQ(nullptr, identified);
  ASSERT_TRUE(Error::notOK(error));
  EXPECT_EQ("identificationFailed called with no error reason", error->message());
  EXPECT_TRUE(Error::isError(device->setConfiguration("x"), WebError::domain(), 404));
}

TEST_F(DeviceTest, DestroyedDeviceLeavesNoTimerBehind)
{
  TestOutputDevicePtr device = newDevice();
  device->holdApply = true;
  // A watchdog, a dimming timer and a vanish timer are armed. dropPending and made.clear drop the
  // test's other references, so reset destroys the device while all three timers are still
  // pending.
  device->requestApplyingChannels(SimpleCallback(), false);   // watchdog armed
  device->dimChannelForArea(device->channelAt(0, false), dimModeUp, -1, 5 * Second);
  device->scheduleVanish(false, 3 * Second);
  device->dropPending();
  made.clear();
  device.reset();
  EXPECT_EQ(0, loop.runDueTimers(Second));
  loop.advanceTestClock(30 * Second);   // nothing fires on the freed device
}

TEST_F(DeviceTest, ScheduledVanishRemovesTheDevice)
{
  TestOutputDevicePtr device = newDevice();
  ASSERT_TRUE(host->addDevice(device));
  vdc->appendDevice(device);
  // The device must still be listed after one second and gone after two.
  device->scheduleVanish(true, 2 * Second);
  loop.advanceTestClock(Second);
  EXPECT_EQ(1u, host->getDevices().size());
  loop.advanceTestClock(Second);
  EXPECT_TRUE(host->getDevices().empty());
}

} // namespace
} // namespace ruk
