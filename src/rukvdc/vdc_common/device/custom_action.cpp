/*
 * Handles property writes and row storage of one user-defined action macro. Writes to the macro's
 * own fields go through writeBaseAction and writeParams, which check them against the device's
 * actions and mark the macro dirty. Reads, and writes to any other object, go to ActionMacro.
 * Storage adds one key column and four fields to those of PersistentParams. readRow rebinds the
 * macro through configureMacro, so a stored base action is checked against the device actions
 * present now.
 */
#include "rukvdc/vdc_common/device/custom_action.hpp"

#include <iterator>

#include "rukutils/logger.hpp"
#include "rukvdc/vdc_common/api/json_api_value.hpp"
#include "rukvdc/vdc_common/host/device.hpp"
#include "rukvdc/vdc_common/host/vdc_host.hpp"

namespace ruk {

namespace {

// The extra key column after the inherited keys; keyAt returns it at index
// PersistentParams::keyCount().
const ColumnSpec customActionKey = {"customActionId", SQLITE_TEXT};

// readRow and bindRow take one value for customActionKey and then these four, in this order;
// changing one here needs the same change in both.
const ColumnSpec customActionFields[] = {
  {"title", SQLITE_TEXT},
  {"actionId", SQLITE_TEXT},
  {"paramsJSON", SQLITE_TEXT},
  {"flags", SQLITE_INTEGER},
};

} // namespace

CustomAction::CustomAction(Device& device, DeviceActionsPtr deviceActions) :
  inherited(device, deviceActions),
  PersistentParams(device.getVdcHost().paramStore())
{
}

// MARK: property writes

bool CustomAction::accessValue(PropertyAccessMode mode, const ApiValuePtr& propValue,
  const PropertyDescriptorPtr& descriptor)
{
  if (mode == accessRead || !descriptor->hasObjectKey(macroKey())) {
    return inherited::accessValue(mode, propValue, descriptor);
  }
  switch (descriptor->fieldKey()) {
    case actionField:
      return writeBaseAction(propValue->stringValue());
    case titleField:
      setField(title, propValue->stringValue());
      return true;
    case paramsField:
      return writeParams(propValue);
    default:
      return false;
  }
}

bool CustomAction::writeBaseAction(const std::string& deviceActionId)
{
  DeviceActionPtr action = deviceActions ? deviceActions->getAction(deviceActionId) : DeviceActionPtr();
  if (!action) {
    if (LOGENABLED(LOG_ERR_LVL)) device.entityLog(LOG_ERR_LVL, "there is no deviceAction called '%s'", deviceActionId.c_str());
    return false;
  }
  baseAction = action;
  setDirty();
  // presets that do not fit the new action are dropped
  validateParams(params, params, true);
  return true;
}

bool CustomAction::writeParams(ApiValuePtr newParams)
{
  // Validation builds a separate value, and params is replaced only when it succeeds, so a refused
  // write keeps the old presets (the tests read level 20 back after one).
  ApiValuePtr validated;
  ErrorPtr error = validateParams(newParams, validated, false);
  if (Error::notOK(error)) {
    if (LOGENABLED(LOG_ERR_LVL)) device.entityLog(LOG_ERR_LVL, "writing 'params' failed: %s", error->messageText());
    return false;
  }
  params = validated;
  setDirty();
  return true;
}

// MARK: persistence

const char* CustomAction::sqlTableName()
{
  return "customActions";
}

size_t CustomAction::keyCount()
{
  return PersistentParams::keyCount() + 1;
}

const ColumnSpec* CustomAction::keyAt(size_t index)
{
  size_t inheritedCount = PersistentParams::keyCount();
  if (index < inheritedCount) return PersistentParams::keyAt(index);
  // Example: with two inherited keys, index 2 gives customActionKey, and index 3 or more gives
  // nullptr.
  return index == inheritedCount ? &customActionKey : nullptr;
}

size_t CustomAction::fieldCount()
{
  return PersistentParams::fieldCount() + std::size(customActionFields);
}

const ColumnSpec* CustomAction::fieldAt(size_t index)
{
  return chainedFieldAt<PersistentParams>(this, index, customActionFields);
}

void CustomAction::readRow(sqlite3pp::query::iterator& row, int& index, uint64_t* commonFlags)
{
  PersistentParams::readRow(row, index, commonFlags);
  actionId = row->getWithDefault<std::string>(index++, "");
  title = row->getWithDefault<std::string>(index++, "");
  std::string deviceActionId = row->getWithDefault<std::string>(index++, "");
  std::string paramsJson = row->getWithDefault<std::string>(index++, "");
  flags = row->getWithDefault<int>(index++, 0);
  // A NULL paramsJSON, as bindRow writes it without a base action, reads as empty and gives a null
  // object instead of being parsed.
  JsonObjectPtr json = paramsJson.empty() ? JsonObjectPtr() : JsonObject::parseText(paramsJson.c_str());
  ErrorPtr error = configureMacro(deviceActionId, json);
  if (Error::notOK(error) && LOGENABLED(LOG_ERR_LVL)) {
    device.entityLog(LOG_ERR_LVL, "error loading custom action: %s", error->messageText());
  }
}

void CustomAction::bindRow(sqlite3pp::statement& statement, int& index, const char* parentIdentifier,
  uint64_t commonFlags)
{
  PersistentParams::bindRow(statement, index, parentIdentifier, commonFlags);
  statement.bind(index++, actionId.c_str(), false);
  statement.bind(index++, title.c_str(), false);
  // Base action and params are stored together or not at all: without a base action, or without a
  // JSON object in params, both columns get NULL.
  auto json = dynamic_cast<JsonApiValue*>(params.get());
  if (baseAction && json && json->jsonObject()) {
    statement.bind(index++, baseAction->getId().c_str(), false);
    statement.bind(index++, json->jsonObject()->toText().c_str(), false);
  }
  else {
    statement.bind(index++);
    statement.bind(index++);
  }
  statement.bind(index++, flags);
}

} // namespace ruk
