/*
 * Models the indoor air-quality coach. configureDevice adds CO2 and noise sensor behaviours and a
 * five-level health index state, then runs the base setup. updateData finds this device's record
 * in the cloud's device list, reports CO2, noise and health index from its dashboard data, then
 * hands that record to the base class. updateData relies on the sensors and state that
 * configureDevice creates.
 */
#include "netatmo_healthy_coach_device.hpp"

#include "netatmo_gtins.hpp"

namespace ruk {

namespace {

constexpr VdcUsageHint indoorUsage = 1;

} // namespace

NetatmoHealthyCoachDevice::NetatmoHealthyCoachDevice(NetatmoVdc* vdc, INetatmoComm& comm, JsonObjectPtr json) :
  inherited(vdc, comm, json, indoorUsage, "")
{
}

std::string NetatmoHealthyCoachDevice::oemModelGUID() const
{
  return gtinGuid(NetatmoGtin::healthyHomeCoach);
}

bool NetatmoHealthyCoachDevice::getDeviceIcon(std::string& icon, bool withData, const char* resolutionPrefix) const
{
  if (getIcon("HealthyHomeCoach_16", icon, withData, resolutionPrefix)) return true;
  return inherited::getDeviceIcon(icon, withData, resolutionPrefix);
}

void NetatmoHealthyCoachDevice::configureDevice()
{
  co2Sensor = createSensorCO2();
  addBehaviour(co2Sensor);
  noiseSensor = createSensorNoise();
  addBehaviour(noiseSensor);
  // Each label maps to its enum value, so the cloud's numbers 0 to 4 become healthy through
  // unhealthy.
  HealthIndexState::DescriptorPtr index(new HealthIndexState::Descriptor("StatusHealthIndex",
    {{"healthy", healthy}, {"fine", fine}, {"fair", fair}, {"poor", poor}, {"unhealthy", unhealthy}}));
  healthIndexState = new HealthIndexState(*this, "StatusHealthIndex", "Health Index", index,
    [this](DeviceStatePtr state, DeviceEventsList& events) { stateChanged(state, events); });
  deviceStates->addState(healthIndexState);
  inherited::configureDevice();
}

void NetatmoHealthyCoachDevice::updateData(JsonObjectPtr devices)
{
  JsonObjectPtr record = findJsonById(devices, deviceId);
  // Without a record for this id, nothing is reported and the base class is not updated either.
  if (!record) return;
  JsonObjectPtr dashboard = record->get("dashboard_data");
  if (dashboard) {
    JsonObjectPtr value;
    if ((value = dashboard->get("CO2"))) reportValue(co2Sensor, value->int32Value());
    if ((value = dashboard->get("Noise"))) reportValue(noiseSensor, value->int32Value());
    if ((value = dashboard->get("health_idx"))) {
      // only the five known levels: any other number would leave the state without a label
      const int64_t level = value->int64Value();
      // Example: a health_idx of 2 sets fair, while 7 is skipped and the state keeps its last
      // value.
      if (level >= healthy && level <= unhealthy) healthIndexState->value()->setValue(static_cast<StatusHealthIndex>(level));
    }
  }
  // The base class gets the matched record, not the whole device list.
  inherited::updateData(record);
}

} // namespace ruk
