// A device's structure, identity, texts, persistence and life cycle. Scene calls and dimming are in
// device_scenes.cpp, the apply and update serializer in device_serializer.cpp.

#include "rukvdc/vdc_common/host/device.hpp"

#include <iterator>

#include "rukutils/string_utils.hpp"
#include "rukvdc/vdc_common/behaviours/binary_input_behaviour.hpp"
#include "rukvdc/vdc_common/behaviours/button_behaviour.hpp"
#include "rukvdc/vdc_common/behaviours/sensor_behaviour.hpp"
#include "rukvdc/vdc_common/host/vdc.hpp"
#include "rukvdc/vdc_common/host/vdc_host.hpp"

namespace ruk {

namespace {

// The namespace for the name-based UID in modelUID. Changing it changes the model UID of every
// device.
const char* const modelUidNamespace = "4E2E874A-11E1-4A6D-BDBD-D2556CAE3CE5";

// Only the address of this variable is used, as the object key of the description row; its value
// is never read.
char configurationKey;

// A single read-only row, added after the inherited properties.
const PropertyTableRow configurationRows[] = {
  {"description", apiValueString, 0, &configurationKey}
};

/// The first failure of a series of steps that all run.
struct FirstError
{
  ErrorPtr error;
  void note(const ErrorPtr& err)
  {
    // Keeps only the first failure. Later failures are ignored and a success never clears a
    // recorded error.
    if (Error::succeeded(error) && Error::notOK(err)) error = err;
  }
};

} // namespace

char Device::channelListKey;
char Device::sceneListKey;

// MARK: configuration descriptor

int DeviceConfigurationDescriptor::propertyCount(int domain, const PropertyDescriptorPtr& parentDescriptor)
{
  // The inherited count plus the one configuration row.
  return inherited::propertyCount(domain, parentDescriptor) + static_cast<int>(std::size(configurationRows));
}

PropertyDescriptorPtr DeviceConfigurationDescriptor::descriptorAt(int propIndex, int domain,
  const PropertyDescriptorPtr& parentDescriptor)
{
  return chainedDescriptorAt<inherited>(this, propIndex, domain, parentDescriptor, configurationRows);
}

bool DeviceConfigurationDescriptor::accessValue(PropertyAccessMode mode, const ApiValuePtr& propValue,
  const PropertyDescriptorPtr& descriptor)
{
  // Only reads of the description row are handled here. Writes and every other property go to the
  // inherited implementation.
  if (mode != accessRead || !descriptor->hasObjectKey(&configurationKey)) {
    return inherited::accessValue(mode, propValue, descriptor);
  }
  propValue->setStringValue(configurationDescription);
  return true;
}

// MARK: construction and structure

Device::Device(Vdc* vdc) :
  inherited(vdc->getAddressableHost()),
  ownerVdc(vdc)
{
  // Devices start with default settings, so settings is not null from construction on.
  settings = new DeviceSettings(*this);
}

Device::~Device()
{
  // All four tickets are cancelled, so no timer lambda holding this raw pointer runs after
  // destruction.
  MainLoop& loop = MainLoop::forCurrentThread();
  loop.cancelTimer(dimAutoStopTicket);
  loop.cancelTimer(dimStepTicket);
  loop.cancelTimer(watchdogTicket);
  loop.cancelTimer(vanishTicket);
}

void Device::setDeviceSettings(DeviceSettingsPtr newSettings)
{
  // A null argument is replaced by fresh default settings, so that settings stays non-null.
  settings = newSettings ? newSettings : DeviceSettingsPtr(new DeviceSettings(*this));
}

SceneDeviceSettingsPtr Device::getSceneDeviceSettings() const
{
  // Null when the settings are not SceneDeviceSettings; featureEnabled uses this for
  // modelFeatureDontcare.
  return boost::dynamic_pointer_cast<SceneDeviceSettings>(settings);
}

void Device::addBehaviour(KvBehaviourPtr behaviour)
{
  if (!behaviour) {
    DEVICE_LOG(*this, LOG_ERR_LVL, "Device::addBehaviour: NULL behaviour passed");
    return;
  }
  switch (behaviour->getType()) {
    case behaviourButton: addToList(buttonBehaviours, behaviour); return;
    case behaviourBinaryInput: addToList(inputBehaviours, behaviour); return;
    case behaviourSensor: addToList(sensorBehaviours, behaviour); return;
    case behaviourOutput:
    case behaviourActionOutput: {
      // Both output kinds fill the single outputBehaviour slot at index 0, so a second output
      // replaces the first. When the cast fails, the code falls through to the error log.
      OutputBehaviourPtr output = boost::dynamic_pointer_cast<OutputBehaviour>(behaviour);
      if (!output) break;
      output->index = 0;
      outputBehaviour = output;
      return;
    }
    default:
      break;
  }
  DEVICE_LOG(*this, LOG_ERR_LVL, "Device::addBehaviour: unknown behaviour type");
}

void Device::addToList(std::vector<KvBehaviourPtr>& list, KvBehaviourPtr behaviour)
{
  // Ids are made unique within one list. For example, if "btn" and "btn_2" exist, a new "btn"
  // first tries "btn_2", clashes, and ends as "btn_3". The counter is raised before formatting, so
  // the first suffix is _2.
  if (behaviour->behaviourId.empty()) behaviour->behaviourId = behaviour->getAutoId();
  const std::string ownId = behaviour->behaviourId;
  std::string candidate = ownId;
  int counter = 1;
  // after each clash the comparison starts again at the first element
  bool clash = true;
  // The scan restarts after each rename, because the new candidate may match an element that was
  // already passed.
  while (clash) {
    clash = false;
    for (const KvBehaviourPtr& existing : list) {
      if (existing->behaviourId != candidate) continue;
      counter++;
      candidate = formatString("%s_%d", ownId.c_str(), counter);
      clash = true;
      break;
    }
  }
  behaviour->behaviourId = candidate;
  // The index is the behaviour's position in its own list, taken before the push.
  behaviour->index = list.size();
  list.push_back(behaviour);
}

uint16_t Device::getZoneID()
{
  return settings->zoneID;
}

// MARK: channels

int Device::channelCount() const
{
  return outputBehaviour ? static_cast<int>(outputBehaviour->channelCount()) : 0;
}

ChannelBehaviourPtr Device::channelAt(int index, bool pendingApplyOnly) const
{
  // Negative indices are rejected before the cast to size_t, which would otherwise turn them into
  // huge positions.
  if (!outputBehaviour || index < 0) return ChannelBehaviourPtr();
  return outputBehaviour->channelAt(static_cast<size_t>(index), pendingApplyOnly);
}

ChannelBehaviourPtr Device::channelOfType(ChannelType type, bool pendingApplyOnly) const
{
  if (!outputBehaviour) return ChannelBehaviourPtr();
  return outputBehaviour->channelOfType(type, pendingApplyOnly);
}

ChannelBehaviourPtr Device::channelWithId(const std::string& id, bool pendingApplyOnly) const
{
  if (!outputBehaviour) return ChannelBehaviourPtr();
  return outputBehaviour->channelWithId(id, pendingApplyOnly);
}

bool Device::needsToApplyChannels() const
{
  // Channels for which channelAt with pendingApplyOnly returns null are skipped. The first
  // non-null channel ends the search and is logged.
  for (int i = 0; i < channelCount(); i++) {
    ChannelBehaviourPtr channel = channelAt(i, true);
    if (!channel) continue;
    LOG(LOG_DEBUG_LVL, "needsToApplyChannels() returns true because of %s", channel->description().c_str());
    return true;
  }
  return false;
}

// MARK: texts and icons

int Device::colorClassFromGroup(int group)
{
  // Groups 1 to 8 are their own class, groups 9 to 12, 48 and 49 give class 3, and any other group
  // gives 0. For example, group 10 gives 3 and group 0 gives 0.
  if (group >= 1 && group <= 8) return group;
  switch (group) {
    case 9: case 10: case 11: case 12: case 48: case 49: return 3;
    default: return 0;
  }
}

int Device::iconColorClass() const
{
  int candidate = 0;
  if (outputBehaviour) {
    // The output's memberships are checked from group 1 upward and the lowest one wins. Then the
    // first button, the first sensor and the first input are asked in turn. primaryGroup is used
    // only when the class is still 0.
    for (int group = 1; group <= 9 && candidate == 0; group++) {
      if (outputBehaviour->isMember(group)) candidate = group;
    }
  }
  if (candidate == 0 && !buttonBehaviours.empty()) {
    ButtonBehaviour* button = dynamic_cast<ButtonBehaviour*>(buttonBehaviours.front().get());
    if (button) candidate = button->getGroup();
  }
  if (candidate == 0 && !sensorBehaviours.empty()) {
    SensorBehaviour* sensor = dynamic_cast<SensorBehaviour*>(sensorBehaviours.front().get());
    if (sensor) candidate = sensor->getGroup();
  }
  if (candidate == 0 && !inputBehaviours.empty()) {
    BinaryInputBehaviour* input = dynamic_cast<BinaryInputBehaviour*>(inputBehaviours.front().get());
    if (input) candidate = input->getGroup();
  }
  int colorClass = colorClassFromGroup(candidate);
  return colorClass != 0 ? colorClass : primaryGroup;
}

void Device::setName(const std::string& name)
{
  // Setting the unchanged name neither calls the inherited setter nor marks the settings dirty.
  if (name == getAssignedName()) return;
  inherited::setName(name);
  settings->setDirty();
}

std::string Device::modelUID() const
{
  std::string hashInput;
  // subclasses append to the hash; the non-const path serves only to read their answers
  const_cast<Device*>(this)->addToModelUIDHash(hashInput);
  KvUid modelKvUid;
  // The UID is derived from the hash text in the fixed namespace, so devices with equal hash text
  // share one model UID.
  modelKvUid.deriveFromName(hashInput, KvUid(modelUidNamespace));
  return modelKvUid.getString();
}

void Device::addToModelUIDHash(std::string& hashInput)
{
  // The hash text is "type:group:", then the behaviour type ids in the order buttons, inputs,
  // sensors, output, then one T or F per model feature. For example, features answering yes, no,
  // yes add "TFT". Changing this order changes every model UID.
  appendFormat(hashInput, "%s:%d:", deviceTypeIdentifier().c_str(), primaryGroup);
  for (const KvBehaviourPtr& button : buttonBehaviours) hashInput += button->behaviourTypeIdentifier();
  for (const KvBehaviourPtr& input : inputBehaviours) hashInput += input->behaviourTypeIdentifier();
  for (const KvBehaviourPtr& sensor : sensorBehaviours) hashInput += sensor->behaviourTypeIdentifier();
  if (outputBehaviour) hashInput += outputBehaviour->behaviourTypeIdentifier();
  for (int feature = 0; feature < numModelFeatures; feature++) {
    hashInput += featureEnabled(static_cast<ModelFeature>(feature)) == tristateYes ? 'T' : 'F';
  }
}

std::string Device::vendorName() const
{
  return ownerVdc->vendorName();
}

bool Device::getDeviceIcon(std::string& icon, bool withData, const char* resolutionPrefix) const
{
  // The icon for the device's color class is tried first; the inherited icon is only the fallback.
  if (iconForClassColor("vkvd", iconColorClass(), icon, withData, resolutionPrefix)) return true;
  return inherited::getDeviceIcon(icon, withData, resolutionPrefix);
}

std::string Device::getStatusText() const
{
  std::string text;
  // The status text is taken from the output first, then the first sensor, then the first input.
  // Buttons never supply it.
  if (outputBehaviour) text = outputBehaviour->getStatusText();
  if (text.empty() && !sensorBehaviours.empty()) text = sensorBehaviours.front()->getStatusText();
  if (text.empty() && !inputBehaviours.empty()) text = inputBehaviours.front()->getStatusText();
  return text;
}

std::string Device::description() const
{
  std::string text = announceStatusText();
  if (!buttonBehaviours.empty()) appendFormat(text, "\n- Buttons: %lu", static_cast<unsigned long>(buttonBehaviours.size()));
  if (!inputBehaviours.empty()) {
    appendFormat(text, "\n- Binary Inputs: %lu", static_cast<unsigned long>(inputBehaviours.size()));
  }
  if (!sensorBehaviours.empty()) appendFormat(text, "\n- Sensors: %lu", static_cast<unsigned long>(sensorBehaviours.size()));
  if (channelCount() > 0) appendFormat(text, "\n- Output Channels: %d", channelCount());
  return text;
}

// MARK: model features

Tristate Device::featureEnabled(ModelFeature feature)
{
  if (outputBehaviour) {
    // A decided answer from the output overrides every rule below; tristateUndecided falls through
    // to them.
    Tristate outputAnswer = outputBehaviour->featureEnabled(feature);
    if (outputAnswer != tristateUndecided) return outputAnswer;
  }
  bool hasButtons = !buttonBehaviours.empty();
  switch (feature) {
    case modelFeatureDontcare:
      return getSceneDeviceSettings() ? tristateYes : tristateNo;
    case modelFeatureLedauto:
    case modelFeatureLeddark:
    case modelFeaturePushbsensor:
    case modelFeaturePushbcombined:
    case modelFeatureAkminput:
    case modelFeatureAkmdelay:
      return tristateNo;
    case modelFeaturePushbutton:
    case modelFeaturePushbarea:
    case modelFeaturePushbadvanced:
      return hasButtons ? tristateYes : tristateNo;
    case modelFeaturePushbdevice:
      for (const KvBehaviourPtr& button : buttonBehaviours) {
        ButtonBehaviour* b = dynamic_cast<ButtonBehaviour*>(button.get());
        if (b && b->getSupportsLocalKeyMode()) return tristateYes;
      }
      return tristateNo;
    case modelFeatureAkmsensor: {
      BinaryInputBehaviour* input = inputBehaviours.empty() ? nullptr
        : dynamic_cast<BinaryInputBehaviour*>(inputBehaviours.front().get());
      return input && input->getHardwareInputType() == binaryInputGeneric ? tristateYes : tristateNo;
    }
    case modelFeatureTwowayconfig: {
      // Yes only when there is exactly one button and it reports more than one combinable.
      ButtonBehaviour* button = buttonBehaviours.size() == 1
        ? dynamic_cast<ButtonBehaviour*>(buttonBehaviours.front().get()) : nullptr;
      return button && button->getCombinables() > 1 ? tristateYes : tristateNo;
    }
    case modelFeatureHighlevel:
      return primaryGroup == 8 ? tristateYes : tristateNo;
    case modelFeatureJokerconfig:
      // Joker configuration needs primary group 8 and at least an output or a button.
      return primaryGroup == 8 && (outputBehaviour || hasButtons) ? tristateYes : tristateNo;
    default:
      return tristateUndecided;
  }
}

// MARK: configurations

ErrorPtr Device::setConfiguration(const std::string& configurationId)
{
  // The base device knows no configurations, so every id is answered with 404.
  return WebError::fromStatus(404, "Unknown configurationId '%s'", configurationId.c_str());
}

void Device::getConfigurationDescriptions(DeviceConfigurationList& configurations, StatusCallback statusCB)
{
  // An empty list, confirmed at once with a success status.
  configurations.clear();
  if (statusCB) statusCB(ErrorPtr());
}

// MARK: persistence

VdcHost& Device::getVdcHost() const
{
  return ownerVdc->getVdcHost();
}

ErrorPtr Device::load()
{
  FirstError result;
  // The settings row is keyed by the device's kvUid string.
  ErrorPtr err = settings->loadFromStore(kvUid.getString().c_str());
  if (Error::notOK(err)) DEVICE_LOG(*this, LOG_ERR_LVL, "Error loading settings: %s", err->description().c_str());
  result.note(err);
  // the behaviours log their own failures
  forEachBehaviour([&result](KvBehaviour& behaviour) { result.note(behaviour.load()); });
  // Files are applied even when the store or a behaviour failed. All steps run and only the first
  // error is returned.
  loadSettingsFromFiles();
  return result.error;
}

ErrorPtr Device::save()
{
  FirstError result;
  ErrorPtr err = settings->saveToStore(kvUid.getString().c_str(), false);
  if (Error::notOK(err)) DEVICE_LOG(*this, LOG_ERR_LVL, "Error saving settings: %s", err->description().c_str());
  result.note(err);
  // the behaviours log their own failures; a row that failed stays dirty for the next save
  forEachBehaviour([&result](KvBehaviour& behaviour) { result.note(behaviour.save()); });
  return result.error;
}

ErrorPtr Device::forget()
{
  FirstError result;
  // Unlike load and save, failures here are not logged; they are only returned.
  result.note(settings->deleteFromStore());
  forEachBehaviour([&result](KvBehaviour& behaviour) { result.note(behaviour.forget()); });
  return result.error;
}

void Device::forEachBehaviour(const std::function<void(KvBehaviour&)>& action)
{
  for (const KvBehaviourPtr& button : buttonBehaviours) action(*button);
  for (const KvBehaviourPtr& input : inputBehaviours) action(*input);
  for (const KvBehaviourPtr& sensor : sensorBehaviours) action(*sensor);
  // This is the same order as in isDirty and clearDirty: buttons, inputs, sensors, then the
  // output.
  if (outputBehaviour) action(*outputBehaviour);
}

bool Device::isDirty()
{
  if (settings->isDirty()) return true;
  for (const KvBehaviourPtr& button : buttonBehaviours) if (button->isDirty()) return true;
  for (const KvBehaviourPtr& input : inputBehaviours) if (input->isDirty()) return true;
  for (const KvBehaviourPtr& sensor : sensorBehaviours) if (sensor->isDirty()) return true;
  return outputBehaviour && outputBehaviour->isDirty();
}

void Device::clearDirty()
{
  settings->clearDirty();
  for (const KvBehaviourPtr& button : buttonBehaviours) button->clearDirty();
  for (const KvBehaviourPtr& input : inputBehaviours) input->clearDirty();
  for (const KvBehaviourPtr& sensor : sensorBehaviours) sensor->clearDirty();
  if (outputBehaviour) outputBehaviour->clearDirty();
}

void Device::loadSettingsFromFiles()
{
  // Four file name parts, from this single device through class and version and device type to the
  // vDC class. For example, class "x" at version 2 gives devicesettings_x_2_class.csv.
  const std::string names[] = {
    "vkvd_" + kvUid.getString(),
    formatString("%s_%d_class", deviceClass().c_str(), static_cast<int>(deviceClassVersion())),
    deviceTypeIdentifier() + "_device",
    ownerVdc->vdcClassId()
  };
  // a device that was stored before takes only the lines marked as overrides
  bool onlyOverrides = settings->rowid != 0;
  for (const std::string& name : names) {
    std::string path = pathInDirectory(getVdcHost().getConfigDir(), "devicesettings_" + name + ".csv");
    // An empty path is skipped.
    if (path.empty()) continue;
    // values from files are not written back to the store
    if (loadSettingsFromFile(path.c_str(), onlyOverrides)) clearDirty();
  }
}

// MARK: life cycle

void Device::initializeDevice(StatusCallback completedCB, bool factoryReset)
{
  (void)factoryReset;
  // The base device has nothing to initialize: it reports success at once and ignores
  // factoryReset.
  if (completedCB) completedCB(ErrorPtr());
}

void Device::disconnect(bool forgetParams, DisconnectCallback disconnectCB)
{
  DevicePtr self(this);   // the vDC and the host may hold the last references
  ownerVdc->removeDevice(self, forgetParams);
  // The callback always gets true, after the vDC has removed the device.
  if (disconnectCB) disconnectCB(true);
}

void Device::finishIdentification(IdentifyDeviceCallback identifyCB, ErrorPtr error, Device* device)
{
  // A success that names no device means this device.
  if (Error::succeeded(error) && !device) device = this;
  if (identifyCB) identifyCB(error, device);
}

void Device::identificationSucceeded(IdentifyDeviceCallback identifyCB, Device* device)
{
  finishIdentification(identifyCB, ErrorPtr(), device);
}

void Device::identificationFailed(IdentifyDeviceCallback identifyCB, ErrorPtr error)
{
  // A failure always carries an error, so the caller cannot mistake it for a success.
  if (Error::succeeded(error)) error = TextError::err("identificationFailed called with no error reason");
  finishIdentification(identifyCB, error, nullptr);
}

bool Device::announce(VdcApiResponseCallback responseHandler)
{
  VdcApiConnectionPtr connection = getAddressableHost()->getSessionConnection();
  // Without a session connection, or when no parameter value can be made, nothing is sent and
  // false is returned.
  if (!connection) return false;
  ApiValuePtr params = connection->newApiValue();
  if (!params) return false;
  params->setType(apiValueObject);
  // The owning vDC's kvUid is sent in binary form.
  params->add("vdc_kVUID", params->newBinary(ownerVdc->getKvUid().getBinary()));
  return sendRequest("announcedevice", params, responseHandler);
}

void Device::hasVanished(bool forgetParams)
{
  // The vanish is reported before disconnecting, while the device is still attached to its vDC.
  reportVanished();
  disconnect(forgetParams, DisconnectCallback());
}

void Device::scheduleVanish(bool forgetParams, MicroSeconds delay)
{
  // The timer runs on vanishTicket, which the destructor cancels, so the captured raw this is not
  // used after destruction.
  MainLoop::forCurrentThread().replaceTimer(vanishTicket, [this, forgetParams](MLTimer&, MicroSeconds) {
    // The ticket is cleared before disconnecting, so that the destructor, which may run from the
    // disconnect, does not cancel the timer that is running.
    vanishTicket = 0;
    DevicePtr self(this);   // disconnecting may drop the last other reference
    hasVanished(forgetParams);
  }, delay, 0);
}

} // namespace ruk
