// The appliance devices: configuration and identity, the state document's keys with their pushes and
// events, actions and scene 76 through the fake gateway.
#include "miele_device.hpp"

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "miele_device_dish_washer.hpp"
#include "miele_device_hood.hpp"
#include "miele_device_washer.hpp"
#include "miele_device_wine_fridge.hpp"
#include "miele_gateway_fixture.hpp"

using namespace ruk;

namespace {

// Every test below shares the fixture's vDC, fake gateway and test loop.
class MieleDeviceTest : public MieleGatewayFixture {};

// MARK: factory, configuration, identity

struct FactoryCase
{
  int type;
  // Compared with the name the test derives from the made device's class.
  const char* deviceClass;   // "" for none
};

class MieleFactoryTest : public MieleDeviceTest, public ::testing::WithParamInterface<FactoryCase> {};

// Tries each concrete class in turn. When none matches, the device must be null, so a device of an
// unexpected class fails both expectations.
TEST_P(MieleFactoryTest, MapsTheApplianceTypeToItsClass)
{
  MieleDeviceConcreteFactory factory;
  DevicePtr device = factory.createDevice(static_cast<Miele::DeviceType>(GetParam().type), vdc.get(), {});
  std::string made;
  if (boost::dynamic_pointer_cast<MieleDeviceWasher>(device)) made = "washer";
  else if (boost::dynamic_pointer_cast<MieleDeviceDishWasher>(device)) made = "dishwasher";
  else if (boost::dynamic_pointer_cast<MieleDeviceHood>(device)) made = "hood";
  else if (boost::dynamic_pointer_cast<MieleDeviceWineFridge>(device)) made = "winefridge";
  else EXPECT_FALSE(device);
  EXPECT_EQ(GetParam().deviceClass, made);
}

// Only types 1, 7, 18 and 33 make a device; their neighbours 0, 2, 17 and 32, and -1, must all
// give null.
INSTANTIATE_TEST_SUITE_P(Types, MieleFactoryTest, ::testing::Values(FactoryCase{1, "washer"},
  FactoryCase{7, "dishwasher"}, FactoryCase{18, "hood"}, FactoryCase{33, "winefridge"}, FactoryCase{0, ""},
  FactoryCase{2, ""}, FactoryCase{17, ""}, FactoryCase{32, ""}, FactoryCase{-1, ""}));

TEST_F(MieleDeviceTest, ConfigurationFileMakesTheModelSupportedAndGivesItsIdentity)
{
  // The model name, GTIN, version and vendor come through the fixture for this model; the hardware
  // GUID is built from the deviceId "42" alone.
  MieleDevicePtr washer = addAppliance(Miele::deviceTypeWasher, "42");
  ASSERT_TRUE(washer);
  EXPECT_EQ("XY100Z", washer->modelName());
  EXPECT_EQ(std::string("gs1:(01)") + gtinText, washer->oemModelGUID());
  EXPECT_EQ("deviceId:42", washer->hardwareGUID());
  EXPECT_EQ("1.2.3", washer->modelVersion());
  EXPECT_EQ("Miele", washer->vendorName());
  EXPECT_NE(std::string::npos, washer->description().find("\n- deviceId: 42"));
  // same model, other appliance: another kVUID; the same id: the same kVUID (so not added again)
  MieleDevicePtr other = addAppliance(Miele::deviceTypeWasher, "43");
  ASSERT_TRUE(other);
  EXPECT_NE(washer->getKvUid(), other->getKvUid());
  EXPECT_FALSE(addAppliance(Miele::deviceTypeWasher, "42"));
}

struct ConfigCase
{
  const char* name;
  const char* techType;
  const char* fileName;      // written into the configuration directory; "" for none
  const char* content;
  // Text that must appear at least once in the captured log.
  const char* logged;
};

class MieleConfigTest : public MieleDeviceTest, public ::testing::WithParamInterface<ConfigCase> {};

TEST_P(MieleConfigTest, UnsupportedModelIsNotAdded)
{
  const ConfigCase& c = GetParam();
  if (*c.fileName) writeFile(c.fileName, c.content);
  LogCapture log;
  EXPECT_FALSE(addAppliance(Miele::deviceTypeDishWasher, "7", "unknown", c.techType));
  EXPECT_TRUE(log.count(c.logged) > 0) << log.text();
  EXPECT_TRUE(vdc->getDevices().empty());
}

// The cases cover no file, a file that is not JSON, an empty object, and a null kVGTIN. The last
// two cases check that a model name with a path or a leading dot is refused rather than looked up
// as a file.
INSTANTIATE_TEST_SUITE_P(Files, MieleConfigTest, ::testing::Values(
  ConfigCase{"NoFile", "AB 1", "", "", "Cannot read configuration file: '"},
  ConfigCase{"NotJson", "AB 1", "singledevicesettings_miele_AB1.json", "{not json", "Cannot read configuration file"},
  ConfigCase{"NoGtin", "AB 1", "singledevicesettings_miele_AB1.json", "{}", "kVGTIN not defined in configuration file"},
  ConfigCase{"NullGtin", "AB 1", "singledevicesettings_miele_AB1.json", "{\"kVGTIN\":null}",
    "kVGTIN not defined in configuration file"},
  // the model names a file: it must not reach another directory or a hidden file
  ConfigCase{"ModelWithPath", "../XY100Z", "", "", "Miele device model '../XY100Z' not implemented -> ignored"},
  ConfigCase{"HiddenModel", ".XY", ".XY.json", "{\"kVGTIN\":\"1\"}", "not implemented -> ignored"}),
  [](const ::testing::TestParamInfo<ConfigCase>& info) { return std::string(info.param.name); });

// A kind decides which states, properties and actions exist at all. The dishwasher has a door and
// a delayed start but no light. The hood has a light and a stop but no door, start time or start
// action. The wine fridge has light actions but no program id and no stop.
TEST_F(MieleDeviceTest, ListsTheStatesPropertiesEventsAndActionsOfEachModel)
{
  MieleDevicePtr dishWasher = addAppliance(Miele::deviceTypeDishWasher, "1");
  ASSERT_TRUE(dishWasher);
  EXPECT_TRUE(dishWasher->getDoorState());
  EXPECT_FALSE(dishWasher->getLightingState());
  EXPECT_TRUE(dishWasher->getStartTimeProperty());
  EXPECT_TRUE(dishWasher->getDeviceActions()->getAction("std.ActionChangeDelayedStart"));
  EXPECT_FALSE(dishWasher->getDeviceActions()->getAction("std.ActionLightOn"));
  MieleDevicePtr hood = addAppliance(Miele::deviceTypeHood, "2");
  ASSERT_TRUE(hood);
  EXPECT_FALSE(hood->getDoorState());
  EXPECT_TRUE(hood->getLightingState());
  EXPECT_FALSE(hood->getStartTimeProperty());
  EXPECT_TRUE(hood->getDeviceActions()->getAction("std.ActionStop"));
  EXPECT_FALSE(hood->getDeviceActions()->getAction("std.ActionStart"));
  MieleDevicePtr fridge = addAppliance(Miele::deviceTypeWineFridge, "3");
  ASSERT_TRUE(fridge);
  EXPECT_FALSE(fridge->getProgramIdProperty());
  EXPECT_TRUE(fridge->getDeviceActions()->getAction("std.ActionLightOff"));
  EXPECT_FALSE(fridge->getDeviceActions()->getAction("std.ActionStop"));
}

struct VocabularyCase
{
  const char* name;
  int type;
  const char* states;        // ids in list order, each after a ":" as the model hash takes them
  const char* properties;
  const char* events;
  const char* actions;
  const char* phases;        // "ProgramPhase" labels by value; "" without that state
};

class MieleVocabularyTest : public MieleDeviceTest, public ::testing::WithParamInterface<VocabularyCase> {};

TEST_P(MieleVocabularyTest, KindListsItsVocabularyInOrder)
{
  const VocabularyCase& c = GetParam();
  MieleDevicePtr device = addAppliance(static_cast<Miele::DeviceType>(c.type), "1");
  ASSERT_TRUE(device);
  std::string states, properties, events, actions;
  device->getDeviceStates()->addToModelUIDHash(states);
  device->getDeviceProperties()->addToModelUIDHash(properties);
  device->getDeviceEvents()->addToModelUIDHash(events);
  device->getDeviceActions()->addToModelUIDHash(actions);
  EXPECT_EQ(c.states, states);
  EXPECT_EQ(c.properties, properties);
  EXPECT_EQ(c.events, events);
  EXPECT_EQ(c.actions, actions);
  std::string phases;
  DeviceStatePtr phaseState = device->getProgramPhaseState();
  // Sets the phase state's value to 0, 1, 2 and so on, and stops at the first value without a
  // label or after 20. A kind without the state leaves the string empty.
  for (int value = 0; phaseState && value < 20; value++) {
    phaseState->value()->setInt32Value(value);
    if (label(phaseState).empty()) break;
    phases += ":" + label(phaseState);
  }
  EXPECT_EQ(c.phases, phases);
}

// The washer has seven phase labels and the dishwasher five. The hood and wine fridge have no
// ProgramPhase state, so their phases stay empty.
INSTANTIATE_TEST_SUITE_P(Kinds, MieleVocabularyTest, ::testing::Values(
  VocabularyCase{"Washer", 1, ":ProgramPhase:DoorState:OperationMode:RemoteControlState",
    ":TargetTemperature:SpinSpeed:ProgramID:RemainingProgramTime:StartTime",
    ":EvProgramFailure:EvProgramFinished:EvProgramStarted",
    ":std.ActionStart:std.ActionStop:std.ActionChangeDelayedStart",
    ":PhasePreWash:PhaseSoak:PhaseWashing:PhaseRinse:PhaseRinseHold:PhaseSpin:PhaseDone"},
  VocabularyCase{"DishWasher", 7, ":ProgramPhase:DoorState:OperationMode:RemoteControlState",
    ":ProgramID:RemainingProgramTime:StartTime", ":EvProgramFailure:EvProgramFinished:EvProgramStarted",
    ":std.ActionStart:std.ActionStop:std.ActionChangeDelayedStart",
    ":PhaseWashing:PhaseRinse:PhasePreRins:PhaseDrying:PhaseDone"},
  VocabularyCase{"Hood", 18, ":LightingStatus:OperationMode:RemoteControlState", ":ProgramID:RemainingProgramTime",
    ":EvProgramFailure", ":std.ActionStop:std.ActionLightOn:std.ActionLightOff", ""},
  VocabularyCase{"WineFridge", 33, ":WineFridgeStatusTop:DoorState:OperationMode:RemoteControlState",
    ":WineFridgeTargetTemp:WineFridgeCurrentTemp", ":EvProgramFailure", ":std.ActionLightOn:std.ActionLightOff", ""}),
  [](const ::testing::TestParamInfo<VocabularyCase>& info) { return std::string(info.param.name); });

TEST_F(MieleDeviceTest, NeverDisconnectsItself)
{
  MieleDevicePtr washer = addAppliance(Miele::deviceTypeWasher, "1");
  ASSERT_TRUE(washer);
  bool answered = false;
  bool disconnected = true;
  // The callback runs before disconnect returns and is told false, and the device stays in the
  // vDC.
  washer->disconnect(false, [&](bool result) { answered = true; disconnected = result; });
  EXPECT_TRUE(answered);
  EXPECT_FALSE(disconnected);
  EXPECT_EQ(1u, vdc->getDevices().size());
}

// MARK: state documents

TEST_F(MieleDeviceTest, OperationModeIsPushedOnceWithItsProgramEvent)
{
  MieleDevicePtr washer = addAppliance(Miele::deviceTypeWasher, "1");
  MieleDevicePtr hood = addAppliance(Miele::deviceTypeHood, "2");
  ASSERT_TRUE(washer && hood);
  announce();
  // Status 3 maps to ModeReady and gives exactly one push.
  feed(*washer, R"({"Status": 3})");
  EXPECT_EQ("ModeReady", label(washer->getOperationModeState()));
  ASSERT_EQ(1u, takePushes().size());
  // Status 5 maps to ModeRunning, and its started event travels in that same single push.
  feed(*washer, R"({"Status": 5})");
  std::vector<std::string> pushes = takePushes();
  ASSERT_EQ(1u, pushes.size());
  EXPECT_NE(std::string::npos, pushes[0].find("EvProgramStarted")) << pushes[0];
  EXPECT_NE(std::string::npos, pushes[0].find("ModeRunning")) << pushes[0];
  // The second Status 7 is unchanged, so only one push with EvProgramFinished results.
  feed(*washer, R"({"Status": 7})");
  feed(*washer, R"({"Status": 7})");
  pushes = takePushes();
  ASSERT_EQ(1u, pushes.size());
  EXPECT_NE(std::string::npos, pushes[0].find("EvProgramFinished")) << pushes[0];
  // Status 255 maps to the failure mode and its event.
  feed(*washer, R"({"Status": 255})");
  pushes = takePushes();
  ASSERT_EQ(1u, pushes.size());
  EXPECT_NE(std::string::npos, pushes[0].find("EvProgramFailure")) << pushes[0];
  // the hood has no start event: the state goes alone
  feed(*hood, R"({"Status": 5})");
  pushes = takePushes();
  ASSERT_EQ(1u, pushes.size());
  EXPECT_EQ(std::string::npos, pushes[0].find("EvProgramStarted")) << pushes[0];
}

TEST_F(MieleDeviceTest, UnknownOperationModeInvalidatesOnce)
{
  MieleDevicePtr washer = addAppliance(Miele::deviceTypeWasher, "1");
  ASSERT_TRUE(washer);
  announce();
  feed(*washer, R"({"Status": 5})");
  takePushes();
  LogCapture log;
  // Status 20 has no mode, so the state is invalidated and pushed once; the second feed finds it
  // already invalid and pushes nothing.
  feed(*washer, R"({"Status": 20})");
  EXPECT_TRUE(log.count("Unknown operation mode state: '20'") > 0) << log.text();
  EXPECT_FALSE(washer->getOperationModeState()->value()->hasCurrentValue());
  EXPECT_EQ(1u, takePushes().size());
  feed(*washer, R"({"Status": 20})");
  EXPECT_EQ(0u, takePushes().size());
}

struct KeyCase
{
  const char* name;
  int type;
  const char* document;      // fed after {"Status": 5, "ProgramID": 1} (a ready device)
  const char* stateOrProperty;
  const char* expected;      // label or number; "" for no value
};

class MieleKeyTest : public MieleDeviceTest, public ::testing::WithParamInterface<KeyCase> {};

// Runs a parameter case; see the cases below for how each document is traced.
TEST_P(MieleKeyTest, KeyUpdatesItsStateOrProperty)
{
  const KeyCase& c = GetParam();
  MieleDevicePtr device = addAppliance(static_cast<Miele::DeviceType>(c.type), "1");
  ASSERT_TRUE(device);
  feed(*device, R"({"Status": 5, "ProgramID": 1})");
  feed(*device, c.document);
  ValueDescriptorPtr value;
  DeviceStatePtr state = device->getDeviceStates()->getState(c.stateOrProperty);
  if (state) value = state->value();
  else value = device->getDeviceProperties()->getProperty(c.stateOrProperty);
  ASSERT_TRUE(value) << c.stateOrProperty;
  // An empty expected text means the value must have no current value.
  if (!*c.expected) {
    EXPECT_FALSE(value->hasCurrentValue()) << value->getStringValue();
    return;
  }
  ASSERT_TRUE(value->hasCurrentValue());
  char* end = nullptr;
  // Text that strtod consumes entirely, such as "90" or "-1", is compared as a number; labels such
  // as "On" are compared as strings.
  const double number = strtod(c.expected, &end);
  if (*end == 0) EXPECT_EQ(number, value->getDoubleValue());
  else EXPECT_EQ(c.expected, value->getStringValue());
}

// Cases: RemoteEnable reads only element 0 (15 enabled, 7 disabled), and [] or a bare number
// leaves it unset. RemainingTime [1, 30] gives 1*60+30 = 90; StartTime [10, 30] gives 630. Washer
// [-150] hundredths truncates to -1; the fridge target [1250, 1400] uses 1250, giving 12. The hood
// never becomes ready because its ProgramID never gets a name, so its remaining time is
// invalidated. A null Status keeps ModeRunning from the first feed.
INSTANTIATE_TEST_SUITE_P(Keys, MieleKeyTest, ::testing::Values(
  KeyCase{"RemoteEnabled", 1, R"({"RemoteEnable": [15, 0, 0]})", "RemoteControlState", "RemoteControlEnabled"},
  KeyCase{"RemoteDisabled", 1, R"({"RemoteEnable": [7]})", "RemoteControlState", "RemoteControlDisabled"},
  KeyCase{"RemoteShortArray", 1, R"({"RemoteEnable": []})", "RemoteControlState", ""},
  KeyCase{"RemoteNoArray", 1, R"({"RemoteEnable": 15})", "RemoteControlState", ""},
  KeyCase{"DoorOpen", 7, R"({"SignalDoor": true})", "DoorState", "DoorStateOpen"},
  KeyCase{"LightOn", 18, R"({"Light": 1})", "LightingStatus", "On"},
  KeyCase{"LightZero", 18, R"({"Light": 0})", "LightingStatus", "Off"},
  KeyCase{"Status144", 1, R"({"Status": 144})", "OperationMode", "ModeOff"},
  KeyCase{"Status39", 1, R"({"Status": 39})", "OperationMode", "ModeIdle"},
  KeyCase{"RemainingTime", 1, R"({"RemainingTime": [1, 30]})", "RemainingProgramTime", "90"},
  KeyCase{"RemainingTimeShort", 1, R"({"RemainingTime": [1]})", "RemainingProgramTime", ""},
  KeyCase{"StartTimeOutOfRange", 7, R"({"StartTime": [10, 30]})", "StartTime", "630"},
  KeyCase{"HoodHasNoRemainingTime", 18, R"({"RemainingTime": [0, 10]})", "RemainingProgramTime", ""},
  KeyCase{"ProgramName", 7, R"({"ProgramID": 36})", "ProgramID", "ExtraLeise"},
  KeyCase{"ProgramNotKnown", 7, R"({"ProgramID": 7})", "ProgramID", "Unbekanntes Programm: 7"},
  KeyCase{"ProgramZero", 7, R"({"ProgramID": 0})", "ProgramID", ""},
  KeyCase{"WasherProgram", 1, R"({"ProgramID": 145})", "ProgramID", "Mopp ausrüsten"},
  KeyCase{"WasherPhase", 1, R"({"ProgramPhase": 259})", "ProgramPhase", "PhasePreWash"},
  KeyCase{"WasherPhaseUnknown", 1, R"({"ProgramPhase": 269})", "ProgramPhase", ""},
  KeyCase{"DishWasherPhase", 7, R"({"ProgramPhase": 1801})", "ProgramPhase", "PhasePreRins"},
  KeyCase{"WasherTemperature", 1, R"({"TargetTemperature": [-150]})", "TargetTemperature", "-1"},
  KeyCase{"WasherTemperatureNoArray", 1, R"({"TargetTemperature": 4000})", "TargetTemperature", ""},
  KeyCase{"SpinSpeedBeyondMaximum", 1, R"({"SpinningSpeed": 2000})", "SpinSpeed", "2000"},
  KeyCase{"FridgeTarget", 33, R"({"TargetTemperature": [1250, 1400]})", "WineFridgeTargetTemp", "12"},
  KeyCase{"FridgeCurrentEmpty", 33, R"({"Temperature": []})", "WineFridgeCurrentTemp", ""},
  KeyCase{"FridgeTopStatus", 33, R"({"StatusTop": 4})", "WineFridgeStatusTop", "4"},
  KeyCase{"NullIsSkipped", 1, R"({"Status": null})", "OperationMode", "ModeRunning"}),
  [](const ::testing::TestParamInfo<KeyCase>& info) { return std::string(info.param.name); });

// The first feed makes the washer ready with a phase and a remaining time.
TEST_F(MieleDeviceTest, PhaseAndTimesAreInvalidatedOnceWhenTheDeviceIsNotReady)
{
  MieleDevicePtr washer = addAppliance(Miele::deviceTypeWasher, "1");
  ASSERT_TRUE(washer);
  announce();
  feed(*washer, R"({"Status": 5, "ProgramID": 1, "ProgramPhase": 260, "RemainingTime": [0, 45],
    "SpinningSpeed": 1200})");
  takePushes();
  LogCapture log;
  // With Status 2 the washer no longer operates. Every later key invalidates the phase and the
  // times, and the washer's own rule drops the spin speed.
  feed(*washer, R"({"Status": 2, "RemainingTime": [0, 45], "ProgramPhase": 260, "SpinningSpeed": 1200})");
  EXPECT_TRUE(log.count("Device not ready: invalidating the Program Phase.") > 0) << log.text();
  EXPECT_TRUE(log.count("Device not ready: invalidating the Remaining Program Time.") > 0) << log.text();
  EXPECT_TRUE(log.count("Device not ready: invalidating the Spin Speed.") > 0) << log.text();
  EXPECT_FALSE(washer->getRemainingTimeProperty()->hasCurrentValue());
  // the operation mode and the phase, each once
  EXPECT_EQ(2u, takePushes().size());
  // Everything is already invalid, so the same document pushes nothing.
  feed(*washer, R"({"Status": 2, "RemainingTime": [0, 45], "ProgramPhase": 260})");
  EXPECT_EQ(0u, takePushes().size());
}

TEST_F(MieleDeviceTest, WineFridgeTopStatusIsAPushedState)
{
  MieleDevicePtr fridge = addAppliance(Miele::deviceTypeWineFridge, "1");
  ASSERT_TRUE(fridge);
  announce();
  // StatusTop is a state, so its first value is pushed.
  feed(*fridge, R"({"StatusTop": 1})");
  std::vector<std::string> pushes = takePushes();
  ASSERT_EQ(1u, pushes.size());
  EXPECT_NE(std::string::npos, pushes[0].find("WineFridgeStatusTop")) << pushes[0];
  // An unchanged StatusTop pushes nothing, and the two temperatures are properties, which are
  // never pushed.
  feed(*fridge, R"({"StatusTop": 1, "TargetTemperature": [1250], "Temperature": [1199]})");
  EXPECT_EQ(0u, takePushes().size());
}

TEST_F(MieleDeviceTest, FailedPollChangesNothing)
{
  MieleDevicePtr washer = addAppliance(Miele::deviceTypeWasher, "1");
  ASSERT_TRUE(washer);
  // Once the mode is ModeRunning, neither a missing document nor a document paired with an error
  // may change it.
  feed(*washer, R"({"Status": 5})");
  washer->handleStateResponse(JsonObjectPtr(), TextError::err("gone"));
  washer->handleStateResponse(JsonObject::parseText(R"({"Status": 1})"), TextError::err("gone"));
  EXPECT_EQ("ModeRunning", label(washer->getOperationModeState()));
}

// MARK: polling through the gateway

TEST_F(MieleDeviceTest, PollsTheGatewayAndKeepsOnePollPerAppliance)
{
  // The fake gateway serves this uid's state document.
  MieleDevicePtr washer = addAppliance(Miele::deviceTypeWasher, "1", washerUid);
  ASSERT_TRUE(washer);
  EXPECT_EQ("ModeReady", label(washer->getOperationModeState()));
  gateway.setState(washerUid, R"({"Status": 5})");
  // Each answer is delayed by half a second, so all three polls are issued while the first is
  // still pending.
  gateway.addFault(R"({"kind": "delay", "seconds": 0.5})");
  gateway.resetRequests();
  washer->pollState();
  washer->pollState();
  washer->pollState();
  ASSERT_TRUE(waitUntil([&] { return vdc->getMieleComm().isIdle(); }));
  // Three polls while one is pending must reach the gateway as a single request, whose answer
  // still sets ModeRunning.
  EXPECT_EQ(1, gateway.requests()->elementCount());
  EXPECT_EQ("ModeRunning", label(washer->getOperationModeState()));
}

// MARK: actions and scenes

struct ActionCase
{
  const char* name;
  int type;
  const char* uid;
  const char* actionId;
  const char* params;
  // Compared after parsing and printing, so the test does not depend on spacing.
  const char* sent;          // the body the gateway received; "" when nothing was sent
  bool fails;
};

class MieleActionTest : public MieleDeviceTest, public ::testing::WithParamInterface<ActionCase> {};

TEST_P(MieleActionTest, ActionSendsItsCommand)
{
  const ActionCase& c = GetParam();
  MieleDevicePtr device = addAppliance(static_cast<Miele::DeviceType>(c.type), "1", c.uid);
  ASSERT_TRUE(device);
  gateway.resetRequests();
  // Checks both that the outcome fails exactly when expected and that exactly the expected body,
  // or none, reached the gateway.
  ActionOutcome outcome = invoke(*device, c.actionId, c.params);
  EXPECT_EQ(c.fails, Error::notOK(outcome.error)) << Error::text(outcome.error);
  std::vector<std::string> expected;
  if (*c.sent) expected.push_back(JsonObject::parseText(c.sent)->toText());
  EXPECT_EQ(expected, commandBodies());
}

// A delayed start given in minutes is sent as [hours, minutes]: 90 gives [1, 30], 1439 gives [23,
// 59], and no parameter gives [1, 0]. The value 1440 is refused before anything is sent.
INSTANTIATE_TEST_SUITE_P(Actions, MieleActionTest, ::testing::Values(
  ActionCase{"Start", 1, washerUid, "std.ActionStart", "{}", R"({"ProcessAction": 1})", false},
  ActionCase{"DelayedStart90", 7, dishWasherUid, "std.ActionChangeDelayedStart", R"({"ParamDelayedStart": 90})",
    R"({"StartTime": [1, 30]})", false},
  ActionCase{"DelayedStartDefault", 7, dishWasherUid, "std.ActionChangeDelayedStart", "{}",
    R"({"StartTime": [1, 0]})", false},
  ActionCase{"DelayedStart1439", 1, washerUid, "std.ActionChangeDelayedStart", R"({"ParamDelayedStart": 1439})",
    R"({"StartTime": [23, 59]})", false},
  ActionCase{"DelayedStartOutOfRange", 1, washerUid, "std.ActionChangeDelayedStart",
    R"({"ParamDelayedStart": 1440})", "", true},
  ActionCase{"LightOn", 33, wineFridgeUid, "std.ActionLightOn", "{}", R"({"Light": 1})", false},
  // the fake refuses to stop a washer that does not run: the caller hears of it
  ActionCase{"RefusedStop", 1, washerUid, "std.ActionStop", "{}", R"({"ProcessAction": 2})", true}),
  [](const ::testing::TestParamInfo<ActionCase>& info) { return std::string(info.param.name); });

TEST_F(MieleDeviceTest, CommandTheGatewayAnswersWithAnErrorStatusFails)
{
  MieleDevicePtr washer = addAppliance(Miele::deviceTypeWasher, "1", washerUid);
  ASSERT_TRUE(washer);
  // A 500 answer to the PUT makes the action fail.
  gateway.addFault(R"({"kind": "status", "status": 500, "method": "PUT"})");
  EXPECT_TRUE(Error::notOK(invoke(*washer, "std.ActionStart").error));
  gateway.addFault(R"({"kind": "drop", "method": "PUT"})");
  gateway.clearFaults();
  // With the gateway offline, the command cannot be delivered and the action fails as well.
  gateway.setOnline(false);
  EXPECT_TRUE(Error::notOK(invoke(*washer, "std.ActionStart").error));
  gateway.setOnline(true);
}

TEST_F(MieleDeviceTest, Scene76StopsTheProgramExceptOnAWineFridge)
{
  MieleDevicePtr dishWasher = addAppliance(Miele::deviceTypeDishWasher, "1", dishWasherUid);
  MieleDevicePtr fridge = addAppliance(Miele::deviceTypeWineFridge, "2", wineFridgeUid);
  ASSERT_TRUE(dishWasher && fridge);
  gateway.resetRequests();
  // The wine fridge has no stop action, so its scene 76 sends nothing.
  fridge->callScene(76, false);
  dishWasher->callScene(76, false);
  // every other scene is dontCare
  dishWasher->callScene(72, false);
  dishWasher->callScene(5, false);
  loop.advanceTestClock(100 * MilliSecond);
  ASSERT_TRUE(waitUntil([&] { return vdc->getMieleComm().isIdle(); }));
  // Of the four scene calls, only the dishwasher's scene 76 reaches the gateway, as a stop
  // command.
  EXPECT_EQ(std::vector<std::string>{JsonObject::parseText(R"({"ProcessAction": 2})")->toText()},
    commandBodies());
}

} // namespace
