#pragma once

#include <list>
#include <string>
#include <vector>

#include "rukvdc/vdc_common/device/named_child_list.hpp"
#include "rukvdc/vdc_common/property/property_container.hpp"

namespace ruk {

class SingleDevice;

class DeviceEvent;
using DeviceEventPtr = boost::intrusive_ptr<DeviceEvent>;
/// Events pushed together, in the order they are listed.
using DeviceEventsList = std::list<DeviceEventPtr>;

/// A named occurrence without a value (a program finished, a door was opened) that a single device
/// announces in "deviceEventDescriptions" and sends to the vkVM, as a rule along with the state change
/// that caused it.
class DeviceEvent : public PropertyContainer
{
  typedef PropertyContainer inherited;

public:
  DeviceEvent(SingleDevice& device, const std::string& eventId, const std::string& description);

  const std::string& getId() const { return eventId; }
  const std::string& getDescription() const { return description; }
  SingleDevice& getDevice() const { return device; }

  // ---- property container: "description", only in the event-description group, read-only

  int propertyCount(int domain, const PropertyDescriptorPtr& parentDescriptor) override;
  PropertyDescriptorPtr descriptorAt(int propIndex, int domain, const PropertyDescriptorPtr& parentDescriptor) override;
  bool accessValue(PropertyAccessMode mode, const ApiValuePtr& propValue,
    const PropertyDescriptorPtr& descriptor) override;

private:
  std::string eventId;                // name in the property tree and in pushes
  std::string description;
  SingleDevice& device;               // not owned; owns this event through its events list
};

class DeviceEvents;
using DeviceEventsPtr = boost::intrusive_ptr<DeviceEvents>;

/// The events of a single device, in the order they were added; shown as one object with a member
/// per event, named by its id.
class DeviceEvents : public NamedChildList<DeviceEvent, &DeviceEvent::getId>
{
public:
  explicit DeviceEvents(SingleDevice& device);

  /// Marker of the device's "deviceEventDescriptions" row.
  static PropertyObjectKey descriptionsKey();

  /// Appends; ids are not checked for duplicates.
  void addEvent(DeviceEventPtr event) { if (event) children.push_back(event); }
  /// The first event with exactly that id; null when none.
  DeviceEventPtr getEvent(const std::string& eventId) const { return childNamed(eventId); }
  const std::vector<DeviceEventPtr>& getEvents() const { return children; }
  /// Pushes the event of that id on its own; false when there is none or nothing could be pushed.
  bool pushEvent(const std::string& eventId);
  /// Pushes events that come without a state change; false when nothing could be pushed.
  bool pushEvents(DeviceEventsList eventList);
  /// Appends ":" and the id of every event: the events are part of the model's identity.
  void addToModelUIDHash(std::string& hashText) const { appendNames(hashText); }

private:
  SingleDevice& device;               // not owned; owns this list
};

} // namespace ruk
