/*
 * Stores an audio player's scene: a power state and a content source in addition to the base
 * scene's values, plus five flags exposed as boolean properties. sceneValue and setSceneValue pick
 * these fields by the type of the channel at the index and pass every other channel to the base
 * scene. setDefaultSceneValues sets per-scene-number defaults and marks some channels don't care
 * through the audio behaviour's channel indices. readRow and bindRow extend the base row with two
 * columns in the order of audioSceneFields.
 */
#include "rukvdc/vdc_common/device/audio_scene.hpp"

#include <iterator>

#include "rukvdc/vdc_common/behaviours/audio_behaviour.hpp"
#include "rukvdc/vdc_common/host/device.hpp"

namespace ruk {

namespace {

char audioSceneKey;

const PropertyTableRow audioSceneRows[] = {
  {"fixvol", apiValueBool, 0, &audioSceneKey},
  {"message", apiValueBool, 1, &audioSceneKey},
  {"priority", apiValueBool, 2, &audioSceneKey},
  {"interruptible", apiValueBool, 3, &audioSceneKey},
  {"pausedRestore", apiValueBool, 4, &audioSceneKey}
};

// the flag of each row above, by field key
const uint32_t rowFlags[] = {
  audioSceneFlagFixVol, audioSceneFlagMessage, audioSceneFlagPriority, audioSceneFlagInterruptible,
  audioSceneFlagPausedRestore
};

constexpr uint32_t allAudioFlags = audioSceneFlagFixVol | audioSceneFlagMessage | audioSceneFlagPriority
  | audioSceneFlagInterruptible | audioSceneFlagPausedRestore;

// Column order here must match the order readRow and bindRow use: contentSource, then powerState.
const ColumnSpec audioSceneFields[] = {
  {"contentSource", SQLITE_INTEGER},
  {"powerState", SQLITE_INTEGER}
};

constexpr double presetVolume = 30;   // every preset that plays something starts at this volume

} // namespace

AudioScene::AudioScene(SceneDeviceSettings& settings, SceneNumber sceneNo) :
  inherited(settings, sceneNo)
{
}

int AudioScene::channelTypeAt(int channelIndex) const
{
  // An index without a channel yields type 0, which falls to the base scene in both value methods.
  ChannelBehaviourPtr channel = getDevice().channelAt(channelIndex, false);
  return channel ? channel->getChannelType() : 0;
}

double AudioScene::sceneValue(int channelIndex)
{
  switch (channelTypeAt(channelIndex)) {
    case channelTypePowerState: return powerState;
    case channelTypeAudioContentSource: return contentSource;
    default: return inherited::sceneValue(channelIndex);
  }
}

void AudioScene::setSceneValue(int channelIndex, double newValue)
{
  switch (channelTypeAt(channelIndex)) {
    // The double is narrowed through a 64-bit conversion before it is stored in the int field.
    case channelTypePowerState: setField(powerState, static_cast<int>(int64FromDouble(newValue))); return;
    case channelTypeAudioContentSource:
      setField(contentSource, static_cast<uint32_t>(uint64FromDouble(newValue)));
      return;
    default: inherited::setSceneValue(channelIndex, newValue); return;
  }
}

void AudioScene::setDefaultSceneValues(SceneNumber sceneNo)
{
  inherited::setDefaultSceneValues(sceneNo);
  contentSource = 0;
  powerState = 0;
  // All audio flags are cleared first so that only the cases below decide them.
  globalSceneFlags &= ~allAudioFlags;
  bool powerStateDontCare = false;
  bool contentSourceDontCare = false;
  switch (sceneNo) {
    case 7: case 8: case 9:
      // Scenes 7 to 9 map to commands 10 to 12; scene 8, for example, gets 10 + (8 - 7) = 11.
      sceneCmd = static_cast<SceneCommand>(10 + (sceneNo - 7));
      break;
    case 42: case 43: case 44: case 45: case 46: case 47: case 48: case 49:
      // Scenes 42 to 49 map to commands 13 to 20: scene 45 gives 13 + 3 = 16.
      sceneCmd = static_cast<SceneCommand>(13 + (sceneNo - 42));
      break;
    case 52: case 53: case 54: case 55:
      // Scenes 52 to 55 map to commands 21 to 24.
      sceneCmd = static_cast<SceneCommand>(21 + (sceneNo - 52));
      break;
    case 65:
      value = 0;
      globalSceneFlags |= audioSceneFlagFixVol;
      powerStateDontCare = true;
      contentSourceDontCare = true;
      break;
    case 67: case 69: case 72:
      powerState = 1;
      contentSourceDontCare = true;
      break;
    case 68:
      powerState = 0;
      contentSourceDontCare = true;
      break;
    case 73: case 80: case 81: case 82: case 90:
      globalSceneFlags |= audioSceneFlagFixVol | audioSceneFlagMessage;
      value = presetVolume;
      break;
    case 74: case 83: case 84: case 85:
      globalSceneFlags |= audioSceneFlagPriority | audioSceneFlagFixVol | audioSceneFlagMessage;
      value = presetVolume;
      break;
    case 76: case 77: case 78: case 79:
      globalSceneFlags |= audioSceneFlagPausedRestore | audioSceneFlagPriority | audioSceneFlagFixVol
        | audioSceneFlagMessage;
      value = presetVolume;
      // Of these four scenes, only 79 leaves the power state as don't care.
      powerStateDontCare = sceneNo == 79;
      break;
    default:
      break;
  }
  // Any positive volume, whether from the base defaults or a case above, is normalised to the
  // preset volume of 30.
  if (value > 0) value = presetVolume;
  // For scenes 0, 5 and 17 to 39 the power state follows the volume: 2 when it is above zero,
  // otherwise 0 with "fixvol" set.
  if (sceneNo == 0 || sceneNo == 5 || (sceneNo >= 17 && sceneNo <= 39)) {
    powerState = value > 0 ? 2 : 0;
    if (value == 0) globalSceneFlags |= audioSceneFlagFixVol;
  }
  // Don't-care marks need the audio behaviour's channel indices; without that behaviour they are
  // skipped.
  AudioBehaviour* audio = dynamic_cast<AudioBehaviour*>(getOutputBehaviour());
  if (audio) {
    int powerStateIndex = static_cast<int>(audio->getPowerStateChannel()->getChannelIndex());
    int contentSourceIndex = static_cast<int>(audio->getContentSourceChannel()->getChannelIndex());
    if (powerStateDontCare) setSceneValueFlags(powerStateIndex, sceneValueFlagDontCare, true);
    if (contentSourceDontCare) setSceneValueFlags(contentSourceIndex, sceneValueFlagDontCare, true);
  }
  // The freshly set defaults are left not dirty.
  clearDirty();
}

// MARK: properties

int AudioScene::propertyCount(int domain, const PropertyDescriptorPtr& parentDescriptor)
{
  return inherited::propertyCount(domain, parentDescriptor) + static_cast<int>(std::size(audioSceneRows));
}

PropertyDescriptorPtr AudioScene::descriptorAt(int propIndex, int domain, const PropertyDescriptorPtr& parentDescriptor)
{
  return chainedDescriptorAt<inherited>(this, propIndex, domain, parentDescriptor, audioSceneRows);
}

bool AudioScene::accessValue(PropertyAccessMode mode, const ApiValuePtr& propValue,
  const PropertyDescriptorPtr& descriptor)
{
  // Rows of other levels, or field keys beyond the flag table, go to the base scene.
  if (!descriptor->hasObjectKey(&audioSceneKey) || descriptor->fieldKey() >= std::size(rowFlags)) {
    return inherited::accessValue(mode, propValue, descriptor);
  }
  uint32_t flag = rowFlags[descriptor->fieldKey()];
  if (mode == accessRead) {
    propValue->setBoolValue(hasFlag(flag));
    return true;
  }
  // Any non-read access writes the flag from the value's boolean.
  setSceneFlag(flag, propValue->boolValue());
  return true;
}

// MARK: persistence

const char* AudioScene::sqlTableName()
{
  return "AudioScenes";
}

size_t AudioScene::fieldCount()
{
  return inherited::fieldCount() + std::size(audioSceneFields);
}

const ColumnSpec* AudioScene::fieldAt(size_t index)
{
  return chainedFieldAt<inherited>(this, index, audioSceneFields);
}

void AudioScene::readRow(sqlite3pp::query::iterator& row, int& index, uint64_t* commonFlags)
{
  inherited::readRow(row, index, commonFlags);
  // Read order follows the base row, then audioSceneFields; the bound order below must match.
  contentSource = row->get<uint32_t>(index++);
  powerState = row->get<int>(index++);
}

void AudioScene::bindRow(sqlite3pp::statement& statement, int& index, const char* parentIdentifier,
  uint64_t commonFlags)
{
  inherited::bindRow(statement, index, parentIdentifier, commonFlags);
  statement.bind(index++, contentSource);
  statement.bind(index++, powerState);
}

} // namespace ruk
