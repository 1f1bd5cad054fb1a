/*
 * Models one device scene as a property tree and as a database row. KvScene serves the
 * "ignoreLocalPriority" and "dontCare" rows itself and hands "channels" to SceneChannels, which
 * lists one element per device channel and reads or writes its value and dontCare flag through the
 * scene's virtual methods. All flags share one 32-bit word, stored as "commonFlags" next to the
 * scene number key. Loading a row first applies the defaults of its scene number, so subclasses
 * read their columns over their own defaults.
 */
#include "rukvdc/vdc_common/device/kv_scene.hpp"

#include <cmath>
#include <iterator>

#include "rukutils/string_utils.hpp"
#include "rukvdc/vdc_common/behaviours/output_behaviour.hpp"
#include "rukvdc/vdc_common/device/scene_device_settings.hpp"
#include "rukvdc/vdc_common/host/device.hpp"
#include "rukvdc/vdc_common/host/vdc_host.hpp"

namespace ruk {

namespace {

// Only the addresses of these chars matter: each marks which level of the property tree a
// descriptor belongs to.
char sceneKey;          // the scene's own rows
char channelElementKey; // one element of "channels"
char channelValueKey;   // the rows inside an element

// Field keys let accessValue tell the scene rows apart.
enum : size_t {
  channelsFieldKey = 0,
  ignoreLocalPriorityFieldKey = 1,
  dontCareFieldKey = 2
};

// The "channels" row carries SceneChannels::listKey instead of sceneKey, so subContainer routes it
// to SceneChannels and KvScene::accessValue never handles it.
const PropertyTableRow sceneRows[] = {
  {"channels", apiValueObject | propFlagContainer, channelsFieldKey, &SceneChannels::listKey},
  {"ignoreLocalPriority", apiValueBool, ignoreLocalPriorityFieldKey, &sceneKey},
  {"dontCare", apiValueBool, dontCareFieldKey, &sceneKey}
};

enum : size_t {
  valueFieldKey = 0,
  valueDontCareFieldKey = 1
};

const PropertyTableRow channelValueRows[] = {
  {"value", apiValueDouble, valueFieldKey, &channelValueKey},
  {"dontCare", apiValueBool, valueDontCareFieldKey, &channelValueKey}
};
// Two rows per channel element: value and dontCare.
constexpr int numChannelValueRows = sizeof(channelValueRows) / sizeof(channelValueRows[0]);

// Appended after the inherited keys by keyAt.
const ColumnSpec sceneNoKey = {"sceneNo", SQLITE_INTEGER};

const ColumnSpec sceneFields[] = {
  {"commonFlags", SQLITE_INTEGER}
};

} // namespace

// MARK: scene channels

char SceneChannels::listKey;

int SceneChannels::propertyCount(int domain, const PropertyDescriptorPtr& parentDescriptor)
{
  // E.g. a device with three channels shows three elements under "channels", each with two rows.
  if (parentDescriptor && parentDescriptor->hasObjectKey(&listKey)) return scene.sceneValueCount();
  if (parentDescriptor && parentDescriptor->hasObjectKey(&channelElementKey)) return numChannelValueRows;
  return inherited::propertyCount(domain, parentDescriptor);
}

PropertyDescriptorPtr SceneChannels::descriptorAt(int propIndex, int domain,
  const PropertyDescriptorPtr& parentDescriptor)
{
  if (parentDescriptor && parentDescriptor->hasObjectKey(&listKey)) {
    if (propIndex < 0 || propIndex >= scene.sceneValueCount()) return PropertyDescriptorPtr();
    ChannelBehaviourPtr channel = scene.getDevice().channelAt(propIndex, false);
    DynamicPropertyDescriptor* element = new DynamicPropertyDescriptor(parentDescriptor);
    PropertyDescriptorPtr result(element);
    // A missing channel is named by its index as text, e.g. "3".
    element->propertyName = channel ? channel->getApiId(parentDescriptor->getApiVersion())
                                    : formatString("%d", propIndex);
    element->propertyType = parentDescriptor->type();
    // accessValue reads this channel index back through the row's parent descriptor.
    element->propertyFieldKey = static_cast<size_t>(propIndex);
    element->propertyObjectKey = &channelElementKey;
    return result;
  }
  if (parentDescriptor && parentDescriptor->hasObjectKey(&channelElementKey)) {
    if (propIndex < 0 || propIndex >= numChannelValueRows) return PropertyDescriptorPtr();
    return new StaticPropertyDescriptor(&channelValueRows[propIndex], parentDescriptor);
  }
  return inherited::descriptorAt(propIndex, domain, parentDescriptor);
}

PropertyContainerPtr SceneChannels::subContainer(PropertyDescriptorPtr& descriptor, int& domain)
{
  // Element rows are answered by this same object with channelValueRows.
  if (descriptor->hasObjectKey(&channelElementKey)) return PropertyContainerPtr(this);
  return inherited::subContainer(descriptor, domain);
}

bool SceneChannels::accessValue(PropertyAccessMode mode, const ApiValuePtr& propValue,
  const PropertyDescriptorPtr& descriptor)
{
  // Only the value and dontCare rows below a channel element are handled here.
  if (!descriptor->hasObjectKey(&channelValueKey) || !descriptor->parentDescriptor) {
    return inherited::accessValue(mode, propValue, descriptor);
  }
  int channelIndex = static_cast<int>(descriptor->parentDescriptor->fieldKey());
  bool dontCareRow = descriptor->fieldKey() == valueDontCareFieldKey;
  if (mode == accessRead) {
    if (dontCareRow) propValue->setBoolValue(scene.hasSceneValueFlag(channelIndex, sceneValueFlagDontCare));
    else propValue->setDoubleValue(scene.sceneValue(channelIndex));
    return true;
  }
  if (dontCareRow) {
    // Goes to the scene's flag word, where channels beyond 23 are ignored.
    scene.setSceneValueFlags(channelIndex, sceneValueFlagDontCare, propValue->boolValue());
    return true;
  }
  double value = propValue->doubleValue();
  if (!std::isfinite(value)) return false;   // no channel can take it when the scene is called
  scene.setSceneValue(channelIndex, value);
  return true;
}

// MARK: scene

KvScene::KvScene(SceneDeviceSettings& settings, SceneNumber sceneNo) :
  PersistentParams(settings.getDevice().getVdcHost().paramStore()),
  sceneNo(sceneNo),
  settings(settings),
  sceneChannels(new SceneChannels(*this))
{
}

KvScene::~KvScene() = default;

Device& KvScene::getDevice() const
{
  return settings.getDevice();
}

OutputBehaviour* KvScene::getOutputBehaviour() const
{
  return getDevice().getOutput().get();
}

void KvScene::setSceneFlag(uint32_t mask, bool set)
{
  // E.g. flags 0x1 with mask 0x2 set become 0x3; clearing it gives 0x1 again.
  setField(globalSceneFlags, set ? globalSceneFlags | mask : globalSceneFlags & ~mask);
}

int KvScene::sceneValueCount()
{
  return getDevice().channelCount();
}

uint32_t KvScene::sceneValueFlags(int channelIndex)
{
  // Channel n uses bit 0x100 shifted by n: channel 2 uses 0x400, channel 23 the top bit
  // 0x80000000; higher indices have no bit and read as 0.
  if (channelIndex < 0 || channelIndex > maxFlaggedChannelIndex || channelIndex >= sceneValueCount()) return 0;
  return (globalSceneFlags & (sceneFlagChannelDontCare << channelIndex)) ? uint32_t(sceneValueFlagDontCare) : 0u;
}

void KvScene::setSceneValueFlags(int channelIndex, uint32_t flagMask, bool set)
{
  // channels beyond the flags word carry no flag
  if (channelIndex < 0 || channelIndex > maxFlaggedChannelIndex || channelIndex >= sceneValueCount()) return;
  // Only the dontCare bit of flagMask has an effect.
  if (flagMask & sceneValueFlagDontCare) setSceneFlag(sceneFlagChannelDontCare << channelIndex, set);
}

void KvScene::setDefaultSceneValues(SceneNumber number)
{
  sceneNo = number;
  sceneCmd = sceneCmdInvoke;
  sceneArea = 0;
  // Clean after the defaults, so a scene that was never changed is not stored.
  clearDirty();
}

// MARK: properties

int KvScene::propertyCount(int domain, const PropertyDescriptorPtr& parentDescriptor)
{
  // Three rows are added to the inherited count; descriptorAt combines the same tables.
  return inherited::propertyCount(domain, parentDescriptor) + static_cast<int>(std::size(sceneRows));
}

PropertyDescriptorPtr KvScene::descriptorAt(int propIndex, int domain, const PropertyDescriptorPtr& parentDescriptor)
{
  return chainedDescriptorAt<inherited>(this, propIndex, domain, parentDescriptor, sceneRows);
}

PropertyContainerPtr KvScene::subContainer(PropertyDescriptorPtr& descriptor, int& domain)
{
  // One shared SceneChannels instance answers for the whole "channels" subtree.
  if (descriptor->hasObjectKey(&SceneChannels::listKey)) return sceneChannels;
  return inherited::subContainer(descriptor, domain);
}

bool KvScene::accessValue(PropertyAccessMode mode, const ApiValuePtr& propValue,
  const PropertyDescriptorPtr& descriptor)
{
  if (!descriptor->hasObjectKey(&sceneKey)) return inherited::accessValue(mode, propValue, descriptor);
  // A sceneKey row other than ignoreLocalPriority is dontCare.
  bool ilpRow = descriptor->fieldKey() == ignoreLocalPriorityFieldKey;
  if (mode == accessRead) {
    propValue->setBoolValue(ilpRow ? ignoresLocalPriority() : isDontCare());
    return true;
  }
  if (ilpRow) setIgnoreLocalPriority(propValue->boolValue());
  else setDontCare(propValue->boolValue());
  return true;
}

// MARK: persistence

size_t KvScene::keyCount()
{
  return PersistentParams::keyCount() + 1;
}

const ColumnSpec* KvScene::keyAt(size_t index)
{
  size_t inheritedCount = PersistentParams::keyCount();
  if (index < inheritedCount) return PersistentParams::keyAt(index);
  // The one key past the inherited ones is sceneNo; higher indices give nullptr.
  return index == inheritedCount ? &sceneNoKey : nullptr;
}

size_t KvScene::fieldCount()
{
  return PersistentParams::fieldCount() + std::size(sceneFields);
}

const ColumnSpec* KvScene::fieldAt(size_t index)
{
  return chainedFieldAt<PersistentParams>(this, index, sceneFields);
}

void KvScene::readRow(sqlite3pp::query::iterator& row, int& index, uint64_t* commonFlags)
{
  PersistentParams::readRow(row, index, commonFlags);
  // The scene number follows the inherited columns, in the same order as bindRow.
  SceneNumber number = static_cast<SceneNumber>(row->get<int>(index++));
  // Virtual, so a subclass sets its own defaults for this number before reading its columns.
  setDefaultSceneValues(number);
  // Assigned directly rather than through setField, so the loaded scene stays clean; the stored
  // flags replace any dontCare the defaults set.
  globalSceneFlags = static_cast<uint32_t>(row->get<int64_t>(index++));
}

void KvScene::bindRow(sqlite3pp::statement& statement, int& index, const char* parentIdentifier,
  uint64_t commonFlags)
{
  PersistentParams::bindRow(statement, index, parentIdentifier, commonFlags);
  statement.bind(index++, static_cast<int>(sceneNo));
  // Bound as 64-bit so channel 23's top bit is stored as the positive 2147483648 and comes back
  // intact through int64.
  statement.bind(index++, static_cast<long long>(globalSceneFlags));
}

} // namespace ruk
