// Announcing the host's vDCs and devices to the vkVM, one at a time, vDCs first.

#include "rukvdc/vdc_common/host/vdc_host.hpp"

#include "rukutils/logger.hpp"

namespace ruk {

namespace {

constexpr MicroSeconds resendWindow = 300 * Second;   // a pending announcement older than this is sent again
constexpr MicroSeconds retryDelay = 30 * Second;      // next run after sending, when no answer comes
constexpr MicroSeconds nextDelay = 10 * MilliSecond;  // next run after any answer

} // namespace

void VdcHost::startAnnouncing()
{
  if (!collecting && announceTicket == 0 && sessionConnection) announceNext();
}

bool VdcHost::needsAnnouncement(KvAddressable& entity, MicroSeconds now)
{
  return entity.isPublic() && entity.announced == 0 && (entity.announcing == 0 || entity.announcing + resendWindow < now);
}

void VdcHost::announceNext()
{
  if (collecting) return;
  MainLoop::forCurrentThread().cancelTimer(announceTicket);
  const MicroSeconds now = MainLoop::now();
  const bool hadSession = sessionConnection != nullptr;
  for (auto& entry : vdcs) {
    VdcPtr vdc = entry.second;
    if (!needsAnnouncement(*vdc, now)) continue;
    if (vdc->invisibleWhenEmpty() && vdc->numDevices() == 0) continue;
    announceVdc(vdc, now);
    armRetryUnlessSessionEnded(hadSession);
    return;
  }
  for (auto& entry : devices) {
    DevicePtr device = entry.second;
    if (!device->getVdc().isAnnounced() || !needsAnnouncement(*device, now)) continue;
    announceDevice(device, now);
    armRetryUnlessSessionEnded(hadSession);
    return;
  }
}

void VdcHost::armRetryUnlessSessionEnded(bool hadSession)
{
  // A send that closed the session's connection (a peer that takes no data) has ended the session and
  // reset announcing; a retry timer armed behind that would keep failing and hold up the next session.
  if (hadSession && !sessionConnection) return;
  armAnnounceTimer(retryDelay);
}

bool VdcHost::announceVdc(VdcPtr vdc, MicroSeconds now)
{
  vdc->announcing = now;
  bool sent = false;
  if (sessionConnection) {
    ApiValuePtr params = sessionConnection->newApiValue();
    if (params) {
      params->setType(apiValueObject);
      params->add("kVUID", params->newBinary(vdc->getKvUid().getBinary()));
      KvAddressablePtr entity(vdc);
      sent = sendApiRequest("announcevdc", params,
        [this, entity](VdcApiConnectionPtr, VdcApiRequestPtr request, ErrorPtr& error, ApiValuePtr result) {
          announceResultHandler(entity, request, error, result);
        });
    }
  }
  if (!sent) {
    LOG(LOG_ERR_LVL, "Could not send vdc announcement message for %s %s", vdc->entityType(), vdc->shortDesc().c_str());
    vdc->announcing = 0;
    return false;
  }
  LOG(LOG_NOTICE_LVL, "Sent vdc announcement for %s %s", vdc->entityType(), vdc->shortDesc().c_str());
  return true;
}

bool VdcHost::announceDevice(DevicePtr device, MicroSeconds now)
{
  device->announcing = now;
  KvAddressablePtr entity(device);
  bool sent = device->announce(
    [this, entity](VdcApiConnectionPtr, VdcApiRequestPtr request, ErrorPtr& error, ApiValuePtr result) {
      announceResultHandler(entity, request, error, result);
    });
  if (!sent) {
    LOG(LOG_ERR_LVL, "Could not send device announcement message for %s %s", device->entityType(),
      device->shortDesc().c_str());
    device->announcing = 0;
    return false;
  }
  LOG(LOG_NOTICE_LVL, "Sent device announcement for %s %s", device->entityType(), device->shortDesc().c_str());
  return true;
}

void VdcHost::armAnnounceTimer(MicroSeconds delay)
{
  MainLoop::forCurrentThread().replaceTimer(announceTicket,
    [this](MLTimer&, MicroSeconds) {
      // the ticket is used up: a run that a collection holds back must not block startAnnouncing later
      announceTicket = 0;
      announceNext();
    },
    delay);
}

void VdcHost::announceResultHandler(KvAddressablePtr entity, VdcApiRequestPtr request, ErrorPtr& error,
  ApiValuePtr result)
{
  (void)result;
  // an answer from a connection that no longer holds the session must not mark anything as announced
  if (!sessionConnection || !request || request->connection() != sessionConnection) return;
  if (Error::succeeded(error)) {
    LOG(LOG_NOTICE_LVL, "Announcement for %s %s acknowledged by vkVM", entity->entityType(),
      entity->shortDesc().c_str());
    entity->announced = MainLoop::now();
    entity->announcing = 0;
  }
  // an error answer leaves the entity pending: it is sent again once the resend window has passed
  armAnnounceTimer(nextDelay);
}

void VdcHost::resetAnnouncing()
{
  MainLoop::forCurrentThread().cancelTimer(announceTicket);
  for (auto& entry : devices) {
    entry.second->announced = 0;
    entry.second->announcing = 0;
  }
  for (auto& entry : vdcs) {
    entry.second->announced = 0;
    entry.second->announcing = 0;
  }
}

} // namespace ruk
