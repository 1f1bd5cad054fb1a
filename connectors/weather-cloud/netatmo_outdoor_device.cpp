/*
 * Presents the station's outdoor module as a device that shows its own battery and the main
 * station's air pressure and pressure trend. configureDevice adds those states and the sensor
 * before the base class configures the rest. updateData reads the pressure from the station's
 * record and the battery from the module's record, then passes the module's record on.
 */
#include "netatmo_outdoor_device.hpp"

#include "netatmo_gtins.hpp"

namespace ruk {

namespace {

// raised to 2 by the enumerator for the outdoor module of the account's oldest station
constexpr VdcUsageHint outdoorUsage = 0;

} // namespace

NetatmoOutdoorDevice::NetatmoOutdoorDevice(NetatmoVdc* vdc, INetatmoComm& comm, JsonObjectPtr json,
  const std::string& mainStationId) :
  inherited(vdc, comm, json, outdoorUsage, mainStationId)
{
}

std::string NetatmoOutdoorDevice::oemModelGUID() const
{
  return gtinGuid(NetatmoGtin::outdoorModule);
}

bool NetatmoOutdoorDevice::getDeviceIcon(std::string& icon, bool withData, const char* resolutionPrefix) const
{
  // The module's own icon comes first; the base class's icon is used only when that one is not
  // found.
  if (getIcon("WeatherStationOutdoorModule_16", icon, withData, resolutionPrefix)) return true;
  return inherited::getDeviceIcon(icon, withData, resolutionPrefix);
}

void NetatmoOutdoorDevice::configureDevice()
{
  batteryState = createStatusBattery();
  deviceStates->addState(batteryState);
  pressureSensor = createSensor("SensorPressure", sensorTypeAirPressure, 260, 1160, 1, "Air Pressure");
  addBehaviour(pressureSensor);
  pressureTrendState = createTrendState("StatusPressureTrend", "Air pressure trend");
  deviceStates->addState(pressureTrendState);
  inherited::configureDevice();
}

void NetatmoOutdoorDevice::updateData(JsonObjectPtr devices)
{
  // The main station measures the pressure, so its record is looked up by mainStationId; a missing
  // station or dashboard leaves the pressure values as they were.
  JsonObjectPtr station = findJsonById(devices, mainStationId);
  JsonObjectPtr dashboard = station ? station->get("dashboard_data") : nullptr;
  JsonObjectPtr value;
  if (dashboard) {
    if ((value = dashboard->get("Pressure"))) reportValue(pressureSensor, value->doubleValue());
    if ((value = dashboard->get("pressure_trend"))) updateTrend(pressureTrendState, value);
  }
  JsonObjectPtr record = findDeviceJson(devices);
  // Without its own record the module updates nothing else, but the station's pressure above is
  // already reported.
  if (!record) return;
  // the voltage is a member of the module's record, not of its measurements
  if ((value = record->get("battery_vp"))) updateBatteryState(static_cast<uint32_t>(value->int64Value()));
  // The base class gets the module's own record, not the whole devices array.
  inherited::updateData(record);
}

} // namespace ruk
