#pragma once

#include <string>

#include "rukutils/error.hpp"
#include "rukutils/json_object.hpp"
#include "rukvdc/vdc_common/api/api_value.hpp"
#include "rukvdc/vdc_common/device/device_action.hpp"
#include "rukvdc/vdc_common/device/device_actions.hpp"
#include "rukvdc/vdc_common/property/property_container.hpp"

namespace ruk {

class Device;

class ActionMacro;
using ActionMacroPtr = boost::intrusive_ptr<ActionMacro>;

/// An action built on one of the device's actions with preset parameters: a call fills in the presets
/// for the parameters it does not give and calls that device action.
class ActionMacro : public PropertyContainer
{
  typedef PropertyContainer inherited;

public:
  /// deviceActions: the device's own actions, the only ones a macro can be based on.
  ActionMacro(Device& device, DeviceActionsPtr deviceActions);

  /// Bases the macro on the device action with that identifier (an old "std." prefix is dropped when
  /// needed) and takes the parameters that fit it as presets.
  ErrorPtr configureMacro(const std::string& deviceActionId, JsonObjectPtr params);
  /// Copies the members of given that fit the base action into validated, a new object of the JSON
  /// kind; with skipInvalid members that do not fit are left out, otherwise they fail the validation.
  ErrorPtr validateParams(ApiValuePtr given, ApiValuePtr& validated, bool skipInvalid);
  /// Calls the base action with params completed by the presets; 500 without base action.
  void call(ApiValuePtr params, StatusCallback completed);

  const std::string& getId() const { return actionId; }
  const std::string& getTitle() const { return title; }
  DeviceActionPtr getBaseAction() const { return baseAction; }
  /// The presets, an object of the JSON kind.
  ApiValuePtr getPresetParams() const { return params; }

  // ---- property container: "action", "title", "description", "params"

  int propertyCount(int domain, const PropertyDescriptorPtr& parentDescriptor) override;
  PropertyDescriptorPtr descriptorAt(int propIndex, int domain, const PropertyDescriptorPtr& parentDescriptor) override;
  bool accessValue(PropertyAccessMode mode, const ApiValuePtr& propValue,
    const PropertyDescriptorPtr& descriptor) override;

protected:
  enum MacroField : size_t { actionField, titleField, descriptionField, paramsField };
  /// Marker of a macro's own level.
  static PropertyObjectKey macroKey();

  Device& device;                     // not owned; owns this macro
  DeviceActionsPtr deviceActions;     // the device's actions; shared with the device
  std::string actionId;               // the macro's own identifier
  std::string title;
  int flags = 0;                      // stored with custom actions; no bit interpreted here
  DeviceActionPtr baseAction;         // the device action called; null when unknown
  ApiValuePtr params;                 // preset parameters: an object of the JSON kind
};

} // namespace ruk
