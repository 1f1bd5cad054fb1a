// The behaviour base: identifiers, the common rows of its property groups, hardware errors and the
// push of its state.

#include "rukvdc/vdc_common/behaviours/kv_behaviour.hpp"

#include <gtest/gtest.h>

#include "device_test_support.hpp"

namespace ruk {
namespace {

/// An input behaviour without own rows, stored in a table of its own.
class TestInput : public KvBehaviour
{
public:
  // Hands no row tables to the base, so all three groups show only the common rows.
  TestInput(Device& device, const std::string& id) : KvBehaviour(device, id) {}
  BehaviourType getType() const override { return behaviourButton; }
  // Gives the behaviour its own settings table, so its settings row is kept apart from other
  // behaviour types.
  const char* sqlTableName() override { return "TestInputSettings"; }
  // Sets the protected index directly. Normally the device (a friend of KvBehaviour) sets it when
  // adding the behaviour.
  void placeAt(size_t newIndex) { index = newIndex; }
};
using TestInputPtr = boost::intrusive_ptr<TestInput>;

/// Reaches behaviours as the elements of "buttonInputDescriptions" and "buttonInputStates" do.
class InputList : public PropertyContainer
{
public:
  explicit InputList(KvBehaviourPtr behaviour) : behaviour(behaviour) {}

  // A list descriptor (one marked with listKey) has exactly one element, the behaviour. At the top
  // level there are the three group lists.
  int propertyCount(int,
    const PropertyDescriptorPtr& parent) override { return parent->hasObjectKey(&listKey) ? 1 : 3; }
  PropertyDescriptorPtr descriptorAt(int index, int, const PropertyDescriptorPtr& parent) override
  {
    // Each list row carries a group key as its field key. For an element, groupOf answers the
    // field key of this row, which tells the behaviour which group is being read.
    static const PropertyTableRow rows[] = {
      {"buttonInputDescriptions", apiValueObject | propFlagContainer, descriptionsGroupKey, &listKey},
      {"buttonInputSettings", apiValueObject | propFlagContainer, settingsGroupKey, &listKey},
      {"buttonInputStates", apiValueObject | propFlagContainer, statesGroupKey, &listKey}
    };
    if (!parent->hasObjectKey(&listKey)) return index < 3 ? new StaticPropertyDescriptor(&rows[index], parent) : nullptr;
    if (index != 0) return PropertyDescriptorPtr();
    DynamicPropertyDescriptor* element = new DynamicPropertyDescriptor(parent);
    // The element is named by getApiId, so a query at version 3 addresses the behaviour "up" by
    // its id, and at version 2 by its index.
    element->propertyName = behaviour->getApiId(parent->getApiVersion());
    element->propertyType = apiValueObject;
    element->propertyFieldKey = 0;
    // Elements share the list's object key, so propertyCount and subContainer can tell a list from
    // its element's parent only by checking the parent descriptor.
    element->propertyObjectKey = &listKey;   // elements share their list's marker
    return element;
  }
  PropertyContainerPtr subContainer(PropertyDescriptorPtr& descriptor, int&) override
  {
    // Only an element (whose parent is a list) descends into the behaviour; the top level and the
    // lists stay in this container.
    bool element = descriptor->parentDescriptor && descriptor->parentDescriptor->hasObjectKey(&listKey);
    return element ? PropertyContainerPtr(behaviour) : PropertyContainerPtr(this);
  }

  static char listKey;
  KvBehaviourPtr behaviour;
};
char InputList::listKey;

// Returns whatever the callback delivered by the time accessProperty returns, or null if it has
// not run; error, when given, receives the callback's error.
ApiValuePtr readAll(PropertyContainer& container, const char* query, int apiVersion, ErrorPtr* error = nullptr)
{
  ApiValuePtr answer;
  container.accessProperty(accessRead, json(query), 0, apiVersion,
    [&](ApiValuePtr result, ErrorPtr err) {
      answer = result;
      if (error) *error = err;
    });
  return answer;
}

/// Lets a test mark an entity as announced, as the host does when the vkVM acknowledged it.
struct Announcer : TestHost
{
  // Sets the protected announced flag through a member pointer formed inside this derived struct,
  // because code outside the class hierarchy cannot name that member.
  static void markAnnounced(KvAddressable& entity) { entity.*(&Announcer::announced) = 1; }
};

class BehaviourTest : public DeviceFixture {};

TEST_F(BehaviourTest, ApiIdIsTheIdFromVersionThreeElseTheIndex)
{
  TestOutputDevicePtr device = newDevice();
  TestInputPtr named(new TestInput(*device, "up"));
  // Index 2 with id "up": version 2 gives "2", version 3 gives "up". An empty id gives "2" at both
  // versions. The db key is the device kVUID, "_" and the index.
  named->placeAt(2);
  EXPECT_EQ("2", named->getApiId(2));
  EXPECT_EQ("up", named->getApiId(3));
  TestInputPtr unnamed(new TestInput(*device, ""));
  unnamed->placeAt(2);
  EXPECT_EQ("2", unnamed->getApiId(2));
  EXPECT_EQ("2", unnamed->getApiId(3));
  EXPECT_EQ(device->getKvUid().getString() + "_2", named->getDbKey());
}

TEST_F(BehaviourTest, GroupsShowTheCommonRowsFirst)
{
  TestOutputDevicePtr device = newDevice();
  TestInputPtr input(new TestInput(*device, "up"));
  PropertyContainerPtr list(new InputList(input));
  ApiValuePtr answer = readAll(*list, "{\"buttonInputDescriptions\":null,\"buttonInputSettings\":null,"
    "\"buttonInputStates\":null}", 3);
  // The id "up" names the element because the query uses version 3.
  ApiValuePtr description = answer->get("buttonInputDescriptions")->get("up");
  ASSERT_TRUE(description);
  EXPECT_EQ("up", description->get("name")->stringValue());   // no hardware name: the id
  EXPECT_EQ("buttonInput", description->get("type")->stringValue());
  // placeAt is never called, so the index keeps its default 0.
  EXPECT_EQ(0, description->get("kvIndex")->int32Value());
  EXPECT_EQ("buttonInput", description->get("x-ruk-behaviourType")->stringValue());
  // The error row appears among the states, not the descriptions; there it reads 0 until a
  // hardware error is set.
  EXPECT_FALSE(description->get("error"));
  ApiValuePtr settings = answer->get("buttonInputSettings")->get("up");
  ASSERT_TRUE(settings);
  std::string key;
  ApiValuePtr value;
  settings->rewindMembers();
  EXPECT_FALSE(settings->nextMember(key, value));   // no settings rows
  EXPECT_EQ(0, answer->get("buttonInputStates")->get("up")->get("error")->int32Value());
  input->setHardwareName("relay 1");
  // Once a hardware name is set, it replaces the id as "name".
  answer = readAll(*list, "{\"buttonInputDescriptions\":{\"up\":{\"name\":null}}}", 3);
  EXPECT_EQ("relay 1", answer->get("buttonInputDescriptions")->get("up")->get("name")->stringValue());
}

TEST_F(BehaviourTest, CommonRowsAreReadOnly)
{
  TestOutputDevicePtr device = newDevice();
  TestInputPtr input(new TestInput(*device, "up"));
  PropertyContainerPtr list(new InputList(input));
  // Every common description row refuses a write of any value; the behaviour's id is used as the
  // element name.
  for (const char* row : {"name", "type", "kvIndex", "x-ruk-behaviourType"}) {
    std::string query = formatString("{\"buttonInputDescriptions\":{\"up\":{\"%s\":\"x\"}}}", row);
    ErrorPtr error;
    list->accessProperty(accessWrite, json(query.c_str()), 0, 3, [&](ApiValuePtr, ErrorPtr err) { error = err; });
    EXPECT_TRUE(Error::notOK(error)) << row;
  }
  ErrorPtr error;
  list->accessProperty(accessWrite, json("{\"buttonInputStates\":{\"up\":{\"error\":3}}}"), 0, 3,
    [&](ApiValuePtr, ErrorPtr err) { error = err; });
  EXPECT_TRUE(Error::notOK(error));
  // The refused write to the state's error row leaves the stored hardware error at 0.
  EXPECT_EQ(0, input->getHardwareError());
}

TEST_F(BehaviourTest, HardwareErrorPushesOnceAndStampsOnce)
{
  TestOutputDevicePtr device = newDevice();
  VkvmConnectionPtr vkvm = startSession();
  Announcer::markAnnounced(*device);
  size_t before = vkvm->sent.size();
  // Moves the clock forward before the first change so the stamp differs from the 0 that means
  // never.
  loop.advanceTestClock(3 * Second);
  MicroSeconds stamped = MainLoop::now();
  device->getOutput()->setHardwareError(4);
  loop.advanceTestClock(Second);
  // Setting the same error again, one second later, neither restamps nor pushes, so exactly one
  // notification is sent.
  device->getOutput()->setHardwareError(4);
  EXPECT_EQ(stamped, device->getOutput()->getHardwareErrorUpdated());
  ASSERT_EQ(before + 1, vkvm->sent.size());
  EXPECT_EQ("pushNotification", vkvm->sent.back().method);
  EXPECT_TRUE(vkvm->sent.back().params->get("changedproperties"));
}

TEST_F(BehaviourTest, PushWithoutSessionSendsNothing)
{
  TestOutputDevicePtr device = newDevice();
  TestInputPtr input(new TestInput(*device, "up"));
  EXPECT_FALSE(input->pushBehaviourState());
  // Without a session neither a free-standing behaviour nor the device's own output sends
  // anything.
  EXPECT_FALSE(device->getOutput()->pushBehaviourState());
}

TEST_F(BehaviourTest, InputPushGoesOutInTheSession)
{
  TestOutputDevicePtr device = newDevice();
  VkvmConnectionPtr vkvm = startSession();
  Announcer::markAnnounced(*device);
  // The input is never added to the device, yet its push still goes out once the device is
  // announced in a session.
  TestInputPtr input(new TestInput(*device, "up"));
  EXPECT_TRUE(input->pushBehaviourState());
  EXPECT_EQ("pushNotification", vkvm->sent.back().method);
}

} // namespace
} // namespace ruk
