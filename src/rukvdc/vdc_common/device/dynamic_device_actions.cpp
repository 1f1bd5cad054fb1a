/*
 * Keeps a device's dynamic actions in the inherited children list, matched by action id, and
 * reports each single addition, change or removal through pushActionChange on the host's session
 * connection. The list calls reduce to the single-action ones: updateDynamicActions first drops
 * own actions whose id is absent from the new list, then adds or replaces only those that are new
 * or retitled, so unchanged actions cause no push.
 */
#include "rukvdc/vdc_common/device/dynamic_device_actions.hpp"

#include <algorithm>

#include "rukutils/logger.hpp"
#include "rukvdc/vdc_common/host/device.hpp"
#include "rukvdc/vdc_common/host/vdc_host.hpp"

namespace ruk {

namespace {

// Equal ids are ordered by title.
bool byIdThenTitle(const DeviceActionPtr& a, const DeviceActionPtr& b)
{
  if (a->getId() != b->getId()) return a->getId() < b->getId();
  return a->getTitle() < b->getTitle();
}

bool byId(const DeviceActionPtr& a, const DeviceActionPtr& b)
{
  return a->getId() < b->getId();
}

} // namespace

void DynamicDeviceActions::addOrUpdateDynamicAction(DeviceActionPtr action)
{
  if (!action) return;
  // Drops every own action with the same id, so duplicates collapse to one; the given action is
  // then appended and pushed even when it equals the old one.
  children.erase(std::remove_if(children.begin(), children.end(),
    [&action](const DeviceActionPtr& own) { return own->getId() == action->getId(); }), children.end());
  children.push_back(action);
  pushActionChange(action, false);
}

void DynamicDeviceActions::removeDynamicAction(DeviceActionPtr action)
{
  if (!action) return;
  // Only the first match is removed and pushed; without a match nothing is pushed.
  for (auto pos = children.begin(); pos != children.end(); ++pos) {
    if ((*pos)->getId() != action->getId()) continue;
    DeviceActionPtr removed = *pos;
    children.erase(pos);
    pushActionChange(removed, true);
    return;
  }
}

void DynamicDeviceActions::addOrUpdateDynamicActions(std::vector<DeviceActionPtr> actionList)
{
  std::sort(actionList.begin(), actionList.end(), byIdThenTitle);
  std::sort(children.begin(), children.end(), byIdThenTitle);
  for (const DeviceActionPtr& given : actionList) {
    if (!given) continue;
    // Unchanged means an own action has both the same id and the same title; e.g. the same id with
    // a new title is replaced and pushed.
    bool unchanged = std::any_of(children.begin(), children.end(), [&given](const DeviceActionPtr& own) {
      return own->getId() == given->getId() && own->getTitle() == given->getTitle();
    });
    if (!unchanged) addOrUpdateDynamicAction(given);
  }
}

void DynamicDeviceActions::removeDynamicActions(std::vector<DeviceActionPtr> actionList)
{
  // Nulls go first because byId dereferences both sides.
  actionList.erase(std::remove(actionList.begin(), actionList.end(), DeviceActionPtr()), actionList.end());
  std::sort(actionList.begin(), actionList.end(), byId);
  std::sort(children.begin(), children.end(), byId);
  // Iterates a copy because removeDynamicAction erases from children.
  std::vector<DeviceActionPtr> own = children;   // removing changes the list
  for (const DeviceActionPtr& action : own) {
    // binary_search relies on actionList being sorted by the same byId order.
    if (!std::binary_search(actionList.begin(), actionList.end(), action, byId)) removeDynamicAction(action);
  }
}

void DynamicDeviceActions::updateDynamicActions(const std::vector<DeviceActionPtr>& actionList)
{
  removeDynamicActions(actionList);
  addOrUpdateDynamicActions(actionList);
}

bool DynamicDeviceActions::pushActionChange(DeviceActionPtr action, bool removed)
{
  if (!action) return false;
  Device& device = action->getDevice();
  VdcApiConnectionPtr connection = device.getVdcHost().getSessionConnection();
  if (LOGENABLED(LOG_NOTICE_LVL)) {
    device.entityLog(LOG_NOTICE_LVL, "%spushing: dynamic action '%s' was %s", connection ? "" : "Not announced, not ",
      action->getId().c_str(), removed ? "removed" : "added or changed");
  }
  // Without a session connection the change is only logged and false is returned.
  if (!connection) return false;
  ApiValuePtr query = connection->newApiValue();
  if (!query) return false;
  query->setType(apiValueObject);
  ApiValuePtr actionsQuery = query->newObject();
  // The notification names the action id under "dynamicActionDescriptions" with a null value; the
  // removed flag is passed on to pushNotification.
  actionsQuery->add(action->getId(), actionsQuery->newNull());
  query->add("dynamicActionDescriptions", actionsQuery);
  return device.pushNotification(query, ApiValuePtr(), 0, connection->getApiVersion(), removed);
}

} // namespace ruk
