/*
 * Tests DeviceAction, the DeviceActions list and the dynamic action list on a host fixture holding
 * one test vdc and a device with a single action "start". callAction and readProperties read their
 * results right after the call returns, so these tests depend on completion running synchronously.
 * Parameterised cases pin the exact error text or the completed parameter JSON that TestAction
 * records. Other tests cover protobuf values, nullifying, logging, the "std." warning, property
 * reads and writes, and the pushNotification requests sent for dynamic actions once a session runs
 * and the device is announced.
 */
#include "rukvdc/vdc_common/device/device_action.hpp"

#include <memory>

#include <gtest/gtest.h>

#include "log_capture.hpp"
#include "rukutils/logger.hpp"
#include "rukvdc/vdc_common/api/pbuf_api_value.hpp"
#include "rukvdc/vdc_common/api/vdc_api_error.hpp"
#include "rukvdc/vdc_common/device/device_actions.hpp"
#include "rukvdc/vdc_common/device/dynamic_device_actions.hpp"
#include "rukvdc/vdc_common/device/enum_value_descriptor.hpp"
#include "rukvdc/vdc_common/device/numeric_value_descriptor.hpp"
#include "rukvdc/vdc_common/device/text_value_descriptor.hpp"
#include "test_action_device.hpp"
#include "test_json_values.hpp"
#include "vdc_host_test_support.hpp"

namespace ruk {
namespace {

// Shared, so the completion lambda can hold it after callAction returns.
struct CallOutcome
{
  bool done = false;
  ErrorPtr error;
};

// If the action never completes, done stays false; callers assert on it.
std::shared_ptr<CallOutcome> callAction(DeviceActionPtr action, ApiValuePtr params)
{
  auto outcome = std::make_shared<CallOutcome>();
  action->call(params, [outcome](ErrorPtr error) {
    outcome->done = true;
    outcome->error = error;
  });
  return outcome;
}

ApiValuePtr readProperties(PropertyContainerPtr container, const char* query)
{
  // Stays null unless the callback runs before accessProperty returns.
  auto result = std::make_shared<ApiValuePtr>();
  container->accessProperty(accessRead, jsonValue(query), 0, 3, [result](ApiValuePtr r, ErrorPtr e) {
    // A failed read is reported, but the answer is stored anyway.
    EXPECT_TRUE(Error::succeeded(e)) << Error::text(e);
    *result = r;
  });
  return *result;
}

/// A device with the action "start": a mandatory percentage "level" without default, an optional
/// enumeration "mode" defaulting to "auto", an optional integer "count" defaulting to 3 and an
/// optional text "note" without default.
class DeviceActionTest : public HostFixture
{
protected:
  // Parameters are added in the order level, mode, count, note; missing ones are appended to the
  // call parameters in that order.
  void SetUp() override
  {
    HostFixture::SetUp();
    host->prepareForVdcs(false);
    vdc = addTestVdc(1);
    device = new ActionTestDevice(*vdc, "washer");
    start = new TestAction(*device, "start", "Start a program");
    start->addParameter(new NumericValueDescriptor("level", valueTypeNumeric, 0x0A02, 0, 100, 1, 0, false), true);
    EnumValueDescriptorPtr mode(new EnumValueDescriptor("mode", false));
    // The third argument marks "auto" as the default, as the expected description JSON shows.
    mode->addEnum("auto", 0, true);
    mode->addEnum("manual", 1);
    start->addParameter(mode, false);
    // The description test expects this as an integer from 0 to 10, resolution 1, default 3,
    // optional.
    start->addParameter(new NumericValueDescriptor("count", valueTypeInteger, valueUnitNone, 0, 10, 1, 3, true), false);
    start->addParameter(new TextValueDescriptor("note", false, ""), false);
    device->deviceActions->addAction(start);
  }

  // Drops the test's references in reverse order of creation before the host fixture is torn down.
  void TearDown() override
  {
    start.reset();
    device.reset();
    vdc.reset();
    HostFixture::TearDown();
  }

  TestVdcPtr vdc;
  ActionTestDevicePtr device;
  TestActionPtr start;
};

// ---- checking and completing parameters

struct CallCase
{
  const char* name;
  const char* params;
  ErrorCode code;           // 0: success
  const char* expected;     // the error's text, or the parameters performCall received
};
// Makes gtest print the case name instead of the raw bytes of the struct.
void PrintTo(const CallCase& c, std::ostream* os) { *os << c.name; }

class ActionCallTest : public DeviceActionTest, public ::testing::WithParamInterface<CallCase> {};

// Success means exactly one performCall, with the completed parameters as text. Failure means the
// expected domain, code and message, and no performCall.
TEST_P(ActionCallTest, ChecksAndCompletesTheParameters)
{
  const CallCase& c = GetParam();
  auto outcome = callAction(start, jsonValue(c.params));
  ASSERT_TRUE(outcome->done);
  if (c.code == 0) {
    EXPECT_TRUE(Error::succeeded(outcome->error)) << Error::text(outcome->error);
    ASSERT_EQ(1u, start->calls.size());
    EXPECT_EQ(c.expected, start->calls[0]);
    return;
  }
  ASSERT_TRUE(Error::notOK(outcome->error));
  EXPECT_TRUE(outcome->error->isError(VdcApiError::domain(), c.code)) << outcome->error->description();
  EXPECT_EQ(c.expected, outcome->error->message());
  EXPECT_TRUE(start->calls.empty()) << "performCall must not run";
}

// DefaultsFilledIn traces the completion: level 50 is kept, mode gets "auto", count gets 3 and
// note, optional without default, gets null. LabelMadeInternal shows "manual" written back as 1,
// and WrongLabel shows labels match case-sensitively.
INSTANTIATE_TEST_SUITE_P(Params, ActionCallTest, ::testing::Values(
  CallCase{"MissingMandatory", "{}", 415, "parameter 'level': missing value for non-optional parameter"},
  CallCase{"OutOfRange", R"({"level":150})", 415, "parameter 'level': number out of range"},
  CallCase{"TextForANumber", R"({"level":"high"})", 415, "parameter 'level': invalid number"},
  CallCase{"NullForMandatory", R"({"level":null})", 415, "parameter 'level': Non-optional value, null not allowed"},
  CallCase{"WrongLabel", R"({"level":1,"mode":"Manual"})", 415, "parameter 'mode': invalid enum label"},
  CallCase{"NotAnObject", "[1,2]", 400, "params needs to be an object"},
  CallCase{"NullIsNotAnObject", "null", 400, "params needs to be an object"},
  CallCase{"DefaultsFilledIn", R"({"level":50})", 0, R"({"level":50,"mode":"auto","count":3,"note":null})"},
  CallCase{"LabelMadeInternal", R"({"level":50,"mode":"manual"})", 0, R"({"level":50,"mode":1,"count":3,"note":null})"},
  CallCase{"GivenValuesWin", R"({"level":0,"count":10,"note":"x"})", 0,
    R"({"level":0,"count":10,"note":"x","mode":"auto"})"},
  CallCase{"OptionalNullPasses", R"({"level":1,"note":null})", 0, R"({"level":1,"note":null,"mode":"auto","count":3})"},
  CallCase{"ExtraMembersPassUnchanged", R"({"level":1,"extra":{"a":[1]}})", 0,
    R"({"level":1,"extra":{"a":[1]},"mode":"auto","count":3,"note":null})"}));

// Unlike the JSON null case, a missing pointer passes the object check, so the mandatory level is
// reported missing.
TEST_F(DeviceActionTest, NoParamsCountAsAnEmptyObject)
{
  auto outcome = callAction(start, ApiValuePtr());
  ASSERT_TRUE(outcome->done);
  ASSERT_TRUE(Error::notOK(outcome->error));
  EXPECT_EQ("parameter 'level': missing value for non-optional parameter", outcome->error->message());
}

// Completion stays in the caller's encoding: the received value is still protobuf, and the
// converted label is an unsigned 64-bit integer.
TEST_F(DeviceActionTest, PbufParamsAreCheckedAndCompletedInTheirEncoding)
{
  ApiValuePtr params(new PbufApiValue);
  params->setType(apiValueObject);
  params->add("level", params->newInt64(50));
  params->add("mode", params->newString("manual"));
  auto outcome = callAction(start, params);
  ASSERT_TRUE(outcome->done);
  EXPECT_TRUE(Error::succeeded(outcome->error)) << Error::text(outcome->error);
  ASSERT_EQ(1u, start->callKinds.size());
  ApiValuePtr received = start->callKinds[0];
  ASSERT_TRUE(dynamic_cast<PbufApiValue*>(received.get()));
  EXPECT_EQ("{ count:3, level:50, mode:1, note:null }", received->description());
  EXPECT_EQ(apiValueUint64, received->get("mode")->getType());
}

// mode "bogus" and note 7 are invalid, but both parameters are optional, so null validates and
// replaces them; count still gets its default.
TEST_F(DeviceActionTest, NullifyingPassesNullInPlaceOfAnInvalidValue)
{
  start->nullify = true;
  auto outcome = callAction(start, jsonValue(R"({"level":20,"mode":"bogus","note":7})"));
  ASSERT_TRUE(outcome->done);
  EXPECT_TRUE(Error::succeeded(outcome->error)) << Error::text(outcome->error);
  ASSERT_EQ(1u, start->calls.size());
  EXPECT_EQ(R"({"level":20,"mode":null,"note":null,"count":3})", start->calls[0]);
}

// 500 is out of range, and null is not acceptable for the mandatory level, so the range error is
// returned.
TEST_F(DeviceActionTest, NullifyingCannotMakeAMandatoryValueNull)
{
  start->nullify = true;
  auto outcome = callAction(start, jsonValue(R"({"level":500})"));
  ASSERT_TRUE(outcome->done);
  EXPECT_EQ("parameter 'level': number out of range", outcome->error ? outcome->error->message() : "");
  EXPECT_TRUE(start->calls.empty());
}

// The error from performCall passes through with its own domain and code, without a parameter
// prefix.
TEST_F(DeviceActionTest, TheResultOfPerformCallReachesTheCaller)
{
  start->result = TextError::err("appliance busy");
  auto outcome = callAction(start, jsonValue(R"({"level":5})"));
  ASSERT_TRUE(outcome->done);
  EXPECT_TRUE(Error::isError(outcome->error, TextError::domain(), 1));
}

// The base class accepts the empty parameter list and then reports 501 from its own performCall.
TEST_F(DeviceActionTest, BasePerformCallIsNotImplemented)
{
  DeviceActionPtr plain(new DeviceAction(*device, "plain", "does nothing", "", ""));
  auto outcome = callAction(plain, jsonValue("{}"));
  ASSERT_TRUE(outcome->done);
  ASSERT_TRUE(Error::notOK(outcome->error));
  EXPECT_TRUE(outcome->error->isError(VdcApiError::domain(), 501));
  EXPECT_EQ("dummy action - not implemented", outcome->error->message());
}

// The log line shows the parameters after defaults were filled in.
TEST_F(DeviceActionTest, LogsTheExpandedParams)
{
  LogCapture log;
  callAction(start, jsonValue(R"({"level":5})"));
  EXPECT_TRUE(log.has(LOG_INFO_LVL, R"(- calling with expanded params: start:{ level:5, mode:"auto", count:3, note:null })"))
    << log.text();
}

// The warning comes at construction; the action is still found and called through the list by its
// full identifier.
TEST_F(DeviceActionTest, StdPrefixWarnsAndStillWorks)
{
  LogCapture log;
  TestActionPtr old(new TestAction(*device, "std.stop", "Stop"));
  EXPECT_TRUE(log.has(LOG_WARNING_LVL, "old style device implementation: actions should not have 'std.' prefix in the id!"))
    << log.text();
  device->deviceActions->addAction(old);
  auto outcome = std::make_shared<CallOutcome>();
  EXPECT_TRUE(device->deviceActions->call("std.stop", jsonValue("{}"), [outcome](ErrorPtr e) {
    outcome->done = true;
    outcome->error = e;
  }));
  EXPECT_TRUE(outcome->done);
  EXPECT_EQ(1u, old->calls.size());
}

// ---- the list

TEST_F(DeviceActionTest, ListCallsByIdentifierAndLeavesUnknownOnesToTheCaller)
{
  bool called = false;
  // Lookup is case-sensitive: "Start" is not found, call returns false and never runs the
  // callback.
  EXPECT_FALSE(device->deviceActions->call("Start", jsonValue("{}"), [&called](ErrorPtr) { called = true; }));
  EXPECT_FALSE(called);
  EXPECT_EQ(start, device->deviceActions->getAction("start"));
  EXPECT_FALSE(device->deviceActions->getAction("stop"));
}

TEST_F(DeviceActionTest, ModelHashTextHasEveryIdentifierInOrder)
{
  // Each identifier is appended with a ":" in list order, after the existing text.
  device->deviceActions->addAction(new TestAction(*device, "stop"));
  std::string hash = "x";
  device->deviceActions->addToModelUIDHash(hash);
  EXPECT_EQ("x:start:stop", hash);
}

// start has empty title and category, so both are missing from its description; stop has both.
TEST_F(DeviceActionTest, DescriptionsReadThroughTheDevice)
{
  device->deviceActions->addAction(new TestAction(*device, "stop", "Stop", "Stop now", "program"));
  ApiValuePtr answer = readProperties(device, R"({"deviceActionDescriptions":null})");
  EXPECT_EQ(
    R"({"deviceActionDescriptions":{"start":{"description":"Start a program","params":{)"
    R"("level":{"type":"numeric","siunit":"percent","symbol":"%","min":0.0,"max":100.0,"resolution":1.0},)"
    R"("mode":{"type":"enumeration","default":"auto","optional":true,"values":{"auto":null,"manual":null}},)"
    R"("count":{"type":"integer","min":0.0,"max":10.0,"resolution":1.0,"default":3,"optional":true},)"
    R"("note":{"type":"string","optional":true}}},)"
    R"("stop":{"description":"Stop","title":"Stop now","params":{},"category":"program"}}})",
    jsonText(answer));
}

TEST_F(DeviceActionTest, SingleParameterDescriptionByPath)
{
  // "#" asks for a count: mode has 2 values, the list 1 action, and start 4 properties.
  ApiValuePtr answer = readProperties(device->deviceActions, R"({"start":{"params":{"mode":{"values":{"#":null}}}}})");
  EXPECT_EQ(R"({"start":{"params":{"mode":{"values":{"#":2}}}}})", jsonText(answer));
  answer = readProperties(device->deviceActions, R"({"#":null,"start":{"#":null}})");
  EXPECT_EQ(R"({"#":1,"start":{"#":4}})", jsonText(answer));
}

// Writes to the list are refused with code 403.
TEST_F(DeviceActionTest, DescriptionsAreReadOnly)
{
  auto error = std::make_shared<ErrorPtr>();
  device->deviceActions->accessProperty(accessWrite, jsonValue(R"({"start":{"description":"x"}})"), 0, 3,
    [error](ApiValuePtr, ErrorPtr e) { *error = e; });
  ASSERT_TRUE(Error::notOK(*error));
  EXPECT_EQ(403, (*error)->codeValue());
}

// ---- dynamic actions

class DynamicActionsTest : public DeviceActionTest
{
protected:
  // Each action gets the description "does <id>".
  TestActionPtr action(const char* id, const char* title)
  {
    return new TestAction(*device, id, std::string("does ") + id, title);
  }

  /// The pushNotification requests sent so far, as descriptions.
  std::vector<std::string> pushes(const VkvmConnectionPtr& vkvm)
  {
    // Keeps only pushNotification requests, in the order they were sent.
    std::vector<std::string> result;
    for (const auto& sent : vkvm->sent) {
      if (sent.method == "pushNotification") result.push_back(jsonText(sent.params));
    }
    return result;
  }
};

// Needs both a session and an announced device; one push carries the full description.
TEST_F(DynamicActionsTest, AddedActionIsPushedWithItsDescription)
{
  VkvmConnectionPtr vkvm = startSession();
  device->markAnnounced();
  LogCapture log;
  device->dynamicActions->addOrUpdateDynamicAction(action("rinse", "Rinse"));
  EXPECT_TRUE(log.has(LOG_NOTICE_LVL, "pushing: dynamic action 'rinse' was added or changed")) << log.text();
  std::vector<std::string> sent = pushes(vkvm);
  ASSERT_EQ(1u, sent.size());
  EXPECT_NE(std::string::npos, sent[0].find(
    R"("changedproperties":{"dynamicActionDescriptions":{"rinse":{"description":"does rinse","title":"Rinse","params":{}}}})"))
    << sent[0];
}

// Removal matches by identifier, so a different title still removes "rinse"; the push maps the id
// to null. A second removal finds nothing and sends nothing.
TEST_F(DynamicActionsTest, RemovedActionIsPushedAsTheQueryItself)
{
  VkvmConnectionPtr vkvm = startSession();
  device->markAnnounced();
  device->dynamicActions->addOrUpdateDynamicAction(action("rinse", "Rinse"));
  device->dynamicActions->removeDynamicAction(action("rinse", "whatever"));
  std::vector<std::string> sent = pushes(vkvm);
  ASSERT_EQ(2u, sent.size());
  EXPECT_NE(std::string::npos, sent[1].find(R"("changedproperties":{"dynamicActionDescriptions":{"rinse":null}})"))
    << sent[1];
  EXPECT_TRUE(device->dynamicActions->getActions().empty());
  device->dynamicActions->removeDynamicAction(action("rinse", "Rinse"));
  EXPECT_EQ(2u, pushes(vkvm).size()) << "nothing to remove, nothing pushed";
}

TEST_F(DynamicActionsTest, UpdatePushesOnlyWhatChanged)
{
  VkvmConnectionPtr vkvm = startSession();
  device->markAnnounced();
  // Three new actions give three pushes.
  device->dynamicActions->updateDynamicActions({action("b", "B"), action("a", "A"), action("c", "C")});
  ASSERT_EQ(3u, pushes(vkvm).size());

  LogCapture log;
  // b is removed and a's title changed, one push each; c is unchanged and sends nothing, 5 in all.
  device->dynamicActions->updateDynamicActions({action("c", "C"), action("a", "A2")});
  EXPECT_EQ(1, log.count("pushing: dynamic action 'b' was removed")) << log.text();
  EXPECT_EQ(1, log.count("pushing: dynamic action 'a' was added or changed")) << log.text();
  EXPECT_EQ(2, log.count("pushing: dynamic action")) << log.text();
  EXPECT_EQ(5u, pushes(vkvm).size());
  ASSERT_EQ(2u, device->dynamicActions->getActions().size());
  EXPECT_EQ("A2", device->dynamicActions->getAction("a")->getTitle());

  // The same actions in another order push nothing.
  device->dynamicActions->updateDynamicActions({action("a", "A2"), action("c", "C")});
  EXPECT_EQ(5u, pushes(vkvm).size()) << "an identical list pushes nothing";
}

// Without a session the change is only logged and false is returned; a null action also yields
// false.
TEST_F(DynamicActionsTest, WithoutSessionNothingIsPushed)
{
  LogCapture log;
  EXPECT_FALSE(device->dynamicActions->pushActionChange(action("rinse", "Rinse"), false));
  EXPECT_TRUE(log.has(LOG_NOTICE_LVL, "Not announced, not pushing: dynamic action 'rinse' was added or changed"))
    << log.text();
  EXPECT_FALSE(device->dynamicActions->pushActionChange(DeviceActionPtr(), true));
}

// An empty StatusCallback is accepted, and the action is still called.
TEST_F(DynamicActionsTest, DynamicActionsAreCalledLikeDeviceActions)
{
  TestActionPtr rinse = action("rinse", "Rinse");
  device->dynamicActions->addOrUpdateDynamicAction(rinse);
  EXPECT_TRUE(device->dynamicActions->call("rinse", jsonValue("{}"), StatusCallback()));
  EXPECT_EQ(1u, rinse->calls.size());
}

} // namespace
} // namespace ruk
