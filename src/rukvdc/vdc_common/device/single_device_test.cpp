// A single device as the vkVM sees it: its described actions, states, events and properties,
// "invokeDeviceAction" with its parameter checks, scene commands that invoke actions, custom actions
// and settings stored with the device, and the model identity.

#include "rukvdc/vdc_common/device/single_device.hpp"

#include <gtest/gtest.h>

#include "log_capture.hpp"
#include "rukvdc/vdc_common/api/vdc_api_error.hpp"
#include "rukvdc/vdc_common/device/text_value_descriptor.hpp"
#include "single_device_test_support.hpp"
#include "sqlite_cli.hpp"

namespace ruk {
namespace {

// Every test in this file starts with the fixture device announced, so reads, writes and calls
// through the fake vkVM have a device to reach.
class SingleDeviceTest : public SingleDeviceFixture
{
protected:
  void SetUp() override
  {
    SingleDeviceFixture::SetUp();
    announce();
  }
};

// MARK: reading

TEST_F(SingleDeviceTest, DescriptionsShowWhatTheJsonDescribed)
{
  // Giving each description member as null queries all of its entries in one read.
  ApiValuePtr answer = read(R"({"deviceActionDescriptions":null,"dynamicActionDescriptions":null,
    "deviceStateDescriptions":null,"deviceEventDescriptions":null,"devicePropertyDescriptions":null})");
  ASSERT_TRUE(answer);
  ApiValuePtr actions = member(answer, {"deviceActionDescriptions"});
  EXPECT_EQ("\"Start a program\"", memberText(actions, {"start", "description"}));
  EXPECT_EQ("\"program\"", memberText(actions, {"start", "category"}));
  EXPECT_EQ("<missing>", memberText(actions, {"start", "title"}));   // static actions have none
  EXPECT_EQ("\"percent\"", memberText(actions, {"start", "params", "level", "siunit"}));
  // The range is reported as a double, so the integer 100 reads as "100.0".
  EXPECT_EQ("100.0", memberText(actions, {"start", "params", "level", "max"}));
  // "level" is mandatory, and the "optional" member appears only for optional parameters such as
  // "mode".
  EXPECT_EQ("<missing>", memberText(actions, {"start", "params", "level", "optional"}));
  EXPECT_EQ("true", memberText(actions, {"start", "params", "mode", "optional"}));
  EXPECT_EQ("\"auto\"", memberText(actions, {"start", "params", "mode", "default"}));
  EXPECT_EQ("0", memberText(actions, {"start", "params", "delay", "default"}));
  EXPECT_EQ("\"stop\"", memberText(actions, {"stop", "description"}));   // the id when not described
  // A dynamic action carries a title, unlike static actions.
  EXPECT_EQ("\"Eco 40\"", memberText(answer, {"dynamicActionDescriptions", "program_1", "title"}));

  ApiValuePtr states = member(answer, {"deviceStateDescriptions"});
  EXPECT_EQ("\"Operating state\"", memberText(states, {"operation", "description"}));
  EXPECT_EQ("0.0", memberText(states, {"operation", "updateInterval"}));
  EXPECT_EQ("\"enumeration\"", memberText(states, {"operation", "value", "type"}));
  // The enumeration labels are listed as object keys with null values, in the order they were
  // declared.
  EXPECT_EQ(R"({"idle":null,"running":null,"done":null})", memberText(states, {"operation", "value", "values"}));
  EXPECT_EQ("\"second\"", memberText(states, {"remaining", "value", "siunit"}));

  EXPECT_EQ("\"Program finished\"", memberText(answer, {"deviceEventDescriptions", "finished", "description"}));
  // An event without a description reports its id instead.
  EXPECT_EQ("\"doorOpened\"", memberText(answer, {"deviceEventDescriptions", "doorOpened", "description"}));

  ApiValuePtr properties = member(answer, {"devicePropertyDescriptions"});
  EXPECT_EQ("true", memberText(properties, {"serial", "readonly"}));
  EXPECT_EQ("\"celsius\"", memberText(properties, {"targetTemp", "siunit"}));
  EXPECT_EQ("0.5", memberText(properties, {"targetTemp", "resolution"}));
  EXPECT_EQ("\"boolean\"", memberText(properties, {"eco", "type"}));
  EXPECT_EQ("\"synthetics\"", memberText(properties, {"program", "default"}));
}

TEST_F(SingleDeviceTest, StatesShowTheirValueWithAgeAndLastChange)
{
  // A state that was never set shows null for both "age" and "changed".
  EXPECT_EQ(R"({"value":"idle","age":null,"changed":null})", memberText(read(R"({"deviceStates":{"operation":null}})"),
    {"deviceStates", "operation"}));
  EXPECT_EQ("null", memberText(read(R"({"deviceStates":null})"), {"deviceStates", "remaining", "value"}));

  DeviceStatePtr remaining = device->getDeviceStates()->getState("remaining");
  // The setter returns true only when the value actually changes.
  EXPECT_TRUE(remaining->value()->setInt32Value(600));
  loop.advanceTestClock(5 * Second);
  EXPECT_FALSE(remaining->value()->setInt32Value(600));   // updated, not changed
  loop.advanceTestClock(2 * Second);
  // Trace: the value is set at t0 and then set to the same value at t+5s, which updates it without
  // changing it. A read at t+7s gives an age of 2.0 since the last update and a "changed" of 7.0
  // since the last change.
  EXPECT_EQ(R"({"value":600,"age":2.0,"changed":7.0})", memberText(read(R"({"deviceStates":{"remaining":null}})"),
    {"deviceStates", "remaining"}));
}

TEST_F(SingleDeviceTest, StatesAndDescriptionsCannotBeWritten)
{
  // Both writes are refused with 403, and the state keeps its value.
  EXPECT_EQ(403u, write(R"({"deviceStates":{"operation":{"value":"running"}}})"));
  EXPECT_EQ(403u, write(R"({"deviceEventDescriptions":{"finished":{"description":"x"}}})"));
  EXPECT_EQ("\"idle\"", memberText(read(R"({"deviceStates":null})"), {"deviceStates", "operation", "value"}));
}

// MARK: device properties

struct PropertyWriteCase
{
  const char* label;
  const char* name;
  const char* written;      // the value as JSON
  uint32_t status;          // of the setProperty
  const char* readBack;     // the value read afterwards, as JSON
};

class DevicePropertyWriteTest : public SingleDeviceTest, public ::testing::WithParamInterface<PropertyWriteCase> {};

TEST_P(DevicePropertyWriteTest, WriteThatSucceedsHasStoredTheValue)
{
  const PropertyWriteCase& c = GetParam();
  LogCapture log;
  // The write is assembled as {"deviceProperties":{"<name>":<written>}}, and 0 means success.
  EXPECT_EQ(c.status, write(std::string("{\"deviceProperties\":{\"") + c.name + "\":" + c.written + "}}"));
  // After a refused write, the read back shows the previous value unchanged.
  EXPECT_EQ(c.readBack, memberText(read(R"({"deviceProperties":null})"), {"deviceProperties", c.name}));
  // The read-only case is checked only by status and value, while every other refusal must also
  // log its "Cannot set property" line.
  if (c.status == 403 && std::string(c.name) != "serial") {
    EXPECT_TRUE(log.contains(std::string("Cannot set property '") + c.name + "'")) << log.text();
  }
}

// Traces: "1400.0" is stored as 1400 and a boolean given as 1 reads true. An enumeration property
// accepts only a label, not its number. Refused writes leave targetTemp at 12.0 and spin at 1200.
INSTANTIATE_TEST_SUITE_P(Properties, DevicePropertyWriteTest, ::testing::Values(
  PropertyWriteCase{"integer", "spin", "1400", 0, "1400"},
  PropertyWriteCase{"integer given as a fraction", "spin", "1400.0", 0, "1400"},
  PropertyWriteCase{"boolean", "eco", "true", 0, "true"},
  PropertyWriteCase{"boolean given as a number", "eco", "1", 0, "true"},
  PropertyWriteCase{"number", "targetTemp", "15.5", 0, "15.5"},
  PropertyWriteCase{"label", "program", "\"wool\"", 0, "\"wool\""},
  PropertyWriteCase{"unknown label", "program", "\"silk\"", 403, "\"synthetics\""},
  PropertyWriteCase{"number for a label", "program", "2", 403, "\"synthetics\""},
  PropertyWriteCase{"out of range", "targetTemp", "25", 403, "12.0"},
  PropertyWriteCase{"text for a boolean", "eco", "\"yes\"", 403, "false"},
  PropertyWriteCase{"null for a mandatory value", "spin", "null", 403, "1200"},
  PropertyWriteCase{"read only", "serial", "\"SN-2\"", 403, "\"SN-1\""}), CaseName());

// The handler records each name it is called with, so duplicate calls would show up in the list.
TEST_F(SingleDeviceTest, ChangedHandlerRunsOnlyForChangedValues)
{
  std::vector<std::string> changed;
  device->getDeviceProperties()->setPropertyChangedHandler(
    [&changed](ValueDescriptorPtr property) { changed.push_back(property->getName()); });
  EXPECT_EQ(0u, write(R"({"deviceProperties":{"spin":1000}})"));
  // Writing the same value again does not call the handler.
  EXPECT_EQ(0u, write(R"({"deviceProperties":{"spin":1000}})"));
  EXPECT_EQ(0u, write(R"({"deviceProperties":{"program":"cotton"}})"));
  EXPECT_EQ((std::vector<std::string>{"spin", "program"}), changed);
  // "cotton" is the label at index 0 of "program".
  EXPECT_EQ(0, device->getDeviceProperties()->getProperty("program")->getInt32Value(true));
}

TEST_F(SingleDeviceTest, PropertiesThatNeedFetchingAreReadAfterTheFetch)
{
  // "firmware" is added so that reading it needs a fetch first, while "plain" is added so that it
  // does not.
  TextValueDescriptorPtr firmware(new TextValueDescriptor("firmware", false, ""));
  device->getDeviceProperties()->addProperty(firmware, true, true, false);
  TextValueDescriptorPtr plain(new TextValueDescriptor("plain", true, "p"));
  device->getDeviceProperties()->addProperty(plain, false, false, true);
  std::vector<std::string> fetched;
  StatusCallback pendingFetch;
  // The handler keeps the callback instead of calling it, so the test decides when the fetch
  // finishes.
  device->getDeviceProperties()->setPropertyFetchHandler(
    [&](ValueDescriptorPtr property, StatusCallback done) {
      fetched.push_back(property->getName());
      pendingFetch = done;
    });
  EXPECT_EQ("\"p\"", memberText(read(R"({"deviceProperties":{"plain":null}})"), {"deviceProperties", "plain"}));
  EXPECT_TRUE(fetched.empty());   // no fetch for a property that does not need one

  // Unlike read(), call() returns the request, so the test can check that no answer has been sent
  // yet.
  FakeApiRequestPtr answer = call("getProperty", R"({"query":{"deviceProperties":{"firmware":null}}})");
  EXPECT_EQ(0, answer->answered);   // waits for the fetch
  EXPECT_EQ(std::vector<std::string>{"firmware"}, fetched);
  // The value is set before the fetch completes, and the delayed answer must carry it.
  firmware->setStringValue("2.1");
  // The stored callback is copied and cleared before it is invoked, so pendingFetch no longer
  // holds it once the answer goes out.
  StatusCallback done = pendingFetch;
  pendingFetch = nullptr;
  done(ErrorPtr());
  EXPECT_EQ(1, answer->answered);
  EXPECT_EQ("\"2.1\"", memberText(answer->answerResult, {"deviceProperties", "firmware"}));
}

// Writing null to an optional property removes its value. A mandatory property refuses null, as
// the "spin" case above shows.
TEST_F(SingleDeviceTest, NullClearsOnlyAnOptionalProperty)
{
  TextValueDescriptorPtr note(new TextValueDescriptor("note", true, "n"));
  device->getDeviceProperties()->addProperty(note, false, false, true);
  EXPECT_EQ(0u, write(R"({"deviceProperties":{"note":null}})"));
  EXPECT_FALSE(note->hasCurrentValue());
  // The read shows null rather than the default. The "default" member of a description, as shown
  // for "serial", is separate from the current value.
  EXPECT_EQ("null", memberText(read(R"({"deviceProperties":{"note":null}})"), {"deviceProperties", "note"}));
  EXPECT_EQ("\"SN-1\"", memberText(read(R"({"devicePropertyDescriptions":{"serial":null}})"),
    {"devicePropertyDescriptions", "serial", "default"}));
}

// MARK: invokeDeviceAction

struct InvokeCase
{
  const char* label;
  const char* params;       // of "invokeDeviceAction"
  uint32_t status;          // 0: success
  const char* message;      // the error's text, or the parameters the action got, as JSON
};

class InvokeDeviceActionTest : public SingleDeviceTest, public ::testing::WithParamInterface<InvokeCase> {};

TEST_P(InvokeDeviceActionTest, AnswersWithTheActionsStatus)
{
  const InvokeCase& c = GetParam();
  FakeApiRequestPtr answer = call("invokeDeviceAction", c.params);
  // Every case is answered at once, because the test actions complete immediately unless told to
  // hold.
  ASSERT_EQ(1, answer->answered);
  EXPECT_EQ(c.status, answer->errorCode) << answer->errorMessage;
  if (c.status != 0) {
    EXPECT_EQ(c.message, answer->errorMessage);
    return;
  }
  std::vector<std::string> calls;
  // The calls of all test actions are gathered, so each case also proves that no other action ran.
  for (const char* id : {"start", "stop"}) {
    for (const std::string& params : device->action(id)->calls) calls.push_back(std::string(id) + params);
  }
  for (const std::string& params : device->dynamicAction("program_1")->calls) calls.push_back("program_1" + params);
  EXPECT_EQ(std::vector<std::string>{c.message}, calls);
}

// A label given by the caller reaches the action as its index ("manual" becomes 1), while a
// filled-in default stays as its label text ("auto"). A missing optional parameter without a
// default becomes null, and unknown members pass through. Status 400 is for the request's shape,
// 415 for parameter values and 501 for an unknown id.
INSTANTIATE_TEST_SUITE_P(Calls, InvokeDeviceActionTest, ::testing::Values(
  InvokeCase{"complete", R"({"id":"start","params":{"level":20,"mode":"manual","delay":5}})", 0,
    R"(start{"level":20,"mode":1,"delay":5})"},
  InvokeCase{"defaults", R"({"id":"start","params":{"level":20}})", 0, R"(start{"level":20,"mode":"auto","delay":0})"},
  InvokeCase{"optional without default", R"({"id":"stop"})", 0, R"(stop{"force":null})"},
  InvokeCase{"null params", R"({"id":"stop","params":null})", 0, R"(stop{"force":null})"},
  InvokeCase{"extra member", R"({"id":"stop","params":{"force":true,"x":1}})", 0, R"(stop{"force":true,"x":1})"},
  InvokeCase{"dynamic action", R"({"id":"program_1","params":{}})", 0, "program_1{}"},
  InvokeCase{"no id", R"({"params":{"level":20}})", 400, "Invalid Parameters - missing 'id'"},
  InvokeCase{"params not an object", R"({"id":"start","params":"level=20"})", 400,
    "Invalid Parameters - 'params' must be an object"},
  InvokeCase{"params an array", R"({"id":"start","params":[20]})", 400,
    "Invalid Parameters - 'params' must be an object"},
  InvokeCase{"missing mandatory", R"({"id":"start"})", 415,
    "parameter 'level': missing value for non-optional parameter"},
  InvokeCase{"out of range", R"({"id":"start","params":{"level":120}})", 415, "parameter 'level': number out of range"},
  InvokeCase{"unknown label", R"({"id":"start","params":{"level":20,"mode":"turbo"}})", 415,
    "parameter 'mode': invalid enum label"},
  InvokeCase{"not a boolean", R"({"id":"stop","params":{"force":"yes"}})", 415, "parameter 'force': invalid boolean"},
  InvokeCase{"null for mandatory", R"({"id":"start","params":{"level":null}})", 415,
    "parameter 'level': Non-optional value, null not allowed"},
  InvokeCase{"unknown action", R"({"id":"nothing"})", 501, "action 'nothing' does not exist"}), CaseName());

TEST_F(SingleDeviceTest, InvokeDeviceActionReachesTheDeviceThroughGenericRequest)
{
  // "genericRequest" takes the method name and its "params" and reaches the same handler with
  // them.
  FakeApiRequestPtr answer = call("genericRequest",
    R"({"methodname":"invokeDeviceAction","params":{"id":"start","params":{"level":7}}})");
  EXPECT_EQ(1, answer->answered);
  EXPECT_EQ(0u, answer->errorCode) << answer->errorMessage;
  EXPECT_EQ(std::vector<std::string>{R"({"level":7,"mode":"auto","delay":0})"}, device->action("start")->calls);
}

TEST_F(SingleDeviceTest, ActionThatCompletesLaterIsAnsweredLaterEvenAfterTheDeviceWasRemoved)
{
  TestActionPtr stop = device->action("stop");
  // The completion is kept pending until complete() is called.
  stop->holdCompletion = true;
  LogCapture log;
  FakeApiRequestPtr answer = call("invokeDeviceAction", R"({"id":"stop"})");
  EXPECT_EQ(0, answer->answered);
  // The device vanishes and the last pointer to it is dropped before the action finishes. The
  // later completion must still answer and log.
  device->hasVanished(true);
  device.reset();
  stop->complete(VdcApiError::err(500, "appliance busy"));
  EXPECT_EQ(1, answer->answered);
  EXPECT_EQ(500u, answer->errorCode);
  EXPECT_TRUE(log.contains("- call completed with status: appliance busy")) << log.text();
}

TEST_F(SingleDeviceTest, CustomActionTakesTheCallBeforeADeviceActionOfTheSameId)
{
  // The custom action is named "stop", so invoking "stop" runs "start" with level 30 and the
  // defaults, and the device action "stop" is never called.
  EXPECT_EQ(0u, write(R"({"customActions":{"stop":{"action":"start","title":"Quick","params":{"level":30}}}})"));
  FakeApiRequestPtr answer = call("invokeDeviceAction", R"({"id":"stop"})");
  EXPECT_EQ(0u, answer->errorCode) << answer->errorMessage;
  EXPECT_TRUE(device->action("stop")->calls.empty());
  EXPECT_EQ(std::vector<std::string>{R"({"level":30,"mode":"auto","delay":0})"}, device->action("start")->calls);
}

TEST_F(SingleDeviceTest, WithoutFeaturesTheDeviceHasNoActionRowsAndNoActionMethod)
{
  // A device without a description is added directly through the host and the vdc, without
  // announce().
  TestSingleDevicePtr plain(new TestSingleDevice(*vdc, "plain", nullptr, false));
  ASSERT_TRUE(host->addDevice(plain));
  vdc->appendDevice(plain);
  FakeApiRequestPtr answer = vkvm->call("getProperty",
    paramsFor(plain->getKvUid(), R"({"query":{"deviceActionDescriptions":null,"deviceStates":null,"name":null}})"));
  EXPECT_EQ(0u, answer->errorCode);
  // Of the queried members, only "name" is answered. The feature members are left out entirely.
  EXPECT_EQ(R"({"name":""})", jsonText(answer->answerResult));
  answer = vkvm->call("invokeDeviceAction", paramsFor(plain->getKvUid(), R"({"id":"start"})"));
  // Status 405 means the method itself is refused for this device.
  EXPECT_EQ(405u, answer->errorCode);
}

// MARK: scene commands

struct SceneCommandCase
{
  const char* label;
  const char* command;
  bool isAction;            // prepareSceneCall ends the scene call
  const char* invoked;      // "<id><params>" of the action run, or "" for none
  const char* logged;       // a text the log must hold, or ""
};

class SceneCommandTest : public SingleDeviceTest, public ::testing::WithParamInterface<SceneCommandCase> {};

TEST_P(SceneCommandTest, CommandThatNamesAnActionRunsIt)
{
  const SceneCommandCase& c = GetParam();
  // Scene 5 of the washer is expected to be a command scene.
  SimpleCmdScenePtr scene = boost::dynamic_pointer_cast<SimpleCmdScene>(device->scenes().getScene(5));
  ASSERT_TRUE(scene);
  scene->setCommand(c.command);
  LogCapture log;
  // prepareSceneCall returns false when the command was taken as an action, which ends the scene
  // call, and true when the scene goes on.
  EXPECT_EQ(!c.isAction, device->prepareSceneCall(scene));
  std::vector<std::string> invoked;
  for (const char* id : {"start", "stop", "clean-filter"}) {
    for (const std::string& params : device->action(id)->calls) invoked.push_back(std::string(id) + params);
  }
  for (const std::string& params : device->dynamicAction("program_1")->calls) invoked.push_back("program_1" + params);
  std::vector<std::string> expected;
  if (*c.invoked) expected.push_back(c.invoked);
  EXPECT_EQ(expected, invoked);
  if (*c.logged) {
    EXPECT_TRUE(log.contains(c.logged)) << log.text();
  }
}

// With the "deviceaction:" prefix, any id is taken, and an empty or unknown id is reported as an
// error. Without the prefix, "foo:bar" is not taken while commands naming existing actions are.
// Placeholders are replaced only in the parameters: "@{sceneno}" becomes 5 and "@{channel#:0}"
// gives 100 here. Text after the colon that is not JSON gives empty parameters.
INSTANTIATE_TEST_SUITE_P(Commands, SceneCommandTest, ::testing::Values(
  SceneCommandCase{"prefixed with placeholder", R"(deviceaction:start:{"level":@{sceneno}})", true,
    R"(start{"level":5,"mode":"auto","delay":0})", "scene invoked command complete"},
  SceneCommandCase{"channel placeholder on an output without channels", R"(deviceaction:start:{"level":@{channel#:0}})",
    true, R"(start{"level":100,"mode":"auto","delay":0})", "scene invoked command complete"},
  SceneCommandCase{"plain id", "stop", true, R"(stop{"force":null})", "invoking action via scene 5 command: stop:"},
  SceneCommandCase{"key with underscore", "program_1:{}", true, "program_1{}", ""},
  SceneCommandCase{"key with dash, text not json", "clean-filter:not json", true, "clean-filter{}", ""},
  SceneCommandCase{"key without marks", "foo:bar", false, "", ""},
  SceneCommandCase{"empty id", "deviceaction:", true, "",
    "scene invoked command returned error: action '' does not exist"},
  SceneCommandCase{"parameters missing", "deviceaction:start", true, "",
    "scene invoked command returned error: parameter 'level': missing value for non-optional parameter"},
  SceneCommandCase{"placeholder stays out of the id", "deviceaction:@{sceneno}:{}", true, "",
    "action '@{sceneno}' does not exist"}), CaseName());

TEST_F(SingleDeviceTest, CalledSceneWithActionCommandRunsTheActionInsteadOfTheOutput)
{
  SimpleCmdScenePtr scene = boost::dynamic_pointer_cast<SimpleCmdScene>(device->scenes().getScene(5));
  scene->setCommand(R"(deviceaction:start:{"level":40})");
  // Storing the changed scene is needed before callScene(5) uses it.
  device->scenes().updateScene(scene);
  device->callScene(5, false);
  // The clock is advanced so the scene call can finish before its result is checked.
  loop.advanceTestClock(100 * MilliSecond);
  EXPECT_EQ(std::vector<std::string>{R"({"level":40,"mode":"auto","delay":0})"}, device->action("start")->calls);
  // a scene without command goes on to the output
  device->callScene(17, false);
  loop.advanceTestClock(100 * MilliSecond);
  // Scene 17 has no command, so it goes to the output and "start" still has only one call.
  EXPECT_EQ(1u, device->action("start")->calls.size());
}

// MARK: custom actions and settings in the store

TEST_F(SingleDeviceTest, CustomActionsAreStoredReloadedAndDeletedWithTheDevice)
{
  // Writing a custom action marks the device dirty, and save() clears the flag.
  EXPECT_EQ(0u, write(R"({"customActions":{"quick":{"action":"start","title":"Quick","params":{"level":20}}}})"));
  EXPECT_TRUE(device->isDirty());
  EXPECT_EQ(nullptr, device->save());
  EXPECT_FALSE(device->isDirty());
  std::string uid = device->getKvUid().getString();
  // The sqlite CLI joins the columns with "|": parent, custom id, title, action id and parameters
  // as JSON.
  EXPECT_EQ(uid + R"(|quick|Quick|start|{"level":20})",
    sqliteCli(storePath(), "SELECT parentID, customActionId, title, actionId, paramsJSON FROM customActions"));

  // as after a restart
  device->hasVanished(false);
  device = addWasher("washer");
  ASSERT_TRUE(device->getCustomActions()->getAction("quick"));
  FakeApiRequestPtr answer = vkvm->call("invokeDeviceAction", paramsFor(device->getKvUid(), R"({"id":"quick"})"));
  EXPECT_EQ(0u, answer->errorCode) << answer->errorMessage;
  EXPECT_EQ(std::vector<std::string>{R"({"level":20,"mode":"auto","delay":0})"}, device->action("start")->calls);

  // Writing null for a custom action deletes its row, and invoking it afterwards gives 501.
  EXPECT_EQ(0u, vkvm->call("setProperty",
    paramsFor(device->getKvUid(), R"({"properties":{"customActions":{"quick":null}}})"))->errorCode);
  EXPECT_EQ("0", sqliteCli(storePath(), "SELECT count(*) FROM customActions"));
  EXPECT_EQ(501u, vkvm->call("invokeDeviceAction", paramsFor(device->getKvUid(), R"({"id":"quick"})"))->errorCode);
}

TEST_F(SingleDeviceTest, ForgettingTheDeviceDeletesItsCustomActionsAndSettings)
{
  EXPECT_EQ(0u, write(R"({"customActions":{"quick":{"action":"start","params":{"level":20}}}})"));
  device->setName("Washer");
  EXPECT_EQ(nullptr, device->save());
  // Both tables hold one row each: the custom action, and the settings row created by the name
  // change.
  EXPECT_EQ("1|1", sqliteCli(storePath(), "SELECT (SELECT count(*) FROM customActions), "
    "(SELECT count(*) FROM DeviceSettings)"));
  // forget() deletes the device's rows from both tables.
  EXPECT_EQ(nullptr, device->forget());
  EXPECT_EQ("0|0", sqliteCli(storePath(), "SELECT (SELECT count(*) FROM customActions), "
    "(SELECT count(*) FROM DeviceSettings)"));
}

TEST_F(SingleDeviceTest, SettingsRowRoundTripsNameZoneAndFlags)
{
  EXPECT_EQ(0u, write(R"({"name":"Washer"})"));
  DeviceSettingsPtr settings = device->getDeviceSettings();
  // The zone goes through setField while the flags are set directly, and both make the device
  // dirty.
  settings->setField(settings->zoneID, 12);
  settings->deviceFlags = 0x5;
  EXPECT_TRUE(device->isDirty());
  EXPECT_EQ(nullptr, device->save());
  // The row reads back as parent, flags, name and zone in that order.
  EXPECT_EQ(device->getKvUid().getString() + "|5|Washer|12",
    sqliteCli(storePath(), "SELECT parentID, deviceFlags, deviceName, zoneID FROM DeviceSettings"));
  device->hasVanished(false);
  device = addWasher("washer");
  EXPECT_EQ("Washer", device->getName());
  EXPECT_EQ(12, device->getZoneID());
  EXPECT_EQ(5u, device->getDeviceSettings()->deviceFlags);
  // A device freshly loaded from the store is not dirty.
  EXPECT_FALSE(device->isDirty());
}

TEST_F(SingleDeviceTest, CustomActionsThatCannotBeReadLeaveTheSettingsLoaded)
{
  device->setName("Washer");
  EXPECT_EQ(nullptr, device->save());
  device->hasVanished(false);
  // a table that no custom action can be read from
  sqliteCli(storePath(), "DROP TABLE IF EXISTS customActions; CREATE VIEW customActions AS SELECT 1 AS x;");
  LogCapture log;
  device = addWasher("washer");
  // The failure is logged, while the settings still load and the custom actions stay empty.
  EXPECT_TRUE(log.contains("Error loading custom actions")) << log.text();
  EXPECT_EQ("Washer", device->getName());
  EXPECT_TRUE(device->getCustomActions()->getActions().empty());
}

// MARK: model identity

TEST_F(SingleDeviceTest, DynamicAndCustomActionsLeaveTheModelStatesChangeIt)
{
  // Dynamic and custom actions leave the model UID unchanged, while a different set of states
  // changes it.
  std::string model = device->modelUID();
  EXPECT_EQ(nullptr, device->updateDynamicActionFromJSON("program_2", JsonObject::parseText(R"({"title":"Cotton"})")));
  EXPECT_EQ(0u, write(R"({"customActions":{"quick":{"action":"start","params":{"level":20}}}})"));
  EXPECT_EQ(model, device->modelUID());
  TestSingleDevicePtr twin(new TestSingleDevice(*vdc, "twin", washerDescription));
  // A second device with the same description has the same model UID.
  EXPECT_EQ(model, twin->modelUID());   // same description, same model
  twin->getDeviceStates()->addState(new DeviceState(*twin, "door", "", new TextValueDescriptor("state", false, ""),
    StateChangedCallback()));
  EXPECT_NE(model, twin->modelUID());
}

TEST_F(SingleDeviceTest, ModelHashNamesActionsStatesEventsAndProperties)
{
  std::string hash;
  device->addToModelUIDHash(hash);
  // The hash names, joined by ":", the actions, then the states, the events and the properties,
  // each in their own order. Dynamic action ids are not included.
  EXPECT_NE(std::string::npos, hash.find(":start:stop:clean-filter:operation:remaining:finished:doorOpened"
    ":serial:targetTemp:eco:spin:program")) << hash;
  EXPECT_EQ(std::string::npos, hash.find("program_1")) << hash;
}

} // namespace
} // namespace ruk
