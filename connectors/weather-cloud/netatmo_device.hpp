#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include <boost/signals2/connection.hpp>

#include "inetatmo_comm.hpp"
#include "netatmo_answer_limits.hpp"
#include "rukutils/json_object.hpp"
#include "rukvdc/vdc_common/behaviours/sensor_behaviour.hpp"
#include "rukvdc/vdc_common/device/cmd_scene_device_settings.hpp"
#include "rukvdc/vdc_common/device/single_device.hpp"
#include "typed_device_state.hpp"

namespace ruk {

class NetatmoVdc;

/// The scene settings every weather device installs: scenes carry a command text.
class NetatmoDeviceSettings : public CmdSceneDeviceSettings
{
  typedef CmdSceneDeviceSettings inherited;

public:
  explicit NetatmoDeviceSettings(Device& device) : inherited(device) {}
};

class NetatmoDevice;
using NetatmoDevicePtr = boost::intrusive_ptr<NetatmoDevice>;

/// Base of the weather devices: one record of the cloud's answer presented as a single device with
/// temperature and humidity sensors, a temperature trend, the firmware and the time of the last
/// measurement. It does not poll: the cloud client hands it every answer's device list, in which it
/// finds its own record. A device whose last measurement is 12 hours old or more counts as absent and
/// is reported vanished at every update while it is announced.
class NetatmoDevice : public SingleDevice
{
  typedef SingleDevice inherited;

public:
  enum StatusTrend : int {
    trendRising = 0,
    trendSteady = 1,
    trendSinking = 2
  };
  /// What trendFromString gives for a text it does not know.
  static constexpr int trendUnknown = 3;

  enum StatusBattery : int {
    batteryAdequate = 0,
    batteryNearEmpty = 1,
    batteryEmpty = 2
  };

  using TrendState = TypedDeviceState<StatusTrend>;
  using TrendStatePtr = boost::intrusive_ptr<TrendState>;
  using BatteryState = TypedDeviceState<StatusBattery>;
  using BatteryStatePtr = boost::intrusive_ptr<BatteryState>;

  /// The most of a name, type or firmware text that a device keeps of its record; a longer text is cut
  /// at a character boundary.
  static constexpr size_t maxTextBytes = NetatmoAnswerLimits::maxTextBytes;

  /// Registers with the cloud client at once; sensors, states and properties come with configureDevice.
  NetatmoDevice(NetatmoVdc* vdc, INetatmoComm& comm, JsonObjectPtr json, VdcUsageHint usageHint,
    const std::string& mainStationId);
  /// Disconnects from the cloud client first: no answer reaches a device being destroyed.
  ~NetatmoDevice() override;

  /// "type", "_id", "module_name" (also the device's name) and "firmware" of the record, when present
  /// as texts: an object or an array is none, a longer text is cut to maxTextBytes; an "_id" is taken
  /// only when it names a device (NetatmoRecordIndex::deviceIdText).
  void initFromJson(JsonObjectPtr json);
  void setUsageHint(VdcUsageHint hint) { usageHint = hint; }
  VdcUsageHint getUsageHint() const { return usageHint; }
  std::string getDeviceType() const { return deviceType; }
  std::string getMainStationId() const { return mainStationId; }
  std::string getDeviceId() const { return deviceId; }
  bool isPresent() const { return present; }
  /// Wall-clock seconds since the Unix epoch of the last measurement (the construction time before one).
  int64_t getLastMeasurementTime() const { return lastMeasurementTime; }

  /// The first element of the array whose "_id" is the string id; null when none, the id names no
  /// device (NetatmoRecordIndex::deviceIdText) or no array. Costs a walk of the array at its first
  /// lookup only (NetatmoRecordIndex).
  static JsonObjectPtr findJsonById(JsonObjectPtr devices, const std::string& id);
  /// Trend code of the cloud's text: "up", "stable", "down"; anything else trendUnknown.
  static int trendFromString(const std::string& trend);
  /// Seconds from the local midnight before the time to the time (the controller's time zone).
  static int32_t secondsSinceLocalMidnight(int64_t utcSeconds);

  // ---- the hardware's view for subclasses

  SensorBehaviourPtr createSensorCO2();
  SensorBehaviourPtr createSensorNoise();
  TrendStatePtr createTrendState(const std::string& stateId, const std::string& description);
  BatteryStatePtr createStatusBattery();
  /// Sets the battery state from the voltage and pushes a change; nothing without a battery state.
  void updateBatteryState(uint32_t batteryVoltage);
  /// Changed handler of every state: logs the change at level 6.
  void stateChanged(DeviceStatePtr state, DeviceEventsList& events);

  // ---- Device

  void checkPresence(PresenceCallback presenceResultHandler) override;
  std::string modelVersion() const override { return firmware; }
  std::string hardwareGUID() const override;
  std::string vendorName() const override { return "Netatmo"; }
  std::string description() const override;
  /// Configures the device and reports it identified through the callback; needs no cloud access.
  bool identifyDevice(IdentifyDeviceCallback identifyCB) override;
  void initializeDevice(StatusCallback completedCB, bool factoryReset) override;
  std::string deviceTypeIdentifier() const override { return "netatmo"; }

  // ---- what the device classes supply

  /// Creates the behaviours, states and properties and derives the kVUID. Subclasses add their own
  /// first, then call this.
  virtual void configureDevice();
  /// Subclasses get the "devices" array of an answer, find their record and call this with it; here it
  /// is the record. Only for a configured device.
  virtual void updateData(JsonObjectPtr data);
  /// (near-empty, empty) battery voltage thresholds.
  virtual std::pair<int, int> getBatteryThresholds() const = 0;
  /// The module's record inside its station's "modules" in a devices array.
  virtual JsonObjectPtr findDeviceJson(JsonObjectPtr devices);

protected:
  /// A sensor of this device with the given id, range and resolution, configured and named.
  SensorBehaviourPtr createSensor(const char* behaviourId, SensorType type, double min, double max,
    double resolution, const char* hardwareName);
  /// Reports the number as the sensor's new reading (push rules of the sensor apply).
  static void reportValue(const SensorBehaviourPtr& sensor, double value);
  /// Sets the trend state from the cloud's text and pushes a change; unknown texts change nothing.
  static void updateTrend(const TrendStatePtr& state, JsonObjectPtr trendText);

  TrendStatePtr tempTrendState;       // owned with the device's states
  BatteryStatePtr batteryState;       // owned with the device's states; null in classes without battery
  std::string deviceId;               // the record's "_id"; at most NetatmoRecordIndex::maxIdBytes
  std::string mainStationId;          // the station of a module; empty for stations and coaches

private:
  void updatePresence();

  ValueDescriptorPtr swVersion;       // device property "SwVersion"
  ValueDescriptorPtr measurementTimestamp;   // device property "MeasurementTimestamp"
  int64_t lastMeasurementTime;        // wall-clock seconds since the epoch
  SensorBehaviourPtr temperatureSensor;
  SensorBehaviourPtr humiditySensor;
  std::string moduleName;
  std::string firmware;               // as read at construction
  std::string deviceType;
  bool present = true;
  bool configured = false;
  boost::signals2::connection dataConnection;   // to the cloud client's data signal
  VdcUsageHint usageHint;
};

} // namespace ruk
