/*
 * Gives a fan coil unit's scene a power state and an operation mode, mapped to the device's
 * channels by channel type and stored as two columns after the inherited ones. Defaults come from
 * a table of scene number ranges, and scenes outside every range become dontCare.
 */
#include "rukvdc/vdc_common/device/fan_coil_unit_scene.hpp"

#include <iterator>

#include "rukvdc/vdc_common/behaviours/climate_channels.hpp"
#include "rukvdc/vdc_common/host/device.hpp"

namespace ruk {

namespace {

// Column order must match readRow and bindRow.
const ColumnSpec fanCoilUnitSceneFields[] = {
  {"powerState", SQLITE_INTEGER},
  {"operationMode", SQLITE_INTEGER}
};

/// Preset of one scene number.
struct FanCoilUnitPreset
{
  int fromScene;
  int toScene;
  bool powerState;
  int operationMode;
  bool switchesOff;                   // command off
};

// Ranges are inclusive and searched in order, first match wins; e.g. scene 3 lies in 1 to 5: power
// on, mode 1; scene 9: power off, mode 2, command off.
const FanCoilUnitPreset presets[] = {
  {0, 0, false, 1, true},
  {1, 5, true, 1, false},
  {9, 9, false, 2, true},
  {10, 14, true, 2, false},
  {30, 30, false, 0, true},
  {40, 40, true, 3, false},
  {41, 41, true, 4, false},
  {42, 42, true, 5, false}
};

} // namespace

int FanCoilUnitScene::channelTypeAt(int channelIndex) const
{
  ChannelBehaviourPtr channel = getDevice().channelAt(channelIndex, false);
  // A missing channel yields type 0, which matches no case below.
  return channel ? channel->getChannelType() : 0;
}

double FanCoilUnitScene::sceneValue(int channelIndex)
{
  switch (channelTypeAt(channelIndex)) {
    case channelTypeFcuPowerState: return powerState ? 1 : 0;
    case channelTypeFcuOperationMode: return operationMode;
    default: return 0;
  }
}

void FanCoilUnitScene::setSceneValue(int channelIndex, double newValue)
{
  switch (channelTypeAt(channelIndex)) {
    // Any positive value switches on, e.g. 0.5 gives true; zero and negatives give false.
    case channelTypeFcuPowerState: setField(powerState, newValue > 0); return;
    case channelTypeFcuOperationMode: setField(operationMode, static_cast<int>(int64FromDouble(newValue))); return;
    default: return;
  }
}

void FanCoilUnitScene::setDefaultSceneValues(SceneNumber sceneNo)
{
  inherited::setDefaultSceneValues(sceneNo);
  // Reset before the lookup, so a scene without a preset ends with power off and mode 0.
  powerState = false;
  operationMode = 0;
  bool preset = false;
  for (const FanCoilUnitPreset& entry : presets) {
    if (sceneNo < entry.fromScene || sceneNo > entry.toScene) continue;
    powerState = entry.powerState;
    operationMode = entry.operationMode;
    if (entry.switchesOff) sceneCmd = sceneCmdOff;
    preset = true;
    break;
  }
  // scenes without a preset leave the unit as it is
  setDontCare(!preset);
  // The dontCare flag is set explicitly either way, so a preset scene also loses one left from
  // before; clearing afterwards undoes the dirtying, so defaults alone are not stored.
  clearDirty();
}

// MARK: persistence

const char* FanCoilUnitScene::sqlTableName()
{
  return "FCUScenes";
}

size_t FanCoilUnitScene::fieldCount()
{
  return inherited::fieldCount() + std::size(fanCoilUnitSceneFields);
}

const ColumnSpec* FanCoilUnitScene::fieldAt(size_t index)
{
  return chainedFieldAt<inherited>(this, index, fanCoilUnitSceneFields);
}

void FanCoilUnitScene::readRow(sqlite3pp::query::iterator& row, int& index, uint64_t* commonFlags)
{
  inherited::readRow(row, index, commonFlags);
  // getIfNotNull keeps the defaults for NULL columns; KvScene::readRow has already set them for
  // this row's scene number.
  row->getIfNotNull(index++, powerState);
  row->getIfNotNull(index++, operationMode);
}

void FanCoilUnitScene::bindRow(sqlite3pp::statement& statement, int& index, const char* parentIdentifier,
  uint64_t commonFlags)
{
  inherited::bindRow(statement, index, parentIdentifier, commonFlags);
  // Same order as readRow and fanCoilUnitSceneFields.
  statement.bind(index++, powerState ? 1 : 0);
  statement.bind(index++, operationMode);
}

} // namespace ruk
