#pragma once

#include "netatmo_device.hpp"

namespace ruk {

/// An indoor air-quality coach (cloud type "NHC"): CO2, noise and the health index besides
/// temperature and humidity.
class NetatmoHealthyCoachDevice : public NetatmoDevice
{
  typedef NetatmoDevice inherited;

public:
  enum StatusHealthIndex : int {
    healthy = 0,
    fine = 1,
    fair = 2,
    poor = 3,
    unhealthy = 4
  };
  using HealthIndexState = TypedDeviceState<StatusHealthIndex>;
  using HealthIndexStatePtr = boost::intrusive_ptr<HealthIndexState>;

  NetatmoHealthyCoachDevice(NetatmoVdc* vdc, INetatmoComm& comm, JsonObjectPtr json);

  std::string modelName() const override { return "Healthy Home Coach"; }
  std::string oemModelGUID() const override;
  bool getDeviceIcon(std::string& icon, bool withData, const char* resolutionPrefix) const override;

  void configureDevice() override;
  /// The health index is not pushed: the vkVM reads it with the device's states.
  void updateData(JsonObjectPtr devices) override;
  std::pair<int, int> getBatteryThresholds() const override { return {4920, 4560}; }

private:
  SensorBehaviourPtr co2Sensor;
  SensorBehaviourPtr noiseSensor;
  HealthIndexStatePtr healthIndexState;
};

} // namespace ruk
