#pragma once

#include <functional>
#include <string>
#include <vector>

#include "rukutils/main_loop.hpp"
#include "rukvdc/vdc_common/device/device_event.hpp"
#include "rukvdc/vdc_common/device/named_child_list.hpp"
#include "rukvdc/vdc_common/device/value_descriptor.hpp"
#include "rukvdc/vdc_common/device/value_list.hpp"
#include "rukvdc/vdc_common/property/property_container.hpp"

namespace ruk {

class SingleDevice;

class DeviceState;
using DeviceStatePtr = boost::intrusive_ptr<DeviceState>;

/// Runs before each push of a state; it may append events, which go out along with the state.
using StateChangedCallback = std::function<void(DeviceStatePtr state, DeviceEventsList& events)>;

/// A named, typed value of a single device (an operation state, a program phase, a battery level)
/// that the device describes in "deviceStateDescriptions", shows in "deviceStates" and pushes to the
/// vkVM whenever the connector decides that it changed; the state itself compares nothing.
class DeviceState : public PropertyContainer
{
  typedef PropertyContainer inherited;

public:
  /// The value is made non-optional: a state always has to be given a value.
  DeviceState(SingleDevice& device, const std::string& stateId, const std::string& description,
    ValueDescriptorPtr value, StateChangedCallback changedHandler);

  const std::string& getId() const { return stateId; }
  const std::string& getDescription() const { return description; }
  /// Connectors set the value through it and push when a setter says it changed.
  ValueDescriptorPtr value() const { return stateValue; }
  MicroSeconds getUpdateInterval() const { return updateInterval; }
  void setUpdateInterval(MicroSeconds interval) { updateInterval = interval; }
  /// When a push was last attempted; 0 before the first.
  MicroSeconds getLastPush() const { return lastPush; }

  bool push();
  bool pushWithEvent(DeviceEventPtr event);
  /// Pushes the state's value group with the events (and those the changed handler adds); true when
  /// the push notification went out.
  bool pushWithEvents(DeviceEventsList events);

  // ---- property container: description or value rows, by the group the state is reached through

  int propertyCount(int domain, const PropertyDescriptorPtr& parentDescriptor) override;
  PropertyDescriptorPtr descriptorAt(int propIndex, int domain, const PropertyDescriptorPtr& parentDescriptor) override;
  PropertyContainerPtr subContainer(PropertyDescriptorPtr& descriptor, int& domain) override;
  /// Reads only.
  bool accessValue(PropertyAccessMode mode, const ApiValuePtr& propValue,
    const PropertyDescriptorPtr& descriptor) override;

private:
  std::string stateId;                // name in both groups and in pushes
  ValueDescriptorPtr stateValue;      // owned; description and current value
  StateChangedCallback stateChangedHandler;   // may be empty
  std::string description;
  MicroSeconds updateInterval = 0;    // shown in seconds
  MicroSeconds lastPush = 0;          // monotonic time of the last push attempt; 0 = none
  SingleDevice& device;               // not owned; owns this state through its states list
};

class DeviceStates;
using DeviceStatesPtr = boost::intrusive_ptr<DeviceStates>;

/// The states of a single device in the order they were added, one member per state.
class DeviceStates : public NamedChildList<DeviceState, &DeviceState::getId>
{
public:
  /// Marker of the device's "deviceStateDescriptions" row.
  static PropertyObjectKey descriptionsKey();
  /// Marker of the device's "deviceStates" row.
  static PropertyObjectKey valuesKey();

  /// Appends; ids are not checked for duplicates.
  void addState(DeviceStatePtr state) { if (state) children.push_back(state); }
  /// The first state with exactly that id; null when none.
  DeviceStatePtr getState(const std::string& stateId) const { return childNamed(stateId); }
  const std::vector<DeviceStatePtr>& getStates() const { return children; }
  /// Appends ":" and the id of every state: the states are part of the model's identity.
  void addToModelUIDHash(std::string& hashText) const { appendNames(hashText); }
};

class DeviceStateParams;
using DeviceStateParamsPtr = boost::intrusive_ptr<DeviceStateParams>;

/// Several values shown as the parameters of one state value: below the state-value group each
/// member holds its descriptor's current value, elsewhere its description.
class DeviceStateParams : public ValueList
{
  typedef ValueList inherited;

public:
  PropertyDescriptorPtr descriptorAt(int propIndex, int domain, const PropertyDescriptorPtr& parentDescriptor) override;
  bool accessValue(PropertyAccessMode mode, const ApiValuePtr& propValue,
    const PropertyDescriptorPtr& descriptor) override;

private:
  /// Reached through the device's "deviceStates".
  static bool belowStateValues(PropertyDescriptorPtr descriptor);
};

} // namespace ruk
