/*
 * Describes a device's independent events and pushes their occurrence. A DeviceEvent shows a
 * single read-only "description" row, but only when its object is reached through the device row
 * keyed with descriptionsKey; otherwise it defers to the inherited container. DeviceEvents looks
 * events up by identifier. pushEvents sends one notification over the host's current session
 * connection, holding a null member per event identifier; without a connection it only logs and
 * returns false.
 */
#include "rukvdc/vdc_common/device/device_event.hpp"

#include <iterator>

#include "rukutils/logger.hpp"
#include "rukvdc/vdc_common/device/single_device.hpp"
#include "rukvdc/vdc_common/host/vdc_host.hpp"

namespace ruk {

namespace {

// Only the addresses of these two are used, as object keys of descriptors.
char eventDescriptionsGroupKey; // the device's "deviceEventDescriptions" row
char eventLevelKey;             // an event's own rows

const PropertyTableRow eventProperties[] = {
  {"description", apiValueString, 0, &eventLevelKey}
};

} // namespace

// MARK: DeviceEvent

DeviceEvent::DeviceEvent(SingleDevice& device, const std::string& eventId, const std::string& description) :
  eventId(eventId),
  description(description),
  device(device)
{
}

int DeviceEvent::propertyCount(int domain, const PropertyDescriptorPtr& parentDescriptor)
{
  // the event's element descriptor hangs below the device row through which it is reached
  const PropertyDescriptorPtr& group = parentDescriptor->parentDescriptor;
  // Reached any other way, or below its root, the event reports the inherited count.
  if (parentDescriptor->isRootOfObject() && group && group->hasObjectKey(&eventDescriptionsGroupKey)) {
    return static_cast<int>(std::size(eventProperties));
  }
  return inherited::propertyCount(domain, parentDescriptor);
}

PropertyDescriptorPtr DeviceEvent::descriptorAt(int propIndex, int domain,
  const PropertyDescriptorPtr& parentDescriptor)
{
  if (propIndex < 0 || propIndex >= propertyCount(domain, parentDescriptor)) return PropertyDescriptorPtr();
  // A new descriptor per request, hung below the caller's descriptor; its row's key lets
  // accessValue recognise it.
  return new StaticPropertyDescriptor(&eventProperties[propIndex], parentDescriptor);
}

bool DeviceEvent::accessValue(PropertyAccessMode mode, const ApiValuePtr& propValue,
  const PropertyDescriptorPtr& descriptor)
{
  if (!descriptor->hasObjectKey(&eventLevelKey)) return inherited::accessValue(mode, propValue, descriptor);
  // The description is read-only.
  if (mode != accessRead) return false;
  propValue->setStringValue(description);
  return true;
}

// MARK: DeviceEvents

DeviceEvents::DeviceEvents(SingleDevice& device) :
  device(device)
{
}

PropertyObjectKey DeviceEvents::descriptionsKey()
{
  return &eventDescriptionsGroupKey;
}

bool DeviceEvents::pushEvent(const std::string& eventId)
{
  // An unknown identifier returns false without logging or sending.
  DeviceEventPtr event = getEvent(eventId);
  if (!event) return false;
  return pushEvents(DeviceEventsList{event});
}

bool DeviceEvents::pushEvents(DeviceEventsList eventList)
{
  VdcApiConnectionPtr connection = device.getVdcHost().getSessionConnection();
  // An empty list returns false before anything is logged.
  if (eventList.empty()) return false;
  // Without a connection the heading reads "Not announced, not pushing".
  DEVICE_LOG(device, LOG_NOTICE_LVL, "%spushing: independent event(s):", connection ? "" : "Not announced, not ");
  if (!connection) {
    for (const DeviceEventPtr& event : eventList) {
      DEVICE_LOG(device, LOG_NOTICE_LVL, "- event '%s' not pushed", event->getId().c_str());
    }
    return false;
  }
  ApiValuePtr eventsValue = connection->newApiValue();
  // No value from the connection means nothing is sent.
  if (!eventsValue) return false;
  eventsValue->setType(apiValueObject);
  for (const DeviceEventPtr& event : eventList) {
    // Each event goes in as its identifier with a null value.
    eventsValue->add(event->getId(), eventsValue->newNull());
    DEVICE_LOG(device, LOG_NOTICE_LVL, "- event '%s'", event->getId().c_str());
  }
  // Returns pushNotification's result, with an empty first value, the events object and the
  // connection's API version.
  return device.pushNotification(ApiValuePtr(), eventsValue, 0, connection->getApiVersion());
}

} // namespace ruk
