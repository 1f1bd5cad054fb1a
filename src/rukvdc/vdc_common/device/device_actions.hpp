#pragma once

#include <string>
#include <vector>

#include "rukutils/error.hpp"
#include "rukvdc/vdc_common/device/device_action.hpp"
#include "rukvdc/vdc_common/property/property_container.hpp"

namespace ruk {

class DeviceActions;
using DeviceActionsPtr = boost::intrusive_ptr<DeviceActions>;

/// The actions of a device, in the order they were added; shown as one object with a member per
/// action, named by its identifier.
class DeviceActions : public PropertyContainer
{
  typedef PropertyContainer inherited;

public:
  /// Marker that the device's properties holding action lists carry as object key.
  static PropertyObjectKey actionListKey();

  void addAction(DeviceActionPtr action);
  /// The first action with that identifier, or null.
  DeviceActionPtr getAction(const std::string& actionId) const;
  /// False, without calling completed, when there is no such action; otherwise the action's call.
  bool call(const std::string& actionId, ApiValuePtr params, StatusCallback completed);
  /// Appends ":" and the identifier of every action: the actions are part of the model's identity.
  void addToModelUIDHash(std::string& hashText);
  const std::vector<DeviceActionPtr>& getActions() const { return actions; }

  int propertyCount(int domain, PropertyDescriptorPtr parentDescriptor) override;
  PropertyDescriptorPtr descriptorAt(int propIndex, int domain, PropertyDescriptorPtr parentDescriptor) override;
  PropertyContainerPtr subContainer(PropertyDescriptorPtr& descriptor, int& domain) override;

protected:
  /// The list level: the object of the list itself.
  static bool isListLevel(const PropertyDescriptorPtr& parentDescriptor);

  std::vector<DeviceActionPtr> actions;   // owned, in order of adding
};

} // namespace ruk
