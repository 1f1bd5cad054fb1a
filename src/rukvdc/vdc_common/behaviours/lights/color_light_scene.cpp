/*
 * Keeps a colour light scene's colour as one mode plus two value slots shared by the modes, and
 * maps channel indexes onto the slots by the type of the device's channel at that index. Reads of
 * channels outside the scene's mode give 0, and writes fill the slot and switch the scene to the
 * channel's mode. Default scenes start in colour temperature mode and, on a colour light, let only
 * that channel count. Persistence appends three columns after the light scene's; fieldAt, readRow
 * and bindRow must keep the same order.
 */
#include "rukvdc/vdc_common/behaviours/lights/color_light_scene.hpp"

#include <iterator>

#include "rukvdc/vdc_common/behaviours/lights/color_light_behaviour.hpp"
#include "rukvdc/vdc_common/host/device.hpp"

namespace ruk {

namespace {

// Column order here must match the index order of readRow and bindRow.
const ColumnSpec colorSceneFields[] = {
  {"colorMode", SQLITE_INTEGER},
  {"XOrHueOrCt", SQLITE_FLOAT},
  {"YOrSat", SQLITE_FLOAT}
};

// channel types of the colour channels
enum : ChannelType {
  // Compared with getChannelType of the device's channels, not with channel indexes, so a
  // tunable-white light's colortemp at index 1 still maps to the first slot.
  hueType = 2,
  saturationType = 3,
  colorTempType = 4,
  cieXType = 5,
  cieYType = 6
};

} // namespace

ChannelType ColorLightScene::channelTypeAt(int channelIndex) const
{
  ChannelBehaviourPtr channel = getDevice().channelAt(channelIndex, false);
  // An index with no channel gives type 0, which falls through to the light scene's handling.
  return channel ? channel->getChannelType() : 0;
}

double ColorLightScene::sceneValue(int channelIndex)
{
  switch (channelTypeAt(channelIndex)) {
    // The slots are shared: in hue/saturation mode with hue 200, cieX reads 0, not 200.
    case hueType: return colorMode == colorLightModeHueSaturation ? XOrHueOrCt : 0;
    case saturationType: return colorMode == colorLightModeHueSaturation ? YOrSat : 0;
    case colorTempType: return colorMode == colorLightModeCt ? XOrHueOrCt : 0;
    case cieXType: return colorMode == colorLightModeXY ? XOrHueOrCt : 0;
    case cieYType: return colorMode == colorLightModeXY ? YOrSat : 0;
    default: return inherited::sceneValue(channelIndex);
  }
}

void ColorLightScene::setModeValue(ColorMode mode, double& slot, double value)
{
  // Both setField calls mark dirty only on change; e.g. writing cieY 0.4 in hue/saturation mode
  // overwrites the saturation slot and leaves the hue in the slot x now reads.
  setField(slot, value);
  setField(colorMode, mode);
}

void ColorLightScene::setSceneValue(int channelIndex, double value)
{
  switch (channelTypeAt(channelIndex)) {
    case hueType: setModeValue(colorLightModeHueSaturation, XOrHueOrCt, value); return;
    case saturationType: setModeValue(colorLightModeHueSaturation, YOrSat, value); return;
    case colorTempType: setModeValue(colorLightModeCt, XOrHueOrCt, value); return;
    case cieXType: setModeValue(colorLightModeXY, XOrHueOrCt, value); return;
    case cieYType: setModeValue(colorLightModeXY, YOrSat, value); return;
    default: inherited::setSceneValue(channelIndex, value); return;
  }
}

void ColorLightScene::setDefaultSceneValues(SceneNumber sceneNo)
{
  inherited::setDefaultSceneValues(sceneNo);
  colorMode = colorLightModeCt;
  XOrHueOrCt = (sceneNo == 65 || sceneNo == 76) ? 153 : 370;   // cold white for the cleaning scenes
  YOrSat = 0;
  // Only a colour light output marks the dontCare flags; with any other output the cast gives null
  // and flags stay as the light scene set them.
  ColorLightBehaviour* light = dynamic_cast<ColorLightBehaviour*>(getOutputBehaviour());
  if (light) light->markColorChannelsDontCare(*this);
  // A fresh default scene must not count as changed, so it is not saved just for having been made.
  clearDirty();
}

// MARK: persistence

const char* ColorLightScene::sqlTableName()
{
  return "ColorLightScenes";
}

size_t ColorLightScene::fieldCount()
{
  return inherited::fieldCount() + std::size(colorSceneFields);
}

const ColumnSpec* ColorLightScene::fieldAt(size_t index)
{
  return chainedFieldAt<inherited>(this, index, colorSceneFields);
}

void ColorLightScene::readRow(sqlite3pp::query::iterator& row, int& index, uint64_t* commonFlags)
{
  inherited::readRow(row, index, commonFlags);
  // The stored mode number is cast without a check, so an unknown number reaches the scene as it
  // is.
  colorMode = static_cast<ColorMode>(row->get<int>(index++));
  XOrHueOrCt = row->get<double>(index++);
  YOrSat = row->get<double>(index++);
}

void ColorLightScene::bindRow(sqlite3pp::statement& statement, int& index, const char* parentIdentifier,
  uint64_t commonFlags)
{
  inherited::bindRow(statement, index, parentIdentifier, commonFlags);
  // Same order as colorSceneFields and readRow.
  statement.bind(index++, static_cast<int>(colorMode));
  statement.bind(index++, XOrHueOrCt);
  statement.bind(index++, YOrSat);
}

// MARK: settings

KvScenePtr ColorLightDeviceSettings::makeDefaultScene(SceneNumber sceneNo)
{
  KvScenePtr scene(new ColorLightScene(*this, sceneNo));
  // Used for the settings' default scenes and by blink for its restore scene.
  scene->setDefaultSceneValues(sceneNo);
  return scene;
}

} // namespace ruk
