/*
 * Builds the predefined actions of a device: StandardAction keeps an identifier and a title and
 * takes preset parameters one by one, and StandardActions is the list that stores them under the
 * action list key.
 */
#include "rukvdc/vdc_common/device/standard_actions.hpp"

#include "rukvdc/vdc_common/api/json_api_value.hpp"

namespace ruk {

// MARK: StandardAction

StandardAction::StandardAction(Device& device, DeviceActionsPtr deviceActions, const std::string& actionId,
  const std::string& title) :
  inherited(device, deviceActions)
{
  this->actionId = actionId;
  this->title = title;
}

void StandardAction::addPresetParam(const std::string& name, JsonObjectPtr value)
{
  // A missing value is stored as a JSON null, so the preset still gets the member.
  params->add(name, JsonApiValue::newValueFromJson(value ? value : JsonObject::newNull()));
}

// MARK: StandardActions

StandardActions::StandardActions() :
  NamedChildList(DeviceActions::actionListKey())
{
}

} // namespace ruk
