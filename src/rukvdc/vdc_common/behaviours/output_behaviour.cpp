/*
 * Holds a device's one output: the channels in index order, a hardware description, a stored mode,
 * a push flag and a 64-bit group mask, plus a local priority and a transition time that are never
 * saved. Property access runs on three row tables tagged with &outputKey, and on a "groups"
 * container tagged with &groupsKey that is served by this same object as 64 numbered bool
 * elements. Scene values pass from applySceneValues through applyScene to channelsFromScene.
 * Captures go the other way through channelsToScene, after an optional hardware re-read. The
 * settings row adds three columns after the inherited ones, and "outputFlags" carries pushChanges
 * in bit 0 beside the subclass's common flags.
 */
#include "rukvdc/vdc_common/behaviours/output_behaviour.hpp"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <iterator>

#include "rukutils/logger.hpp"
#include "rukutils/string_utils.hpp"
#include "rukvdc/vdc_common/device/kv_scene.hpp"
#include "rukvdc/vdc_common/host/device.hpp"

namespace ruk {

namespace {

// Only the addresses of these two chars matter: they are the object keys that accessValue,
// subContainer and the descriptor methods compare to decide who serves a descriptor.
char outputKey;   // the output's own rows
char groupsKey;   // the "groups" container and its elements

// Equal to the bit count of the uint64_t mask, so every accepted group number shifts within range.
constexpr int numGroups = 64;

// Each table's keys continue from its group's base key, so accessValue can switch on one key space
// across descriptions, settings and states.
enum : size_t {
  functionFieldKey = descriptionsGroupKey,
  outputUsageFieldKey,
  variableRampFieldKey,
  maxPowerFieldKey,
  modeFieldKey = settingsGroupKey,
  pushChangesFieldKey,
  groupsFieldKey,
  localPriorityFieldKey = statesGroupKey,
  transitionTimeFieldKey
};

const PropertyTableRow descriptionRows[] = {
  {"function", apiValueUint64, functionFieldKey, &outputKey},
  {"outputUsage", apiValueUint64, outputUsageFieldKey, &outputKey},
  {"variableRamp", apiValueBool, variableRampFieldKey, &outputKey},
  {"maxPower", apiValueDouble, maxPowerFieldKey, &outputKey}
};

const PropertyTableRow settingsRows[] = {
  {"mode", apiValueUint64, modeFieldKey, &outputKey},
  {"pushChanges", apiValueBool, pushChangesFieldKey, &outputKey},
  {"groups", apiValueBool | propFlagContainer, groupsFieldKey, &groupsKey}
};

const PropertyTableRow stateRows[] = {
  {"localPriority", apiValueBool, localPriorityFieldKey, &outputKey},
  {"transitionTime", apiValueDouble, transitionTimeFieldKey, &outputKey}
};

// The order must match readRow and bindRow, which step through these columns with a shared running
// index.
const ColumnSpec outputFields[] = {
  {"outputMode", SQLITE_INTEGER},
  {"outputFlags", SQLITE_INTEGER},
  {"outputGroups", SQLITE_INTEGER}
};

// Only bit 0 belongs to this class; the other bits of "outputFlags" are the subclass's common
// flags.
constexpr uint64_t pushChangesFlag = 0x1;

/// "#<n>" with a plain decimal n: true and the index.
bool parseHashIndex(const std::string& id, size_t& index)
{
  // At least one character must follow '#'; "#" alone is no index.
  if (id.size() < 2 || id[0] != '#') return false;
  char* end = nullptr;
  errno = 0;
  unsigned long long value = std::strtoull(id.c_str() + 1, &end, 10);
  // The first-character checks are needed because strtoull would take a sign or leading blanks:
  // "#-1" would wrap to a huge value. Examples: "#1" gives 1, while "#1x", "#-1" and "# 1" all
  // fail.
  if (*end != 0 || errno == ERANGE || id[1] == '-' || id[1] == '+' || id[1] == ' ') return false;
  // Clamping keeps a value too big for size_t out of range, so channelAt's bound check returns
  // null for it.
  index = value > SIZE_MAX ? SIZE_MAX : static_cast<size_t>(value);
  return true;
}

} // namespace

OutputBehaviour::OutputBehaviour(Device& device) :
  inherited(device, "output", descriptionRows, settingsRows, stateRows)
{
  setField(outputGroups, 1);   // group 0 only; a new output is written on the next save
  configureOutput(0, outputModeBinary, 0, false, -1);
}

OutputBehaviour::~OutputBehaviour() = default;

void OutputBehaviour::configureOutput(OutputFunction function, OutputMode defaultMode, VdcUsageHint usage,
  bool ramp, double power)
{
  // These are plain assignments, not setField, because none of these values is among the stored
  // columns.
  outputFunction = function;
  defaultOutputMode = defaultMode;
  outputUsage = usage;
  variableRamp = ramp;
  maxPower = power;
}

// MARK: channels

void OutputBehaviour::addChannel(ChannelBehaviourPtr channel)
{
  if (!channel) return;
  // The index is taken before the push, so it equals the channel's vector position. Null channels
  // are dropped, so no gap appears in the numbering.
  channel->channelIndex = channels.size();
  channels.push_back(channel);
}

ChannelBehaviourPtr OutputBehaviour::channelAt(size_t index, bool pendingApplyOnly) const
{
  if (index >= channels.size()) return ChannelBehaviourPtr();
  ChannelBehaviourPtr channel = channels[index];
  if (pendingApplyOnly && !channel->needsApplying()) return ChannelBehaviourPtr();
  return channel;
}

ChannelBehaviourPtr OutputBehaviour::channelOfType(ChannelType type, bool pendingApplyOnly) const
{
  // Type 0 means the first channel, whatever its type.
  if (type == 0) return channelAt(0, pendingApplyOnly);
  for (const ChannelBehaviourPtr& channel : channels) {
    if (channel->getChannelType() != type) continue;
    if (pendingApplyOnly && !channel->needsApplying()) return ChannelBehaviourPtr();
    return channel;
  }
  return ChannelBehaviourPtr();
}

ChannelBehaviourPtr OutputBehaviour::channelWithId(const std::string& id, bool pendingApplyOnly) const
{
  // Both "0" and "#<n>" are checked before the id search and pass false for pendingApplyOnly, so
  // the pending filter applies only to lookups by id.
  if (id == "0") return channelAt(0, false);
  size_t index = 0;
  if (parseHashIndex(id, index)) return channelAt(index, false);
  for (const ChannelBehaviourPtr& channel : channels) {
    if (channel->getChannelId() != id) continue;
    if (pendingApplyOnly && !channel->needsApplying()) return ChannelBehaviourPtr();
    return channel;
  }
  return ChannelBehaviourPtr();
}

// MARK: groups, mode

bool OutputBehaviour::isMember(int group) const
{
  // The guard is needed because shifting by a negative amount or by 64 or more is undefined.
  if (group < 0 || group >= numGroups) return false;
  return (outputGroups >> group) & 1;
}

void OutputBehaviour::setGroupMembership(int group, bool member)
{
  if (group < 0 || group >= numGroups) return;
  // The literal is uint64_t because an int 1 shifted by 31 or more would overflow.
  uint64_t bit = uint64_t(1) << group;
  setField(outputGroups, member ? outputGroups | bit : outputGroups & ~bit);
}

void OutputBehaviour::resetGroupMembership()
{
  // Membership resets to mask 1, group 0 alone, the same as a new output.
  setField(outputGroups, 1);
}

OutputMode OutputBehaviour::effectiveOutputMode() const
{
  // Stored 127 stands for the hardware default; any other stored value is used as it is.
  return outputMode == outputModeDefault ? defaultOutputMode : outputMode;
}

void OutputBehaviour::setOutputMode(OutputMode mode)
{
  if (mode == outputMode) return;
  // The old effective mode is compared with the new raw value. With default 1 and stored 127,
  // writing 1 triggers no re-apply. Writing 127 after that does trigger one, because 1 differs
  // from 127.
  bool effectiveChange = effectiveOutputMode() != mode;
  outputMode = mode;
  if (effectiveChange) {
    // Every channel is marked, so the apply writes all values and not only the changed ones.
    for (const ChannelBehaviourPtr& channel : channels) channel->setNeedsApplying(0);
    // a mode change is applied even to a disabled output
    device.requestApplyingChannels(SimpleCallback(), false, true);
  }
  // The output is marked dirty even when the effective mode stays the same, because the stored
  // value changed.
  setDirty();
}

double OutputBehaviour::valueForOutputMode(double channelValue, int channelIndex)
{
  // Only channel 0 follows the mode. Binary turns 0.5 into 100 and 0 into 0, and disabled gives 0.
  // Any other mode, including subclass values, passes the value through.
  if (channelIndex != 0) return channelValue;
  switch (effectiveOutputMode()) {
    case outputModeDisabled: return 0;
    case outputModeBinary: return channelValue > 0 ? 100 : 0;
    default: return channelValue;
  }
}

Tristate OutputBehaviour::featureEnabled(ModelFeature feature)
{
  switch (feature) {
    case modelFeatureBlink:
    case modelFeatureOutmodegeneric:
    case modelFeatureOutvalue8:
      return tristateYes;
    default:
      // An unlisted feature is undecided, not refused.
      return tristateUndecided;
  }
}

bool OutputBehaviour::processControlValue(const std::string& name, double value)
{
  (void)name;
  (void)value;
  // The base class handles no control value and reports that nothing needs applying.
  return false;
}

// MARK: scenes

bool OutputBehaviour::applySceneValues(KvScenePtr scene)
{
  // The null check comes first because applyScene dereferences the scene without one.
  if (!scene) return false;
  return applyScene(scene);
}

void OutputBehaviour::runSceneActions(KvScenePtr scene, SimpleCallback done)
{
  (void)scene;
  // There are no actions here, so done runs at once, before the method returns.
  if (done) done();
}

bool OutputBehaviour::applyScene(KvScenePtr scene)
{
  // Only these commands carry channel values; any other command leaves the channels untouched and
  // returns false.
  switch (scene->sceneCmd) {
    case sceneCmdInvoke:
    case sceneCmdOff:
    case sceneCmdMin:
    case sceneCmdMax:
    case sceneCmdLikeInvoke:
      channelsFromScene(scene);
      LOG(LOG_INFO_LVL, "- Scene(%d): new channel value(s) loaded from scene, ready to apply", scene->sceneNo);
      return true;
    default:
      LOG(LOG_INFO_LVL, "- Scene(%d): no invoke/off/min/max (but cmd=%d) -> no channels loaded", scene->sceneNo,
        scene->sceneCmd);
      return false;
  }
}

void OutputBehaviour::channelsFromScene(KvScenePtr scene)
{
  if (!scene || channels.empty()) return;
  // The base class loads channel 0 only; subclasses with more channels refine this method.
  channels[0]->setChannelValueUnlessDontCare(scene, scene->sceneValue(0), 0, 0, true);
}

void OutputBehaviour::channelsToScene(KvScenePtr scene)
{
  if (!scene) return;
  if (!channels.empty()) scene->setSceneValue(0, channels[0]->getChannelValue());
  // Value 0 loses its dontCare flag even when the output has no channels.
  scene->setSceneValueFlags(0, sceneValueFlagDontCare, false);
}

void OutputBehaviour::captureScene(KvScenePtr scene, bool fromDevice, SimpleCallback done)
{
  if (!fromDevice) {
    continueCapture(scene, done);
    return;
  }
  // The intrusive pointer keeps the output alive until the asynchronous update calls back.
  OutputBehaviourPtr self(this);
  device.requestUpdatingChannels([self, scene, done] { self->continueCapture(scene, done); });
}

void OutputBehaviour::continueCapture(KvScenePtr scene, SimpleCallback done)
{
  channelsToScene(scene);
  // Clearing the scene-level dontCare makes the captured scene take effect when it is invoked.
  if (scene) scene->setDontCare(false);
  if (done) done();
}

// MARK: texts

std::string OutputBehaviour::getStatusText() const
{
  if (channels.empty()) return "";
  return channels[0]->getStatusText();
}

std::string OutputBehaviour::description() const
{
  std::string text = formatString("%s behaviour", displayTypeName().c_str());
  appendFormat(text, "\n- hardware output function: %d, default output mode: %d", outputFunction,
    defaultOutputMode);
  return text + inherited::description();
}

// MARK: properties

int OutputBehaviour::propertyCount(int domain, const PropertyDescriptorPtr& parentDescriptor)
{
  // The container always has 64 elements; read filtering happens later, in accessGroup.
  if (parentDescriptor && parentDescriptor->hasObjectKey(&groupsKey)) return numGroups;
  return inherited::propertyCount(domain, parentDescriptor);
}

PropertyDescriptorPtr OutputBehaviour::descriptorAt(int propIndex, int domain,
  const PropertyDescriptorPtr& parentDescriptor)
{
  if (parentDescriptor && parentDescriptor->hasObjectKey(&groupsKey)) {
    if (propIndex < 0 || propIndex >= numGroups) return PropertyDescriptorPtr();
    // Each element descriptor is built on request and owned by result straight away. Its name is
    // the decimal index, its field key the group number and its object key &groupsKey, so later
    // access routes to accessGroup.
    DynamicPropertyDescriptor* element = new DynamicPropertyDescriptor(parentDescriptor);
    PropertyDescriptorPtr result(element);
    element->propertyName = formatString("%d", propIndex);
    element->propertyType = parentDescriptor->type();
    element->propertyFieldKey = static_cast<size_t>(propIndex);
    element->propertyObjectKey = &groupsKey;
    return result;
  }
  return inherited::descriptorAt(propIndex, domain, parentDescriptor);
}

PropertyDescriptorPtr OutputBehaviour::descriptorNamed(const std::string& propMatch, int& startIndex, int domain,
  PropertyAccessMode mode, const PropertyDescriptorPtr& parentDescriptor)
{
  if (parentDescriptor && parentDescriptor->hasObjectKey(&groupsKey)) {
    return descriptorByNumber(propMatch, startIndex, domain, parentDescriptor, &groupsKey);
  }
  return inherited::descriptorNamed(propMatch, startIndex, domain, mode, parentDescriptor);
}

PropertyContainerPtr OutputBehaviour::subContainer(PropertyDescriptorPtr& descriptor, int& domain)
{
  // The output itself serves the groups container, so element lookups return to this object's own
  // methods.
  if (descriptor->hasObjectKey(&groupsKey)) return PropertyContainerPtr(this);
  return inherited::subContainer(descriptor, domain);
}

bool OutputBehaviour::accessGroup(PropertyAccessMode mode, ApiValuePtr propValue, PropertyDescriptorPtr descriptor)
{
  int group = static_cast<int>(descriptor->fieldKey());
  if (mode == accessRead) {
    // only member groups show up
    if (!isMember(group)) return false;
    propValue->setBoolValue(true);
    return true;
  }
  // Any group 0..63 can be written; a name such as "64" fails earlier, at descriptor lookup.
  setGroupMembership(group, propValue->boolValue());
  return true;
}

bool OutputBehaviour::accessValue(PropertyAccessMode mode, const ApiValuePtr& propValue,
  const PropertyDescriptorPtr& descriptor)
{
  if (descriptor->hasObjectKey(&groupsKey)) return accessGroup(mode, propValue, descriptor);
  if (!descriptor->hasObjectKey(&outputKey)) return inherited::accessValue(mode, propValue, descriptor);
  if (mode == accessRead) {
    switch (descriptor->fieldKey()) {
      case functionFieldKey: propValue->setUint64Value(static_cast<uint64_t>(outputFunction)); return true;
      case outputUsageFieldKey: propValue->setUint64Value(static_cast<uint64_t>(outputUsage)); return true;
      case variableRampFieldKey: propValue->setBoolValue(variableRamp); return true;
      case maxPowerFieldKey: propValue->setDoubleValue(maxPower); return true;
      // The effective mode is reported, so a stored 127 reads as the default mode.
      case modeFieldKey: propValue->setUint64Value(static_cast<uint64_t>(effectiveOutputMode())); return true;
      case pushChangesFieldKey: propValue->setBoolValue(pushChanges); return true;
      case localPriorityFieldKey: propValue->setBoolValue(localPriority); return true;
      case transitionTimeFieldKey:
        // The time is held in microseconds and reported in seconds: 1500000 reads as 1.5.
        propValue->setDoubleValue(static_cast<double>(transitionTime) / Second);
        return true;
      default: return inherited::accessValue(mode, propValue, descriptor);
    }
  }
  switch (descriptor->fieldKey()) {
    case modeFieldKey: setOutputMode(propValue->int32Value()); return true;
    case pushChangesFieldKey: setField(pushChanges, propValue->boolValue()); return true;
    // This is a plain assignment: local priority is state only and does not dirty the output.
    case localPriorityFieldKey: localPriority = propValue->boolValue(); return true;
    case transitionTimeFieldKey: {
      double seconds = propValue->doubleValue();
      // a time that runs backwards or never ends is no transition
      if (!std::isfinite(seconds) || seconds < 0) return false;
      // The tests show that fractions of a microsecond are cut off: 0.0000015 s is held as 1.
      transitionTime = int64FromDouble(seconds * Second);
      return true;
    }
    default: return inherited::accessValue(mode, propValue, descriptor);
  }
}

// MARK: persistence

const char* OutputBehaviour::sqlTableName()
{
  return "OutputSettings";
}

size_t OutputBehaviour::fieldCount()
{
  return inherited::fieldCount() + std::size(outputFields);
}

const ColumnSpec* OutputBehaviour::fieldAt(size_t index)
{
  // Indices past the inherited columns map into outputFields, in the same order that fieldCount
  // counts.
  return chainedFieldAt<inherited>(this, index, outputFields);
}

void OutputBehaviour::readRow(sqlite3pp::query::iterator& row, int& index, uint64_t* commonFlags)
{
  // The inherited columns come first, and index moves on past them before this class's three
  // columns are read.
  inherited::readRow(row, index, commonFlags);
  row->getIfNotNull(index++, outputMode);
  uint64_t flags = row->getWithDefault<uint64_t>(index++, 0);
  row->getIfNotNull(index++, outputGroups);
  pushChanges = (flags & pushChangesFlag) != 0;
  // The whole value is handed on, bit 0 included, for subclasses to take their own bits.
  if (commonFlags) *commonFlags = flags;
}

void OutputBehaviour::bindRow(sqlite3pp::statement& statement, int& index, const char* parentIdentifier,
  uint64_t commonFlags)
{
  inherited::bindRow(statement, index, parentIdentifier, commonFlags);
  // Bit 0 of the subclass flags is replaced by pushChanges: commonFlags 0x5 with pushChanges false
  // stores 0x4.
  uint64_t flags = (commonFlags & ~pushChangesFlag) | (pushChanges ? pushChangesFlag : 0);
  statement.bind(index++, outputMode);
  statement.bind(index++, static_cast<long long>(flags));
  statement.bind(index++, static_cast<long long>(outputGroups));
}

} // namespace ruk
