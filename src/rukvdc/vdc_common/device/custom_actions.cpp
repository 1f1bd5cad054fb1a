#include "rukvdc/vdc_common/device/custom_actions.hpp"

#include <memory>

#include "rukutils/logger.hpp"
#include "rukvdc/vdc_common/host/device.hpp"
#include "rukvdc/vdc_common/host/vdc_host.hpp"

namespace ruk {

namespace {

char customActionElementLevelKey; // the elements of the list

} // namespace

CustomActions::CustomActions(Device& device, DeviceActionsPtr deviceActions) :
  device(device),
  deviceActions(deviceActions)
{
}

// MARK: persistence

ErrorPtr CustomActions::load()
{
  std::string parentId = device.getKvUid().getString();
  CustomActionPtr probe(new CustomAction(device, deviceActions));
  ParamStore& store = device.getVdcHost().paramStore();
  try {
    std::unique_ptr<sqlite3pp::query> query = probe->newLoadAllQuery(parentId.c_str());
    if (!query) {
      ErrorPtr error = store.error();
      return Error::notOK(error) ? error : TextError::err("custom actions cannot be read");
    }
    for (auto row = query->begin(); row != query->end(); ++row) {
      CustomActionPtr action(new CustomAction(device, deviceActions));
      int index = 0;
      uint64_t flags = 0;
      action->readRow(row, index, &flags);
      actions.push_back(action);
    }
  }
  catch (const sqlite3pp::database_error& e) {
    ErrorPtr error = store.error();
    return Error::notOK(error) ? error : TextError::err("custom actions cannot be read: %s", e.what());
  }
  return ErrorPtr();
}

ErrorPtr CustomActions::save()
{
  std::string parentId = device.getKvUid().getString();
  ErrorPtr result;
  for (const CustomActionPtr& action : actions) {
    ErrorPtr error = action->saveToStore(parentId.c_str(), true);
    if (Error::succeeded(error)) continue;
    if (LOGENABLED(LOG_ERR_LVL)) {
      device.entityLog(LOG_ERR_LVL, "Error saving custom action '%s': %s", action->getId().c_str(),
        error->description().c_str());
    }
    // an action that failed stays dirty and is tried again; the caller must not take this for success
    result = error;
  }
  return result;
}

ErrorPtr CustomActions::forget()
{
  ErrorPtr result;
  for (const CustomActionPtr& action : actions) {
    ErrorPtr error = deleteRow(*action);
    if (Error::notOK(error)) result = error;
  }
  return result;
}

ErrorPtr CustomActions::deleteRow(CustomAction& action)
{
  int64_t storedRowid = action.rowid;
  bool wasDirty = action.PersistentParams::isDirty();
  ErrorPtr error = action.deleteFromStore();
  if (Error::notOK(error)) {
    // the row is still there: keep the action able to be deleted (or saved) later
    action.rowid = storedRowid;
    if (wasDirty) action.setDirty();
  }
  return error;
}

bool CustomActions::isDirty() const
{
  for (const CustomActionPtr& action : actions) {
    if (action->PersistentParams::isDirty()) return true;
  }
  return false;
}

void CustomActions::clearDirty()
{
  for (const CustomActionPtr& action : actions) action->clearDirty();
}

// MARK: calling

CustomActionPtr CustomActions::getAction(const std::string& actionId) const
{
  for (const CustomActionPtr& action : actions) {
    if (action->getId() == actionId) return action;
  }
  return CustomActionPtr();
}

bool CustomActions::call(const std::string& actionId, ApiValuePtr params, StatusCallback completed)
{
  CustomActionPtr action = getAction(actionId);
  if (!action) return false;
  action->call(params, completed);
  return true;
}

// MARK: property container

bool CustomActions::isListLevel(const PropertyDescriptorPtr& parentDescriptor)
{
  return parentDescriptor->isRootOfObject() || parentDescriptor->hasObjectKey(DeviceActions::actionListKey());
}

int CustomActions::propertyCount(int domain, PropertyDescriptorPtr parentDescriptor)
{
  if (isListLevel(parentDescriptor)) return static_cast<int>(actions.size());
  return inherited::propertyCount(domain, parentDescriptor);
}

PropertyDescriptorPtr CustomActions::descriptorAt(int propIndex, int domain, PropertyDescriptorPtr parentDescriptor)
{
  if (!isListLevel(parentDescriptor)) return inherited::descriptorAt(propIndex, domain, parentDescriptor);
  if (propIndex < 0 || static_cast<size_t>(propIndex) >= actions.size()) return PropertyDescriptorPtr();
  DynamicPropertyDescriptor* descriptor = new DynamicPropertyDescriptor(parentDescriptor);
  descriptor->propertyName = actions[static_cast<size_t>(propIndex)]->getId();
  descriptor->propertyType = apiValueObject;
  descriptor->propertyFieldKey = static_cast<size_t>(propIndex);
  descriptor->propertyObjectKey = &customActionElementLevelKey;
  descriptor->deletable = true;
  return PropertyDescriptorPtr(descriptor);
}

PropertyDescriptorPtr CustomActions::descriptorNamed(const std::string& propMatch, int& startIndex, int domain,
  PropertyAccessMode mode, PropertyDescriptorPtr parentDescriptor)
{
  if (mode == accessWrite && isListLevel(parentDescriptor) && isNamedPropSpec(propMatch) && !getAction(propMatch)) {
    CustomActionPtr action(new CustomAction(device, deviceActions));
    action->actionId = propMatch;
    actions.push_back(action);
  }
  return inherited::descriptorNamed(propMatch, startIndex, domain, mode, parentDescriptor);
}

PropertyContainerPtr CustomActions::subContainer(PropertyDescriptorPtr& descriptor, int& domain)
{
  if (descriptor->hasObjectKey(&customActionElementLevelKey)) {
    if (descriptor->fieldKey() < actions.size()) return actions[descriptor->fieldKey()];
    return PropertyContainerPtr();
  }
  return inherited::subContainer(descriptor, domain);
}

bool CustomActions::accessValue(PropertyAccessMode mode, ApiValuePtr propValue, PropertyDescriptorPtr descriptor)
{
  if (mode == accessDelete && descriptor->hasObjectKey(&customActionElementLevelKey)) {
    return deleteAction(descriptor->fieldKey());
  }
  return inherited::accessValue(mode, propValue, descriptor);
}

bool CustomActions::deleteAction(size_t index)
{
  if (index >= actions.size()) return false;
  CustomActionPtr action = actions[index];
  ErrorPtr error = deleteRow(*action);
  if (Error::notOK(error)) {
    // Dropping it from the list would leave its row to bring it back at the next start unannounced:
    // it stays, and the vkVM learns that the delete failed.
    if (LOGENABLED(LOG_ERR_LVL)) {
      device.entityLog(LOG_ERR_LVL, "cannot delete custom action '%s': %s", action->getId().c_str(),
        error->description().c_str());
    }
    return false;
  }
  actions.erase(actions.begin() + static_cast<std::ptrdiff_t>(index));
  return true;
}

} // namespace ruk
