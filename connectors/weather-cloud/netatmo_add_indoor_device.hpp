#pragma once

#include "netatmo_device.hpp"

namespace ruk {

/// An additional indoor module of a weather station (cloud type "NAModule4"): CO2 and battery.
class NetatmoAddIndoorDevice : public NetatmoDevice
{
  typedef NetatmoDevice inherited;

public:
  NetatmoAddIndoorDevice(NetatmoVdc* vdc, INetatmoComm& comm, JsonObjectPtr json, const std::string& mainStationId);

  std::string modelName() const override { return "Additional Indoor Module"; }
  std::string oemModelGUID() const override;
  bool getDeviceIcon(std::string& icon, bool withData, const char* resolutionPrefix) const override;

  void configureDevice() override;
  void updateData(JsonObjectPtr devices) override;
  std::pair<int, int> getBatteryThresholds() const override { return {4920, 4560}; }

private:
  SensorBehaviourPtr co2Sensor;
};

} // namespace ruk
