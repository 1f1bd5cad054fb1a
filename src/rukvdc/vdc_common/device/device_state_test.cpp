// Pushes of a single device: state changes with their events, independent events, properties and
// dynamic actions, sent only while a vkVM session exists and the device is announced.

#include "rukvdc/vdc_common/device/device_state.hpp"

#include <gtest/gtest.h>

#include "log_capture.hpp"
#include "rukvdc/vdc_common/device/numeric_value_descriptor.hpp"
#include "rukvdc/vdc_common/device/text_value_descriptor.hpp"
#include "single_device_test_support.hpp"

namespace ruk {
namespace {

// The helpers look up by id in the fixture's device, which the tests expect to hold "operation",
// "remaining", "finished" and "doorOpened".
class DeviceStatePushTest : public SingleDeviceFixture
{
protected:
  DeviceStatePtr state(const char* id) { return device->getDeviceStates()->getState(id); }
  DeviceEventPtr event(const char* id) { return device->getDeviceEvents()->getEvent(id); }
};

// No session is started, so only the handler and the time stamp show that a push was tried.
TEST_F(DeviceStatePushTest, WithoutSessionNothingGoesOutButTheHandlerRunsAndTheTimeIsStamped)
{
  int handlerRuns = 0;
  DeviceStatePtr door(new DeviceState(*device, "door", "Door", new TextValueDescriptor("state", true, "closed"),
    [&handlerRuns](DeviceStatePtr, DeviceEventsList&) { handlerRuns++; }));
  device->getDeviceStates()->addState(door);
  LogCapture log;
  // False, yet the handler ran once and the push time equals the test clock's current time.
  EXPECT_FALSE(door->pushWithEvent(event("doorOpened")));
  EXPECT_EQ(1, handlerRuns);
  EXPECT_EQ(MainLoop::now(), door->getLastPush());
  EXPECT_TRUE(log.has(LOG_NOTICE_LVL, "Not announced, not pushing: state 'door' changed to 'closed'")) << log.text();
  EXPECT_TRUE(log.has(LOG_NOTICE_LVL, "- event 'doorOpened' not pushed")) << log.text();
}

TEST_F(DeviceStatePushTest, BeforeTheAnnouncementThePushIsSuppressed)
{
  // A session exists, but the announcement is left unanswered, so pushes are held back.
  vkvm = startSession();   // announcements unanswered
  size_t sentBefore = vkvm->sent.size();
  // The setter reports a change, but nothing is sent until push is called.
  EXPECT_TRUE(state("operation")->value()->setStringValue("running"));
  EXPECT_FALSE(state("operation")->push());
  EXPECT_EQ(sentBefore, vkvm->sent.size());
  EXPECT_TRUE(pushes().empty());
}

TEST_F(DeviceStatePushTest, AnnouncedDevicePushesTheStateWithItsEvents)
{
  announce();
  state("operation")->value()->setStringValue("done");
  // Advancing the clock by 3 seconds after the value is set makes both age and changed read 3.0 in
  // the push.
  loop.advanceTestClock(3 * Second);
  EXPECT_TRUE(state("operation")->pushWithEvent(event("finished")));
  ASSERT_EQ(1u, pushes().size());
  ApiValuePtr push = pushes()[0];
  EXPECT_EQ(device->getKvUid(), kvUidOf(push));
  EXPECT_EQ(R"({"operation":{"value":"done","age":3.0,"changed":3.0}})", memberText(push, {"changedproperties",
    "deviceStates"}));
  EXPECT_EQ(R"({"finished":null})", memberText(push, {"deviceevents"}));
}

TEST_F(DeviceStatePushTest, EventsAddedByTheChangedHandlerGoOutInOnePush)
{
  announce();
  DeviceEventPtr finished = event("finished");
  DeviceEventPtr door = event("doorOpened");
  // The handler appends two events on each push; the test shows they go out in the order appended.
  DeviceStatePtr phase(new DeviceState(*device, "phase", "", new NumericValueDescriptor("state", valueTypeInteger,
    valueUnitNone, 0, 10, 1, 0, true), [finished, door](DeviceStatePtr, DeviceEventsList& events) {
      events.push_back(finished);
      events.push_back(door);
    }));
  device->getDeviceStates()->addState(phase);
  EXPECT_TRUE(phase->push());
  ASSERT_EQ(1u, pushes().size());
  EXPECT_EQ(R"({"finished":null,"doorOpened":null})", memberText(pushes()[0], {"deviceevents"}));
  EXPECT_EQ("0", memberText(pushes()[0], {"changedproperties", "deviceStates", "phase", "value"}));
}

TEST_F(DeviceStatePushTest, StatePushWithoutEventsCarriesNoEvents)
{
  announce();
  EXPECT_TRUE(state("remaining")->push());
  ASSERT_EQ(1u, pushes().size());
  EXPECT_EQ("<missing>", memberText(pushes()[0], {"deviceevents"}));
  // The fixture's "remaining" state goes out as null, with no "deviceevents" member.
  EXPECT_EQ("null", memberText(pushes()[0], {"changedproperties", "deviceStates", "remaining", "value"}));
}

TEST_F(DeviceStatePushTest, IndependentEventsGoOutWithoutProperties)
{
  announce();
  LogCapture log;
  // An empty list returns false and logs nothing at any level.
  EXPECT_FALSE(device->getDeviceEvents()->pushEvents(DeviceEventsList()));
  EXPECT_TRUE(log.levelLines().empty()) << log.text();
  // An unknown id returns false and sends nothing.
  EXPECT_FALSE(device->getDeviceEvents()->pushEvent("noSuchEvent"));
  EXPECT_TRUE(device->getDeviceEvents()->pushEvents(DeviceEventsList{event("finished"), event("doorOpened")}));
  ASSERT_EQ(1u, pushes().size());
  // Events on their own go out without "changedproperties".
  EXPECT_EQ("<missing>", memberText(pushes()[0], {"changedproperties"}));
  EXPECT_EQ(R"({"finished":null,"doorOpened":null})", memberText(pushes()[0], {"deviceevents"}));
  EXPECT_TRUE(device->getDeviceEvents()->pushEvent("doorOpened"));
  EXPECT_EQ(2u, pushes().size());
}

TEST_F(DeviceStatePushTest, EventsWithoutSessionAreLoggedAsNotPushed)
{
  LogCapture log;
  EXPECT_FALSE(device->getDeviceEvents()->pushEvent("finished"));
  EXPECT_TRUE(log.has(LOG_NOTICE_LVL, "Not announced, not pushing: independent event(s):")) << log.text();
  EXPECT_TRUE(log.has(LOG_NOTICE_LVL, "- event 'finished' not pushed")) << log.text();
}

TEST_F(DeviceStatePushTest, PropertyPushCarriesItsCurrentValue)
{
  DevicePropertiesPtr properties = device->getDeviceProperties();
  // Without a session nothing is sent and the call returns false.
  EXPECT_FALSE(properties->pushProperty(properties->getProperty("spin")));   // no session
  announce();
  properties->getProperty("spin")->setInt32Value(800);
  EXPECT_TRUE(properties->pushProperty(properties->getProperty("spin")));
  ASSERT_EQ(1u, pushes().size());
  EXPECT_EQ(R"({"deviceProperties":{"spin":800}})", memberText(pushes()[0], {"changedproperties"}));
}

TEST_F(DeviceStatePushTest, DynamicActionsAddedAndRemovedFromJsonArePushed)
{
  announce();
  // A null error means success; the new description is pushed right away.
  EXPECT_EQ(nullptr, device->updateDynamicActionFromJSON("program_2", JsonObject::parseText(
    R"({"title":"Cotton 60","params":{"temp":{"type":"integer","min":20,"max":90,"default":60}}})")));
  ASSERT_EQ(1u, pushes().size());
  EXPECT_EQ("\"Cotton 60\"", memberText(pushes()[0], {"changedproperties", "dynamicActionDescriptions", "program_2",
    "title"}));
  EXPECT_EQ("60", memberText(pushes()[0], {"changedproperties", "dynamicActionDescriptions", "program_2", "params",
    "temp", "default"}));

  // Null JSON removes an existing action and pushes it as null.
  EXPECT_EQ(nullptr, device->updateDynamicActionFromJSON("program_1", JsonObjectPtr()));
  ASSERT_EQ(2u, pushes().size());
  EXPECT_EQ(R"({"dynamicActionDescriptions":{"program_1":null}})", memberText(pushes()[1], {"changedproperties"}));
  EXPECT_FALSE(device->getDynamicDeviceActions()->getAction("program_1"));

  // Removing an unknown id is no error and pushes nothing.
  EXPECT_EQ(nullptr, device->updateDynamicActionFromJSON("unknown", JsonObjectPtr()));
  EXPECT_EQ(2u, pushes().size());
  // JSON without a title is rejected with an error.
  ErrorPtr error = device->updateDynamicActionFromJSON("program_3", JsonObject::parseText("{}"));
  ASSERT_TRUE(Error::notOK(error));
  EXPECT_EQ("Dynamic action must have a title", error->message());
}

TEST_F(DeviceStatePushTest, FirstStateOfAnIdIsFoundAndBothAreListed)
{
  DeviceStatePtr first(new DeviceState(*device, "twin", "first", new TextValueDescriptor("state", true, "a"),
    StateChangedCallback()));
  DeviceStatePtr second(new DeviceState(*device, "twin", "second", new TextValueDescriptor("state", true, "b"),
    StateChangedCallback()));
  device->getDeviceStates()->addState(first);
  device->getDeviceStates()->addState(second);
  EXPECT_EQ(first, device->getDeviceStates()->getState("twin"));
  // Four: the fixture's two states plus both twins, since duplicate ids are kept.
  EXPECT_EQ(4u, device->getDeviceStates()->getStates().size());
  // The constructor clears the optional flag of the value it is given.
  EXPECT_FALSE(first->value()->isOptionalValue());   // a state always needs a value
}

TEST_F(DeviceStatePushTest, StateParamsShowValuesBelowStatesAndDescriptionsElsewhere)
{
  // a state that lists its values as parameters, reached through a row of its own
  class ParamsState : public DeviceState
  {
  public:
    // Adds a "params" row after the table rows of either group, leading into the shared
    // DeviceStateParams.
    ParamsState(SingleDevice& device, DeviceStateParamsPtr params) :
      DeviceState(device, "levels", "", new TextValueDescriptor("state", true, "x"), StateChangedCallback()),
      params(params)
    {
    }
    int propertyCount(int domain, const PropertyDescriptorPtr& parent) override
    {
      int count = DeviceState::propertyCount(domain, parent);
      // One more only where the base gave rows, i.e. at the state's root.
      return count > 0 ? count + 1 : count;
    }
    PropertyDescriptorPtr descriptorAt(int index, int domain, const PropertyDescriptorPtr& parent) override
    {
      static char paramsKey;
      // Static, so the descriptor's pointer to the row stays valid.
      static const PropertyTableRow row = {"params", apiValueObject, 0, &paramsKey};
      if (index < DeviceState::propertyCount(domain, parent)) return DeviceState::descriptorAt(index, domain, parent);
      return new StaticPropertyDescriptor(&row, parent);
    }
    PropertyContainerPtr subContainer(PropertyDescriptorPtr& descriptor, int& domain) override
    {
      // Matched by name; every other row goes to DeviceState.
      if (std::string(descriptor->name()) == "params") return params;
      return DeviceState::subContainer(descriptor, domain);
    }
    DeviceStateParamsPtr params;
  };
  DeviceStateParamsPtr params(new DeviceStateParams);
  params->addValue(new NumericValueDescriptor("low", valueTypeNumeric, valueUnitNone, 0, 10, 1, 2, true));
  params->addValue(new NumericValueDescriptor("high", valueTypeNumeric, valueUnitNone, 0, 10, 1, 0, false));
  device->getDeviceStates()->addState(new ParamsState(*device, params));
  announce();
  // Below "deviceStates" the params read as values, "high" as null; below the descriptions, "low"
  // reads as its own description, including max.
  EXPECT_EQ(R"({"low":2.0,"high":null})", memberText(read(R"({"deviceStates":{"levels":{"params":null}}})"),
    {"deviceStates", "levels", "params"}));
  EXPECT_EQ("10.0", memberText(read(R"({"deviceStateDescriptions":{"levels":{"params":null}}})"),
    {"deviceStateDescriptions", "levels", "params", "low", "max"}));
}

} // namespace
} // namespace ruk
