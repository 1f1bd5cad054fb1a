#include "rukvdc/vdc_common/device/standard_actions.hpp"

#include "rukvdc/vdc_common/api/json_api_value.hpp"

namespace ruk {

namespace {

char standardActionElementLevelKey; // the elements of the list

} // namespace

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
  params->add(name, JsonApiValue::newValueFromJson(value ? value : JsonObject::newNull()));
}

// MARK: StandardActions

StandardActions::StandardActions(Device& device) :
  device(device)
{
}

void StandardActions::addStandardAction(StandardActionPtr action)
{
  actions.push_back(action);
}

void StandardActions::addToModelUIDHash(std::string& hashText)
{
  for (const StandardActionPtr& action : actions) {
    hashText += ':';
    hashText += action->getId();
  }
}

StandardActionPtr StandardActions::getAction(const std::string& actionId) const
{
  for (const StandardActionPtr& action : actions) {
    if (action->getId() == actionId) return action;
  }
  return StandardActionPtr();
}

bool StandardActions::call(const std::string& actionId, ApiValuePtr params, StatusCallback completed)
{
  StandardActionPtr action = getAction(actionId);
  if (!action) return false;
  action->call(params, completed);
  return true;
}

bool StandardActions::isListLevel(const PropertyDescriptorPtr& parentDescriptor)
{
  return parentDescriptor->isRootOfObject() || parentDescriptor->hasObjectKey(DeviceActions::actionListKey());
}

int StandardActions::propertyCount(int domain, PropertyDescriptorPtr parentDescriptor)
{
  if (isListLevel(parentDescriptor)) return static_cast<int>(actions.size());
  return inherited::propertyCount(domain, parentDescriptor);
}

PropertyDescriptorPtr StandardActions::descriptorAt(int propIndex, int domain, PropertyDescriptorPtr parentDescriptor)
{
  if (!isListLevel(parentDescriptor)) return inherited::descriptorAt(propIndex, domain, parentDescriptor);
  if (propIndex < 0 || static_cast<size_t>(propIndex) >= actions.size()) return PropertyDescriptorPtr();
  DynamicPropertyDescriptor* descriptor = new DynamicPropertyDescriptor(parentDescriptor);
  descriptor->propertyName = actions[static_cast<size_t>(propIndex)]->getId();
  descriptor->propertyType = apiValueObject;
  descriptor->propertyFieldKey = static_cast<size_t>(propIndex);
  descriptor->propertyObjectKey = &standardActionElementLevelKey;
  return PropertyDescriptorPtr(descriptor);
}

PropertyContainerPtr StandardActions::subContainer(PropertyDescriptorPtr& descriptor, int& domain)
{
  if (descriptor->hasObjectKey(&standardActionElementLevelKey)) {
    if (descriptor->fieldKey() < actions.size()) return actions[descriptor->fieldKey()];
    return PropertyContainerPtr();
  }
  return inherited::subContainer(descriptor, domain);
}

} // namespace ruk
