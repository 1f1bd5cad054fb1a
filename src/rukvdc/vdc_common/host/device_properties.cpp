// The device's property tree: its own rows behind the common ones of every addressable entity, and
// below them the behaviour lists, channels, output, scenes, undo state, model features and
// configurations. Writes that need the device to act (scenes, channel states) end in propertyWritten
// (device_scenes.cpp).
//
// How the levels are told apart: at the device's own level the parent descriptor is the root of the
// device's object (isRootOfObject). A list row carries the marker of its list; its elements carry the
// same marker, with the element's index as field key and the row as parent. The behaviour, channel and
// output rows use the group field keys (descriptions, settings, states), so that a behaviour or channel
// shows the group of the row it is reached through. Subclasses append their own rows behind these
// (chainedDescriptorAt) and must use markers of their own.

#include <iterator>

#include "rukutils/string_utils.hpp"
#include "rukvdc/vdc_common/api/vdc_api_error.hpp"
#include "rukvdc/vdc_common/host/device.hpp"
#include "rukvdc/vdc_common/host/vdc.hpp"

namespace ruk {

namespace {

char deviceKey;              // the device's own leaf rows
char buttonListKey;          // the button input lists and their elements
char inputListKey;           // the binary input lists and their elements
char sensorListKey;          // the sensor lists and their elements
char outputKey;              // "outputDescription", "outputSettings", "outputState"
char undoStateKey;           // "undoState"
char featureListKey;         // "modelFeatures" and its elements
char configurationListKey;   // "configurationDescriptions" and its elements

enum DeviceField : size_t {
  primaryGroupField = 0,
  zoneIdField = 1,
  progModeField = 2,
  implementationIdField = 3,
  softwareRemovableField = 4,
  teachInSignalsField = 5,
  scenesField = 9,
  undoStateField = 10,
  modelFeaturesField = 11,
  configurationsField = 12,
  configurationIdField = 13,
  deviceClassField = 14,
  deviceClassVersionField = 15
};

constexpr uint16_t listRow = apiValueObject | propFlagContainer;

const PropertyTableRow deviceRows[] = {
  {"primaryGroup", apiValueUint64, primaryGroupField, &deviceKey},
  {"zoneID", apiValueUint64, zoneIdField, &deviceKey},
  {"progMode", apiValueBool, progModeField, &deviceKey},
  {"implementationId", apiValueString, implementationIdField, &deviceKey},
  {"x-ruk-softwareRemovable", apiValueBool, softwareRemovableField, &deviceKey},
  {"x-ruk-teachInSignals", apiValueInt64, teachInSignalsField, &deviceKey},
  {"buttonInputDescriptions", listRow, descriptionsGroupKey, &buttonListKey},
  {"buttonInputSettings", listRow, settingsGroupKey, &buttonListKey},
  {"buttonInputStates", listRow, statesGroupKey, &buttonListKey},
  {"binaryInputDescriptions", listRow, descriptionsGroupKey, &inputListKey},
  {"binaryInputSettings", listRow, settingsGroupKey, &inputListKey},
  {"binaryInputStates", listRow, statesGroupKey, &inputListKey},
  {"sensorDescriptions", listRow, descriptionsGroupKey, &sensorListKey},
  {"sensorSettings", listRow, settingsGroupKey, &sensorListKey},
  {"sensorStates", listRow, statesGroupKey, &sensorListKey},
  {"channelDescriptions", listRow, descriptionsGroupKey, &Device::channelListKey},
  {"channelSettings", listRow, settingsGroupKey, &Device::channelListKey},
  {"channelStates", listRow, statesGroupKey, &Device::channelListKey},
  {"outputDescription", apiValueObject, descriptionsGroupKey, &outputKey},
  {"outputSettings", apiValueObject, settingsGroupKey, &outputKey},
  {"outputState", apiValueObject, statesGroupKey, &outputKey},
  {"scenes", listRow, scenesField, &Device::sceneListKey},
  {"undoState", apiValueObject, undoStateField, &undoStateKey},
  {"modelFeatures", listRow, modelFeaturesField, &featureListKey},
  {"configurationDescriptions", listRow | propFlagNeedsReadPrep, configurationsField, &configurationListKey},
  {"configurationId", apiValueString, configurationIdField, &deviceKey},
  {"deviceClass", apiValueString, deviceClassField, &deviceKey},
  {"deviceClassVersion", apiValueUint64, deviceClassVersionField, &deviceKey}
};
constexpr int numDeviceRows = static_cast<int>(std::size(deviceRows));

/// Number of scenes a device with a scene table shows.
constexpr int numSceneElements = 92;

/// The device's own level: the root of the access, or the element through which another object
/// reached the device.
bool isDeviceLevel(const PropertyDescriptorPtr& parentDescriptor)
{
  return !parentDescriptor || parentDescriptor->isRootOfObject();
}

/// An element of a list: it carries the marker of the list row above it.
bool isElement(const PropertyDescriptorPtr& descriptor)
{
  const PropertyDescriptorPtr& parent = descriptor->parentDescriptor;
  return parent && descriptor->objectKey() && parent->hasObjectKey(descriptor->objectKey());
}

bool isListOf(const PropertyDescriptorPtr& descriptor, PropertyObjectKey key)
{
  return descriptor && descriptor->hasObjectKey(key) && !isElement(descriptor);
}

PropertyDescriptorPtr newElement(const PropertyDescriptorPtr& listDescriptor, int index, const std::string& name,
  ValueKind type)
{
  DynamicPropertyDescriptor* element = new DynamicPropertyDescriptor(listDescriptor);
  PropertyDescriptorPtr result(element);
  element->propertyName = name;
  element->propertyType = type;
  element->propertyFieldKey = static_cast<size_t>(index);
  element->propertyObjectKey = listDescriptor->objectKey();
  return result;
}

} // namespace

// MARK: levels

const std::vector<KvBehaviourPtr>* Device::behaviourList(const PropertyDescriptorPtr& listDescriptor) const
{
  if (listDescriptor->hasObjectKey(&buttonListKey)) return &buttonBehaviours;
  if (listDescriptor->hasObjectKey(&inputListKey)) return &inputBehaviours;
  if (listDescriptor->hasObjectKey(&sensorListKey)) return &sensorBehaviours;
  return nullptr;
}

int Device::elementCount(const PropertyDescriptorPtr& listDescriptor)
{
  if (const std::vector<KvBehaviourPtr>* list = behaviourList(listDescriptor)) return static_cast<int>(list->size());
  if (listDescriptor->hasObjectKey(&channelListKey)) return channelCount();
  if (listDescriptor->hasObjectKey(&sceneListKey)) return getSceneDeviceSettings() ? numSceneElements : 0;
  if (listDescriptor->hasObjectKey(&featureListKey)) return numModelFeatures;
  if (listDescriptor->hasObjectKey(&configurationListKey)) return static_cast<int>(configurationList.size());
  return 0;
}

int Device::propertyCount(int domain, const PropertyDescriptorPtr& parentDescriptor)
{
  if (isDeviceLevel(parentDescriptor)) return inherited::propertyCount(domain, parentDescriptor) + numDeviceRows;
  if (isElement(parentDescriptor)) return 0;   // an element's properties belong to its own object
  return elementCount(parentDescriptor);
}

PropertyDescriptorPtr Device::descriptorAt(int propIndex, int domain, const PropertyDescriptorPtr& parentDescriptor)
{
  if (isDeviceLevel(parentDescriptor)) {
    return chainedDescriptorAt<inherited>(this, propIndex, domain, parentDescriptor, deviceRows);
  }
  if (isElement(parentDescriptor) || propIndex < 0 || propIndex >= elementCount(parentDescriptor)) {
    return PropertyDescriptorPtr();
  }
  int apiVersion = parentDescriptor->getApiVersion();
  if (const std::vector<KvBehaviourPtr>* list = behaviourList(parentDescriptor)) {
    return newElement(parentDescriptor, propIndex, (*list)[propIndex]->getApiId(apiVersion), apiValueObject);
  }
  if (parentDescriptor->hasObjectKey(&channelListKey)) {
    return newElement(parentDescriptor, propIndex, channelAt(propIndex, false)->getApiId(apiVersion), apiValueObject);
  }
  if (parentDescriptor->hasObjectKey(&sceneListKey)) {
    return newElement(parentDescriptor, propIndex, formatString("%d", propIndex), apiValueObject);
  }
  if (parentDescriptor->hasObjectKey(&featureListKey)) {
    return newElement(parentDescriptor, propIndex, modelFeatureName(propIndex), apiValueBool);
  }
  if (parentDescriptor->hasObjectKey(&configurationListKey)) {
    return newElement(parentDescriptor, propIndex, configurationList[propIndex]->getId(), apiValueObject);
  }
  return PropertyDescriptorPtr();
}

PropertyDescriptorPtr Device::descriptorNamed(const std::string& propMatch, int& startIndex, int domain,
  PropertyAccessMode mode, const PropertyDescriptorPtr& parentDescriptor)
{
  if (isListOf(parentDescriptor, &sceneListKey)) {
    // scenes are addressed by number: the search makes only the descriptors asked for
    int count = elementCount(parentDescriptor);
    bool plainNumber = getNextPropIndex(propMatch, startIndex);
    if (startIndex < 0 || startIndex >= count) {
      startIndex = -1;
      return PropertyDescriptorPtr();
    }
    PropertyDescriptorPtr scene = newElement(parentDescriptor, startIndex, formatString("%d", startIndex), apiValueObject);
    startIndex++;
    if (plainNumber || startIndex >= count) startIndex = -1;
    return scene;
  }
  if (isListOf(parentDescriptor, &channelListKey) && startIndex == 0 && propMatch == "0" && channelCount() > 0) {
    // "0" is the first channel, whatever the channels are named
    startIndex = -1;
    return newElement(parentDescriptor, 0, "0", apiValueObject);
  }
  return inherited::descriptorNamed(propMatch, startIndex, domain, mode, parentDescriptor);
}

PropertyContainerPtr Device::subContainer(PropertyDescriptorPtr& descriptor, int& domain)
{
  if (descriptor->hasObjectKey(&outputKey)) return outputBehaviour;
  if (descriptor->hasObjectKey(&undoStateKey)) return undoCapture;
  bool listLevel = behaviourList(descriptor) || descriptor->hasObjectKey(&channelListKey) ||
    descriptor->hasObjectKey(&sceneListKey) || descriptor->hasObjectKey(&featureListKey) ||
    descriptor->hasObjectKey(&configurationListKey);
  if (!listLevel) return inherited::subContainer(descriptor, domain);
  if (!isElement(descriptor)) return PropertyContainerPtr(this);
  size_t index = descriptor->fieldKey();
  if (const std::vector<KvBehaviourPtr>* list = behaviourList(descriptor)) {
    return index < list->size() ? (*list)[index] : KvBehaviourPtr();
  }
  if (descriptor->hasObjectKey(&channelListKey)) return channelAt(static_cast<int>(index), false);
  if (descriptor->hasObjectKey(&sceneListKey)) {
    SceneDeviceSettingsPtr sceneSettings = getSceneDeviceSettings();
    if (!sceneSettings || index >= static_cast<size_t>(numSceneElements)) return PropertyContainerPtr();
    return sceneSettings->getScene(static_cast<SceneNumber>(index));
  }
  if (descriptor->hasObjectKey(&configurationListKey)) {
    return index < configurationList.size() ? configurationList[index] : DeviceConfigurationDescriptorPtr();
  }
  return PropertyContainerPtr();
}

// MARK: preparation

void Device::prepareAccess(PropertyAccessMode mode, PropertyDescriptorPtr descriptor, StatusCallback prepared)
{
  if (mode == accessRead && isListOf(descriptor, &configurationListKey)) {
    getConfigurationDescriptions(configurationList, prepared);
    return;
  }
  inherited::prepareAccess(mode, descriptor, prepared);
}

void Device::finishAccess(PropertyAccessMode mode, const PropertyDescriptorPtr& descriptor)
{
  if (isListOf(descriptor, &configurationListKey)) {
    configurationList.clear();
    return;
  }
  inherited::finishAccess(mode, descriptor);
}

// MARK: values

ErrorPtr Device::checkWriteValue(PropertyAccessMode mode, const ApiValuePtr& propValue,
  const PropertyDescriptorPtr& descriptor)
{
  if (descriptor->hasObjectKey(&deviceKey) && descriptor->fieldKey() == zoneIdField) {
    int64_t zone = 0;
    if (!apiIntegerInRange(propValue, 0, UINT16_MAX, zone)) {
      return VdcApiError::err(400, "Invalid Parameters - '%s' out of range", descriptor->name());
    }
  }
  return inherited::checkWriteValue(mode, propValue, descriptor);
}

bool Device::accessValue(PropertyAccessMode mode, const ApiValuePtr& propValue, const PropertyDescriptorPtr& descriptor)
{
  if (descriptor->hasObjectKey(&featureListKey)) {
    // only the enabled features are listed
    int feature = static_cast<int>(descriptor->fieldKey());
    if (mode != accessRead || feature >= numModelFeatures) return false;
    if (featureEnabled(static_cast<ModelFeature>(feature)) != tristateYes) return false;
    propValue->setBoolValue(true);
    return true;
  }
  if (descriptor->hasObjectKey(&deviceKey)) return accessDeviceValue(mode, propValue, descriptor->fieldKey());
  return inherited::accessValue(mode, propValue, descriptor);
}

bool Device::accessDeviceValue(PropertyAccessMode mode, ApiValuePtr propValue, size_t field)
{
  if (mode != accessRead) {
    switch (field) {
      case zoneIdField: {
        int64_t zone = 0;
        if (!apiIntegerInRange(propValue, 0, UINT16_MAX, zone)) return false;
        settings->setField(settings->zoneID, static_cast<uint16_t>(zone));
        return true;
      }
      case progModeField:
        progMode = propValue->boolValue();
        return true;
      default:
        return false;
    }
  }
  switch (field) {
    case primaryGroupField: propValue->setUint64Value(static_cast<uint64_t>(primaryGroup)); return true;
    case zoneIdField: propValue->setUint64Value(getZoneID()); return true;
    case progModeField: propValue->setBoolValue(progMode); return true;
    case implementationIdField: propValue->setStringValue(deviceTypeIdentifier()); return true;
    case softwareRemovableField: propValue->setBoolValue(isSoftwareRemovable()); return true;
    case teachInSignalsField: propValue->setInt64Value(teachInSignal(-1) ? 1 : 0); return true;
    case configurationIdField: {
      std::string id = getConfigurationId();
      if (id.empty()) return false;
      propValue->setStringValue(id);
      return true;
    }
    case deviceClassField: {
      std::string name = deviceClass();
      if (name.empty()) return false;
      propValue->setStringValue(name);
      return true;
    }
    case deviceClassVersionField:
      if (deviceClassVersion() == 0) return false;
      propValue->setUint64Value(deviceClassVersion());
      return true;
    default:
      return false;
  }
}

} // namespace ruk
