/*
 * Wraps one of the device's actions with stored preset parameters and serves the macro as a
 * property object. configureMacro binds the base action and fills the presets through
 * validateParams; call then merges the presets into the call's parameters and forwards them to the
 * base action. Without a successful configureMacro there is no base action, and call reports an
 * error instead. The properties "action", "title", "description" and "params" sit only at the
 * object's root level and are read-only.
 */
#include "rukvdc/vdc_common/device/action_macro.hpp"

#include <iterator>

#include "rukutils/logger.hpp"
#include "rukvdc/vdc_common/api/json_api_value.hpp"
#include "rukvdc/vdc_common/api/vdc_api_error.hpp"
#include "rukvdc/vdc_common/host/device.hpp"

namespace ruk {

namespace {

// Only the address of this variable is used, as the key that marks the macro's own property rows.
char macroLevelKey; // the one level of a macro's own properties

// The third column is the field key, matching the order of the MacroField enum in the header.
const PropertyTableRow macroProperties[] = {
  {"action", apiValueString, 0, &macroLevelKey},
  {"title", apiValueString, 1, &macroLevelKey},
  {"description", apiValueString, 2, &macroLevelKey},
  {"params", apiValueNull, 3, &macroLevelKey},
};

ApiValuePtr newJsonObjectValue()
{
  ApiValuePtr value(new JsonApiValue);
  value->setType(apiValueObject);
  return value;
}

/// A copy of value of target's implementation.
ApiValuePtr copyFor(const ApiValuePtr& target, const ApiValuePtr& value)
{
  ApiValuePtr copy = target->newValue(apiValueNull);
  copy->assignFrom(value);
  return copy;
}

const char* const stdPrefix = "std.";

} // namespace

ActionMacro::ActionMacro(Device& device, DeviceActionsPtr deviceActions) :
  device(device),
  deviceActions(deviceActions),
  params(newJsonObjectValue())
{
}

PropertyObjectKey ActionMacro::macroKey()
{
  return &macroLevelKey;
}

// MARK: binding and parameters

ErrorPtr ActionMacro::configureMacro(const std::string& deviceActionId, JsonObjectPtr jsonParams)
{
  // Without deviceActions no action can be found, and the prefix retry is skipped as well.
  DeviceActionPtr action = deviceActions ? deviceActions->getAction(deviceActionId) : DeviceActionPtr();
  // An identifier starting with "std." is retried with its four-character prefix removed, so
  // "std.play" is looked up as "play".
  if (!action && deviceActionId.compare(0, 4, stdPrefix) == 0 && deviceActions) {
    action = deviceActions->getAction(deviceActionId.substr(4));
    if (action && LOGENABLED(LOG_INFO_LVL)) {
      // actionId here is the macro's own identifier, not the device action's.
      device.entityLog(LOG_INFO_LVL,
        "old-style macro '%s' still uses 'std.' prefix for deviceAction -> last saved before standardActions",
        actionId.c_str());
    }
  }
  // On an unknown action the previous baseAction and presets are left untouched.
  if (!action) {
    return TextError::err("device action '%s' is unknown - cannot base macro '%s' on it", deviceActionId.c_str(),
      actionId.c_str());
  }
  baseAction = action;
  ApiValuePtr given = jsonParams ? JsonApiValue::newValueFromJson(jsonParams) : ApiValuePtr();
  // skipInvalid is true, so stored presets that no longer fit the action are dropped rather than
  // failing the configuration.
  return validateParams(given, params, true);
}

ErrorPtr ActionMacro::validateParams(ApiValuePtr given, ApiValuePtr& validated, bool skipInvalid)
{
  // validated is replaced first, so an early error return leaves it holding the members accepted
  // so far.
  validated = newJsonObjectValue();
  // An absent or null given yields an empty object and success.
  if (!given || given->isNull()) return ErrorPtr();
  if (!given->isType(apiValueObject)) return TextError::err("params needs to be an object");
  std::string name;
  ApiValuePtr value;
  given->rewindMembers();
  while (given->nextMember(name, value)) {
    // Without a base action every member is copied unchecked.
    if (baseAction) {
      ValueDescriptorPtr parameter = baseAction->getParams()->getValue(name);
      if (!parameter) {
        if (skipInvalid) continue;
        return TextError::err("parameter '%s' unknown for action '%s'", name.c_str(), baseAction->getId().c_str());
      }
      ErrorPtr error = parameter->validateValue(value, false);
      // When the action allows it, a non-null invalid value becomes null and is validated again
      // with the second argument set to true; only if that also fails is the member rejected.
      if (Error::notOK(error) && baseAction->nullifyInvalidParams() && value && !value->isNull()) {
        value = value->newNull();
        error = parameter->validateValue(value, true);
      }
      if (Error::notOK(error)) {
        if (skipInvalid) continue;
        return TextError::err("invalid parameter '%s' for custom action '%s': %s", name.c_str(), actionId.c_str(),
          error->messageText());
      }
    }
    validated->add(name, copyFor(validated, value));
  }
  if (LOGENABLED(LOG_DEBUG_LVL)) {
    device.entityLog(LOG_DEBUG_LVL, "validated params: %s", validated ? validated->description().c_str() : "<none>");
  }
  return ErrorPtr();
}

void ActionMacro::call(ApiValuePtr callParams, StatusCallback completed)
{
  if (!baseAction) {
    LOG(LOG_ERR_LVL, "- action macro '%s' cannot be invoked because it is not based on a valid device action",
      actionId.c_str());
    if (completed) completed(VdcApiError::err(500, "action macro has no valid device action to call"));
    return;
  }
  // A given callParams object is filled in place, so the caller's object also receives the
  // presets.
  if (!callParams) callParams = newJsonObjectValue();
  // values given in the call win over presets
  std::string name;
  ApiValuePtr preset;
  params->rewindMembers();
  // Presets only fill names the call lacks: presets {a:1, b:2} with a call of {b:5} give {a:1,
  // b:5}.
  while (params->nextMember(name, preset)) {
    if (!callParams->get(name)) callParams->add(name, copyFor(callParams, preset));
  }
  LOG(LOG_INFO_LVL, "- action macro '%s' calls '%s':%s", actionId.c_str(), baseAction->getId().c_str(),
    callParams->description().c_str());
  baseAction->call(callParams, completed);
}

// MARK: property container

int ActionMacro::propertyCount(int domain, const PropertyDescriptorPtr& parentDescriptor)
{
  int count = inherited::propertyCount(domain, parentDescriptor);
  // The four macro rows are added only at the object's root; deeper levels count only the base
  // container's properties.
  if (parentDescriptor->isRootOfObject()) count += static_cast<int>(std::size(macroProperties));
  return count;
}

PropertyDescriptorPtr ActionMacro::descriptorAt(int propIndex, int domain,
  const PropertyDescriptorPtr& parentDescriptor)
{
  if (!parentDescriptor->isRootOfObject()) return inherited::descriptorAt(propIndex, domain, parentDescriptor);
  return chainedDescriptorAt<inherited>(this, propIndex, domain, parentDescriptor, macroProperties);
}

bool ActionMacro::accessValue(PropertyAccessMode mode, const ApiValuePtr& propValue,
  const PropertyDescriptorPtr& descriptor)
{
  if (!descriptor->hasObjectKey(&macroLevelKey)) return inherited::accessValue(mode, propValue, descriptor);
  // Macro properties cannot be written; any mode other than read is refused.
  if (mode != accessRead) return false;
  switch (descriptor->fieldKey()) {
    case actionField:
      propValue->setStringValue(baseAction ? baseAction->getId() : std::string("INVALID"));
      return true;
    case titleField:
      propValue->setStringValue(title);
      return true;
    case descriptionField:
      // An empty title falls back to the base action's description, when one is bound; otherwise
      // the title itself, which may be empty.
      propValue->setStringValue(title.empty() && baseAction ? baseAction->getDescription() : title);
      return true;
    case paramsField:
      propValue->assignFrom(params);
      return true;
    default:
      return false;
  }
}

} // namespace ruk
