#pragma once

#include <vector>

#include "rukvdc/vdc_common/device/device_actions.hpp"

namespace ruk {

class DynamicDeviceActions;
using DynamicDeviceActionsPtr = boost::intrusive_ptr<DynamicDeviceActions>;

/// Actions that come and go while the device runs; every change is pushed to the vkVM as a change of
/// the device's "dynamicActionDescriptions".
class DynamicDeviceActions : public DeviceActions
{
  typedef DeviceActions inherited;

public:
  /// Replaces the action with the same identifier, or appends it; pushes it as added or changed.
  void addOrUpdateDynamicAction(DeviceActionPtr action);
  /// Removes the action with the same identifier; pushes the removal when there was one.
  void removeDynamicAction(DeviceActionPtr action);
  /// Adds or updates every given action that is new or has another title.
  void addOrUpdateDynamicActions(std::vector<DeviceActionPtr> actionList);
  /// Removes every own action whose identifier is not in the list.
  void removeDynamicActions(std::vector<DeviceActionPtr> actionList);
  /// Afterwards the actions are those of the list; only new, gone or retitled ones are pushed.
  void updateDynamicActions(const std::vector<DeviceActionPtr>& actionList);
  /// Pushes the action's description, or its removal; false when nothing could be pushed.
  bool pushActionChange(DeviceActionPtr action, bool removed);
};

} // namespace ruk
