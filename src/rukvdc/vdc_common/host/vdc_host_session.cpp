// The vkVM session of the host and the routing of methods and notifications to their targets.

#include "rukvdc/vdc_common/host/vdc_host.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "rukutils/logger.hpp"
#include "rukutils/string_utils.hpp"
#include "rukvdc/vdc_common/api/vdc_api_error.hpp"

namespace ruk {

namespace {

// Accepted API versions run from this minimum up to the highest one computed in helloHandler.
constexpr int minApiVersion = 2;
constexpr int highestApiVersion = 3;   // the newest version this framework speaks

// An item spec has the form "vdc:<classId>" or "vdc:<classId>:<instance>".
const char* const itemSpecVdcPrefix = "vdc:";

// A peer that connects and stays silent holds a descriptor for good; enough of them starve the vkVM.
constexpr MicroSeconds helloTimeout = 60 * Second;

} // namespace

// MARK: connections and session

void VdcHost::vdcApiConnectionStatusHandler(VdcApiConnectionPtr connection, ErrorPtr& status)
{
  // A successful status means a new connection. It gets the request handler and a hello deadline,
  // and is kept in apiConnections.
  if (Error::succeeded(status)) {
    connection->setRequestHandler(
      [this](VdcApiConnectionPtr conn, VdcApiRequestPtr request, const std::string& method, ApiValuePtr params) {
        vdcApiRequestHandler(conn, request, method, params);
      });
    apiConnections.push_back(connection);
    helloDeadlines[connection] = MainLoop::forCurrentThread().scheduleOnce(
      [this, connection](MLTimer&, MicroSeconds) { helloTimedOut(connection); }, helloTimeout);
    return;
  }
  // Any other status means the connection is closing. It is forgotten, its deadline is cancelled
  // and its handler is dropped before it is closed.
  LOG(LOG_ERR_LVL, "vDC API connection closing, reason: %s", status->description().c_str());
  apiConnections.remove(connection);
  cancelHelloDeadline(connection);
  connection->setRequestHandler(nullptr);
  connection->closeConnection();
  // Only losing the session's own connection ends the session. Other connections go without
  // touching announcing.
  if (connection == sessionConnection) {
    endSession();
    LOG(LOG_NOTICE_LVL, "vDC API session ends because connection closed ");
  }
  else {
    LOG(LOG_NOTICE_LVL, "vDC API connection (not yet in session) closed ");
  }
}

void VdcHost::cancelHelloDeadline(const VdcApiConnectionPtr& connection)
{
  // The lookup finds nothing once the deadline has fired or was already cancelled, and then
  // nothing more is done.
  auto deadline = helloDeadlines.find(connection);
  if (deadline == helloDeadlines.end()) return;
  MainLoop::forCurrentThread().cancelTimer(deadline->second);
  helloDeadlines.erase(deadline);
}

void VdcHost::helloTimedOut(VdcApiConnectionPtr connection)
{
  // The timer has fired, so only its map entry is left to drop.
  helloDeadlines.erase(connection);
  // A connection that has become the session is never closed by its hello deadline.
  if (connection == sessionConnection) return;
  LOG(LOG_NOTICE_LVL, "vDC API connection without hello for %lld seconds -> closing",
    static_cast<long long>(helloTimeout / Second));
  connection->closeConnection();
}

void VdcHost::endSession()
{
  // Announcing is reset while the session is still set. This cancels the announce timer and clears
  // every entity's times, so the next session announces everything from the start.
  resetAnnouncing();
  sessionConnection.reset();
  postEvent(vkvmSessionEnded);
}

void VdcHost::vdcApiRequestHandler(const VdcApiConnectionPtr& connection, const VdcApiRequestPtr& request,
  const std::string& method, const ApiValuePtr& params)
{
  signalActivity();
  // Only requests on the connection that holds the session count as in session.
  bool inSession = sessionConnection && connection == sessionConnection;
  ErrorPtr result;
  if (request) {
    // hello and bye are handled outside a session as well. Every other method needs the session.
    if (method == "hello") result = helloHandler(request, params);
    else if (method == "bye") result = byeHandler(request, params);
    else if (inSession) result = handleMethodForParams(request, method, params);
    else result = VdcApiError::err(401, "no vDC session - cannot call method");
    // no outcome at all means the handler answers itself; an outcome, success included, is sent here
    if (result) request->sendStatus(result);
    return;
  }
  // A call without a request is a notification. It is ignored outside the session and answers
  // nothing.
  if (!inSession) {
    LOG(LOG_INFO_LVL, "Received notification '%s' out of session -> ignored", method.c_str());
    return;
  }
  result = handleNotificationForParams(connection, method, params);
  if (Error::notOK(result)) {
    LOG(LOG_WARNING_LVL, "Notification '%s' processing error: %s", method.c_str(), result->description().c_str());
  }
}

ErrorPtr VdcHost::helloHandler(VdcApiRequestPtr request, ApiValuePtr params)
{
  ApiValuePtr versionValue;
  ErrorPtr err = checkParam(params, "api_version", versionValue);
  if (Error::notOK(err)) return err;
  // A maxApiVersion of 1 or 2 caps the range. Any other value allows up to 3. For example, with
  // maxApiVersion 2 only version 2 is accepted.
  const int highest = (maxApiVersion == 1 || maxApiVersion == 2) ? maxApiVersion : highestApiVersion;
  // compared in full width: a huge number must not wrap into the accepted range
  long long version = versionValue->isType(apiValueUint64) && versionValue->uint64Value() > INT64_MAX
    ? INT64_MAX : static_cast<long long>(versionValue->int64Value());
  // For example, a uint64 of 2^64-1 becomes INT64_MAX and is rejected with 505, instead of
  // wrapping to -1 and slipping past a narrow comparison.
  if (version < minApiVersion || version > highest) {
    return VdcApiError::err(505, "Incompatible vDC API version - found %lld, expected %d..%d", version,
      minApiVersion, highest);
  }
  VdcApiConnectionPtr connection = request->connection();
  // The version is set on the connection before the kVUID is checked, so a hello that fails later
  // still leaves it set.
  connection->setApiVersion(static_cast<int>(version));
  ApiValuePtr vkvmKvUidValue;
  err = checkParam(params, "kVUID", vkvmKvUidValue);
  if (Error::notOK(err)) return err;
  KvUid vkvmKvUid;
  // a session must belong to an identifiable vkVM
  if (!vkvmKvUid.setAsBinary(vkvmKvUidValue->binaryValue())) {
    // A kVUID that will not parse is answered with 400, and no session is opened.
    return VdcApiError::err(400, "Invalid Parameters - invalid '%s'", "kVUID");
  }
  if (sessionConnection && vkvmKvUid != connectedVkvm) {
    // another vkVM holds the session: refuse, and end this connection once the answer is out
    request->sendError(VdcApiError::err(503, "this vDC already has an active session with vkVM %s",
      connectedVkvm.getString().c_str()));
    connection->closeAfterSend();
    // The error has already been sent here, so an empty result keeps the dispatcher from sending a
    // second answer.
    return ErrorPtr();
  }
  if (sessionConnection) resetAnnouncing();   // the same vkVM again: announce everything again
  connectedVkvm = vkvmKvUid;
  sessionConnection = connection;
  // The connection now holds the session, so its hello deadline is dropped and will not close it.
  cancelHelloDeadline(connection);
  SocketCommPtr socket = connection->socketConnection();
  std::string peer = socket ? socket->getHost() : "<unknown>";
  LOG(LOG_NOTICE_LVL, "=== vkVM %s (%s) starts new session with API Version %lld", vkvmKvUid.getString().c_str(),
    peer.c_str(), version);
  postEvent(vkvmSessionStarted);
  ApiValuePtr result = connection->newApiValue();
  // The host's own value factory is used when the connection offers none.
  if (!result) result = newApiValue();
  result->setType(apiValueObject);
  result->add("kVUID", result->newBinary(kvUid.getBinary()));
  // The result is sent before announcing starts, so the vkVM sees the hello answer before any
  // announcement.
  request->sendResult(result);
  startAnnouncing();
  return ErrorPtr();
}

ErrorPtr VdcHost::byeHandler(VdcApiRequestPtr request, ApiValuePtr params)
{
  (void)params;
  // bye is answered with an empty result, and the connection closes once that has gone out. The
  // empty return means no further answer is sent.
  request->sendResult(ApiValuePtr());
  request->connection()->closeAfterSend();
  return ErrorPtr();
}

ErrorPtr VdcHost::handleMethod(const VdcApiRequestPtr& request, const std::string& method, const ApiValuePtr& params)
{
  // Methods addressed to the host itself go to the inherited handler unchanged.
  return inherited::handleMethod(request, method, params);
}

void VdcHost::handleNotification(VdcApiConnectionPtr connection, const std::string& notification,
  ApiValuePtr params)
{
  inherited::handleNotification(connection, notification, params);
}

// MARK: methods

ErrorPtr VdcHost::handleMethodForParams(const VdcApiRequestPtr& request, const std::string& method,
  const ApiValuePtr& params)
{
  KvUid targetKvUid;
  ErrorPtr err = checkKvUidParam(params, "kVUID", targetKvUid);
  if (Error::notOK(err)) return err;
  KvAddressablePtr target;
  // When no kVUID is given, an item spec selects a vDC. Without one, the host itself is the
  // target.
  if (targetKvUid.empty()) {
    ApiValuePtr itemSpec = params->get("x-ruk-itemSpec");
    if (itemSpec) target = addressableForItemSpec(itemSpec->stringValue());
    else target = KvAddressablePtr(this);
  }
  else {
    target = addressableForKvUid(targetKvUid);
  }
  if (!target) {
    LOG(LOG_WARNING_LVL, "Target entity %s not found for method '%s'",
      targetKvUid.empty() ? "" : targetKvUid.getString().c_str(), method.c_str());
    return VdcApiError::err(404, "unknown target (missing/invalid kVUID or itemSpec)");
  }
  // remove on a device is handled by the host, which waits for the device to disconnect. On any
  // other target, remove is passed on as an ordinary method.
  if (method == "remove") {
    DevicePtr device = boost::dynamic_pointer_cast<Device>(target);
    if (device) return removeHandler(request, device);
  }
  return target->handleMethod(request, method, params);
}

ErrorPtr VdcHost::removeHandler(VdcApiRequestPtr request, DevicePtr device)
{
  // The lambda holds the host, so the host lives until the device reports back, even if its owner
  // has let go.
  VdcHostPtr self(this);   // a device may take its time to disconnect
  device->disconnect(true,
    [self, device, request](bool disconnected) { self->removeResultHandler(device, request, disconnected); });
  // The empty return tells the dispatcher that removeResultHandler will answer later.
  return ErrorPtr();
}

void VdcHost::removeResultHandler(DevicePtr device, VdcApiRequestPtr request, bool disconnected)
{
  (void)device;
  if (disconnected) request->sendResult(ApiValuePtr());
  else request->sendError(VdcApiError::err(403, "Device cannot be removed, is still connected"));
}

KvAddressablePtr VdcHost::addressableForKvUid(const KvUid& targetKvUid)
{
  // The host's own kVUID is checked first, then the devices, then the vDCs.
  if (targetKvUid == kvUid) return KvAddressablePtr(this);
  auto device = devices.find(targetKvUid);
  if (device != devices.end()) return device->second;
  auto vdc = vdcs.find(targetKvUid);
  if (vdc != vdcs.end()) return vdc->second;
  return KvAddressablePtr();
}

KvAddressablePtr VdcHost::addressableForItemSpec(const std::string& itemSpec)
{
  const size_t prefixLength = strlen(itemSpecVdcPrefix);
  if (itemSpec.compare(0, prefixLength, itemSpecVdcPrefix) != 0) return KvAddressablePtr();
  // For example, "vdc:X:2" gives class "X" and instance 2, while "vdc:X" keeps the default
  // instance 1.
  std::string classId = itemSpec.substr(prefixLength);
  int instance = 1;
  size_t colon = classId.find(':');
  if (colon != std::string::npos) {
    instance = atoi(classId.c_str() + colon + 1);
    classId.erase(colon);
  }
  // The first vDC whose class and instance both match is returned.
  for (auto& entry : vdcs) {
    if (classId == entry.second->vdcClassId() && entry.second->getInstanceNumber() == instance) return entry.second;
  }
  return KvAddressablePtr();
}

// MARK: notifications

ErrorPtr VdcHost::handleNotificationForParams(VdcApiConnectionPtr connection, const std::string& notification,
  ApiValuePtr params)
{
  NotificationAudience audience;
  ErrorPtr result;
  bool targetNamed = false;
  if (params) {
    ApiValuePtr kvUidMember = params->get("kVUID");
    if (kvUidMember) {
      targetNamed = true;
      // Each array element is resolved on its own. A bad element is logged and skipped, and does
      // not change the returned result.
      if (kvUidMember->isType(apiValueArray)) {
        for (int i = 0; i < kvUidMember->elementCount(); i++) {
          ApiValuePtr element = kvUidMember->elementAt(i);
          KvUid elementKvUid;   // fresh for every element: a bad one never repeats the previous target
          if (element) elementKvUid.setAsBinary(element->binaryValue());
          ErrorPtr err = addToAudienceByKvUid(audience, elementKvUid);
          if (Error::notOK(err)) {
            err->addMessagePrefix("Ignored target for notification '%s': ", notification.c_str());
            LOG(LOG_INFO_LVL, "%s", err->description().c_str());
          }
        }
      }
      else {
        KvUid targetKvUid;
        targetKvUid.setAsBinary(kvUidMember->binaryValue());
        // With a single target, a failed lookup becomes the result. Delivery then proceeds to the
        // empty audience.
        result = addToAudienceByKvUid(audience, targetKvUid);
      }
    }
    ApiValuePtr itemSpec = params->get("x-ruk-itemSpec");
    // The item spec is used only when the kVUID parameter produced no target.
    if (audience.empty() && itemSpec) {
      targetNamed = true;
      result = addToAudienceByItemSpec(audience, itemSpec->stringValue());
    }
    ApiValuePtr zone = params->get("zone_id");
    ApiValuePtr group = params->get("group");
    // Zone and group are used only when neither a kVUID nor an item spec produced a target. Both
    // must lie in 0..65535.
    if (audience.empty() && zone && group) {
      targetNamed = true;
      int64_t zoneId = 0;
      int64_t groupNo = 0;
      if (!apiIntegerInRange(zone, 0, UINT16_MAX, zoneId)) {
        return VdcApiError::err(400, "Invalid Parameters - '%s' out of range", "zone_id");
      }
      if (!apiIntegerInRange(group, 0, UINT16_MAX, groupNo)) {
        return VdcApiError::err(400, "Invalid Parameters - '%s' out of range", "group");
      }
      addToAudienceByZoneAndGroup(audience, static_cast<int>(zoneId), static_cast<int>(groupNo));
    }
  }
  // A notification that names no target kind at all is rejected. An empty audience from a named
  // target is not rejected.
  if (!targetNamed) return VdcApiError::err(400, "notification needs kVUID, itemSpec or zone_id/group parameters");
  deliverToAudience(audience, connection, notification, params);
  return result;
}

ErrorPtr VdcHost::addToAudienceByKvUid(NotificationAudience& audience, const KvUid& targetKvUid)
{
  KvAddressablePtr target = addressableForKvUid(targetKvUid);
  if (!target) return VdcApiError::err(404, "missing/invalid kVUID");
  addTargetToAudience(audience, target);
  return ErrorPtr();
}

ErrorPtr VdcHost::addToAudienceByItemSpec(NotificationAudience& audience, const std::string& itemSpec)
{
  KvAddressablePtr target = addressableForItemSpec(itemSpec);
  if (!target) return VdcApiError::err(404, "missing/invalid itemSpec");
  addTargetToAudience(audience, target);
  return ErrorPtr();
}

void VdcHost::addToAudienceByZoneAndGroup(NotificationAudience& audience, int zoneId, int group)
{
  for (auto& entry : devices) {
    DevicePtr device = entry.second;
    // Zone 0 matches every zone and group 0 matches every group.
    bool inZone = zoneId == 0 || device->getZoneID() == static_cast<uint16_t>(zoneId);
    // group membership belongs to a device's output: a device without one is in no group but 0
    OutputBehaviourPtr output = device->getOutput();
    bool inGroup = group == 0 || (output && output->isMember(group));
    if (inZone && inGroup) addTargetToAudience(audience, device);
  }
}

void VdcHost::addTargetToAudience(NotificationAudience& audience, KvAddressablePtr target)
{
  // Devices are grouped under their vDC. Everything else, such as vDCs or the host, shares the
  // group with a null vDC.
  VdcPtr vdc;
  Device* device = dynamic_cast<Device*>(target.get());
  if (device) vdc = VdcPtr(&device->getVdc());
  for (NotificationGroup& group : audience) {
    if (group.vdc == vdc) {
      group.members.push_back(target);
      return;
    }
  }
  // The first target of a new vDC opens a new group, so groups keep the order in which their vDCs
  // first appear.
  audience.push_back(NotificationGroup{vdc, {target}});
}

void VdcHost::deliverToAudience(NotificationAudience& audience, VdcApiConnectionPtr connection,
  const std::string& notification, ApiValuePtr params)
{
  for (NotificationGroup& group : audience) {
    if (LOGENABLED(LOG_INFO_LVL)) {
      if (group.vdc) {
        LOG(LOG_INFO_LVL, "=== Delivering notification '%s' to %lu devices in vDC %s", notification.c_str(),
          static_cast<unsigned long>(group.members.size()), group.vdc->shortDesc().c_str());
      }
      else {
        LOG(LOG_INFO_LVL, "=== Delivering notification '%s' to %lu non-devices", notification.c_str(),
          static_cast<unsigned long>(group.members.size()));
      }
    }
    // Every member receives the notification along with the connection it came from.
    for (KvAddressablePtr& member : group.members) member->handleNotification(connection, notification, params);
  }
}

// MARK: sending

bool VdcHost::sendApiRequest(const std::string& method, ApiValuePtr params, VdcApiResponseCallback responseHandler)
{
  // Without a session nothing is sent, and callers such as announceVdc treat false as not sent.
  if (!sessionConnection) return false;
  signalActivity();
  // A send that returns an error counts as not sent, even if the connection was closed during the
  // send.
  return Error::succeeded(sessionConnection->sendRequest(method, params, responseHandler));
}

void VdcHost::signalActivity()
{
  // Every request received or sent updates the activity time and posts the activity event.
  lastActivity = MainLoop::now();
  postEvent(activitySignal);
}

} // namespace ruk
