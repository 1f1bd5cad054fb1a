/*
 * Keeps the list of a device's custom actions and ties it to the parameter store and the property
 * tree. load builds one CustomAction per stored row of the device. save and forget walk the list,
 * writing or deleting each row, and isDirty and clearDirty combine the members' flags. In the
 * property tree, a plain write to an unknown name appends a new action before the lookup. A delete
 * removes the row at once and drops the element only after that has worked.
 */
#include "rukvdc/vdc_common/device/custom_actions.hpp"

#include <memory>

#include "rukutils/logger.hpp"
#include "rukvdc/vdc_common/host/device.hpp"
#include "rukvdc/vdc_common/host/vdc_host.hpp"

namespace ruk {

CustomActions::CustomActions(Device& device, DeviceActionsPtr deviceActions) :
  NamedChildList(DeviceActions::actionListKey(), true),
  device(device),
  deviceActions(deviceActions)
{
}

// MARK: persistence

ErrorPtr CustomActions::load()
{
  std::string parentId = device.getKvUid().getString();
  // probe serves only to build the load query from its table, key and field layout; it is never
  // added to the list.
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
      // Each row starts at column 0 with fresh flags, because readRow advances index over its
      // columns.
      int index = 0;
      uint64_t flags = 0;
      action->readRow(row, index, &flags);
      // Rows are appended to whatever the list already holds.
      children.push_back(action);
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
  for (const CustomActionPtr& action : children) {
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
  for (const CustomActionPtr& action : children) {
    ErrorPtr error = deleteRow(*action);
    if (Error::notOK(error)) result = error;
  }
  return result;
}

ErrorPtr CustomActions::deleteRow(CustomAction& action)
{
  // Captured before deleteFromStore runs, since the restore below needs the values from before the
  // attempt.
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
  // True as soon as any one action is dirty; an empty list is clean.
  for (const CustomActionPtr& action : children) {
    if (action->PersistentParams::isDirty()) return true;
  }
  return false;
}

void CustomActions::clearDirty()
{
  for (const CustomActionPtr& action : children) action->clearDirty();
}

// MARK: property container

PropertyDescriptorPtr CustomActions::descriptorNamed(const std::string& propMatch, int& startIndex, int domain,
  PropertyAccessMode mode, const PropertyDescriptorPtr& parentDescriptor)
{
  // Only a write (not a preload), at list level, to a name that isNamedPropSpec accepts and no
  // action has yet creates one; the tests show that '#0' fails and '*' creates nothing.
  if (mode == accessWrite && isListLevel(parentDescriptor) && isNamedPropSpec(propMatch) && !getAction(propMatch)) {
    CustomActionPtr action(new CustomAction(device, deviceActions));
    action->actionId = propMatch;
    // Appended before the lookup so that inherited::descriptorNamed finds it; it stays in the list
    // even if the field write that follows is refused.
    children.push_back(action);
  }
  return inherited::descriptorNamed(propMatch, startIndex, domain, mode, parentDescriptor);
}

bool CustomActions::accessValue(PropertyAccessMode mode, const ApiValuePtr& propValue,
  const PropertyDescriptorPtr& descriptor)
{
  // For a list element, fieldKey is the element's index in children.
  if (mode == accessDelete && descriptor->hasObjectKey(elementKey())) {
    return deleteAction(descriptor->fieldKey());
  }
  return inherited::accessValue(mode, propValue, descriptor);
}

bool CustomActions::deleteAction(size_t index)
{
  // An index past the end is refused without touching the store.
  if (index >= children.size()) return false;
  CustomActionPtr action = children[index];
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
  children.erase(children.begin() + static_cast<std::ptrdiff_t>(index));
  return true;
}

} // namespace ruk
