/*
 * Implements a binary input whose readings arrive through reportInputState, which clamps them,
 * stamps lastUpdate, restarts the alive-sign timer and then pushes now, defers the push or sends
 * nothing. Deferred pushes and alive-sign timeouts run on one-shot main-loop timers. The object
 * keeps their tickets, cancels them on each re-arm and in the destructor, and zeroes a ticket when
 * its timer fires. Property access uses three row tables tagged with inputKey and split by
 * field-key range into descriptions, settings and states; writes are handled here only for
 * settings. The four stored settings follow the inherited columns, in one order shared by
 * inputFields, readRow and bindRow.
 */
#include "rukvdc/vdc_common/behaviours/binary_input_behaviour.hpp"

#include <iterator>
#include <limits>

#include "rukutils/logger.hpp"
#include "rukutils/string_utils.hpp"
#include "rukvdc/vdc_common/host/device.hpp"
#include "rukvdc/vdc_common/host/vdc_host.hpp"

namespace ruk {

namespace {

// Only its address matters: every row below carries it as the object key, and accessValue hands
// rows without it to the inherited behaviour.
char inputKey;   // the input's own rows

// Each group's keys count up from its base key; accessValue relies on settings keys lying between
// settingsGroupKey and statesGroupKey and on state keys being at or above statesGroupKey.
enum : size_t {
  hardwareTypeFieldKey = descriptionsGroupKey,
  inputUsageFieldKey,
  reportsChangesFieldKey,
  updateIntervalFieldKey,
  aliveSignIntervalFieldKey,
  groupFieldKey = settingsGroupKey,
  minPushIntervalFieldKey,
  changesOnlyIntervalFieldKey,
  configuredTypeFieldKey,
  valueFieldKey = statesGroupKey,
  extendedValueFieldKey,
  ageFieldKey
};

// Both this table and the settings table publish a "sensorFunction": here it is the hardware type,
// which writing the setting leaves unchanged.
const PropertyTableRow descriptionRows[] = {
  {"sensorFunction", apiValueUint64, hardwareTypeFieldKey, &inputKey},
  {"inputUsage", apiValueUint64, inputUsageFieldKey, &inputKey},
  {"inputType", apiValueBool, reportsChangesFieldKey, &inputKey},
  {"updateInterval", apiValueDouble, updateIntervalFieldKey, &inputKey},
  {"aliveSignInterval", apiValueDouble, aliveSignIntervalFieldKey, &inputKey}
};

const PropertyTableRow settingsRows[] = {
  {"group", apiValueUint64, groupFieldKey, &inputKey},
  {"minPushInterval", apiValueDouble, minPushIntervalFieldKey, &inputKey},
  {"changesOnlyInterval", apiValueDouble, changesOnlyIntervalFieldKey, &inputKey},
  {"sensorFunction", apiValueUint64, configuredTypeFieldKey, &inputKey}
};

const PropertyTableRow stateRows[] = {
  {"value", apiValueBool, valueFieldKey, &inputKey},
  {"extendedValue", apiValueUint64, extendedValueFieldKey, &inputKey},
  {"age", apiValueDouble, ageFieldKey, &inputKey}
};

// Column order must match readRow and bindRow; intervals are stored as integer microseconds, so
// 1.5 s becomes 1500000.
const ColumnSpec inputFields[] = {
  {"kvGroup", SQLITE_INTEGER},
  {"minPushInterval", SQLITE_INTEGER},
  {"changesOnlyInterval", SQLITE_INTEGER},
  {"configuredInputType", SQLITE_INTEGER}
};

// Indexed by the hardware input type: 24 names for types 0 to 23, with window_handle at 15 to
// match binaryInputWindowHandle.
const char* const inputTypeNames[] = {
  "generic", "presence", "light", "presence_in_darkness", "twilight", "motion", "motion_in_darkness", "smoke",
  "wind", "rain", "sun", "thermostat", "low_battery", "window_open", "door_open", "window_handle", "garage_open",
  "sun_protection", "frost", "heating_activated", "heating_changeover", "initializing", "malfunction", "service"
};

// Microseconds to seconds as a double, e.g. 1500000 becomes 1.5; every interval and age shown as a
// property goes through here.
double seconds(MicroSeconds time)
{
  return static_cast<double>(time) / Second;
}

} // namespace

// Starts as a generic input that reports changes itself and expects no alive sign, so no timer is
// armed yet.
BinaryInputBehaviour::BinaryInputBehaviour(Device& device, const std::string& behaviourId) :
  inherited(device, behaviourId, descriptionRows, settingsRows, stateRows)
{
  configureInput(binaryInputGeneric, 0, true, 15 * Second, 0);
}

// Both timer lambdas capture this, so neither may fire once the object is gone.
BinaryInputBehaviour::~BinaryInputBehaviour()
{
  MainLoop& loop = MainLoop::forCurrentThread();
  loop.cancelTimer(invalidatorTicket);
  loop.cancelTimer(deferredPushTicket);
}

void BinaryInputBehaviour::configureInput(BinaryInputType inputType, VdcUsageHint usage, bool changes,
  MicroSeconds interval, MicroSeconds aliveSign)
{
  hardwareInputType = inputType;
  inputUsage = usage;
  reportsChanges = changes;
  updateInterval = interval;
  aliveSignInterval = aliveSign;
  // Re-arming here applies a new alive-sign interval at once; with 0 it only cancels a running
  // timer.
  armInvalidator();
  // Overwrites the configured type, so this must run before stored settings are loaded or the
  // stored configured type would be replaced.
  configuredInputType = inputType;
}

uint8_t BinaryInputBehaviour::maxExtendedValue() const
{
  // Decided by the configured type, not the hardware one: writing 15 as the setting turns a
  // generic contact into a three-state input.
  return configuredInputType == binaryInputWindowHandle ? 2 : 1;
}

std::string BinaryInputBehaviour::getAutoId() const
{
  // Negative types and those past the 24 names fall through to the numbered form, e.g. 30 gives
  // input_type_30.
  if (hardwareInputType >= 0 && static_cast<size_t>(hardwareInputType) < std::size(inputTypeNames)) {
    return inputTypeNames[hardwareInputType];
  }
  // types beyond the named ones still get a stable, distinct id
  return formatString("input_type_%d", hardwareInputType);
}

// MARK: readings

void BinaryInputBehaviour::armInvalidator()
{
  MainLoop& loop = MainLoop::forCurrentThread();
  // Any running countdown is dropped first, so each reading starts the full alive-sign interval
  // again.
  loop.cancelTimer(invalidatorTicket);
  if (aliveSignInterval == 0) return;
  invalidatorTicket = loop.scheduleOnce([this](MLTimer&, MicroSeconds) {
    // Cleared before invalidating so a later cancel does not target a timer that has already run.
    invalidatorTicket = 0;
    invalidateInputState();
  }, aliveSignInterval, 0);
}

void BinaryInputBehaviour::reportInputState(uint8_t state)
{
  // Clamped before comparing, so 7 from a window handle counts as 2 and equals a stored 2.
  if (state > maxExtendedValue()) state = maxExtendedValue();
  MicroSeconds now = MainLoop::now();
  // A nonzero lastUpdate is what makes the state defined.
  lastUpdate = now;
  armInvalidator();
  bool changed = state != currentState;
  // Only a real change counts as a user action; a repeated reading does not.
  if (changed) device.getVdcHost().signalDeviceUserAction(device, true);
  DEVICE_LOG(device, changed ? LOG_NOTICE_LVL : LOG_INFO_LVL, "BinaryInput[%zu] %s '%s' reports %s state = %d", index,
    behaviourId.c_str(), getHardwareName().c_str(), changed ? "NEW" : "same", state);
  // Elapsed time against the interval: an interval written as "never" is the largest time there
  // is, and a sum with it would wrap around.
  MicroSeconds sinceLastPush = now - lastPush;
  // Strictly greater: with the 15 minute default, a repeat exactly 900 s after the last push is
  // not due, while one at 901 s is.
  if (changed || sinceLastPush > changesOnlyInterval) {
    // Set before pushing so the push carries this reading; a deferred push sends whatever state is
    // current when it fires.
    currentState = state;
    // lastPush 0 means nothing has been pushed yet, so that reading goes out at once; otherwise a
    // change 100 ms after a push, with the 200 ms minimum, is deferred.
    if (lastPush == 0 || sinceLastPush > minPushInterval) pushState(now);
    else deferPush(now);
  }
  notifyListeners(changed ? valueEventChanged : valueEventSame);
}

void BinaryInputBehaviour::invalidateInputState()
{
  // Only a defined state is invalidated, so a second timeout or call does nothing.
  if (!hasDefinedState()) return;
  lastUpdate = 0;
  currentState = 0;
  // Pushed at once, ignoring the minimum interval; pushState also drops any pending deferred push.
  pushState(MainLoop::now());
  notifyListeners(valueEventInvalidated);
}

void BinaryInputBehaviour::pushState(MicroSeconds now)
{
  // A pending deferred push would only repeat this one, so it is cancelled whether or not this
  // push succeeds.
  MainLoop::forCurrentThread().cancelTimer(deferredPushTicket);
  if (pushBehaviourState()) {
    // Only success stamps lastPush, so the minimum interval is measured from the last push that
    // went out.
    lastPush = now;
    return;
  }
  if (device.isPublic()) {
    DEVICE_LOG(device, LOG_NOTICE_LVL, "BinaryInput[%zu] %s '%s' could not be pushed", index, behaviourId.c_str(),
      getHardwareName().c_str());
  }
}

void BinaryInputBehaviour::deferPush(MicroSeconds now)
{
  // dropping it would leave the vkVM with a state the input no longer has
  if (deferredPushTicket) return;
  // Time left of the minimum interval, e.g. 200 ms minus 100 ms elapsed leaves 100 ms.
  MicroSeconds remaining = minPushInterval - (now - lastPush);
  // a push held back beyond the end of the clock never comes
  if (remaining > std::numeric_limits<MicroSeconds>::max() - now) return;
  // The loop's firing time becomes lastPush, so the push lands one minimum interval after the
  // previous one.
  deferredPushTicket = MainLoop::forCurrentThread().scheduleOnce([this](MLTimer&, MicroSeconds pushTime) {
    deferredPushTicket = 0;
    pushState(pushTime);
  }, remaining, 0);
}

// MARK: value source

std::string BinaryInputBehaviour::getSourceName()
{
  return valueSourceName();
}

int BinaryInputBehaviour::getSourceOpLevel()
{
  return device.opStateLevel();
}

// MARK: texts

std::string BinaryInputBehaviour::getStatusText() const
{
  // An undefined state shows the inherited text rather than a 0.
  if (!hasDefinedState()) return inherited::getStatusText();
  // The raw state number, so a window handle can show 2.
  return formatString("%d", currentState);
}

std::string BinaryInputBehaviour::description() const
{
  std::string text = formatString("%s behaviour", displayTypeName().c_str());
  // Intervals show in whole milliseconds; the integer division truncates.
  appendFormat(text, "\n- binary input type: %d, reportsChanges=%d, interval: %lld mS", hardwareInputType,
    reportsChanges, static_cast<long long>(updateInterval / MilliSecond));
  appendFormat(text, "\n- minimal interval between pushes: %lld mS, aliveSignInterval: %lld mS",
    static_cast<long long>(minPushInterval / MilliSecond), static_cast<long long>(aliveSignInterval / MilliSecond));
  return text + inherited::description();
}

// MARK: properties

bool BinaryInputBehaviour::readState(PropertyDescriptorPtr descriptor, ApiValuePtr propValue)
{
  bool defined = hasDefinedState();
  switch (descriptor->fieldKey()) {
    case valueFieldKey:
      // Any nonzero state, a handle's 2 included, reads true; an undefined state reads null.
      if (!defined) propValue->setNull();
      else propValue->setBoolValue(currentState != 0);
      return true;
    case extendedValueFieldKey:
      // Returning false leaves the property absent for two-state inputs, whereas a three-state
      // input gives null before its first reading.
      if (maxExtendedValue() != 2) return false;
      if (!defined) propValue->setNull();
      else propValue->setUint64Value(currentState);
      return true;
    case ageFieldKey:
      if (!defined) propValue->setNull();
      else propValue->setDoubleValue(seconds(MainLoop::now() - lastUpdate));
      return true;
    default:
      return false;
  }
}

bool BinaryInputBehaviour::writeSetting(PropertyDescriptorPtr descriptor, ApiValuePtr propValue)
{
  switch (descriptor->fieldKey()) {
    case groupFieldKey: setField(group, propValue->int32Value()); return true;
    // The result of writeInterval is returned, so a refused interval sends accessValue on to the
    // inherited handler instead of reporting success.
    case minPushIntervalFieldKey: return writeInterval(minPushInterval, propValue->doubleValue());
    case changesOnlyIntervalFieldKey: return writeInterval(changesOnlyInterval, propValue->doubleValue());
    case configuredTypeFieldKey: setField(configuredInputType, propValue->int32Value()); return true;
    default: return false;
  }
}

bool BinaryInputBehaviour::accessValue(PropertyAccessMode mode, const ApiValuePtr& propValue,
  const PropertyDescriptorPtr& descriptor)
{
  if (!descriptor->hasObjectKey(&inputKey)) return inherited::accessValue(mode, propValue, descriptor);
  size_t key = descriptor->fieldKey();
  if (mode != accessRead) {
    // Only settings keys are written here; a refused or unknown write, and any write to a
    // description or state row, goes to the inherited handler.
    if (key >= settingsGroupKey && key < statesGroupKey && writeSetting(descriptor, propValue)) return true;
    return inherited::accessValue(mode, propValue, descriptor);
  }
  // State keys come last in the key order, so one comparison sends all of them to readState.
  if (key >= statesGroupKey) return readState(descriptor, propValue);
  switch (key) {
    case hardwareTypeFieldKey: propValue->setUint64Value(static_cast<uint64_t>(hardwareInputType)); return true;
    case inputUsageFieldKey: propValue->setUint64Value(static_cast<uint64_t>(inputUsage)); return true;
    case reportsChangesFieldKey: propValue->setBoolValue(reportsChanges); return true;
    case updateIntervalFieldKey: propValue->setDoubleValue(seconds(updateInterval)); return true;
    case aliveSignIntervalFieldKey: propValue->setDoubleValue(seconds(aliveSignInterval)); return true;
    // Stored as int, shown as uint16 through a cast.
    case groupFieldKey: propValue->setUint16Value(static_cast<uint16_t>(group)); return true;
    case minPushIntervalFieldKey: propValue->setDoubleValue(seconds(minPushInterval)); return true;
    case changesOnlyIntervalFieldKey: propValue->setDoubleValue(seconds(changesOnlyInterval)); return true;
    case configuredTypeFieldKey: propValue->setUint64Value(static_cast<uint64_t>(configuredInputType)); return true;
    default: return inherited::accessValue(mode, propValue, descriptor);
  }
}

// MARK: persistence

const char* BinaryInputBehaviour::sqlTableName()
{
  return "BinaryInputSettings";
}

size_t BinaryInputBehaviour::fieldCount()
{
  return inherited::fieldCount() + std::size(inputFields);
}

const ColumnSpec* BinaryInputBehaviour::fieldAt(size_t index)
{
  return chainedFieldAt<inherited>(this, index, inputFields);
}

void BinaryInputBehaviour::readRow(sqlite3pp::query::iterator& row, int& index, uint64_t* commonFlags)
{
  inherited::readRow(row, index, commonFlags);
  // getIfNotNull leaves the member at its current value for a NULL column, while index advances
  // anyway so later columns stay aligned.
  row->getIfNotNull(index++, group);
  row->getIfNotNull(index++, minPushInterval);
  row->getIfNotNull(index++, changesOnlyInterval);
  row->getIfNotNull(index++, configuredInputType);
}

void BinaryInputBehaviour::bindRow(sqlite3pp::statement& statement, int& index, const char* parentIdentifier,
  uint64_t commonFlags)
{
  inherited::bindRow(statement, index, parentIdentifier, commonFlags);
  // Same order as inputFields and readRow; a mismatch would store values under the wrong columns.
  statement.bind(index++, group);
  statement.bind(index++, minPushInterval);
  statement.bind(index++, changesOnlyInterval);
  statement.bind(index++, configuredInputType);
}

} // namespace ruk
