#include "rukvdc/vdc_common/host/device.hpp"

#include "rukvdc/vdc_common/host/vdc.hpp"

namespace ruk {

Device::Device(Vdc* vdc) :
  inherited(vdc->getAddressableHost()),
  ownerVdc(vdc)
{
}

Device::~Device() = default;

VdcHost& Device::getVdcHost() const
{
  return ownerVdc->getVdcHost();
}

ErrorPtr Device::load()
{
  return ErrorPtr();
}

void Device::initializeDevice(StatusCallback completedCB, bool factoryReset)
{
  (void)factoryReset;
  if (completedCB) completedCB(ErrorPtr());
}

ErrorPtr Device::save()
{
  return ErrorPtr();
}

ErrorPtr Device::forget()
{
  return ErrorPtr();
}

void Device::disconnect(bool forgetParams, DisconnectCallback disconnectCB)
{
  DevicePtr self(this);   // the vDC and the host may hold the last references
  ownerVdc->removeDevice(self, forgetParams);
  if (disconnectCB) disconnectCB(true);
}

bool Device::announce(VdcApiResponseCallback responseHandler)
{
  VdcApiConnectionPtr connection = getAddressableHost()->getSessionConnection();
  if (!connection) return false;
  ApiValuePtr params = connection->newApiValue();
  if (!params) return false;
  params->setType(apiValueObject);
  params->add("vdc_kVUID", params->newBinary(ownerVdc->getKvUid().getBinary()));
  return sendRequest("announcedevice", params, responseHandler);
}

void Device::hasVanished(bool forgetParams)
{
  reportVanished();
  disconnect(forgetParams, DisconnectCallback());
}

} // namespace ruk
