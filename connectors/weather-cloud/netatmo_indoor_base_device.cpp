/*
 * Models the weather station's indoor base. configureDevice adds CO2 and noise sensor behaviours
 * before the base setup. updateData finds this device's record by id, reports CO2 and noise from
 * its dashboard data when present, then passes the record on to the base class.
 */
#include "netatmo_indoor_base_device.hpp"

#include "netatmo_gtins.hpp"

namespace ruk {

namespace {

constexpr VdcUsageHint indoorUsage = 1;

} // namespace

NetatmoIndoorBaseDevice::NetatmoIndoorBaseDevice(NetatmoVdc* vdc, INetatmoComm& comm, JsonObjectPtr json) :
  inherited(vdc, comm, json, indoorUsage, "")
{
}

std::string NetatmoIndoorBaseDevice::oemModelGUID() const
{
  return gtinGuid(NetatmoGtin::indoorBase);
}

bool NetatmoIndoorBaseDevice::getDeviceIcon(std::string& icon, bool withData, const char* resolutionPrefix) const
{
  if (getIcon("WeatherStationIndoorBase_16", icon, withData, resolutionPrefix)) return true;
  return inherited::getDeviceIcon(icon, withData, resolutionPrefix);
}

void NetatmoIndoorBaseDevice::configureDevice()
{
  co2Sensor = createSensorCO2();
  addBehaviour(co2Sensor);
  noiseSensor = createSensorNoise();
  addBehaviour(noiseSensor);
  inherited::configureDevice();
}

void NetatmoIndoorBaseDevice::updateData(JsonObjectPtr devices)
{
  JsonObjectPtr record = findJsonById(devices, deviceId);
  // With no record for this id, neither the sensors nor the base class are updated.
  if (!record) return;
  JsonObjectPtr dashboard = record->get("dashboard_data");
  if (dashboard) {
    JsonObjectPtr value;
    if ((value = dashboard->get("CO2"))) reportValue(co2Sensor, value->int32Value());
    if ((value = dashboard->get("Noise"))) reportValue(noiseSensor, value->int32Value());
  }
  // The base class receives the single matched record rather than the full list.
  inherited::updateData(record);
}

} // namespace ruk
