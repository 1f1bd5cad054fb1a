// Command scenes: their row and the placeholders of their command texts.

#include "rukvdc/vdc_common/device/simple_cmd_scene.hpp"

#include <gtest/gtest.h>

#include "device_test_support.hpp"
#include "log_capture.hpp"
#include "sqlite_cli.hpp"

namespace ruk {
namespace {

struct PlaceholderCase
{
  // Used as the test name and, through operator<<, in failure output.
  const char* name;
  const char* text;
  const char* expanded;
  int count;
  const char* warning;   // a warning that must be logged, or null for none at all
};

// Lets gtest print a failing case by its name instead of its bytes.
std::ostream& operator<<(std::ostream& out, const PlaceholderCase& c)
{
  return out << c.name;
}

class PlaceholderTest : public DeviceFixture, public ::testing::WithParamInterface<PlaceholderCase> {};

TEST_P(PlaceholderTest, Expands)
{
  const PlaceholderCase& c = GetParam();
  // A second channel of type 2, so "@{channel:2}" resolves to channel index 1.
  TestChannel::Shape hue;
  hue.type = 2;
  hue.max = 360;
  TestOutputDevicePtr device = newDevice("fan", {TestChannel::Shape(), hue}, TestOutputDevice::cmdSceneSettings);
  // Scene 33 exists on every device; the cast fails, and the test stops, if the settings do not
  // build command scenes.
  SimpleCmdScenePtr scene = boost::dynamic_pointer_cast<SimpleCmdScene>(device->scenes().getScene(33));
  ASSERT_TRUE(scene);
  // Replaces the default 100 of scene 33, so every channel placeholder now reads 40.
  scene->setSceneValue(0, 40);
  LogCapture log;
  std::string text = c.text;
  EXPECT_EQ(c.count, scene->expandPlaceholders(text));
  EXPECT_EQ(c.expanded, text);
  // Cases with no expected warning must log no placeholder warning at all.
  if (c.warning) EXPECT_TRUE(log.has(LOG_WARNING_LVL, c.warning)) << log.text();
  else EXPECT_EQ(0, log.count(LOG_WARNING_LVL, "placeholder")) << log.text();
}

// "ReplacementNotRescanned" gives 40*0+0 with 0 decimals = "0", then "33" for the scene number;
// the result "033" shows each placeholder is expanded once.
INSTANTIATE_TEST_SUITE_P(Texts, PlaceholderTest, ::testing::Values(
  PlaceholderCase{"SceneNumber", "start:{\"scene\":@{sceneno}}", "start:{\"scene\":33}", 1, nullptr},
  PlaceholderCase{"FactorOffsetDecimals", "v=@{channel#:0*2+5%1}", "v=85.0", 1, nullptr},
  PlaceholderCase{"Minus", "v=@{channel#:0-10}", "v=30", 1, nullptr},
  PlaceholderCase{"ByChannelType", "@{channel:2}/@{ channel : 1 }", "40/40", 2, nullptr},
  PlaceholderCase{"TwoPlaceholders", "@{sceneno}-@{channel#:1}", "33-40", 2, nullptr},
  PlaceholderCase{"NoPlaceholders", "plain text", "plain text", 0, nullptr},
  PlaceholderCase{"UnknownName", "a@{colour}b", "ab", 1, "- unknown replacement placeholder @{colour}"},
  PlaceholderCase{"IndexNotANumber", "a@{channel#:x}b", "ab", 1, nullptr},
  PlaceholderCase{"UnknownKey", "a@{other:1}b", "ab", 1, nullptr},
  PlaceholderCase{"Unterminated", "x @{sceneno} @{sceneno", "x 33 @{sceneno", 1,
    "- unterminated replacement placeholder: @{sceneno"},
  PlaceholderCase{"IndexBeyondChannelsTakesTheSceneValue", "a@{channel#:5}b", "a40b", 1, nullptr},
  PlaceholderCase{"TypeWithoutChannel", "a@{channel:9}b", "ab", 1, "- unknown replacement placeholder @{channel:9}"},
  PlaceholderCase{"DecimalsClamped", "@{channel#:0%99}", "40.0000000000", 1, nullptr},
  PlaceholderCase{"NegativeDecimalsGiveNone", "@{channel#:0%-3}", "37", 1, nullptr},   // "-3" also subtracts
  PlaceholderCase{"ReplacementNotRescanned", "@{channel#:0*0+0%0}@{sceneno}", "033", 2, nullptr}),
  [](const ::testing::TestParamInfo<PlaceholderCase>& info) { return std::string(info.param.name); });

// A channel index names a value of the scene, which the scene has whatever channels the output
// has: an appliance's action output has none, and its commands still need valid parameters.
struct ChannelIndexCase
{
  const char* name;
  // Channels given to the output; 0 is tried both with and without an output.
  size_t channels;
  // false builds the device with no output at all.
  bool withOutput;
};

class ChannelIndexPlaceholderTest : public DeviceFixture, public ::testing::WithParamInterface<ChannelIndexCase> {};

// On every device shape, scene 5 keeps its default value 100: "channel#:0" gives 100 and
// "channel#:3*0.5" gives 50, although channel 3 exists on none of them.
TEST_P(ChannelIndexPlaceholderTest, TakesTheSceneValue)
{
  const ChannelIndexCase& c = GetParam();
  std::vector<TestChannel::Shape> channels(c.channels);
  TestOutputDevicePtr device = newDevice("bare", channels, TestOutputDevice::cmdSceneSettings, c.withOutput);
  SimpleCmdScenePtr scene = boost::dynamic_pointer_cast<SimpleCmdScene>(device->scenes().getScene(5));
  ASSERT_TRUE(scene);
  LogCapture log;
  // Raw string, so the quotes and braces go to expandPlaceholders unchanged.
  std::string text = R"({"v":@{channel#:0},"w":@{channel#:3*0.5}})";
  EXPECT_EQ(2, scene->expandPlaceholders(text));
  EXPECT_EQ(R"({"v":100,"w":50})", text);
  EXPECT_EQ(0, log.count(LOG_WARNING_LVL, "placeholder")) << log.text();
}

INSTANTIATE_TEST_SUITE_P(Devices, ChannelIndexPlaceholderTest, ::testing::Values(
  ChannelIndexCase{"WithoutOutput", 0, false},
  ChannelIndexCase{"OutputWithoutChannels", 0, true},
  ChannelIndexCase{"OutputWithOneChannel", 1, true}),
  [](const ::testing::TestParamInfo<ChannelIndexCase>& info) { return std::string(info.param.name); });

class CmdSceneTest : public DeviceFixture {};

// A command scene starts from row 17 of the defaults plus an empty command.
TEST_F(CmdSceneTest, NewSceneHasDefaultsAndAnEmptyCommand)
{
  TestOutputDevicePtr device = newDevice("fan", {TestChannel::Shape()}, TestOutputDevice::cmdSceneSettings);
  SimpleCmdScenePtr scene = boost::dynamic_pointer_cast<SimpleCmdScene>(device->scenes().getScene(17));
  ASSERT_TRUE(scene);
  EXPECT_DOUBLE_EQ(75, scene->getValue());
  EXPECT_EQ(1, scene->getEffect());
  EXPECT_EQ(0u, scene->getEffectParam());
  EXPECT_EQ("", scene->getCommand());
  EXPECT_FALSE(scene->isDirty());
}

// Command and effectParam written through the property tree must come back from the store; value
// 75 was not written and comes from the defaults.
TEST_F(CmdSceneTest, CommandSurvivesAReloadAndShowsLast)
{
  TestOutputDevicePtr device = newDevice("fan", {TestChannel::Shape()}, TestOutputDevice::cmdSceneSettings);
  ErrorPtr error;
  accessTree(*device, accessWrite, json("{\"scenes\":{\"17\":{\"command\":\"deviceaction:start\",\"effectParam\":9}}}"), 3,
    &error);
  ASSERT_EQ(nullptr, error);
  // The reloaded device needs the same shape and settings kind, otherwise scene 17 would not come
  // back as a command scene.
  TestOutputDevicePtr fresh = reloaded(device, "fan", {TestChannel::Shape()}, TestOutputDevice::cmdSceneSettings);
  SimpleCmdScenePtr scene = boost::dynamic_pointer_cast<SimpleCmdScene>(fresh->scenes().getScene(17));
  EXPECT_EQ("deviceaction:start", scene->getCommand());
  EXPECT_EQ(9u, scene->getEffectParam());
  EXPECT_DOUBLE_EQ(75, scene->getValue());
  ApiValuePtr answer = accessTree(*fresh, accessRead, json("{\"scenes\":{\"17\":null}}"), 3)->get("scenes")->get("17");
  std::vector<std::string> names;
  std::string key;
  ApiValuePtr value;
  answer->rewindMembers();
  while (answer->nextMember(key, value)) names.push_back(key);
  // Inherited properties come first and "command" last, following the order in which descriptorAt
  // chains the rows.
  EXPECT_EQ((std::vector<std::string>{"channels", "ignoreLocalPriority", "dontCare", "effect", "effectParam",
    "command"}), names);
  // Only scene 17 was changed, so no other scene number may show a command text in the store.
  EXPECT_EQ("", sqliteCli(storePath(), "SELECT command FROM SimpleCmdScenes WHERE sceneNo!=17"));
}

} // namespace
} // namespace ruk
