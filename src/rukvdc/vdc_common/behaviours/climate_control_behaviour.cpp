/*
 * Output behaviour for climate devices: the kind given at construction decides the channels, one
 * power-level channel for a heating valve, or a power-state and an operation-mode channel for a
 * fan coil unit. Control values drive the valve channel and record the zone temperature and set
 * point with the time they arrived. Climate scene commands for valves in the heating group switch
 * the idle and state flags. Scene values are moved into and out of whichever channels exist. Extra
 * description and settings rows, two stored columns and an idle bit in the output flags are added
 * after the inherited ones.
 */
#include "rukvdc/vdc_common/behaviours/climate_control_behaviour.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <vector>

#include "rukutils/string_utils.hpp"
#include "rukvdc/vdc_common/device/climate_control_scene.hpp"
#include "rukvdc/vdc_common/device/fan_coil_unit_scene.hpp"

namespace ruk {

namespace {

// Only the address of this variable matters: it tags the rows below so that accessValue can tell
// its own rows from inherited ones.
char climateKey;   // the climate output's own rows

// heatingSystemTypeFieldKey takes the next key after heatingSystemCapabilityFieldKey.
enum : size_t {
  activeCoolingModeFieldKey = descriptionsGroupKey + 100,
  heatingSystemCapabilityFieldKey = settingsGroupKey + 100,
  heatingSystemTypeFieldKey
};

const PropertyTableRow descriptionRows[] = {
  {"activeCoolingMode", apiValueBool, activeCoolingModeFieldKey, &climateKey}
};

const PropertyTableRow settingsRows[] = {
  {"heatingSystemCapability", apiValueUint64, heatingSystemCapabilityFieldKey, &climateKey},
  {"heatingSystemType", apiValueUint64, heatingSystemTypeFieldKey, &climateKey}
};

// Stored after the inherited columns; readRow and bindRow read and bind them in this same order.
const ColumnSpec climateFields[] = {
  {"heatingSystemCapability", SQLITE_INTEGER},
  {"heatingSystemType", SQLITE_INTEGER}
};

// The climateIdle flag is kept in this bit of the flags that readRow and bindRow pass through the
// inherited row.
constexpr uint64_t climateIdleFlag = 0x2;   // in "outputFlags"
constexpr int heatingGroup = 48;            // valves in this group follow the climate commands
constexpr OutputFunction outputFunctionBipolar = 5;   // takes negative levels (cooling) as they are

} // namespace

// Any other kind gets no channels. Channel indices follow the order of addChannel, so a fan coil
// unit has its power state before its operation mode.
ClimateControlBehaviour::ClimateControlBehaviour(Device& device, int kind, int capability) :
  inherited(device),
  climateDeviceKind(kind),
  heatingSystemCapability(capability)
{
  if (kind == climateDeviceHeatingValve) {
    heatingPowerChannel = new PowerLevelChannel(*this);
    addChannel(heatingPowerChannel);
  }
  else if (kind == climateDeviceFanCoilUnit) {
    fcuPowerStateChannel = new FcuPowerStateChannel(*this);
    addChannel(fcuPowerStateChannel);
    fcuOperationModeChannel = new FcuOperationModeChannel(*this);
    addChannel(fcuOperationModeChannel);
  }
}

ClimateControlBehaviour::~ClimateControlBehaviour() = default;

// An update time of 0 means that value never arrived; both must have arrived before the outputs
// are written.
bool ClimateControlBehaviour::getZoneTemperatures(double& temperature, double& setPoint) const
{
  if (zoneTemperatureUpdated == 0 || zoneSetPointUpdated == 0) return false;
  temperature = zoneTemperature;
  setPoint = zoneSetPoint;
  return true;
}

// Heating group and valve type are offered only for heating valves; blinking and the output modes
// never are.
Tristate ClimateControlBehaviour::featureEnabled(ModelFeature feature)
{
  switch (feature) {
    case modelFeatureBlink:
    case modelFeatureOutmodegeneric:
    case modelFeatureHeatingoutmode:
      return tristateNo;
    case modelFeatureHeatinggroup:
    case modelFeatureValvetype:
      return isHeatingValve() ? tristateYes : tristateNo;
    default:
      return inherited::featureEnabled(feature);
  }
}

// MARK: control values

bool ClimateControlBehaviour::applyHeatingLevel(double level)
{
  // Example: -130 is clamped to -100. With heating-only capability it becomes 0. With cooling-only
  // capability -40 stays -40 and, unless the output function is bipolar, is sent as 40.
  // alwaysApply is true, so a repeated level is still applied, with no transition.
  if (!isMember(heatingGroup) || !isEnabled()) return false;
  ChannelBehaviourPtr channel = channelOfType(channelTypeHeatingPower, false);
  if (!channel) return false;
  level = std::min(100.0, std::max(-100.0, level));
  if (heatingSystemCapability == heatingSystemCapabilityHeatingOnly && level < 0) level = 0;
  if (heatingSystemCapability == heatingSystemCapabilityCoolingOnly && level > 0) level = 0;
  if (outputFunction != outputFunctionBipolar) level = std::fabs(level);
  channel->setChannelValue(level, 0, true);
  return true;
}

// A heating level that cannot be applied falls through to the inherited handling. Zone values are
// recorded and then passed on as well.
bool ClimateControlBehaviour::processControlValue(const std::string& name, double value)
{
  if (name == "heatingLevel" && isHeatingValve()) {
    if (applyHeatingLevel(value)) return true;
  }
  else if (name == "TemperatureZone") {
    zoneTemperature = value;
    zoneTemperatureUpdated = MainLoop::now();
  }
  else if (name == "TemperatureSetPoint") {
    zoneSetPoint = value;
    zoneSetPointUpdated = MainLoop::now();
  }
  return inherited::processControlValue(name, value);
}

// MARK: scenes

bool ClimateControlBehaviour::applyScene(KvScenePtr scene)
{
  // Valves outside the heating group and other devices use the inherited scene handling. Commands
  // not listed here return false.
  if (!isHeatingValve() || !isMember(heatingGroup)) return inherited::applyScene(scene);
  switch (static_cast<int>(scene->sceneCmd)) {
    // the idle mode is kept in the settings row, so a change must reach the store
    case sceneCmdClimateIdle: setField(climateIdle, true); return true;
    case sceneCmdClimateActive: setField(climateIdle, false); return true;
    case sceneCmdClimateSignal: climateSignalFlag = true; return true;
    case sceneCmdClimateStateOn: climateStateFlag = true; return true;
    case sceneCmdClimateStateOff:
    case sceneCmdClimateStateOff2: climateStateFlag = false; return true;
    default: return false;
  }
}

// Fan coil scenes are checked first and return early. The power state is sent as 1 or 0. Channels
// the device lacks are null and skipped, and a channel the scene marks dontCare keeps its value.
void ClimateControlBehaviour::channelsFromScene(KvScenePtr scene)
{
  if (FanCoilUnitScenePtr fcuScene = boost::dynamic_pointer_cast<FanCoilUnitScene>(scene)) {
    if (fcuPowerStateChannel) {
      fcuPowerStateChannel->setChannelValueUnlessDontCare(scene, fcuScene->getPowerState() ? 1 : 0, 0, 0, true);
    }
    if (fcuOperationModeChannel) {
      fcuOperationModeChannel->setChannelValueUnlessDontCare(scene, fcuScene->getOperationMode(), 0, 0, true);
    }
    return;
  }
  ClimateControlScene* climateScene = dynamic_cast<ClimateControlScene*>(scene.get());
  if (climateScene && heatingPowerChannel) {
    heatingPowerChannel->setChannelValueUnlessDontCare(scene, climateScene->getValue(), 0, 0, true);
  }
}

// A scene matching both types captures only the heating power channel, since that assignment comes
// last. Each captured value is stored at the channel's index and its dontCare flag cleared, so a
// later recall sets that channel.
void ClimateControlBehaviour::channelsToScene(KvScenePtr scene)
{
  bool fanCoilScene = static_cast<bool>(boost::dynamic_pointer_cast<FanCoilUnitScene>(scene));
  bool climateScene = static_cast<bool>(boost::dynamic_pointer_cast<ClimateControlScene>(scene));
  std::vector<ChannelBehaviourPtr> captured;
  if (fanCoilScene) captured = {fcuPowerStateChannel, fcuOperationModeChannel};
  if (climateScene) captured = {heatingPowerChannel};
  for (const ChannelBehaviourPtr& channel : captured) {
    if (!channel) continue;
    int channelIndex = static_cast<int>(channel->getChannelIndex());
    scene->setSceneValue(channelIndex, channel->getChannelValue());
    scene->setSceneValueFlags(channelIndex, sceneValueFlagDontCare, false);
  }
}

// MARK: texts

std::string ClimateControlBehaviour::description() const
{
  // The mode text goes before the inherited description.
  std::string text = formatString("%s behaviour (in %s mode)", displayTypeName().c_str(),
    climateIdle ? "idle" : "active");
  return text + inherited::description();
}

// MARK: properties

int ClimateControlBehaviour::descriptionCount() const
{
  return inherited::descriptionCount() + static_cast<int>(std::size(descriptionRows));
}

// Indices past the inherited rows select the climate rows; one past those yields a null
// descriptor.
PropertyDescriptorPtr ClimateControlBehaviour::descriptionAt(int index, PropertyDescriptorPtr parentDescriptor)
{
  int inheritedCount = inherited::descriptionCount();
  if (index < inheritedCount) return inherited::descriptionAt(index, parentDescriptor);
  index -= inheritedCount;
  if (static_cast<size_t>(index) >= std::size(descriptionRows)) return PropertyDescriptorPtr();
  return new StaticPropertyDescriptor(&descriptionRows[index], parentDescriptor);
}

int ClimateControlBehaviour::settingsCount() const
{
  return inherited::settingsCount() + static_cast<int>(std::size(settingsRows));
}

// Same index mapping as descriptionAt, over the settings rows.
PropertyDescriptorPtr ClimateControlBehaviour::settingsAt(int index, PropertyDescriptorPtr parentDescriptor)
{
  int inheritedCount = inherited::settingsCount();
  if (index < inheritedCount) return inherited::settingsAt(index, parentDescriptor);
  index -= inheritedCount;
  if (static_cast<size_t>(index) >= std::size(settingsRows)) return PropertyDescriptorPtr();
  return new StaticPropertyDescriptor(&settingsRows[index], parentDescriptor);
}

// Only rows tagged with climateKey are handled here. activeCoolingMode is derived from the device
// kind and has no write case, so a write to it goes to the inherited handling. Written values are
// narrowed with uint8Value before setField stores them.
bool ClimateControlBehaviour::accessValue(PropertyAccessMode mode, const ApiValuePtr& propValue,
  const PropertyDescriptorPtr& descriptor)
{
  if (!descriptor->hasObjectKey(&climateKey)) return inherited::accessValue(mode, propValue, descriptor);
  if (mode == accessRead) {
    switch (descriptor->fieldKey()) {
      case activeCoolingModeFieldKey:
        propValue->setBoolValue(climateDeviceKind == climateDeviceFanCoilUnit);
        return true;
      case heatingSystemCapabilityFieldKey:
        propValue->setUint64Value(static_cast<uint64_t>(heatingSystemCapability));
        return true;
      case heatingSystemTypeFieldKey:
        propValue->setUint64Value(static_cast<uint64_t>(heatingSystemType));
        return true;
      default:
        return inherited::accessValue(mode, propValue, descriptor);
    }
  }
  switch (descriptor->fieldKey()) {
    case heatingSystemCapabilityFieldKey: setField(heatingSystemCapability, propValue->uint8Value()); return true;
    case heatingSystemTypeFieldKey: setField(heatingSystemType, propValue->uint8Value()); return true;
    default: return inherited::accessValue(mode, propValue, descriptor);
  }
}

// MARK: persistence

const char* ClimateControlBehaviour::sqlTableName()
{
  return "ClimateOutputSettings";
}

// The count must cover the inherited columns plus both climate columns, for fieldAt to reach them.
size_t ClimateControlBehaviour::fieldCount()
{
  return inherited::fieldCount() + std::size(climateFields);
}

const ColumnSpec* ClimateControlBehaviour::fieldAt(size_t index)
{
  return chainedFieldAt<inherited>(this, index, climateFields);
}

// The flags are read into a local so that the idle bit can be taken out before the caller, if it
// asked, gets them. A null column leaves the current value as it is.
void ClimateControlBehaviour::readRow(sqlite3pp::query::iterator& row, int& index, uint64_t* commonFlags)
{
  uint64_t flags = 0;
  inherited::readRow(row, index, &flags);
  climateIdle = (flags & climateIdleFlag) != 0;
  if (commonFlags) *commonFlags = flags;
  row->getIfNotNull(index++, heatingSystemCapability);
  row->getIfNotNull(index++, heatingSystemType);
}

// Example: commonFlags 0x3 with climateIdle false binds 0x1; 0x1 with climateIdle true binds 0x3.
void ClimateControlBehaviour::bindRow(sqlite3pp::statement& statement, int& index, const char* parentIdentifier,
  uint64_t commonFlags)
{
  uint64_t flags = (commonFlags & ~climateIdleFlag) | (climateIdle ? climateIdleFlag : 0);
  inherited::bindRow(statement, index, parentIdentifier, flags);
  statement.bind(index++, heatingSystemCapability);
  statement.bind(index++, heatingSystemType);
}

} // namespace ruk
