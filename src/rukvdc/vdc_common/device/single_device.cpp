// A single device's containers, action invocation (method and scene command), persistence, model
// identity and property rows. Building the containers from JSON descriptions is in
// single_device_description.cpp.

#include "rukvdc/vdc_common/device/single_device.hpp"

#include "rukutils/logger.hpp"
#include "rukutils/string_utils.hpp"
#include "rukvdc/vdc_common/api/json_api_value.hpp"
#include "rukvdc/vdc_common/api/vdc_api_error.hpp"

namespace ruk {

namespace {

/// Field keys of the device-level rows; below the base device's container rows (9 and up).
enum : size_t {
  // The enumerators run from 0 to 8 in the same order as the rows of singleDeviceRows, so a field
  // key indexes that table directly; numSingleDeviceFields, 9, is both the row count and the bound
  // that isSingleDeviceRow checks.
  deviceActionDescriptionsField,
  dynamicActionDescriptionsField,
  customActionsField,
  standardActionsField,
  deviceStateDescriptionsField,
  deviceStatesField,
  deviceEventDescriptionsField,
  devicePropertyDescriptionsField,
  devicePropertiesField,
  numSingleDeviceFields
};

/// The rows, each carrying the marker of the group its container shows.
const PropertyTableRow (&singleDeviceRows())[numSingleDeviceFields]
{
  // The function-local static is built once, on the first call, and every later call returns the
  // same array; its order must match the enum above.
  static const PropertyTableRow rows[numSingleDeviceFields] = {
    {"deviceActionDescriptions", apiValueObject, deviceActionDescriptionsField, DeviceActions::actionListKey()},
    {"dynamicActionDescriptions", apiValueObject, dynamicActionDescriptionsField, DeviceActions::actionListKey()},
    {"customActions", apiValueObject, customActionsField, DeviceActions::actionListKey()},
    {"standardActions", apiValueObject, standardActionsField, DeviceActions::actionListKey()},
    {"deviceStateDescriptions", apiValueObject, deviceStateDescriptionsField, DeviceStates::descriptionsKey()},
    {"deviceStates", apiValueObject, deviceStatesField, DeviceStates::valuesKey()},
    {"deviceEventDescriptions", apiValueObject, deviceEventDescriptionsField, DeviceEvents::descriptionsKey()},
    {"devicePropertyDescriptions", apiValueObject, devicePropertyDescriptionsField, DeviceProperties::descriptionsKey()},
    {"deviceProperties", apiValueObject, devicePropertiesField, DeviceProperties::valuesKey()}
  };
  return rows;
}

bool isSingleDeviceRow(const PropertyDescriptorPtr& descriptor)
{
  // A field key alone does not identify one of these rows: the key is checked against the table
  // bound, then the row's object key and a parent at the root of the device object must match too.
  // For example, key 5 with the states' descriptions key fails, because row 5 carries the values
  // key.
  if (descriptor->fieldKey() >= numSingleDeviceFields) return false;
  const PropertyTableRow& row = singleDeviceRows()[descriptor->fieldKey()];
  return descriptor->hasObjectKey(row.objectKey) && descriptor->parentDescriptor &&
    descriptor->parentDescriptor->isRootOfObject();
}

} // namespace

// MARK: construction

SingleDevice::SingleDevice(Vdc* vdc, bool enableFeatures) :
  inherited(vdc)
{
  // With false, every container stays null, and the nine rows, invokeDeviceAction handling and
  // custom action persistence stay off until a later enable call.
  if (enableFeatures) enableSingleDeviceFeatures();
}

SingleDevice::~SingleDevice()
{
  // in reverse order of creation
  deviceProperties.reset();
  deviceEvents.reset();
  deviceStates.reset();
  standardActions.reset();
  customActions.reset();
  dynamicDeviceActions.reset();
  // The action list goes last, after the custom actions that were constructed with it.
  deviceActions.reset();
}

void SingleDevice::enableSingleDeviceFeatures()
{
  // Each check skips a container that already exists, so repeated calls keep the objects and
  // everything added to them.
  if (!deviceActions) deviceActions = new DeviceActions;
  if (!dynamicDeviceActions) dynamicDeviceActions = new DynamicDeviceActions;
  // The custom actions receive the action list, so deviceActions must be created on the line
  // before.
  if (!customActions) customActions = new CustomActions(*this, deviceActions);
  if (!deviceStates) deviceStates = new DeviceStates;
  if (!deviceEvents) deviceEvents = new DeviceEvents(*this);
  if (!deviceProperties) deviceProperties = new DeviceProperties(*this);
}

void SingleDevice::enableStandardActions()
{
  enableSingleDeviceFeatures();
  // The containers come first, so deviceActions exists for the standard actions that are built on
  // it.
  if (!standardActions) standardActions = new StandardActions;
}

// MARK: actions

void SingleDevice::invokeDeviceAction(const std::string& actionId, ApiValuePtr params, StatusCallback done)
{
  // protobuf carries an empty parameter object as an element without value: null
  if (params && params->isNull()) params = params->newObject();
  // A null pointer passes on unchanged; only a value that is present but not an object gets the
  // 400.
  if (params && !params->isType(apiValueObject)) {
    // neither the macros' presets nor the parameter defaults can be merged into anything else
    if (done) done(VdcApiError::err(400, "Invalid Parameters - 'params' must be an object"));
    return;
  }
  // Each container's call returns false for an id it does not have, and the next one is tried; a
  // custom action therefore shadows a standard, dynamic or device action of the same id.
  // Containers that are not enabled are skipped.
  if (customActions && customActions->call(actionId, params, done)) return;
  if (standardActions && standardActions->call(actionId, params, done)) return;
  if (dynamicDeviceActions && dynamicDeviceActions->call(actionId, params, done)) return;
  if (deviceActions && deviceActions->call(actionId, params, done)) return;
  // This also covers a device with no container enabled at all.
  if (done) done(VdcApiError::err(501, "action '%s' does not exist", actionId.c_str()));
}

ErrorPtr SingleDevice::handleMethod(const VdcApiRequestPtr& request, const std::string& method,
  const ApiValuePtr& params)
{
  // While deviceActions is null, "invokeDeviceAction" goes to the base device like any other
  // method.
  if (!deviceActions || method != "invokeDeviceAction") return inherited::handleMethod(request, method, params);
  std::string actionId;
  // A missing or non-text "id" returns its error at once, and no action runs.
  ErrorPtr err = checkStringParam(params, "id", actionId);
  if (Error::notOK(err)) return err;
  ApiValuePtr actionParams = params->get("params");
  // A missing or null "params" becomes an empty object, so the 400 in invokeDeviceAction is
  // reached only for a present value that is not an object.
  if (!actionParams || actionParams->isNull()) actionParams = params->newObject();
  DEVICE_LOG(*this, LOG_NOTICE_LVL, "invokeDeviceAction: %s:%s", actionId.c_str(), actionParams->description().c_str());
  // The intrusive pointer held by the callback keeps the device alive until done runs.
  SingleDevicePtr self(this);   // the action may complete after the device left its vDC
  invokeDeviceAction(actionId, actionParams, [self, request](ErrorPtr status) {
    DEVICE_LOG(*self, LOG_NOTICE_LVL, "- call completed with status: %s",
      Error::succeeded(status) ? "OK" : status->description().c_str());
    self->methodCompleted(request, status);
  });
  return ErrorPtr();   // answered by the completion
}

bool SingleDevice::prepareSceneCall(KvScenePtr scene)
{
  // Only a command scene with a non-empty command is examined; true lets the scene call go on
  // normally.
  SimpleCmdScenePtr cmdScene = boost::dynamic_pointer_cast<SimpleCmdScene>(scene);
  if (!cmdScene || cmdScene->getCommand().empty()) return true;
  const std::string& command = cmdScene->getCommand();
  std::string key;
  std::string rest;
  std::string actionText;
  // Examples: "reset", with no colon, is the action text itself; "deviceaction:reset" gives
  // "reset"; "std.reset:{}" keeps the whole command because its key contains a dot; in "foo:bar"
  // the key has none of ".-_", so the command stays with the connector.
  if (!keyAndValue(command, key, rest, ':')) {
    actionText = command;
  }
  else if (key == "deviceaction") {
    actionText = rest;
  }
  else if (key.find_first_of(".-_") != std::string::npos) {
    actionText = command;
  }
  else {
    return true;   // not an action: the connector's own scene handling sees the command
  }
  invokeSceneCommandAction(cmdScene, actionText);
  // False ends the scene call here, because the action takes its place.
  return false;
}

void SingleDevice::invokeSceneCommandAction(SimpleCmdScenePtr scene, const std::string& actionText)
{
  std::string actionId;
  std::string paramText;
  JsonObjectPtr json;
  // For "blink:{\"count\":3}" the id is "blink" and only the text after the first colon is
  // expanded and parsed as the parameters.
  if (keyAndValue(actionText, actionId, paramText, ':')) {
    // placeholders belong to the parameters only, never to the action's id
    scene->expandPlaceholders(paramText);
    json = JsonObject::parseText(paramText.c_str());
  }
  else {
    actionId = actionText;
  }
  // Text that does not parse, or parses to a non-object such as an array, leaves an empty
  // parameter object, so the action is still invoked.
  if (!json || !json->isType(json_type_object)) json = JsonObject::newJsonObject();
  ApiValuePtr params = JsonApiValue::newValueFromJson(json);
  DEVICE_LOG(*this, LOG_NOTICE_LVL, "invoking action via scene %d command: %s:%s", scene->sceneNo, actionId.c_str(),
    params->description().c_str());
  SingleDevicePtr self(this);
  // The completion only logs; the scene call has already returned, so the status goes nowhere
  // else.
  invokeDeviceAction(actionId, params, [self](ErrorPtr status) {
    if (Error::succeeded(status)) {
      DEVICE_LOG(*self, LOG_INFO_LVL, "scene invoked command complete");
      return;
    }
    DEVICE_LOG(*self, LOG_ERR_LVL, "scene invoked command returned error: %s", status->description().c_str());
  });
}

// MARK: persistence

ErrorPtr SingleDevice::load()
{
  ErrorPtr actionsErr;
  if (customActions) {
    actionsErr = customActions->load();
    // the settings must load all the same: a name or zone left unloaded would be overwritten later
    if (Error::notOK(actionsErr)) {
      DEVICE_LOG(*this, LOG_ERR_LVL, "Error loading custom actions: %s", actionsErr->description().c_str());
    }
  }
  ErrorPtr err = inherited::load();
  // When both loads fail, the custom actions' error is the one returned.
  return Error::notOK(actionsErr) ? actionsErr : err;
}

ErrorPtr SingleDevice::save()
{
  ErrorPtr err = inherited::save();
  if (!customActions) return err;
  // the actions are written even when a settings row failed: what fails stays dirty either way
  ErrorPtr actionsErr = customActions->save();
  // When both saves fail, the settings' error is returned.
  return Error::notOK(err) ? err : actionsErr;
}

ErrorPtr SingleDevice::forget()
{
  ErrorPtr err = inherited::forget();
  if (!customActions) return err;
  ErrorPtr actionsErr = customActions->forget();
  // As with save, the base device's error takes precedence.
  return Error::notOK(err) ? err : actionsErr;
}

bool SingleDevice::isDirty()
{
  if (inherited::isDirty()) return true;
  // Either side being dirty makes the device dirty.
  return customActions && customActions->isDirty();
}

void SingleDevice::clearDirty()
{
  inherited::clearDirty();
  if (customActions) customActions->clearDirty();
}

void SingleDevice::addToModelUIDHash(std::string& hashInput)
{
  inherited::addToModelUIDHash(hashInput);
  // The order of these appends is part of the hash input, so reordering them changes the resulting
  // string.
  if (deviceActions) deviceActions->addToModelUIDHash(hashInput);
  if (standardActions) standardActions->addToModelUIDHash(hashInput);
  if (deviceStates) deviceStates->addToModelUIDHash(hashInput);
  if (deviceEvents) deviceEvents->addToModelUIDHash(hashInput);
  if (deviceProperties) deviceProperties->addToModelUIDHash(hashInput);
}

// MARK: property container

int SingleDevice::propertyCount(int domain, const PropertyDescriptorPtr& parentDescriptor)
{
  int count = inherited::propertyCount(domain, parentDescriptor);
  // The nine rows are added only at the root of the device object, and only once the features are
  // enabled.
  if (deviceActions && parentDescriptor->isRootOfObject()) count += numSingleDeviceFields;
  return count;
}

PropertyDescriptorPtr SingleDevice::descriptorAt(int propIndex, int domain,
  const PropertyDescriptorPtr& parentDescriptor)
{
  if (!deviceActions || !parentDescriptor->isRootOfObject()) {
    return inherited::descriptorAt(propIndex, domain, parentDescriptor);
  }
  // In the chained lookup, indices past the base device's own rows fall on singleDeviceRows.
  return chainedDescriptorAt<inherited>(this, propIndex, domain, parentDescriptor, singleDeviceRows());
}

PropertyContainerPtr SingleDevice::subContainer(PropertyDescriptorPtr& descriptor, int& domain)
{
  // Descriptors that are not one of these nine rows, nested ones included, go to the base device.
  if (!isSingleDeviceRow(descriptor)) return inherited::subContainer(descriptor, domain);
  switch (descriptor->fieldKey()) {
    case deviceActionDescriptionsField: return deviceActions;
    case dynamicActionDescriptionsField: return dynamicDeviceActions;
    case customActionsField: return customActions;
    // This is null unless enableStandardActions ran, in which case the row has no container.
    case standardActionsField: return standardActions;
    case deviceStateDescriptionsField:
    // Both state rows share one container; the descriptor's object key, descriptions or values,
    // selects which group it shows.
    case deviceStatesField: return deviceStates;
    case deviceEventDescriptionsField: return deviceEvents;
    case devicePropertyDescriptionsField:
    case devicePropertiesField: return deviceProperties;
    default: return PropertyContainerPtr();
  }
}

} // namespace ruk
