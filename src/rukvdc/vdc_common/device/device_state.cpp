/*
 * Gives each DeviceState two views in the property tree, chosen by the device group through which
 * the state is reached: description rows (description, update interval, value description) or
 * value rows (value, age, changed). pushWithEvents stamps the push time and runs the changed
 * handler, which may append events, before it looks for a session, so both happen even when
 * nothing can be sent. It then names the state and any events in one push notification.
 * DeviceStateParams shows a ValueList as current values at any depth below the states row, and as
 * descriptions everywhere else.
 */
#include "rukvdc/vdc_common/device/device_state.hpp"

#include <iterator>

#include "rukutils/logger.hpp"
#include "rukvdc/vdc_common/device/single_device.hpp"
#include "rukvdc/vdc_common/host/vdc_host.hpp"

namespace ruk {

namespace {

// Only the address of each char is used, as a unique marker.
char stateDescriptionsGroupKey; // the device's "deviceStateDescriptions" row
char stateValuesGroupKey;       // the device's "deviceStates" row
char stateDescriptionKey;       // a state's rows in the description group
char stateValueKey;             // a state's rows in the value group

// Field keys equal row positions: descriptorAt indexes the tables by propIndex and accessValue
// switches on the field key.
enum : size_t { descriptionField, updateIntervalField, valueDescriptionField };
enum : size_t { valueField, ageField, changedField };

// Row order must follow the first enum, e.g. "updateInterval" at index 1 is updateIntervalField.
const PropertyTableRow stateDescriptionProperties[] = {
  {"description", apiValueString, descriptionField, &stateDescriptionKey},
  {"updateInterval", apiValueDouble, updateIntervalField, &stateDescriptionKey},
  {"value", apiValueObject, valueDescriptionField, &stateDescriptionKey}
};

// "value" has null type so it can hold a value of any kind.
const PropertyTableRow stateValueProperties[] = {
  {"value", apiValueNull, valueField, &stateValueKey},
  {"age", apiValueDouble, ageField, &stateValueKey},
  {"changed", apiValueDouble, changedField, &stateValueKey}
};

/// The group marker of the device row through which an element of a list is reached.
PropertyObjectKey groupOfElement(const PropertyDescriptorPtr& elementDescriptor)
{
  // For a state reached through "deviceStates", the parent is that row, so stateValuesGroupKey is
  // returned.
  if (!elementDescriptor || !elementDescriptor->parentDescriptor) return nullptr;
  return elementDescriptor->parentDescriptor->objectKey();
}

/// Seconds since a time of the monotonic clock; null when the time is 0 (never).
void setSecondsSince(ApiValuePtr propValue, MicroSeconds time)
{
  if (time == 0) {
    propValue->setNull();
    return;
  }
  // Elapsed time of the monotonic clock, e.g. a value stamped 3 seconds ago reads as 3.0.
  propValue->setDoubleValue(static_cast<double>(MainLoop::now() - time) / Second);
}

} // namespace

// MARK: DeviceState

DeviceState::DeviceState(SingleDevice& device, const std::string& stateId, const std::string& description,
  ValueDescriptorPtr value, StateChangedCallback changedHandler) :
  stateId(stateId),
  stateValue(value),
  stateChangedHandler(changedHandler),
  description(description),
  device(device)
{
  if (stateValue) stateValue->setOptional(false);
}

bool DeviceState::push()
{
  return pushWithEvents(DeviceEventsList());
}

bool DeviceState::pushWithEvent(DeviceEventPtr event)
{
  DeviceEventsList events;
  // A null event is dropped, so pushWithEvent(null) behaves like push().
  if (event) events.push_back(event);
  return pushWithEvents(events);
}

bool DeviceState::pushWithEvents(DeviceEventsList events)
{
  VdcApiConnectionPtr connection = device.getVdcHost().getSessionConnection();
  // The guard avoids building the value string when notice logging is off; without a connection
  // the line begins "Not announced, not pushing".
  if (LOGENABLED(LOG_NOTICE_LVL)) {
    device.entityLog(LOG_NOTICE_LVL, "%spushing: state '%s' changed to '%s'", connection ? "" : "Not announced, not ",
      stateId.c_str(), stateValue ? stateValue->getStringValue(false, false).c_str() : "");
  }
  // Stamped and handled before the connection check; the handler gets the list by reference, so
  // events it appends are pushed, or logged as not pushed.
  lastPush = MainLoop::now();
  if (stateChangedHandler) stateChangedHandler(DeviceStatePtr(this), events);
  if (!connection) {
    for (const DeviceEventPtr& event : events) {
      DEVICE_LOG(device, LOG_NOTICE_LVL, "- event '%s' not pushed", event->getId().c_str());
    }
    return false;
  }
  ApiValuePtr query = connection->newApiValue();
  // Fails without logging the events.
  if (!query) return false;
  query->setType(apiValueObject);
  ApiValuePtr statesQuery = query->newObject();
  // A null member asks for the state by id; the tests show the push then carries its value, age
  // and changed.
  statesQuery->add(stateId, query->newNull());
  query->add("deviceStates", statesQuery);
  ApiValuePtr eventsValue;
  // With no events eventsValue stays null, and the test shows the push then has no "deviceevents"
  // member.
  if (!events.empty()) {
    eventsValue = query->newObject();
    for (const DeviceEventPtr& event : events) {
      eventsValue->add(event->getId(), query->newNull());
      DEVICE_LOG(device, LOG_NOTICE_LVL, "- pushing event '%s' along with state change", event->getId().c_str());
    }
  }
  // Only this result tells whether anything went out; the test shows false with a session that has
  // not answered the announcement.
  return device.pushNotification(query, eventsValue, 0, connection->getApiVersion());
}

int DeviceState::propertyCount(int domain, const PropertyDescriptorPtr& parentDescriptor)
{
  // Only at the root of the state object does the group decide the count; other parents go to the
  // base class.
  if (parentDescriptor->isRootOfObject()) {
    PropertyObjectKey group = groupOfElement(parentDescriptor);
    if (group == &stateDescriptionsGroupKey) return static_cast<int>(std::size(stateDescriptionProperties));
    if (group == &stateValuesGroupKey) return static_cast<int>(std::size(stateValueProperties));
  }
  return inherited::propertyCount(domain, parentDescriptor);
}

PropertyDescriptorPtr DeviceState::descriptorAt(int propIndex, int domain,
  const PropertyDescriptorPtr& parentDescriptor)
{
  // Any index outside the count gives null.
  if (propIndex < 0 || propIndex >= propertyCount(domain, parentDescriptor)) return PropertyDescriptorPtr();
  // Every group other than the descriptions group, the values group among them, uses the value
  // table.
  bool descriptions = groupOfElement(parentDescriptor) == &stateDescriptionsGroupKey;
  const PropertyTableRow* rows = descriptions ? stateDescriptionProperties : stateValueProperties;
  // The descriptor points into a static table that outlives it.
  return new StaticPropertyDescriptor(&rows[propIndex], parentDescriptor);
}

PropertyContainerPtr DeviceState::subContainer(PropertyDescriptorPtr& descriptor, int& domain)
{
  // Only the "value" row of a description hands off to the value descriptor, whose own description
  // then appears nested there.
  if (descriptor->hasObjectKey(&stateDescriptionKey) && descriptor->fieldKey() == valueDescriptionField) {
    return stateValue;
  }
  return inherited::subContainer(descriptor, domain);
}

bool DeviceState::accessValue(PropertyAccessMode mode, const ApiValuePtr& propValue,
  const PropertyDescriptorPtr& descriptor)
{
  bool descriptionRow = descriptor->hasObjectKey(&stateDescriptionKey);
  if (!descriptionRow && !descriptor->hasObjectKey(&stateValueKey)) {
    return inherited::accessValue(mode, propValue, descriptor);
  }
  // Both kinds of rows can only be read; writes fail.
  if (mode != accessRead) return false;
  if (descriptionRow) {
    switch (descriptor->fieldKey()) {
      case descriptionField: propValue->setStringValue(description); return true;
      // Kept in microseconds, shown in seconds, e.g. 1500000 reads as 1.5.
      case updateIntervalField: propValue->setDoubleValue(static_cast<double>(updateInterval) / Second); return true;
      default: return false;
    }
  }
  switch (descriptor->fieldKey()) {
    case valueField:
      // With no value descriptor the read fails; a descriptor that gives no value reads as null.
      if (!stateValue) return false;
      if (!stateValue->getValue(propValue, false, false)) propValue->setNull();
      return true;
    case ageField:
      // A missing value counts as never updated, so age and changed read as null.
      setSecondsSince(propValue, stateValue ? stateValue->getLastUpdate() : 0);
      return true;
    case changedField:
      setSecondsSince(propValue, stateValue ? stateValue->getLastChange() : 0);
      return true;
    default:
      return false;
  }
}

// MARK: DeviceStates

PropertyObjectKey DeviceStates::descriptionsKey()
{
  return &stateDescriptionsGroupKey;
}

PropertyObjectKey DeviceStates::valuesKey()
{
  return &stateValuesGroupKey;
}

// MARK: DeviceStateParams

bool DeviceStateParams::belowStateValues(PropertyDescriptorPtr descriptor)
{
  // Walks every ancestor, so elements nested at any depth below the states row count as values.
  for (; descriptor; descriptor = descriptor->parentDescriptor) {
    if (descriptor->hasObjectKey(&stateValuesGroupKey)) return true;
  }
  return false;
}

PropertyDescriptorPtr DeviceStateParams::descriptorAt(int propIndex, int domain,
  const PropertyDescriptorPtr& parentDescriptor)
{
  PropertyDescriptorPtr descriptor = inherited::descriptorAt(propIndex, domain, parentDescriptor);
  // Below the states row the type becomes null; elsewhere the member keeps the type of a
  // description.
  if (descriptor && belowStateValues(parentDescriptor)) {
    // the value's own kind: the member holds the value, not its description
    static_cast<DynamicPropertyDescriptor*>(descriptor.get())->propertyType = apiValueNull;
  }
  return descriptor;
}

bool DeviceStateParams::accessValue(PropertyAccessMode mode, const ApiValuePtr& propValue,
  const PropertyDescriptorPtr& descriptor)
{
  // Only reads of elements below the states row are answered here; writes and descriptions go to
  // the base class.
  if (mode != accessRead || !descriptor->hasObjectKey(elementKey()) || !belowStateValues(descriptor)) {
    return inherited::accessValue(mode, propValue, descriptor);
  }
  ValueDescriptorPtr value = childOf(descriptor);
  if (!value) return false;
  // The test shows a parameter with no value to give, "high", reading as null.
  if (!value->getValue(propValue, false, false)) propValue->setNull();
  return true;
}

} // namespace ruk
