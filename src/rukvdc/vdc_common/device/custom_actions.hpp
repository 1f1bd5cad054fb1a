#pragma once

#include <string>
#include <vector>

#include "rukutils/error.hpp"
#include "rukvdc/vdc_common/device/custom_action.hpp"
#include "rukvdc/vdc_common/device/device_actions.hpp"
#include "rukvdc/vdc_common/device/named_child_list.hpp"

namespace ruk {

class Device;

class CustomActions;
using CustomActionsPtr = boost::intrusive_ptr<CustomActions>;

/// The custom actions of a device: created, changed and deleted through the device's property
/// "customActions", stored with the device.
class CustomActions : public NamedChildList<CustomAction, &CustomAction::getId>
{
  typedef NamedChildList inherited;

public:
  /// deviceActions: the device's own actions, on which custom actions are based.
  CustomActions(Device& device, DeviceActionsPtr deviceActions);

  /// Appends every stored custom action of the device; an error only when the rows cannot be read.
  ErrorPtr load();
  /// Writes the custom actions that changed; every failure is logged, the last one is returned.
  ErrorPtr save();
  /// Deletes every custom action's row; the last failure is returned.
  ErrorPtr forget();
  bool isDirty() const;
  void clearDirty();
  CustomActionPtr getAction(const std::string& actionId) const { return childNamed(actionId); }
  const std::vector<CustomActionPtr>& getActions() const { return children; }

  /// A write to a new plain name creates a custom action of that name.
  PropertyDescriptorPtr descriptorNamed(const std::string& propMatch, int& startIndex, int domain,
    PropertyAccessMode mode, const PropertyDescriptorPtr& parentDescriptor) override;
  /// Deleting an element deletes its row at once; a row that cannot be deleted keeps the element.
  bool accessValue(PropertyAccessMode mode, const ApiValuePtr& propValue,
    const PropertyDescriptorPtr& descriptor) override;

private:
  bool deleteAction(size_t index);
  /// Deletes the action's row; on failure the action keeps what it needs to be deleted later.
  static ErrorPtr deleteRow(CustomAction& action);

  Device& device;                         // not owned; owns this list
  DeviceActionsPtr deviceActions;         // the device's actions; shared with the device
};

} // namespace ruk
