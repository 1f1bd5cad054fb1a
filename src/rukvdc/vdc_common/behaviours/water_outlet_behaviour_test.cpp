// The water outlet behaviour: outlets as tagged channel pairs, scenes with one temperature and flow
// per outlet (at most eight), loading and capturing them, and scene rows in a real store.

#include "rukvdc/vdc_common/behaviours/water_outlet_behaviour.hpp"

#include <gtest/gtest.h>

#include "log_capture.hpp"
#include "rukvdc/vdc_common/device/water_outlet_device_settings.hpp"
#include "rukvdc/vdc_common/device/water_outlet_scene.hpp"
#include "sqlite_cli.hpp"
#include "test_behaviour_device.hpp"

namespace ruk {
namespace {

/// A temperature (type 22) or flow (type 23) channel of an outlet, 0..100.
class TestOutletChannel : public TaggedChannel
{
public:
  // The type is chosen per instance so one class serves both the temperature and the flow channel
  // of each outlet.
  TestOutletChannel(OutputBehaviour& output, const std::string& id, ChannelType type) :
    TaggedChannel(output, id), type(type)
  {
  }

  ChannelType getChannelType() const override { return type; }
  UnitCode getChannelUnit() const override { return 0x0A01; }
  const char* getName() const override { return getChannelId().c_str(); }
  double getMin() const override { return 0; }
  double getMax() const override { return 100; }

private:
  ChannelType type;
};

// Builds a test device with one water outlet behaviour and scene settings whose outlet count can
// differ from the behaviour's.
class WaterOutletFixture : public BehaviourDeviceFixture
{
protected:
  /// A device with `outlets` outlets whose scenes carry `sceneOutlets` of them.
  WaterOutletBehaviourPtr newOutletDevice(int outlets, int sceneOutlets, const std::string& name = "tap")
  {
    // Settings get their outlet count and are attached before the behaviour exists; outlets are
    // added before the behaviour joins the device.
    device = newBehaviourDevice(name);
    settings = new WaterOutletDeviceSettings(*device);
    settings->setNumOutlets(sceneOutlets);
    device->setDeviceSettings(settings);
    water = new WaterOutletBehaviour(*device);
    for (int i = 0; i < outlets; i++) addOutlet(i);
    device->addBehaviour(water);
    return water;
  }

  void addOutlet(int number)
  {
    std::string suffix = std::to_string(number);
    // Channel ids carry the outlet number, so outlet 1 has channels "temperature1" and "flow1".
    water->addOutlet({new TestOutletChannel(*water, "temperature" + suffix, channelTypeWaterTemperature),
      new TestOutletChannel(*water, "flow" + suffix, channelTypeWaterFlow)});
  }

  WaterOutletScenePtr scene(SceneNumber number)
  {
    // Null when the stored scene is not a water outlet scene.
    return boost::dynamic_pointer_cast<WaterOutletScene>(device->getSceneDeviceSettings()->getScene(number));
  }

  double channelValue(int index) { return device->channelAt(index, false)->getChannelValue(); }

  TestBehaviourDevicePtr device;
  boost::intrusive_ptr<WaterOutletDeviceSettings> settings;
  WaterOutletBehaviourPtr water;
};

TEST_F(WaterOutletFixture, OutletsArePairsOfTaggedChannels)
{
  newOutletDevice(2, 2);
  // Two outlets give four channels, two per outlet.
  ASSERT_EQ(4, device->channelCount());
  const int types[] = {channelTypeWaterTemperature, channelTypeWaterFlow, channelTypeWaterTemperature,
    channelTypeWaterFlow};
  // Tags repeat per pair because both channels of an outlet share its number.
  const int tags[] = {0, 0, 1, 1};
  for (int i = 0; i < 4; i++) {
    TaggedChannel* channel = dynamic_cast<TaggedChannel*>(device->channelAt(i, false).get());
    ASSERT_TRUE(channel);
    EXPECT_EQ(types[i], channel->getChannelType()) << i;
    EXPECT_EQ(tags[i], channel->getTag()) << i;
  }
  EXPECT_NE(std::string::npos, water->description().find("WaterOutlet behaviour\n- number of outlets = 2"));
  EXPECT_EQ(behaviourActionOutput, water->getType());
  EXPECT_EQ(water, device->getOutput());
  EXPECT_EQ(tristateYes, device->featureEnabled(modelFeatureOutputchannels));
  EXPECT_EQ(127, water->getOutputFunction());
  EXPECT_EQ(2, water->effectiveOutputMode());
}

TEST_F(WaterOutletFixture, OutletCountStaysWithinEight)
{
  // Ten outlets are asked for in scenes; the settings clamp them to eight.
  newOutletDevice(0, 10);
  EXPECT_EQ(8, settings->getNumOutlets());
  EXPECT_EQ(8u, scene(5)->outletValueCount());
  // Eight outlets add sixteen fields, a temperature and a flow each, on top of the simple scene's
  // fields.
  EXPECT_EQ(scene(5)->fieldCount(), boost::intrusive_ptr<SimpleScene>(new SimpleScene(*settings, 5))->fieldCount() + 16);
  // A negative count clamps to zero outlets in the scene.
  settings->setNumOutlets(-3);
  EXPECT_EQ(0u, scene(5)->outletValueCount());
  for (int i = 0; i < 8; i++) addOutlet(i);
  LogCapture log;
  // The ninth pair is refused, leaving eight outlets and sixteen channels, and an error is logged.
  addOutlet(8);
  EXPECT_EQ(8u, water->outletCount());
  EXPECT_EQ(16u, water->channelCount());
  EXPECT_TRUE(log.has(LOG_ERR_LVL, "refuses more than 8 outlets"));
}

TEST_F(WaterOutletFixture, SceneValuesFollowTheTaggedChannels)
{
  newOutletDevice(2, 2);
  WaterOutletScenePtr preset = scene(17);
  EXPECT_FALSE(preset->isDirty());
  // Channel 2 is outlet 1's temperature and channel 3 its flow, so these land in outlet 1's
  // values.
  preset->setSceneValue(2, 38);
  preset->setSceneValue(3, 12);
  EXPECT_TRUE(preset->isDirty());
  EXPECT_EQ(38, preset->outletValuesAt(1).temperature);
  EXPECT_EQ(12, preset->outletValuesAt(1).flow);
  EXPECT_EQ(38, preset->sceneValue(2));
  // Index 7 has no channel on this device, so the value falls through to the simple scene.
  EXPECT_EQ(75, preset->sceneValue(7)) << "no such channel: the simple scene's value";
  preset->clearDirty();
  // Setting the same value again after clearDirty must not mark the scene dirty.
  preset->setSceneValue(2, 38);
  EXPECT_FALSE(preset->isDirty()) << "an unchanged value is no change";
}

TEST_F(WaterOutletFixture, SceneCallSetsTheOutletsBothHave)
{
  newOutletDevice(3, 2);
  WaterOutletScenePtr preset = scene(17);
  preset->setOutletValues(0, 40, 10);
  preset->setOutletValues(1, 50, 20);
  // Outlet index 2 lies beyond the scene's two outlets, so the count stays 2.
  preset->setOutletValues(2, 60, 30);   // the scene has no third outlet
  EXPECT_EQ(2u, preset->outletValueCount());
  device->getSceneDeviceSettings()->updateScene(preset);
  // Values are read only after the test clock has advanced a second.
  device->callScene(17, true);
  loop.advanceTestClock(Second);
  EXPECT_EQ(40, channelValue(0));
  EXPECT_EQ(10, channelValue(1));
  EXPECT_EQ(50, channelValue(2));
  EXPECT_EQ(20, channelValue(3));
  // The third outlet, channels 4 and 5, is outside the scene and keeps its initial 0.
  EXPECT_EQ(0, channelValue(4));
  EXPECT_EQ(0, channelValue(5));
}

TEST_F(WaterOutletFixture, CaptureCopiesTheOutletsAndKeepsTheDontCareMarks)
{
  newOutletDevice(2, 2);
  const double values[] = {35, 5, 45, 15};
  // Channel values are set directly so that channelsToScene has known values to capture.
  for (int i = 0; i < 4; i++) device->channelAt(i, false)->syncChannelValue(values[i], true);
  WaterOutletScenePtr preset = scene(20);
  // Channel 3 is outlet 1's flow; its don't-care mark must survive the capture.
  preset->setSceneValueFlags(3, sceneValueFlagDontCare, true);
  water->channelsToScene(preset);
  EXPECT_EQ(35, preset->outletValuesAt(0).temperature);
  EXPECT_EQ(5, preset->outletValuesAt(0).flow);
  EXPECT_EQ(45, preset->outletValuesAt(1).temperature);
  EXPECT_EQ(15, preset->outletValuesAt(1).flow);
  EXPECT_TRUE(preset->hasSceneValueFlag(3, sceneValueFlagDontCare));
}

TEST_F(WaterOutletFixture, ScenesSurviveARestartWithTwoColumnsPerOutlet)
{
  newOutletDevice(2, 2);
  WaterOutletScenePtr preset = scene(33);
  preset->setOutletValues(0, 38.5, 7);
  preset->setOutletValues(1, 41, 9.25);
  device->getSceneDeviceSettings()->updateScene(preset);
  ASSERT_TRUE(Error::succeeded(device->save()));
  // After the base columns each outlet adds two columns, temperatureN and flowN, in outlet order;
  // the parent and scene number keys are excluded from the list.
  EXPECT_EQ("commonFlags,brightness,effect,effectParam,temperature0,flow0,temperature1,flow1",
    sqliteCli(storePath(), "SELECT group_concat(name) FROM pragma_table_info('WaterOutletScenes') "
      "WHERE name NOT IN ('parentID', 'sceneNo')"));
  EXPECT_EQ("38.5|7.0|41.0|9.25", sqliteCli(storePath(), "SELECT temperature0, flow0, temperature1, flow1 "
    "FROM WaterOutletScenes WHERE sceneNo = 33"));
  // A fresh device on the same store reloads the saved scene rows.
  newOutletDevice(2, 2);
  device->load();
  WaterOutletScenePtr loaded = scene(33);
  EXPECT_EQ(38.5, loaded->outletValuesAt(0).temperature);
  EXPECT_EQ(9.25, loaded->outletValuesAt(1).flow);
  EXPECT_EQ(100, loaded->getValue());
  // Freshly loaded scenes are not dirty.
  EXPECT_FALSE(loaded->isDirty());
}

} // namespace
} // namespace ruk
