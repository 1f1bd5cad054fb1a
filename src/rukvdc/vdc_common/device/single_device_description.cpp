// A single device's actions, states, events and properties built from a JSON description, the value
// objects that describe their values, and the standard actions declared or generated from the actions.

#include "rukvdc/vdc_common/device/single_device.hpp"

#include "rukvdc/vdc_common/api/json_api_value.hpp"
#include "rukvdc/vdc_common/device/enum_value_descriptor.hpp"
#include "rukvdc/vdc_common/device/numeric_value_descriptor.hpp"
#include "rukvdc/vdc_common/device/text_value_descriptor.hpp"

namespace ruk {

namespace {

/// The member's text, or fallback when the member is missing or JSON null.
std::string textMember(const JsonObjectPtr& json, const char* key, const std::string& fallback)
{
  JsonObjectPtr member = json ? json->get(key) : JsonObjectPtr();
  return member ? member->stringValue() : fallback;
}

/// The member's truth value, or fallback when the member is missing or JSON null.
bool boolMember(const JsonObjectPtr& json, const char* key, bool fallback)
{
  JsonObjectPtr member = json ? json->get(key) : JsonObjectPtr();
  return member ? member->boolValue() : fallback;
}

/// Calls each(name, value) for every member of an object, in member order; the first error ends it.
template <typename Each>
ErrorPtr forEachMember(const JsonObjectPtr& object, Each each)
{
  // A null object, or one whose members cannot be rewound, counts as empty and returns no error.
  if (!object || !object->rewindMembers()) return ErrorPtr();
  std::string name;
  JsonObjectPtr value;
  while (object->nextMember(name, value)) {
    ErrorPtr err = each(name, value);
    // Members handled before the failing one stay applied; nothing is rolled back.
    if (Error::notOK(err)) return err;
  }
  return ErrorPtr();
}

} // namespace

// MARK: the whole description

ErrorPtr SingleDevice::configureFromDescriptionJSON(JsonObjectPtr description)
{
  // A null description is not an error and enables nothing.
  if (!description) return ErrorPtr();
  JsonObjectPtr group;
  // Static actions are built before dynamic ones, and both before states, events and properties.
  for (bool dynamic : {false, true}) {
    // An absent group is skipped without enabling the containers, so a description with none of
    // these groups leaves the features off.
    if (!description->get(dynamic ? "dynamicactions" : "actions", group)) continue;
    enableSingleDeviceFeatures();
    ErrorPtr err = forEachMember(group, [this, dynamic](const std::string& id, JsonObjectPtr json) {
      // While a description is read, dynamic actions are added without pushing.
      ErrorPtr actionErr = addActionFromDescription(dynamic, json, id, false);
      // Example message: "Error creating action 'blink': Need to specify value 'type'".
      return Error::notOK(actionErr) ? actionErr->withPrefix("Error creating action '%s': ", id.c_str()) : actionErr;
    });
    if (Error::notOK(err)) return err;
  }
  if (description->get("states", group)) {
    enableSingleDeviceFeatures();
    ErrorPtr err = statesFromJSON(group);
    if (Error::notOK(err)) return err;
  }
  if (description->get("events", group)) {
    enableSingleDeviceFeatures();
    ErrorPtr err = eventsFromJSON(group);
    if (Error::notOK(err)) return err;
  }
  if (description->get("properties", group)) {
    enableSingleDeviceFeatures();
    ErrorPtr err = propertiesFromJSON(group);
    if (Error::notOK(err)) return err;
  }
  return ErrorPtr();
}

ErrorPtr SingleDevice::statesFromJSON(JsonObjectPtr states)
{
  return forEachMember(states, [this](const std::string& id, JsonObjectPtr json) {
    std::string description = textMember(json, "description", id);
    ValueDescriptorPtr value;
    // The state's value is read from the state's own member object and named "state", not after
    // the state's id.
    ErrorPtr err = valueDescriptorFromJSON(value, json, "state");
    if (Error::notOK(err)) return err->withPrefix("Error in 'state' of '%s': ", id.c_str());
    DeviceStatePtr state;
    err = stateFromJSON(state, json, id, description, value);
    if (Error::notOK(err)) return err->withPrefix("Error creating state '%s': ", id.c_str());
    // The containers exist here because configureFromDescriptionJSON enabled them before calling
    // this.
    deviceStates->addState(state);
    return ErrorPtr();
  });
}

ErrorPtr SingleDevice::eventsFromJSON(JsonObjectPtr events)
{
  return forEachMember(events, [this](const std::string& id, JsonObjectPtr json) {
    DeviceEventPtr event;
    ErrorPtr err = eventFromJSON(event, json, id, textMember(json, "description", id));
    if (Error::notOK(err)) return err->withPrefix("Error creating event '%s': ", id.c_str());
    deviceEvents->addEvent(event);
    return ErrorPtr();
  });
}

ErrorPtr SingleDevice::propertiesFromJSON(JsonObjectPtr properties)
{
  return forEachMember(properties, [this](const std::string& name, JsonObjectPtr json) {
    bool readOnly = boolMember(json, "readonly", false);
    ValueDescriptorPtr property;
    ErrorPtr err = propertyFromJSON(property, json, name);
    // Unlike states and events, property errors carry no prefix naming the property.
    if (Error::notOK(err)) return err;
    deviceProperties->addProperty(property, readOnly, false, false);
    return ErrorPtr();
  });
}

// MARK: actions

ErrorPtr SingleDevice::addActionFromDescription(bool dynamic, JsonObjectPtr json, const std::string& actionId,
  bool push)
{
  // This is also called from outside the description path, so the containers are made sure of
  // here.
  enableSingleDeviceFeatures();
  std::string description = textMember(json, "description", actionId);
  std::string category = textMember(json, "category", "");
  DeviceActionPtr action;
  ErrorPtr err;
  if (dynamic) {
    // Only the presence of "title" is checked here; its text is read with textMember below.
    if (!json || !json->get("title")) return TextError::err("Dynamic action must have a title");
    err = dynamicActionFromJSON(action, json, actionId, description, textMember(json, "title", ""), category);
  }
  else {
    err = actionFromJSON(action, json, actionId, description, category);
  }
  // A hook that returns no error but leaves the action null skips it: nothing is added, and the
  // result is success.
  if (Error::notOK(err) || !action) return err;
  err = forEachMember(json ? json->get("params") : JsonObjectPtr(), [this, &action](const std::string& name,
    JsonObjectPtr paramJson) {
    ValueDescriptorPtr parameter;
    ErrorPtr paramErr = parameterFromJSON(parameter, paramJson, name);
    // A null parameter from the hook is skipped silently.
    if (Error::notOK(paramErr) || !parameter) return paramErr;
    // without "optional" a parameter is optional exactly when it has no default
    bool optional = boolMember(paramJson, "optional", !(paramJson && paramJson->get("default")));
    action->addParameter(parameter, !optional);
    return ErrorPtr();
  });
  if (Error::notOK(err)) return err;
  // Static actions go to the device actions. Dynamic ones use addOrUpdateDynamicAction when
  // pushing and a plain add otherwise.
  if (!dynamic) deviceActions->addAction(action);
  else if (push) dynamicDeviceActions->addOrUpdateDynamicAction(action);
  else dynamicDeviceActions->addAction(action);
  return ErrorPtr();
}

ErrorPtr SingleDevice::updateDynamicActionFromJSON(const std::string& actionId, JsonObjectPtr json)
{
  if (!json) {
    enableSingleDeviceFeatures();
    // The containers are enabled first, so dynamicDeviceActions exists for the lookup and the
    // removal.
    dynamicDeviceActions->removeDynamicAction(dynamicDeviceActions->getAction(actionId));
    return ErrorPtr();
  }
  return addActionFromDescription(true, json, actionId, true);
}

// MARK: standard actions

ErrorPtr SingleDevice::standardActionsFromJSON(JsonObjectPtr json)
{
  if (!json) return ErrorPtr();
  // Generated actions are added before the declared ones.
  if (boolMember(json, "autoaddstandardactions", false)) autoAddStandardActions();
  JsonObjectPtr declarations;
  // Without "standardactions" no declared ones are built; auto-added actions, if any, remain.
  if (!json->get("standardactions", declarations)) return ErrorPtr();
  enableStandardActions();
  return forEachMember(declarations, [this](const std::string& id, JsonObjectPtr declaration) {
    JsonObjectPtr baseId = declaration ? declaration->get("action") : JsonObjectPtr();
    // A null declaration, or one without "action", fails with the standard action's id in the
    // message.
    if (!baseId) {
      return TextError::err("missing 'action' parameter")->withPrefix("Error creating standard action '%s': ",
        id.c_str());
    }
    StandardActionPtr action(new StandardAction(*this, deviceActions, id, textMember(declaration, "title", "")));
    // The declaration's "params" are passed with the base action's id; a failure prefixes the
    // standard action's id.
    ErrorPtr err = action->configureMacro(baseId->stringValue(), declaration->get("params"));
    if (Error::notOK(err)) return err->withPrefix("Error creating standard action '%s': ", id.c_str());
    standardActions->addStandardAction(action);
    return ErrorPtr();
  });
}

void SingleDevice::autoAddStandardActions()
{
  enableStandardActions();
  // One action is made for each device action present now; actions added later get none. For
  // example, "dim" yields "std.dim" with an empty title.
  for (const DeviceActionPtr& deviceAction : deviceActions->getActions()) {
    StandardActionPtr action(new StandardAction(*this, deviceActions, "std." + deviceAction->getId(), ""));
    // a default that does not fit its own action only loses that preset; the action is added all the same
    action->configureMacro(deviceAction->getId(), actionDefaultParamsJSON(deviceAction));
    standardActions->addStandardAction(action);
  }
}

JsonObjectPtr SingleDevice::actionDefaultParamsJSON(DeviceActionPtr action)
{
  JsonObjectPtr defaults = JsonObject::newJsonObject();
  if (!action) return defaults;
  for (const ValueDescriptorPtr& parameter : action->getParams()->getValues()) {
    ApiValuePtr value(new JsonApiValue);
    // Parameters whose getValue reports no value are left out, so the object holds only the
    // parameters that have one.
    if (!parameter->getValue(value, false, false)) continue;
    defaults->add(parameter->getName().c_str(), JsonApiValue::jsonFor(value));
  }
  return defaults;
}

// MARK: value objects

ErrorPtr SingleDevice::valueDescriptorFromJSON(ValueDescriptorPtr& value, JsonObjectPtr json, const std::string& name)
{
  JsonObjectPtr typeJson = json ? json->get("type") : JsonObjectPtr();
  // Missing JSON or a missing "type" fails before anything is built.
  if (!typeJson) return TextError::err("Need to specify value 'type'");
  std::string typeName = typeJson->stringValue();
  VdcValueType type = ValueDescriptor::parseValueType(typeName);
  JsonObjectPtr defaultJson = json->get("default");
  switch (type) {
    case valueTypeBoolean:
      // A boolean becomes a numeric 0 to 1 with step 1; a true "default" gives 1, and the last
      // argument records whether a default was given at all.
      value = new NumericValueDescriptor(name, valueTypeBoolean, valueUnitNone, 0, 1, 1,
        defaultJson && defaultJson->boolValue() ? 1 : 0, defaultJson != nullptr);
      return ErrorPtr();
    case valueTypeString:
      value = new TextValueDescriptor(name, defaultJson != nullptr, defaultJson ? defaultJson->stringValue() : "");
      return ErrorPtr();
    case valueTypeEnumeration: {
      JsonObjectPtr labels = json->get("values");
      // Enumerations need a JSON array under "values"; anything else is an error.
      if (!labels || !labels->isType(json_type_array)) return TextError::err("Need to specify enumeration 'values' array");
      EnumValueDescriptorPtr enumeration(new EnumValueDescriptor(name, false));
      for (int i = 0; i < labels->elementCount(); i++) {
        JsonObjectPtr label = labels->elementAt(i);
        std::string text = label ? label->stringValue() : "";
        // a label marked with "!" is the default; its position is its number either way
        bool isDefault = !text.empty() && text[0] == '!';
        enumeration->addEnum(isDefault ? text.c_str() + 1 : text.c_str(), i, isDefault);
      }
      value = enumeration;
      return ErrorPtr();
    }
    case valueTypeNumeric:
    case valueTypeInteger: {
      UnitCode unit = valueUnitNone;
      JsonObjectPtr unitJson = json->get("siunit");
      if (unitJson) {
        unit = parseUnit(unitJson->stringValue());
        // A unit that parseUnit returns as 0 is rejected as unknown.
        if (unit == 0) return TextError::err("Unknown siunit '%s'", unitJson->stringValue().c_str());
      }
      JsonObjectPtr minJson = json->get("min");
      if (!minJson) return TextError::err("Numeric values need to have 'min'");
      JsonObjectPtr maxJson = json->get("max");
      if (!maxJson) return TextError::err("Numeric values need to have 'max'");
      JsonObjectPtr resolutionJson = json->get("resolution");
      // Integer values may omit "resolution" and get 1; numeric ones must give it. Without
      // "default" the default is 0, flagged as absent.
      if (!resolutionJson && type == valueTypeNumeric) return TextError::err("Numeric values need to have 'resolution'");
      value = new NumericValueDescriptor(name, type, unit, minJson->doubleValue(), maxJson->doubleValue(),
        resolutionJson ? resolutionJson->doubleValue() : 1, defaultJson ? defaultJson->doubleValue() : 0,
        defaultJson != nullptr);
      return ErrorPtr();
    }
    default:
      // Type text that parseValueType does not map to one of the cases above lands here.
      return TextError::err("Unknown value type '%s'", typeName.c_str());
  }
}

// MARK: factory hooks

ErrorPtr SingleDevice::actionFromJSON(DeviceActionPtr& action, JsonObjectPtr json, const std::string& actionId,
  const std::string& description, const std::string& category)
{
  (void)json;
  // The base ignores the JSON and gives an empty title; overrides can read further members.
  action = new DeviceAction(*this, actionId, description, "", category);
  return ErrorPtr();
}

ErrorPtr SingleDevice::dynamicActionFromJSON(DeviceActionPtr& action, JsonObjectPtr json,
  const std::string& actionId, const std::string& description, const std::string& title, const std::string& category)
{
  (void)json;
  action = new DeviceAction(*this, actionId, description, title, category);
  return ErrorPtr();
}

ErrorPtr SingleDevice::parameterFromJSON(ValueDescriptorPtr& parameter, JsonObjectPtr json, const std::string& name)
{
  // Parameters and properties follow the same value object rules as state values.
  return valueDescriptorFromJSON(parameter, json, name);
}

ErrorPtr SingleDevice::stateFromJSON(DeviceStatePtr& state, JsonObjectPtr json, const std::string& stateId,
  const std::string& description, ValueDescriptorPtr value)
{
  (void)json;
  state = new DeviceState(*this, stateId, description, value, StateChangedCallback());
  return ErrorPtr();
}

ErrorPtr SingleDevice::eventFromJSON(DeviceEventPtr& event, JsonObjectPtr json, const std::string& eventId,
  const std::string& description)
{
  (void)json;
  event = new DeviceEvent(*this, eventId, description);
  return ErrorPtr();
}

ErrorPtr SingleDevice::propertyFromJSON(ValueDescriptorPtr& property, JsonObjectPtr json, const std::string& name)
{
  return valueDescriptorFromJSON(property, json, name);
}

} // namespace ruk
