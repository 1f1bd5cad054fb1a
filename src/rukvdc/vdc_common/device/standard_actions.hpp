#pragma once

#include <string>
#include <vector>

#include "rukutils/json_object.hpp"
#include "rukvdc/vdc_common/device/action_macro.hpp"
#include "rukvdc/vdc_common/device/device_actions.hpp"
#include "rukvdc/vdc_common/device/named_child_list.hpp"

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
class StandardActions : public NamedChildList<StandardAction, &StandardAction::getId>
{
public:
  StandardActions();

  void addStandardAction(StandardActionPtr action) { children.push_back(action); }
  /// Appends ":" and the identifier of each standard action.
  void addToModelUIDHash(std::string& hashText) const { appendNames(hashText); }
  StandardActionPtr getAction(const std::string& actionId) const { return childNamed(actionId); }
  const std::vector<StandardActionPtr>& getActions() const { return children; }
};

} // namespace ruk
