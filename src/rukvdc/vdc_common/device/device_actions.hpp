#pragma once

#include <string>
#include <vector>

#include "rukutils/error.hpp"
#include "rukvdc/vdc_common/device/device_action.hpp"
#include "rukvdc/vdc_common/device/named_child_list.hpp"

namespace ruk {

class DeviceActions;
using DeviceActionsPtr = boost::intrusive_ptr<DeviceActions>;

/// The actions of a device, in the order they were added; shown as one object with a member per
/// action, named by its identifier.
class DeviceActions : public NamedChildList<DeviceAction, &DeviceAction::getId>
{
public:
  DeviceActions();

  /// Marker that the device's properties holding action lists carry as object key.
  static PropertyObjectKey actionListKey();

  void addAction(DeviceActionPtr action) { children.push_back(action); }
  /// The first action with that identifier, or null.
  DeviceActionPtr getAction(const std::string& actionId) const { return childNamed(actionId); }
  /// Appends ":" and the identifier of every action: the actions are part of the model's identity.
  void addToModelUIDHash(std::string& hashText) const { appendNames(hashText); }
  const std::vector<DeviceActionPtr>& getActions() const { return children; }
};

} // namespace ruk
