#pragma once

#include "netatmo_device.hpp"

namespace ruk {

/// The weather station's indoor base (cloud type "NAMain"): CO2 and noise besides temperature and
/// humidity. The station's air pressure is shown by its outdoor module.
class NetatmoIndoorBaseDevice : public NetatmoDevice
{
  typedef NetatmoDevice inherited;

public:
  NetatmoIndoorBaseDevice(NetatmoVdc* vdc, INetatmoComm& comm, JsonObjectPtr json);

  std::string modelName() const override { return "Weather Station Indoor Base"; }
  std::string oemModelGUID() const override;
  bool getDeviceIcon(std::string& icon, bool withData, const char* resolutionPrefix) const override;

  void configureDevice() override;
  void updateData(JsonObjectPtr devices) override;
  std::pair<int, int> getBatteryThresholds() const override { return {0, 0}; }

private:
  SensorBehaviourPtr co2Sensor;
  SensorBehaviourPtr noiseSensor;
};

} // namespace ruk
