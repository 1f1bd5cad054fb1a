#include "netatmo_device.hpp"

#include <climits>
#include <cstdint>
#include <cstring>
#include <ctime>

#include "netatmo_answers.hpp"
#include "netatmo_record_index.hpp"
#include "netatmo_vdc.hpp"
#include "rukutils/logger.hpp"
#include "rukutils/string_utils.hpp"
#include "rukvdc/vdc_common/behaviours/action_output_behaviour.hpp"
#include "rukvdc/vdc_common/device/numeric_value_descriptor.hpp"
#include "rukvdc/vdc_common/device/text_value_descriptor.hpp"
#include "rukvdc/vdc_common/host/kv_uid.hpp"

namespace ruk {

namespace {

// the connector's name space of device identifiers
const char* const deviceIdNamespace = "441A1FED-F449-4058-BEBA-13B1C4AB6A93";
const char* const deviceIdPrefix = "netatmodevice::";

constexpr int weatherDeviceGroup = 9;
// a device whose last measurement is this old counts as gone
constexpr int64_t absentAfterHours = 12;

constexpr MicroSeconds sensorUpdateInterval = 30 * Second;
constexpr MicroSeconds sensorAliveSignInterval = 1800 * Second;

constexpr UnitCode unitSeconds = 0x0A06;
constexpr double secondsPerDay = 86400;

int64_t wallClockSeconds()
{
  return static_cast<int64_t>(time(nullptr));
}

/// The value as a text the device keeps: a string, or a number or a literal as its JSON text, cut to
/// NetatmoDevice::maxTextBytes where it would be longer. False for an object or an array, which are
/// not read as a serialised copy (json-c would keep that with the answer, beyond its bounds).
bool keptText(const JsonObjectPtr& value, std::string& text)
{
  if (!value || value->isType(json_type_object) || value->isType(json_type_array)) return false;
  const char* chars = value->cStringValue();
  if (!chars) chars = "";
  const size_t length = value->isType(json_type_string) ? value->stringLength() : strlen(chars);
  text = cutText(chars, length, NetatmoDevice::maxTextBytes);
  return true;
}

/// The record's member as a kept text; false when it is absent or no text.
bool textMember(const JsonObjectPtr& record, const char* key, std::string& text)
{
  return keptText(record->get(key), text);
}

} // namespace

// MARK: construction

NetatmoDevice::NetatmoDevice(NetatmoVdc* vdc, INetatmoComm& comm, JsonObjectPtr json, VdcUsageHint usageHint,
  const std::string& mainStationId) :
  inherited(vdc, true),
  mainStationId(mainStationId),
  lastMeasurementTime(wallClockSeconds()),
  usageHint(usageHint)
{
  initFromJson(json);
  setPrimaryGroup(weatherDeviceGroup);
  setDeviceSettings(DeviceSettingsPtr(new NetatmoDeviceSettings(*this)));
  OutputBehaviourPtr output(new ActionOutputBehaviour(*this));
  output->setGroupMembership(0, true);
  addBehaviour(output);
  // The poll cycle can deliver a device list between the enumeration and the identification of new
  // devices: what arrives before the device is configured has nothing to go into and is ignored.
  dataConnection = comm.registerCallback([this](JsonObjectPtr devices) {
    if (configured) updateData(devices);
  });
}

NetatmoDevice::~NetatmoDevice()
{
  dataConnection.disconnect();
}

void NetatmoDevice::initFromJson(JsonObjectPtr json)
{
  if (!json) return;
  textMember(json, "type", deviceType);
  NetatmoRecordIndex::deviceIdText(json->get("_id"), deviceId);
  if (textMember(json, "module_name", moduleName)) initializeName(moduleName);
  textMember(json, "firmware", firmware);
}

// MARK: configuration

SensorBehaviourPtr NetatmoDevice::createSensor(const char* behaviourId, SensorType type, double min, double max,
  double resolution, const char* hardwareName)
{
  SensorBehaviourPtr sensor(new SensorBehaviour(*this, behaviourId));
  sensor->configureSensor(type, usageHint, min, max, resolution, sensorUpdateInterval, sensorAliveSignInterval, 0);
  sensor->setSensorNameWithRange(hardwareName);
  return sensor;
}

SensorBehaviourPtr NetatmoDevice::createSensorCO2()
{
  return createSensor("SensorCO2", sensorTypeCO2Concentration, 0, 5000, 1, "CO2 Concentration");
}

SensorBehaviourPtr NetatmoDevice::createSensorNoise()
{
  return createSensor("SensorNoise", sensorTypeSoundPressure, 35, 120, 1, "Noise");
}

NetatmoDevice::TrendStatePtr NetatmoDevice::createTrendState(const std::string& stateId,
  const std::string& description)
{
  TrendState::DescriptorPtr trend(new TrendState::Descriptor(stateId,
    {{"rising", trendRising}, {"steady", trendSteady}, {"sinking", trendSinking}}));
  return TrendStatePtr(new TrendState(*this, stateId, description, trend,
    [this](DeviceStatePtr state, DeviceEventsList& events) { stateChanged(state, events); }));
}

NetatmoDevice::BatteryStatePtr NetatmoDevice::createStatusBattery()
{
  BatteryState::DescriptorPtr battery(new BatteryState::Descriptor("StatusBattery",
    {{"StatusBattery_Adequate", batteryAdequate}, {"StatusBattery_NearEmpty", batteryNearEmpty},
     {"StatusBattery_Empty", batteryEmpty}}));
  return BatteryStatePtr(new BatteryState(*this, "StatusBattery", "Battery State", battery,
    [this](DeviceStatePtr state, DeviceEventsList& events) { stateChanged(state, events); }));
}

void NetatmoDevice::configureDevice()
{
  swVersion = new TextValueDescriptor("SwVersion", false, "");
  deviceProperties->addProperty(swVersion, true, false, false);
  measurementTimestamp = new NumericValueDescriptor("MeasurementTimestamp", valueTypeNumeric, unitSeconds, 0,
    secondsPerDay, 1, 0, false);
  deviceProperties->addProperty(measurementTimestamp, true, false, false);

  temperatureSensor = createSensor("SensorTemperature", sensorTypeTemperature, -40, 65, 0.1, "Temperature");
  addBehaviour(temperatureSensor);
  humiditySensor = createSensor("SensorHumidity", sensorTypeHumidity, 0, 100, 1, "Humidity");
  humiditySensor->setGroup(0);
  addBehaviour(humiditySensor);

  tempTrendState = createTrendState("StatusTempTrend", "Temperature trend");
  deviceStates->addState(tempTrendState);

  // the same on every start and for every device class: the settings stay with the hardware
  kvUid.deriveFromName(deviceIdPrefix + deviceId, KvUid(deviceIdNamespace));
  configured = true;
}

bool NetatmoDevice::identifyDevice(IdentifyDeviceCallback identifyCB)
{
  if (!configured) configureDevice();
  identificationSucceeded(identifyCB, nullptr);
  return false;
}

void NetatmoDevice::initializeDevice(StatusCallback completedCB, bool factoryReset)
{
  (void)factoryReset;
  if (completedCB) completedCB(Error::ok());
}

// MARK: updates

void NetatmoDevice::reportValue(const SensorBehaviourPtr& sensor, double value)
{
  sensor->reportSensorValue(value, -1, true, -1, nullptr);
}

void NetatmoDevice::updateTrend(const TrendStatePtr& state, JsonObjectPtr trendText)
{
  // a trend that is no text is none of the three; it is not read as a serialised copy
  if (!trendText->isType(json_type_string)) return;
  int trend = trendFromString(trendText->stringValue());
  if (trend == trendUnknown) return;
  if (state->value()->setValue(static_cast<StatusTrend>(trend))) state->push();
}

void NetatmoDevice::updateData(JsonObjectPtr data)
{
  if (!data) return;
  std::string text;
  if (textMember(data, "firmware", text)) swVersion->setStringValue(text);
  JsonObjectPtr value;
  JsonObjectPtr dashboard = data->get("dashboard_data");
  if (dashboard) {
    if ((value = dashboard->get("Temperature"))) reportValue(temperatureSensor, value->doubleValue());
    if ((value = dashboard->get("Humidity"))) reportValue(humiditySensor, value->doubleValue());
    if ((value = dashboard->get("temp_trend"))) updateTrend(tempTrendState, value);
    if ((value = dashboard->get("time_utc"))) {
      lastMeasurementTime = value->int64Value();
      measurementTimestamp->setInt32Value(secondsSinceLocalMidnight(lastMeasurementTime));
    }
  }
  updatePresence();
}

void NetatmoDevice::updatePresence()
{
  int64_t age;
  // a time far off in either direction must not overflow: it is simply very old or in the future
  if (__builtin_sub_overflow(wallClockSeconds(), lastMeasurementTime, &age)) {
    age = lastMeasurementTime < 0 ? INT64_MAX : INT64_MIN;
  }
  const int64_t hours = age / 3600;
  present = hours < absentAfterHours;
  if (!present && isAnnounced()) reportVanished();
}

void NetatmoDevice::updateBatteryState(uint32_t batteryVoltage)
{
  if (!batteryState) return;
  const std::pair<int, int> thresholds = getBatteryThresholds();
  const uint32_t nearEmpty = static_cast<uint32_t>(thresholds.first);
  const uint32_t empty = static_cast<uint32_t>(thresholds.second);
  StatusBattery level = batteryAdequate;
  if (batteryVoltage < empty) level = batteryEmpty;
  else if (batteryVoltage < nearEmpty) level = batteryNearEmpty;
  if (batteryState->value()->setValue(level)) batteryState->push();
}

void NetatmoDevice::stateChanged(DeviceStatePtr state, DeviceEventsList& events)
{
  (void)events;
  if (!LOGENABLED(LOG_INFO_LVL)) return;
  ValueDescriptorPtr value = state->value();
  entityLog(LOG_INFO_LVL, "- stateChanged: %s changed from '%s' to '%s'", state->getId().c_str(),
    value->getStringValue(false, true).c_str(), value->getStringValue(false, false).c_str());
}

// MARK: finding records

JsonObjectPtr NetatmoDevice::findJsonById(JsonObjectPtr devices, const std::string& id)
{
  // Every device of a poll looks in the same arrays: one index per array, kept with it, instead of a
  // walk of the whole answer per device.
  return NetatmoRecordIndex::find(devices, id);
}

JsonObjectPtr NetatmoDevice::findDeviceJson(JsonObjectPtr devices)
{
  JsonObjectPtr station = findJsonById(devices, mainStationId);
  if (!station) return nullptr;
  return findJsonById(station->get("modules"), deviceId);
}

int NetatmoDevice::trendFromString(const std::string& trend)
{
  if (trend == "up") return trendRising;
  if (trend == "stable") return trendSteady;
  if (trend == "down") return trendSinking;
  return trendUnknown;
}

int32_t NetatmoDevice::secondsSinceLocalMidnight(int64_t utcSeconds)
{
  const time_t when = static_cast<time_t>(utcSeconds);
  struct tm local;
  if (!localtime_r(&when, &local)) return 0;
  local.tm_hour = 0;
  local.tm_min = 0;
  local.tm_sec = 0;
  const time_t midnight = mktime(&local);
  if (midnight == static_cast<time_t>(-1)) return 0;
  return static_cast<int32_t>(static_cast<int64_t>(when) - static_cast<int64_t>(midnight));
}

// MARK: identity

void NetatmoDevice::checkPresence(PresenceCallback presenceResultHandler)
{
  if (presenceResultHandler) presenceResultHandler(present);
}

std::string NetatmoDevice::hardwareGUID() const
{
  return "netatmoDeviceId:" + deviceId;
}

std::string NetatmoDevice::description() const
{
  return formatString("\n- device model: %s, device id: %s", modelName().c_str(), deviceId.c_str());
}

} // namespace ruk
