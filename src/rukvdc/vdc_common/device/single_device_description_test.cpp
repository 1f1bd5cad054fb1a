// Building a single device's actions, states, events, properties and standard actions from JSON:
// the value objects, the errors with the item they name, and the factory hooks.

#include "rukvdc/vdc_common/device/single_device.hpp"

#include <gtest/gtest.h>

#include "rukvdc/vdc_common/device/enum_value_descriptor.hpp"
#include "rukvdc/vdc_common/device/numeric_value_descriptor.hpp"
#include "single_device_test_support.hpp"

namespace ruk {
namespace {

class DescriptionTest : public SingleDeviceFixture
{
protected:
  /// A device of its own, configured from the text; the error of the configuration.
  ErrorPtr describe(const char* json)
  {
    // Each call replaces `described` with a new device and configures it. A test that calls
    // describe twice therefore checks only the second description.
    described = new TestSingleDevice(*vdc, "described", nullptr, false);
    // A null ErrorPtr means the whole description was accepted. Otherwise the error is the one
    // that stopped the configuration.
    return described->configureFromDescriptionJSON(JsonObject::parseText(json));
  }

  ValueDescriptorPtr parameter(const char* action, const char* name)
  {
    // getDeviceActions() is dereferenced without a check, so this helper only works after a
    // description that enabled actions. A missing action or parameter gives an empty pointer
    // rather than an error.
    DeviceActionPtr found = described->getDeviceActions()->getAction(action);
    return found ? found->getParams()->getValue(name) : ValueDescriptorPtr();
  }

  TestSingleDevicePtr described;
};

// MARK: errors

struct DescriptionErrorCase
{
  // Turned into the test's name by CaseName().
  const char* label;
  const char* json;
  const char* message;      // of the error
  // Looked up among both the static and the dynamic actions.
  const char* kept;         // an action built before the failure ("" for none)
};

class DescriptionErrorTest : public DescriptionTest, public ::testing::WithParamInterface<DescriptionErrorCase> {};

// Each case must fail with exactly its message. The items parsed before the failing one must stay
// on the device, so a failed configuration does not undo what it already built.
TEST_P(DescriptionErrorTest, FirstErrorNamesItsItemAndKeepsWhatWasBuilt)
{
  const DescriptionErrorCase& c = GetParam();
  ErrorPtr error = describe(c.json);
  ASSERT_TRUE(Error::notOK(error));
  EXPECT_EQ(c.message, error->message());
  // An empty `kept` has a zero first character and skips the check, for cases that fail before any
  // action exists.
  if (!*c.kept) return;
  // Both lists are searched because the first case keeps a dynamic action and the others keep
  // static ones. The lists are used unguarded, which is fine because every case with a `kept`
  // action has an actions member that enables them.
  bool kept = described->getDeviceActions()->getAction(c.kept) || described->getDynamicDeviceActions()->getAction(c.kept);
  EXPECT_TRUE(kept) << c.kept;
}

// Action errors come back wrapped as "Error creating action '<id>': ..." and state errors as
// "Error in 'state' of '<id>': ...". Property type, unit and range errors come back unwrapped. A
// dynamic action that is not an object gets the same message as one without a title.
INSTANTIATE_TEST_SUITE_P(Errors, DescriptionErrorTest, ::testing::Values(
  DescriptionErrorCase{"dynamic action without title", R"({"dynamicactions":{"a":{"title":"A"},"b":{}}})",
    "Error creating action 'b': Dynamic action must have a title", "a"},
  DescriptionErrorCase{"dynamic action not an object", R"({"dynamicactions":{"b":true}})",
    "Error creating action 'b': Dynamic action must have a title", ""},
  DescriptionErrorCase{"numeric without resolution", R"({"actions":{"ok":{},"go":{"params":{"speed":
    {"type":"numeric","min":0,"max":10}}}}})", "Error creating action 'go': Numeric values need to have 'resolution'",
    "ok"},
  DescriptionErrorCase{"parameter without type", R"({"actions":{"go":{"params":{"speed":{}}}}})",
    "Error creating action 'go': Need to specify value 'type'", ""},
  DescriptionErrorCase{"property of an unknown type", R"({"actions":{"a":{}},"properties":{"p":{"type":"float"}}})",
    "Unknown value type 'float'", "a"},
  DescriptionErrorCase{"the type named unknown", R"({"properties":{"p":{"type":"unknown"}}})",
    "Unknown value type 'unknown'", ""},
  DescriptionErrorCase{"enumeration without values", R"({"states":{"s":{"type":"enumeration"}}})",
    "Error in 'state' of 's': Need to specify enumeration 'values' array", ""},
  DescriptionErrorCase{"values not an array", R"({"states":{"s":{"type":"enumeration","values":"a"}}})",
    "Error in 'state' of 's': Need to specify enumeration 'values' array", ""},
  DescriptionErrorCase{"state without type", R"({"actions":{"a":{}},"states":{"s":{}}})",
    "Error in 'state' of 's': Need to specify value 'type'", "a"},
  DescriptionErrorCase{"unknown unit", R"({"properties":{"p":{"type":"numeric","min":0,"max":1,"resolution":1,
    "siunit":"parsec"}}})", "Unknown siunit 'parsec'", ""},
  DescriptionErrorCase{"no min", R"({"properties":{"p":{"type":"integer","max":1}}})",
    "Numeric values need to have 'min'", ""},
  DescriptionErrorCase{"no max", R"({"properties":{"p":{"type":"integer","min":1}}})",
    "Numeric values need to have 'max'", ""}), CaseName());

// MARK: what is built

TEST_F(DescriptionTest, EmptyDescriptionBuildsNothing)
{
  // An empty object is accepted and leaves actions and states as null pointers, so readers of
  // these lists must check them first.
  EXPECT_EQ(nullptr, describe("{}"));
  EXPECT_FALSE(described->getDeviceActions());
  EXPECT_FALSE(described->getDeviceStates());
  EXPECT_EQ(nullptr, describe(R"({"events":{}})"));
  // describe() built a new device here, so this result comes only from the "events" description.
  EXPECT_TRUE(described->getDeviceActions());   // a present member enables the features
  // Even with an events member present, standard actions stay unset. They are built by
  // standardActionsFromJSON, tested below.
  EXPECT_FALSE(described->getStandardActions());
}

TEST_F(DescriptionTest, ValueObjectsBuildTheirDescriptors)
{
  // One action whose parameters cover each value type and each combination of default and
  // "optional".
  ASSERT_EQ(nullptr, describe(R"({"actions":{"go":{"params":{
    "steps":{"type":"integer","min":0,"max":9},
    "energy":{"type":"numeric","min":0,"max":5,"resolution":0.1,"siunit":"kilowatthour","default":1.5},
    "mode":{"type":"enumeration","values":["off","!eco","boost"]},
    "quiet":{"type":"boolean","default":true},
    "label":{"type":"string","default":"x"},
    "note":{"type":"string"},
    "fast":{"type":"boolean","default":false,"optional":true},
    "turns":{"type":"integer","min":0,"max":9,"optional":false}}}}})"));
  // The cast to NumericValueDescriptor is needed to reach the resolution and unit, which the base
  // descriptor does not offer.
  NumericValueDescriptorPtr steps = boost::dynamic_pointer_cast<NumericValueDescriptor>(parameter("go", "steps"));
  ASSERT_TRUE(steps);
  EXPECT_EQ(1.0, steps->getResolution());   // integers step by 1 unless told otherwise
  // An integer without a "default" has no current value.
  EXPECT_FALSE(steps->hasCurrentValue());
  NumericValueDescriptorPtr energy = boost::dynamic_pointer_cast<NumericValueDescriptor>(parameter("go", "energy"));
  ASSERT_TRUE(energy);
  EXPECT_EQ(0x0722, energy->getValueUnit());
  // A given "default" becomes the current value.
  EXPECT_EQ(1.5, energy->getDoubleValue());
  ValueDescriptorPtr mode = parameter("go", "mode");
  EXPECT_EQ(valueTypeEnumeration, mode->getValueType());
  // The "!" marks the default label: "eco" sits at index 1, so the value starts at 1, and the mark
  // is not kept in the label.
  EXPECT_EQ(1, mode->getInt32Value(true));
  EXPECT_EQ("eco", mode->getStringValue());
  // Setting by label moves the index, so "boost" reads back as 2.
  EXPECT_TRUE(mode->setStringValue("boost"));
  EXPECT_EQ(2, mode->getInt32Value(true));
  // A boolean default of true reads as 1.
  EXPECT_EQ(1, parameter("go", "quiet")->getInt32Value());
  EXPECT_EQ("x", parameter("go", "label")->getStringValue());
  EXPECT_FALSE(parameter("go", "note")->hasCurrentValue());

  // without "optional", a parameter is optional exactly when it has no default
  EXPECT_TRUE(parameter("go", "steps")->isOptionalValue());
  EXPECT_FALSE(parameter("go", "energy")->isOptionalValue());
  EXPECT_FALSE(parameter("go", "quiet")->isOptionalValue());
  EXPECT_TRUE(parameter("go", "note")->isOptionalValue());
  // Worked cases: "energy" has a default and is therefore not optional. "fast" has a default, but
  // its explicit "optional":true wins. "turns" has no default, yet "optional":false makes it
  // mandatory.
  EXPECT_TRUE(parameter("go", "fast")->isOptionalValue());
  EXPECT_FALSE(parameter("go", "turns")->isOptionalValue());
  // An action without a "description" takes its id as its description.
  EXPECT_EQ("go", described->getDeviceActions()->getAction("go")->getDescription());
}

TEST_F(DescriptionTest, StatesEventsAndPropertiesTakeTheirDescriptionAndFlags)
{
  ASSERT_EQ(nullptr, describe(R"({
    "states":{"level":{"type":"numeric","min":0,"max":1,"resolution":0.5}},
    "events":{"ring":{"description":"Bell rang"},"knock":null},
    "properties":{"id":{"type":"string","readonly":true},"volume":{"type":"integer","min":0,"max":10}}})"));
  DeviceStatePtr level = described->getDeviceStates()->getState("level");
  ASSERT_TRUE(level);
  EXPECT_EQ("level", level->getDescription());
  // The state's value descriptor is named "state", whatever the state's id is.
  EXPECT_EQ("state", level->value()->getName());
  EXPECT_EQ("Bell rang", described->getDeviceEvents()->getEvent("ring")->getDescription());
  // A null event entry is accepted, and its description falls back to the event id.
  EXPECT_EQ("knock", described->getDeviceEvents()->getEvent("knock")->getDescription());
  ValueDescriptorPtr id = described->getDeviceProperties()->getProperty("id");
  EXPECT_TRUE(id->isReadOnly());
  EXPECT_FALSE(id->getNeedsFetch());
  // Unlike action parameters, this property has no default and still does not count as optional.
  EXPECT_FALSE(id->isOptionalValue());
  EXPECT_FALSE(described->getDeviceProperties()->getProperty("volume")->isReadOnly());
}

// MARK: factory hooks

/// Skips parameters whose name begins with "x" and refuses the event "bad".
class HookedDevice : public TestSingleDevice
{
public:
  // The device is built without a description, so its actions, events and parameters come only
  // from configureFromDescriptionJSON.
  explicit HookedDevice(Vdc& vdc) : TestSingleDevice(vdc, "hooked", nullptr, false) {}

  // Returning no error while leaving `param` empty makes the builder go on without that parameter.
  // The test below expects the action to be built without "xtra" and the configuration not to fail
  // there.
  ErrorPtr parameterFromJSON(ValueDescriptorPtr& param, JsonObjectPtr json, const std::string& name) override
  {
    // Only the first character of the name is tested.
    if (name[0] == 'x') return ErrorPtr();
    return TestSingleDevice::parameterFromJSON(param, json, name);
  }

  ErrorPtr eventFromJSON(DeviceEventPtr& event, JsonObjectPtr json, const std::string& eventId,
    const std::string& description) override
  {
    // The builder wraps this text as "Error creating event 'bad': ..." and stops the
    // configuration.
    if (eventId == "bad") return TextError::err("not supported here");
    return TestSingleDevice::eventFromJSON(event, json, eventId, description);
  }
};

// The actions are built before the events fail, and "fine" is processed before "bad", so both stay
// on the device after the error.
TEST_F(DescriptionTest, HooksOfTheDeviceClassMakeTheObjects)
{
  TestSingleDevicePtr hooked(new HookedDevice(*vdc));
  ErrorPtr error = hooked->configureFromDescriptionJSON(JsonObject::parseText(R"({
    "actions":{"go":{"params":{"xtra":{"type":"string"},"speed":{"type":"integer","min":0,"max":3}}}},
    "events":{"fine":{},"bad":{}}})"));
  ASSERT_TRUE(Error::notOK(error));
  EXPECT_EQ("Error creating event 'bad': not supported here", error->message());
  TestActionPtr go = hooked->action("go");
  ASSERT_TRUE(go);   // made by the test device's own action hook
  EXPECT_FALSE(go->getParams()->getValue("xtra"));
  EXPECT_TRUE(go->getParams()->getValue("speed"));
  EXPECT_TRUE(hooked->getDeviceEvents()->getEvent("fine"));
}

// MARK: standard actions

TEST_F(DescriptionTest, StandardActionsAreGeneratedWithTheActionsDefaults)
{
  // With "autoaddstandardactions", one standard action "std.<id>" is made for each of the three
  // device actions, in the order of the device actions.
  EXPECT_EQ(nullptr, device->standardActionsFromJSON(JsonObject::parseText(R"({"autoaddstandardactions":true})")));
  StandardActionsPtr standard = device->getStandardActions();
  ASSERT_TRUE(standard);
  ASSERT_EQ(3u, standard->getActions().size());
  EXPECT_EQ("std.start", standard->getActions()[0]->getId());
  EXPECT_EQ("std.clean-filter", standard->getActions()[2]->getId());
  // The preset parameters are the action's defaults. "stop" has no defaults, so its preset is
  // empty.
  EXPECT_EQ(R"({"mode":"auto","delay":0})", jsonText(standard->getAction("std.start")->getPresetParams()));
  EXPECT_EQ("{}", jsonText(standard->getAction("std.stop")->getPresetParams()));
  // The static helper gives the same JSON directly from the action.
  EXPECT_EQ(R"({"mode":"auto","delay":0})",
    SingleDevice::actionDefaultParamsJSON(device->getDeviceActions()->getAction("start"))->toText());

  announce();
  // The caller's "level" is merged with the preset "mode" and "delay" before the action runs.
  FakeApiRequestPtr answer = call("invokeDeviceAction", R"({"id":"std.start","params":{"level":10}})");
  EXPECT_EQ(0u, answer->errorCode) << answer->errorMessage;
  // the preset label reaches the action as its number, like any given value
  EXPECT_EQ(std::vector<std::string>{R"({"level":10,"mode":0,"delay":0})"}, device->action("start")->calls);
  // Reading "standardActions" reports the device action each standard action is bound to.
  EXPECT_EQ("\"start\"", memberText(read(R"({"standardActions":null})"), {"standardActions", "std.start", "action"}));
}

TEST_F(DescriptionTest, DeclaredStandardActionsAreBoundToTheirAction)
{
  // The model identity is taken before the declaration so the two can be compared afterwards.
  std::string model = device->modelUID();
  EXPECT_EQ(nullptr, device->standardActionsFromJSON(JsonObject::parseText(
    R"({"standardactions":{"quick":{"action":"start","title":"Quick","params":{"level":50,"bogus":1}}}})")));
  // A declared standard action keeps its own key as id, with no "std." prefix.
  StandardActionPtr quick = device->getStandardActions()->getAction("quick");
  ASSERT_TRUE(quick);
  EXPECT_EQ("Quick", quick->getTitle());
  EXPECT_EQ(R"({"level":50})", jsonText(quick->getPresetParams()));   // what does not fit is dropped
  EXPECT_NE(model, device->modelUID());   // standard actions are part of the model
}

struct StandardActionErrorCase
{
  const char* label;
  const char* json;
  const char* message;
};

// Each case declares a valid "ok" before a failing "q". The failing declaration must be left out,
// while "ok" must stay, so getStandardActions() is not null even after an error.
class StandardActionErrorTest : public DescriptionTest, public ::testing::WithParamInterface<StandardActionErrorCase> {};

TEST_P(StandardActionErrorTest, RefusedDeclarationIsNotAdded)
{
  ErrorPtr error = device->standardActionsFromJSON(JsonObject::parseText(GetParam().json));
  ASSERT_TRUE(Error::notOK(error));
  EXPECT_EQ(GetParam().message, error->message());
  EXPECT_FALSE(device->getStandardActions()->getAction("q"));
  EXPECT_TRUE(device->getStandardActions()->getAction("ok"));
}

// A declaration needs an "action" member, and it must name an existing device action.
INSTANTIATE_TEST_SUITE_P(Declarations, StandardActionErrorTest, ::testing::Values(
  StandardActionErrorCase{"no action", R"({"standardactions":{"ok":{"action":"stop"},"q":{"title":"Q"}}})",
    "Error creating standard action 'q': missing 'action' parameter"},
  StandardActionErrorCase{"unknown action", R"({"standardactions":{"ok":{"action":"stop"},"q":{"action":"nope"}}})",
    "Error creating standard action 'q': device action 'nope' is unknown - cannot base macro 'q' on it"}),
  CaseName());

} // namespace
} // namespace ruk
