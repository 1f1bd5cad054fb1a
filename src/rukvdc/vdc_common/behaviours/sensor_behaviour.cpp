/*
 * Implements a sensor behaviour. Connectors set it up with configureSensor and then feed readings
 * through reportSensorValue or updateEngineeringValue. Each reading stamps the time, re-arms the
 * alive-sign timer and decides whether the value changed, then hands off to pushSensor, whose
 * interval rules choose what reaches the vkVM. When the alive-sign timer fires,
 * reportValueUnavailable clears the value and pushes at once. accessValue serves the description,
 * settings and state rows tagged with the address of sensorKey and passes every other row to
 * KvBehaviour. Three settings are stored after the base columns, read and bound in the same order
 * as sensorFields.
 */
#include "rukvdc/vdc_common/behaviours/sensor_behaviour.hpp"

#include <cmath>
#include <iterator>

#include "rukutils/logger.hpp"
#include "rukutils/string_utils.hpp"
#include "rukvdc/vdc_common/host/device.hpp"

namespace ruk {

namespace {

// Only the address matters: each row below carries it as its object key, and accessValue uses it
// to tell this class's rows from the base class's rows.
char sensorKey;   // the sensor's own rows

// Each group of keys counts up from the base key of its group, so a key's position in its row
// table and in this enum must match.
enum : size_t {
  sensorTypeFieldKey = descriptionsGroupKey,
  sensorUsageFieldKey,
  siunitFieldKey,
  symbolFieldKey,
  minFieldKey,
  maxFieldKey,
  resolutionFieldKey,
  updateIntervalFieldKey,
  aliveSignIntervalFieldKey,
  groupFieldKey = settingsGroupKey,
  minPushIntervalFieldKey,
  changesOnlyIntervalFieldKey,
  valueFieldKey = statesGroupKey,
  ageFieldKey,
  contextIdFieldKey,
  contextMsgFieldKey
};

const PropertyTableRow descriptionRows[] = {
  {"sensorType", apiValueUint64, sensorTypeFieldKey, &sensorKey},
  {"sensorUsage", apiValueUint64, sensorUsageFieldKey, &sensorKey},
  {"siunit", apiValueString, siunitFieldKey, &sensorKey},
  {"symbol", apiValueString, symbolFieldKey, &sensorKey},
  {"min", apiValueDouble, minFieldKey, &sensorKey},
  {"max", apiValueDouble, maxFieldKey, &sensorKey},
  {"resolution", apiValueDouble, resolutionFieldKey, &sensorKey},
  {"updateInterval", apiValueDouble, updateIntervalFieldKey, &sensorKey},
  {"aliveSignInterval", apiValueDouble, aliveSignIntervalFieldKey, &sensorKey}
};

const PropertyTableRow settingsRows[] = {
  {"group", apiValueUint64, groupFieldKey, &sensorKey},
  {"minPushInterval", apiValueDouble, minPushIntervalFieldKey, &sensorKey},
  {"changesOnlyInterval", apiValueDouble, changesOnlyIntervalFieldKey, &sensorKey}
};

const PropertyTableRow stateRows[] = {
  {"value", apiValueDouble, valueFieldKey, &sensorKey},
  {"age", apiValueDouble, ageFieldKey, &sensorKey},
  {"contextId", apiValueUint64, contextIdFieldKey, &sensorKey},
  {"contextMsg", apiValueString, contextMsgFieldKey, &sensorKey}
};

// The columns this class adds after the base columns. readRow and bindRow use the same order:
// group, minPushInterval, changesOnlyInterval. The intervals are stored as whole microseconds.
const ColumnSpec sensorFields[] = {
  {"kvGroup", SQLITE_INTEGER},
  {"minPushInterval", SQLITE_INTEGER},
  {"changesOnlyInterval", SQLITE_INTEGER}
};

struct SensorTypeInfo
{
  const char* name;
  UnitCode unit;
};

// Indexed directly by SensorType, so the rows must follow the enum order exactly and there must be
// numSensorTypes of them.
const SensorTypeInfo sensorTypeTable[numSensorTypes] = {
  {"undefined", 0x0A01},
  {"temperature", 0x0A0E},
  {"humidity", 0x0A02},
  {"brightness", 0x0A10},
  {"voltage", 0x0A0F},
  {"co_concentration", 0x0A03},
  {"radon_activity", 0x0A18},
  {"gas_type", 0x0A01},
  {"particles_st_10um", 0x0E19},
  {"particles_st_2500nm", 0x0E19},
  {"particles_st_1um", 0x0E19},
  {"set_point", 0x0A01},
  {"fan_speed", 0x0A01},
  {"wind_speed", 0x0A1A},
  {"power", 0x0A0C},
  {"current", 0x0A07},
  {"energy", 0x0722},
  {"apparent_power", 0x0A0D},
  {"air_pressure", 0x0813},
  {"wind_direction", 0x0A14},
  {"sound_pressure", 0x0B15},
  {"precipitation", 0x0D1B},
  {"co2_concentration", 0x0A03},
  {"gust_speed", 0x0A1A},
  {"gust_direction", 0x0A14},
  {"generated_power", 0x0A0C},
  {"generated_energy", 0x0722},
  {"water_quantity", 0x0A11},
  {"water_flow", 0x0A1C},
  {"length", 0x0A04},
  {"mass", 0x0A05},
  {"time", 0x0A06}
};

// Returned by sensorTypeUnit for any type outside the table.
constexpr UnitCode noUnit = 0x0A01;

double seconds(MicroSeconds time)
{
  // Converts microseconds to fractional seconds for the property values, so 2500000 becomes 2.5.
  return static_cast<double>(time) / Second;
}

long long milliSeconds(MicroSeconds time)
{
  // Integer division truncates, so 15 seconds gives 15000 and any remainder below a millisecond is
  // dropped.
  return static_cast<long long>(time / MilliSecond);
}

} // namespace

SensorBehaviour::SensorBehaviour(Device& device, const std::string& behaviourId) :
  inherited(device, behaviourId, descriptionRows, settingsRows, stateRows)
{
  // Starts with a type-less sensor over 0..100 in steps of 1 with a 15 s update interval. With no
  // alive-sign interval, no timer is started.
  configureSensor(sensorTypeNone, 0, 0, 100, 1, 15 * Second, 0, 0);
}

SensorBehaviour::~SensorBehaviour()
{
  // Cancels a pending alive-sign timer so its callback, which captures this, cannot run on a
  // destroyed object.
  MainLoop::forCurrentThread().cancelTimer(invalidatorTicket);
}

void SensorBehaviour::configureSensor(SensorType type, VdcUsageHint usage, double minValue, double maxValue,
  double resolutionValue, MicroSeconds updateIntervalValue, MicroSeconds aliveSignIntervalValue,
  MicroSeconds changesOnlyIntervalValue)
{
  sensorType = type;
  sensorUsage = usage;
  min = minValue;
  max = maxValue;
  resolution = resolutionValue;
  updateInterval = updateIntervalValue;
  aliveSignInterval = aliveSignIntervalValue;
  // Runs after aliveSignInterval is set, so the new interval takes effect at once and any running
  // countdown restarts from now.
  armInvalidator();
  changesOnlyInterval = changesOnlyIntervalValue;
}

void SensorBehaviour::setSensorNameWithRange(const char* name)
{
  // For example "Outdoor" with -40..60 in steps of 0.1 gives "Outdoor, -40.0..60.0 °C".
  setHardwareName(formatString("%s, %s %s", safeCStr(name), getSensorRange().c_str(), getSensorUnitText().c_str()));
}

// MARK: type, unit and texts

std::string SensorBehaviour::sensorTypeName(int type)
{
  // A type outside the table, negative ones included, gets a generated name such as
  // "sensortype_77". That name also becomes the automatic id.
  if (type < 0 || type >= numSensorTypes) return formatString("sensortype_%d", type);
  return sensorTypeTable[type].name;
}

UnitCode SensorBehaviour::sensorTypeUnit(int type)
{
  if (type < 0 || type >= numSensorTypes) return noUnit;
  return sensorTypeTable[type].unit;
}

UnitCode SensorBehaviour::getSensorUnit() const
{
  return sensorTypeUnit(sensorType);
}

std::string SensorBehaviour::getSensorUnitText() const
{
  return unitName(getSensorUnit(), true);
}

int SensorBehaviour::decimals() const
{
  // With no resolution given, texts show two decimals.
  if (resolution == 0) return 2;
  // Rounds the decimal exponent up. The 0.99 margin keeps exact powers of ten from gaining a digit
  // through floating-point error. For 0.1: 1 + 0.99 trunc 1. For 0.09: 1.046 + 0.99 trunc 2. For
  // 0.5: 0.301 + 0.99 trunc 1. For 10: -1 + 0.99 trunc 0.
  double places = std::trunc(-std::log10(resolution) + 0.99);
  return places > 0 ? static_cast<int>(places) : 0;
}

std::string SensorBehaviour::getSensorRange() const
{
  // A range whose bounds are equal tells nothing, so it is left out of names and texts.
  if (min == max) return "";
  int places = decimals();
  return formatString("%0.*f..%0.*f", places, min, places, max);
}

std::string SensorBehaviour::getStatusText() const
{
  // lastUpdate 0 means there is no value, so the base text is used.
  if (lastUpdate == 0) return inherited::getStatusText();
  return formatString("%0.*f %s", decimals(), currentValue, getSensorUnitText().c_str());
}

std::string SensorBehaviour::description() const
{
  std::string text = formatString("%s behaviour", displayTypeName().c_str());
  appendFormat(text, "\n- sensor type: %d, min: %0.1f, max: %0.1f, resolution: %0.3f, interval: %lld mS",
    sensorType, min, max, resolution, milliSeconds(updateInterval));
  appendFormat(text, "\n- minimal interval between pushes: %lld mS, aliveSignInterval: %lld mS",
    milliSeconds(minPushInterval), milliSeconds(aliveSignInterval));
  return text + inherited::description();
}

// MARK: readings

void SensorBehaviour::reportSensorValue(double value, double minChange, bool push, int newContextId,
  const char* newContextMsg)
{
  // Every reading counts as an alive sign, whether or not it changes anything, so the time is
  // stamped and the timer re-armed before the comparison.
  lastUpdate = MainLoop::now();
  armInvalidator();
  bool changed = false;
  // A new context id or message counts as a change on its own, even when the value stays the same.
  if (newContextId != contextId) {
    contextId = newContextId;
    changed = true;
  }
  std::string message = safeCStr(newContextMsg);
  if (message != contextMsg) {
    contextMsg = message;
    changed = true;
  }
  // With resolution 0.1 the threshold is 0.05. Against a current 20.0, a reading of 20.04 is the
  // same and 20.06 is new, because the test is strictly greater.
  if (minChange < 0) minChange = resolution / 2;
  if (std::fabs(value - currentValue) > minChange) changed = true;
  int level = changed ? LOG_NOTICE_LVL : LOG_INFO_LVL;
  if (LOGENABLED(level)) {
    device.entityLog(level, "Sensor[%zu] %s '%s' reports %s value = %0.3f %s", index, behaviourId.c_str(),
      getHardwareName().c_str(), changed ? "NEW" : "same", value, getSensorUnitText().c_str());
  }
  if (newContextId >= 0 || !message.empty()) {
    DEVICE_LOG(device, LOG_INFO_LVL, "- contextId=%d, contextMsg='%s'", newContextId, message.c_str());
  }
  // Only a change replaces currentValue, so small drifts are measured against the last accepted
  // value, not the last reading. After start or after the value was forgotten currentValue is 0,
  // so a first reading of 0 counts as the same.
  if (changed) currentValue = value;
  if (push) pushSensor(changed, false);
  // Listeners hear about every reading, pushed or not.
  notifyListeners(changed ? valueEventChanged : valueEventSame);
}

void SensorBehaviour::updateEngineeringValue(long rawValue, bool push, int newContextId, const char* newContextMsg)
{
  // For example min -40, resolution 0.1 and raw 215 give -40 + 21.5 = -18.5. The -1 selects the
  // half-resolution change threshold.
  reportSensorValue(min + static_cast<double>(rawValue) * resolution, -1, push, newContextId, newContextMsg);
}

bool SensorBehaviour::pushSensor(bool changed, bool alwaysPush)
{
  MicroSeconds now = MainLoop::now();
  // Elapsed time against the interval: an interval written as "never" is the largest time there
  // is, and a sum with it would wrap around.
  MicroSeconds sinceLastPush = now - lastPush;
  // an unchanged value is sent again only after the changes-only interval
  if (!changed && sinceLastPush <= changesOnlyInterval) return false;
  // The minimum interval is skipped for forced pushes and before the first push. With 30 s, a push
  // at 0 holds back readings at 10 s and 30 s, because the test is less than or equal, and lets 31
  // s through.
  if (!alwaysPush && lastPush != 0 && sinceLastPush <= minPushInterval) return false;
  if (pushBehaviourState()) {
    // lastPush moves only after a successful push, so a failed push leaves the intervals counting
    // from the last push that worked.
    lastPush = now;
    return true;
  }
  DEVICE_LOG(device, LOG_NOTICE_LVL, "Sensor[%zu] %s '%s' could not be pushed", index, behaviourId.c_str(),
    getHardwareName().c_str());
  return false;
}

void SensorBehaviour::reportValueUnavailable(bool push)
{
  // Without a value there is nothing to forget, so no push and no listener event happen.
  if (lastUpdate == 0) return;
  lastUpdate = 0;
  // Resetting to 0 means the next reading is compared against 0.
  currentValue = 0;
  DEVICE_LOG(device, LOG_NOTICE_LVL, "Sensor[%zu] %s '%s' reports value no longer available", index,
    behaviourId.c_str(), getHardwareName().c_str());
  // Both flags are set, so the loss of the value bypasses both intervals and goes out at once.
  if (push) pushSensor(true, true);
  notifyListeners(valueEventInvalidated);
}

bool SensorBehaviour::hasCurrentValue(MicroSeconds maxAge) const
{
  // Strict comparison: a value is current only while its age is below maxAge. With the largest
  // time as maxAge, any existing value is current.
  return lastUpdate != 0 && MainLoop::now() - lastUpdate < maxAge;
}

void SensorBehaviour::armInvalidator()
{
  MainLoop& loop = MainLoop::forCurrentThread();
  // Cancels first so at most one alive-sign timer is pending; each reading restarts the countdown
  // from its own time.
  loop.cancelTimer(invalidatorTicket);
  if (aliveSignInterval == 0) return;
  invalidatorTicket = loop.scheduleOnce([this](MLTimer&, MicroSeconds) {
    // Clears the ticket before forgetting the value so the destructor and later re-arms do not
    // cancel a timer that has already fired.
    invalidatorTicket = 0;
    reportValueUnavailable(true);
  }, aliveSignInterval, 0);
}

// MARK: value source

std::string SensorBehaviour::getSourceName()
{
  return valueSourceName();
}

int SensorBehaviour::getSourceOpLevel()
{
  return device.opStateLevel();
}

// MARK: properties

bool SensorBehaviour::accessValue(PropertyAccessMode mode, const ApiValuePtr& propValue,
  const PropertyDescriptorPtr& descriptor)
{
  // Rows without this class's key, such as the name or type rows, belong to the base class.
  if (!descriptor->hasObjectKey(&sensorKey)) return inherited::accessValue(mode, propValue, descriptor);
  if (mode != accessRead) {
    // Only the three settings can be written. A write to any description or state row is refused
    // with false.
    switch (descriptor->fieldKey()) {
      case groupFieldKey: setField(sensorGroup, propValue->int32Value()); return true;
      case minPushIntervalFieldKey: return writeInterval(minPushInterval, propValue->doubleValue());
      case changesOnlyIntervalFieldKey: return writeInterval(changesOnlyInterval, propValue->doubleValue());
      default: return false;
    }
  }
  // Returning false leaves a field out of the answer. Value and age are shown as null without a
  // value, while context fields are left out.
  bool hasValue = lastUpdate != 0;
  switch (descriptor->fieldKey()) {
    case sensorTypeFieldKey: propValue->setUint64Value(static_cast<uint64_t>(sensorType)); return true;
    case sensorUsageFieldKey: propValue->setUint64Value(static_cast<uint64_t>(sensorUsage)); return true;
    case siunitFieldKey: propValue->setStringValue(unitName(getSensorUnit(), false)); return true;
    case symbolFieldKey: propValue->setStringValue(unitName(getSensorUnit(), true)); return true;
    case minFieldKey:
      // Equal bounds, for example 0 and 0, mean no range is known, so min and max are left out.
      if (min == max) return false;
      propValue->setDoubleValue(min);
      return true;
    case maxFieldKey:
      if (min == max) return false;
      propValue->setDoubleValue(max);
      return true;
    case resolutionFieldKey:
      if (resolution == 0) return false;
      propValue->setDoubleValue(resolution);
      return true;
    case updateIntervalFieldKey: propValue->setDoubleValue(seconds(updateInterval)); return true;
    case aliveSignIntervalFieldKey: propValue->setDoubleValue(seconds(aliveSignInterval)); return true;
    case groupFieldKey: propValue->setUint64Value(static_cast<uint64_t>(sensorGroup)); return true;
    case minPushIntervalFieldKey: propValue->setDoubleValue(seconds(minPushInterval)); return true;
    case changesOnlyIntervalFieldKey: propValue->setDoubleValue(seconds(changesOnlyInterval)); return true;
    case valueFieldKey:
      if (hasValue) propValue->setDoubleValue(currentValue);
      else propValue->setNull();
      return true;
    case ageFieldKey:
      if (hasValue) propValue->setDoubleValue(seconds(MainLoop::now() - lastUpdate));
      else propValue->setNull();
      return true;
    case contextIdFieldKey:
      // The context is kept across a lost value but shown only while a value exists and only once
      // it has been set.
      if (!hasValue || contextId < 0) return false;
      propValue->setUint64Value(static_cast<uint64_t>(contextId));
      return true;
    case contextMsgFieldKey:
      if (!hasValue || contextMsg.empty()) return false;
      propValue->setStringValue(contextMsg);
      return true;
    default:
      return inherited::accessValue(mode, propValue, descriptor);
  }
}

// MARK: persistence

const char* SensorBehaviour::sqlTableName()
{
  return "SensorSettings";
}

size_t SensorBehaviour::fieldCount()
{
  // Adds the three columns of sensorFields to the base class's count.
  return inherited::fieldCount() + std::size(sensorFields);
}

const ColumnSpec* SensorBehaviour::fieldAt(size_t index)
{
  return chainedFieldAt<inherited>(this, index, sensorFields);
}

void SensorBehaviour::readRow(sqlite3pp::query::iterator& row, int& index, uint64_t* commonFlags)
{
  // The base class reads its columns first, which leaves index at this class's first column.
  inherited::readRow(row, index, commonFlags);
  // A NULL column leaves the member as it is, so rows from an older schema keep the defaults.
  row->getIfNotNull(index++, sensorGroup);
  row->getIfNotNull(index++, minPushInterval);
  row->getIfNotNull(index++, changesOnlyInterval);
}

void SensorBehaviour::bindRow(sqlite3pp::statement& statement, int& index, const char* parentIdentifier,
  uint64_t commonFlags)
{
  // The base class binds its columns first, in the same column order that readRow reads them.
  inherited::bindRow(statement, index, parentIdentifier, commonFlags);
  statement.bind(index++, sensorGroup);
  // The interval is bound as a whole number of microseconds, so 12 s is stored as 12000000.
  statement.bind(index++, static_cast<long long>(minPushInterval));
  statement.bind(index++, static_cast<long long>(changesOnlyInterval));
}

} // namespace ruk
