#pragma once

#include "netatmo_device.hpp"

namespace ruk {

/// The weather station's outdoor module (cloud type "NAModule1"): battery, and the station's air
/// pressure with its trend, which it shows as its own.
class NetatmoOutdoorDevice : public NetatmoDevice
{
  typedef NetatmoDevice inherited;

public:
  NetatmoOutdoorDevice(NetatmoVdc* vdc, INetatmoComm& comm, JsonObjectPtr json, const std::string& mainStationId);

  std::string modelName() const override { return "Weather Station Outdoor Module"; }
  std::string oemModelGUID() const override;
  bool getDeviceIcon(std::string& icon, bool withData, const char* resolutionPrefix) const override;

  void configureDevice() override;
  /// The station's pressure values even when the module's own record is missing.
  void updateData(JsonObjectPtr devices) override;
  std::pair<int, int> getBatteryThresholds() const override { return {4500, 4000}; }

private:
  SensorBehaviourPtr pressureSensor;
  TrendStatePtr pressureTrendState;
};

} // namespace ruk
