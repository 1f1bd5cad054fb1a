/*
 * Serves the weather station's additional indoor module: configuration adds a CO2 sensor and a
 * battery state, and each cloud answer updates them from this module's own record before the base
 * device sees that record.
 */
#include "netatmo_add_indoor_device.hpp"

#include "netatmo_gtins.hpp"

namespace ruk {

namespace {

constexpr VdcUsageHint indoorUsage = 1;

} // namespace

NetatmoAddIndoorDevice::NetatmoAddIndoorDevice(NetatmoVdc* vdc, INetatmoComm& comm, JsonObjectPtr json,
  const std::string& mainStationId) :
  inherited(vdc, comm, json, indoorUsage, mainStationId)
{
}

std::string NetatmoAddIndoorDevice::oemModelGUID() const
{
  return gtinGuid(NetatmoGtin::additionalIndoorModule);
}

bool NetatmoAddIndoorDevice::getDeviceIcon(std::string& icon, bool withData, const char* resolutionPrefix) const
{
  if (getIcon("AdditionalIndoorModule_16", icon, withData, resolutionPrefix)) return true;
  return inherited::getDeviceIcon(icon, withData, resolutionPrefix);
}

void NetatmoAddIndoorDevice::configureDevice()
{
  co2Sensor = createSensorCO2();
  addBehaviour(co2Sensor);
  batteryState = createStatusBattery();
  deviceStates->addState(batteryState);
  inherited::configureDevice();
}

void NetatmoAddIndoorDevice::updateData(JsonObjectPtr devices)
{
  // Picks this module's record out of the answer's devices array; when it is absent, nothing is
  // updated.
  JsonObjectPtr record = findDeviceJson(devices);
  if (!record) return;
  JsonObjectPtr dashboard = record->get("dashboard_data");
  JsonObjectPtr value;
  // A reading that the record lacks leaves the sensor or battery state as it was.
  if (dashboard && (value = dashboard->get("CO2"))) reportValue(co2Sensor, value->int32Value());
  if ((value = record->get("battery_vp"))) updateBatteryState(static_cast<uint32_t>(value->int64Value()));
  // The base class gets only this module's record, not the whole devices array.
  inherited::updateData(record);
}

} // namespace ruk
