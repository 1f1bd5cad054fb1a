/*
 * Keeps the beam's horizontal and vertical position in a moving light's scene, beside the colour
 * light scene's values, and makes such scenes the defaults. Per-channel access finds the positions
 * by channel type rather than by index, so it holds wherever the channels sit; other types go to
 * the colour scene. Persistence adds the hPos and vPos columns after the inherited ones, and reads
 * and binds them in that same order.
 */
#include "rukvdc/vdc_common/behaviours/lights/moving_light_scene.hpp"

#include <iterator>

#include "rukvdc/vdc_common/behaviours/lights/moving_light_behaviour.hpp"

namespace ruk {

namespace {

// The column order must match the order that readRow and bindRow use.
const ColumnSpec movingSceneFields[] = {
  {"hPos", SQLITE_FLOAT},
  {"vPos", SQLITE_FLOAT}
};

// channel types of the position channels
enum : ChannelType {
  vPosType = 192,
  hPosType = 193
};

} // namespace

double MovingLightScene::sceneValue(int channelIndex)
{
  // Types 192 and 193 are the ones VPosChannel and HPosChannel report.
  switch (channelTypeAt(channelIndex)) {
    case vPosType: return vPos;
    case hPosType: return hPos;
    default: return inherited::sceneValue(channelIndex);
  }
}

void MovingLightScene::setSceneValue(int channelIndex, double value)
{
  switch (channelTypeAt(channelIndex)) {
    case vPosType: setField(vPos, value); return;
    case hPosType: setField(hPos, value); return;
    default: inherited::setSceneValue(channelIndex, value); return;
  }
}

void MovingLightScene::setDefaultSceneValues(SceneNumber sceneNo)
{
  inherited::setDefaultSceneValues(sceneNo);
  hPos = 0;
  vPos = 0;
  // the beam moves only for scenes that positions were saved into
  MovingLightBehaviour* light = dynamic_cast<MovingLightBehaviour*>(getOutputBehaviour());
  // Without a MovingLightBehaviour output there are no position channels to flag.
  if (light) {
    setSceneValueFlags(static_cast<int>(light->getHPos()->getChannelIndex()), sceneValueFlagDontCare, true);
    setSceneValueFlags(static_cast<int>(light->getVPos()->getChannelIndex()), sceneValueFlagDontCare, true);
  }
  // Leaves a freshly defaulted scene not dirty, including the flag changes made above.
  clearDirty();
}

// MARK: persistence

const char* MovingLightScene::sqlTableName()
{
  return "MovingLightScenes";
}

size_t MovingLightScene::fieldCount()
{
  return inherited::fieldCount() + std::size(movingSceneFields);
}

const ColumnSpec* MovingLightScene::fieldAt(size_t index)
{
  return chainedFieldAt<inherited>(this, index, movingSceneFields);
}

void MovingLightScene::readRow(sqlite3pp::query::iterator& row, int& index, uint64_t* commonFlags)
{
  inherited::readRow(row, index, commonFlags);
  // Reads in the order of movingSceneFields, right after the inherited columns.
  hPos = row->get<double>(index++);
  vPos = row->get<double>(index++);
}

void MovingLightScene::bindRow(sqlite3pp::statement& statement, int& index, const char* parentIdentifier,
  uint64_t commonFlags)
{
  inherited::bindRow(statement, index, parentIdentifier, commonFlags);
  statement.bind(index++, hPos);
  statement.bind(index++, vPos);
}

// MARK: settings

KvScenePtr MovingLightDeviceSettings::makeDefaultScene(SceneNumber sceneNo)
{
  KvScenePtr scene(new MovingLightScene(*this, sceneNo));
  // Fills in the defaults, which include don't-care for both positions.
  scene->setDefaultSceneValues(sceneNo);
  return scene;
}

} // namespace ruk
