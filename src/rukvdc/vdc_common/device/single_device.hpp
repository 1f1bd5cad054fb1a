#pragma once

#include <string>

#include "rukutils/error.hpp"
#include "rukutils/json_object.hpp"
#include "rukvdc/vdc_common/device/custom_actions.hpp"
#include "rukvdc/vdc_common/device/device_action.hpp"
#include "rukvdc/vdc_common/device/device_actions.hpp"
#include "rukvdc/vdc_common/device/device_event.hpp"
#include "rukvdc/vdc_common/device/device_properties.hpp"
#include "rukvdc/vdc_common/device/device_state.hpp"
#include "rukvdc/vdc_common/device/dynamic_device_actions.hpp"
#include "rukvdc/vdc_common/device/simple_cmd_scene.hpp"
#include "rukvdc/vdc_common/device/standard_actions.hpp"
#include "rukvdc/vdc_common/host/device.hpp"

namespace ruk {

class SingleDevice;
using SingleDevicePtr = boost::intrusive_ptr<SingleDevice>;

/// A device that stands for one appliance and offers the single-device features of the vDC API:
/// device actions the vkVM invokes ("invokeDeviceAction", or a scene command naming an action), states
/// and events it pushes, properties the vkVM reads and writes, and custom actions stored with its
/// settings. Base of the connectors' device classes, which add their actions, states, events and
/// properties to the containers while they construct the device; identifying the hardware stays theirs.
class SingleDevice : public Device
{
  typedef Device inherited;

public:
  /// enableFeatures: creates every container but the standard actions.
  SingleDevice(Vdc* vdc, bool enableFeatures);
  ~SingleDevice() override;

  /// Creates the containers still missing (all but the standard actions); again changes nothing.
  void enableSingleDeviceFeatures();
  /// The containers, and the standard actions.
  void enableStandardActions();

  // ---- the containers (null until enabled)

  DeviceActionsPtr getDeviceActions() const { return deviceActions; }
  DynamicDeviceActionsPtr getDynamicDeviceActions() const { return dynamicDeviceActions; }
  CustomActionsPtr getCustomActions() const { return customActions; }
  StandardActionsPtr getStandardActions() const { return standardActions; }
  DeviceStatesPtr getDeviceStates() const { return deviceStates; }
  DeviceEventsPtr getDeviceEvents() const { return deviceEvents; }
  DevicePropertiesPtr getDeviceProperties() const { return deviceProperties; }

  // ---- actions

  /// Looks the id up in the custom, standard, dynamic and device actions, in this order; the first
  /// that has it takes the call. done gets the action's status, 501 for an id nobody has and 400 for
  /// params that are not an object (none, or null, counts as an empty object).
  void invokeDeviceAction(const std::string& actionId, ApiValuePtr params, StatusCallback done);
  /// "invokeDeviceAction" (once the features are enabled); everything else goes to the device.
  ErrorPtr handleMethod(const VdcApiRequestPtr& request, const std::string& method, const ApiValuePtr& params) override;
  /// A command scene whose command names an action starts that action and ends the scene call.
  bool prepareSceneCall(KvScenePtr scene) override;

  // ---- persistence: the device's rows and the custom actions

  /// Custom actions that cannot be read are logged; the settings are loaded all the same.
  ErrorPtr load() override;
  [[nodiscard]] ErrorPtr save() override;
  ErrorPtr forget() override;
  bool isDirty() override;
  void clearDirty() override;

  /// Appends the device actions, standard actions, states, events and property names; dynamic and
  /// custom actions never change the model.
  void addToModelUIDHash(std::string& hashInput) override;

  // ---- property container: nine rows behind the device's own, once the features are enabled

  int propertyCount(int domain, const PropertyDescriptorPtr& parentDescriptor) override;
  PropertyDescriptorPtr descriptorAt(int propIndex, int domain, const PropertyDescriptorPtr& parentDescriptor) override;
  PropertyContainerPtr subContainer(PropertyDescriptorPtr& descriptor, int& domain) override;

  // ---- JSON descriptions of actions, states, events and properties

  /// Builds the "actions", "dynamicactions", "states", "events" and "properties" of the description;
  /// the first error ends it, keeping what was built before.
  ErrorPtr configureFromDescriptionJSON(JsonObjectPtr description);
  /// One static or dynamic action; a dynamic one with push replaces or adds it and pushes the change.
  ErrorPtr addActionFromDescription(bool dynamic, JsonObjectPtr json, const std::string& actionId, bool push);
  /// null (or JSON null) removes the dynamic action (pushing the removal); else adds or replaces it.
  ErrorPtr updateDynamicActionFromJSON(const std::string& actionId, JsonObjectPtr json);
  /// "autoaddstandardactions" and "standardactions".
  ErrorPtr standardActionsFromJSON(JsonObjectPtr json);
  /// A standard action "std.<id>" for every device action, with the action's defaults as presets.
  void autoAddStandardActions();
  /// The parameters that have a value, in their external form.
  static JsonObjectPtr actionDefaultParamsJSON(DeviceActionPtr action);
  /// A value descriptor named name from a value object ("type", "siunit", "min", "max", "resolution",
  /// "values", "default").
  static ErrorPtr valueDescriptorFromJSON(ValueDescriptorPtr& value, JsonObjectPtr json, const std::string& name);

  // ---- factory hooks of the JSON descriptions, for device classes with their own objects

  /// Static actions; base: a plain DeviceAction without title.
  virtual ErrorPtr actionFromJSON(DeviceActionPtr& action, JsonObjectPtr json, const std::string& actionId,
    const std::string& description, const std::string& category);
  /// Dynamic actions; base: a plain DeviceAction with the title.
  virtual ErrorPtr dynamicActionFromJSON(DeviceActionPtr& action, JsonObjectPtr json, const std::string& actionId,
    const std::string& description, const std::string& title, const std::string& category);
  /// Base: valueDescriptorFromJSON. A null parameter is skipped.
  virtual ErrorPtr parameterFromJSON(ValueDescriptorPtr& parameter, JsonObjectPtr json, const std::string& name);
  /// Base: a DeviceState without changed handler.
  virtual ErrorPtr stateFromJSON(DeviceStatePtr& state, JsonObjectPtr json, const std::string& stateId,
    const std::string& description, ValueDescriptorPtr value);
  /// Base: a DeviceEvent.
  virtual ErrorPtr eventFromJSON(DeviceEventPtr& event, JsonObjectPtr json, const std::string& eventId,
    const std::string& description);
  /// Base: valueDescriptorFromJSON.
  virtual ErrorPtr propertyFromJSON(ValueDescriptorPtr& property, JsonObjectPtr json, const std::string& name);

protected:
  DeviceActionsPtr deviceActions;             // owned; the device's own actions
  DynamicDeviceActionsPtr dynamicDeviceActions;   // owned; actions that come and go at run time
  CustomActionsPtr customActions;             // owned; user-defined, stored with the device
  StandardActionsPtr standardActions;         // owned; only for devices described with standard actions
  DeviceStatesPtr deviceStates;               // owned
  DeviceEventsPtr deviceEvents;               // owned
  DevicePropertiesPtr deviceProperties;       // owned; released first

private:
  ErrorPtr statesFromJSON(JsonObjectPtr states);
  ErrorPtr eventsFromJSON(JsonObjectPtr events);
  ErrorPtr propertiesFromJSON(JsonObjectPtr properties);
  /// Runs the action that the action text of a scene command names, with the parameters of its text.
  void invokeSceneCommandAction(SimpleCmdScenePtr scene, const std::string& actionText);
};

} // namespace ruk
