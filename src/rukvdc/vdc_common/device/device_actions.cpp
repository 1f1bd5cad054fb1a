#include "rukvdc/vdc_common/device/device_actions.hpp"

namespace ruk {

namespace {

char actionListLevelKey;    // a device's rows that show an action list
char actionElementLevelKey; // the elements of an action list

} // namespace

PropertyObjectKey DeviceActions::actionListKey()
{
  return &actionListLevelKey;
}

void DeviceActions::addAction(DeviceActionPtr action)
{
  actions.push_back(action);
}

DeviceActionPtr DeviceActions::getAction(const std::string& actionId) const
{
  for (const DeviceActionPtr& action : actions) {
    if (action->getId() == actionId) return action;
  }
  return DeviceActionPtr();
}

bool DeviceActions::call(const std::string& actionId, ApiValuePtr params, StatusCallback completed)
{
  DeviceActionPtr action = getAction(actionId);
  if (!action) return false;
  action->call(params, completed);
  return true;
}

void DeviceActions::addToModelUIDHash(std::string& hashText)
{
  for (const DeviceActionPtr& action : actions) {
    hashText += ':';
    hashText += action->getId();
  }
}

// MARK: property container

bool DeviceActions::isListLevel(const PropertyDescriptorPtr& parentDescriptor)
{
  return parentDescriptor->isRootOfObject() || parentDescriptor->hasObjectKey(&actionListLevelKey);
}

int DeviceActions::propertyCount(int domain, PropertyDescriptorPtr parentDescriptor)
{
  if (isListLevel(parentDescriptor)) return static_cast<int>(actions.size());
  return inherited::propertyCount(domain, parentDescriptor);
}

PropertyDescriptorPtr DeviceActions::descriptorAt(int propIndex, int domain, PropertyDescriptorPtr parentDescriptor)
{
  if (!isListLevel(parentDescriptor)) return inherited::descriptorAt(propIndex, domain, parentDescriptor);
  if (propIndex < 0 || static_cast<size_t>(propIndex) >= actions.size()) return PropertyDescriptorPtr();
  DynamicPropertyDescriptor* descriptor = new DynamicPropertyDescriptor(parentDescriptor);
  descriptor->propertyName = actions[static_cast<size_t>(propIndex)]->getId();
  descriptor->propertyType = apiValueObject;
  descriptor->propertyFieldKey = static_cast<size_t>(propIndex);
  descriptor->propertyObjectKey = &actionElementLevelKey;
  return PropertyDescriptorPtr(descriptor);
}

PropertyContainerPtr DeviceActions::subContainer(PropertyDescriptorPtr& descriptor, int& domain)
{
  if (descriptor->hasObjectKey(&actionElementLevelKey)) {
    if (descriptor->fieldKey() < actions.size()) return actions[descriptor->fieldKey()];
    return PropertyContainerPtr();
  }
  return inherited::subContainer(descriptor, domain);
}

} // namespace ruk
