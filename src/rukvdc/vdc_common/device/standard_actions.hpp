#pragma once

#include <string>
#include <vector>

#include "rukutils/json_object.hpp"
#include "rukvdc/vdc_common/device/action_macro.hpp"
#include "rukvdc/vdc_common/device/device_actions.hpp"
#include "rukvdc/vdc_common/property/property_container.hpp"

namespace ruk {

class Device;

class StandardAction;
using StandardActionPtr = boost::intrusive_ptr<StandardAction>;

/// A predefined action macro of a device.
class StandardAction : public ActionMacro
{
  typedef ActionMacro inherited;

public:
  StandardAction(Device& device, DeviceActionsPtr deviceActions, const std::string& actionId,
    const std::string& title);

  /// Adds one member to the presets.
  void addPresetParam(const std::string& name, JsonObjectPtr value);
};

class StandardActions;
using StandardActionsPtr = boost::intrusive_ptr<StandardActions>;

/// The standard actions of a device, shown as one object with a member per action; not deletable.
class StandardActions : public PropertyContainer
{
  typedef PropertyContainer inherited;

public:
  explicit StandardActions(Device& device);

  void addStandardAction(StandardActionPtr action);
  /// Appends ":" and the identifier of each standard action.
  void addToModelUIDHash(std::string& hashText);
  /// False, without calling completed, when no standard action has that identifier.
  bool call(const std::string& actionId, ApiValuePtr params, StatusCallback completed);
  StandardActionPtr getAction(const std::string& actionId) const;
  const std::vector<StandardActionPtr>& getActions() const { return actions; }

  int propertyCount(int domain, PropertyDescriptorPtr parentDescriptor) override;
  PropertyDescriptorPtr descriptorAt(int propIndex, int domain, PropertyDescriptorPtr parentDescriptor) override;
  PropertyContainerPtr subContainer(PropertyDescriptorPtr& descriptor, int& domain) override;

private:
  static bool isListLevel(const PropertyDescriptorPtr& parentDescriptor);

  std::vector<StandardActionPtr> actions;   // owned, in order of adding
  Device& device;                           // not owned; owns this list
};

} // namespace ruk
