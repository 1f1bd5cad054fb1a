/*
 * Scene records for shades that keep the base scene's channel value plus a slat angle of their
 * own, stored in one extra column. Reads and writes of a scene value go to the angle when the
 * channel's type is the angle type, and to the base scene otherwise. Default values are set in
 * layers: the base scene, then the shade's rules by scene number, then the jalousie or awning
 * overrides. Each layer ends with clearDirty. Each settings class builds its own scene type
 * through makeScene, which applies the defaults for the scene number before handing the scene out.
 */
#include "rukvdc/vdc_common/behaviours/lights/shadow_scene.hpp"

#include <initializer_list>
#include <iterator>

#include "rukvdc/vdc_common/behaviours/lights/shadow_behaviour.hpp"
#include "rukvdc/vdc_common/host/device.hpp"

namespace ruk {

namespace {

// The one column this scene adds; it is read and bound after the base scene's columns.
const ColumnSpec shadowSceneFields[] = {
  {"angle", SQLITE_FLOAT}
};

// Channel type this file treats as the slat angle.
constexpr ChannelType angleType = 9;

bool isOneOf(SceneNumber sceneNo, std::initializer_list<SceneNumber> numbers)
{
  for (SceneNumber number : numbers) {
    if (number == sceneNo) return true;
  }
  return false;
}

template <class Scene>
KvScenePtr makeScene(SceneDeviceSettings& settings, SceneNumber sceneNo)
{
  KvScenePtr scene(new Scene(settings, sceneNo));
  scene->setDefaultSceneValues(sceneNo);
  return scene;
}

} // namespace

bool ShadowScene::isAngleChannel(int channelIndex) const
{
  // Matched by channel type, not by index; a missing channel gives false.
  ChannelBehaviourPtr channel = getDevice().channelAt(channelIndex, false);
  return channel && channel->getChannelType() == angleType;
}

double ShadowScene::sceneValue(int channelIndex)
{
  // The angle lives in this scene's own field; other channels go to the base scene.
  if (isAngleChannel(channelIndex)) return angle;
  return inherited::sceneValue(channelIndex);
}

void ShadowScene::setSceneValue(int channelIndex, double newValue)
{
  if (isAngleChannel(channelIndex)) setField(angle, newValue);
  else inherited::setSceneValue(channelIndex, newValue);
}

// Makes the scene actively open the shade: the position value 100 is set and no longer marked
// don't-care.
void ShadowScene::setOpening()
{
  setDontCare(false);
  value = 100;
}

void ShadowScene::setDefaultSceneValues(SceneNumber sceneNo)
{
  inherited::setDefaultSceneValues(sceneNo);
  // Base defaults come first, then rules by scene number; a number found in one list is not
  // checked against the later ones.
  if (isOneOf(sceneNo, {17, 20, 23, 26, 29})) value = 100;
  else if (isOneOf(sceneNo, {65, 76, 77, 90})) setOpening();
  else if (isOneOf(sceneNo, {64, 67, 68, 69, 70, 71, 72, 74, 78, 79, 86, 88})) setDontCare(true);
  // The angle defaults to 0 and is marked don't-care, so default scenes leave the slats as they
  // are.
  angle = 0;
  ShadowBehaviour* shadow = dynamic_cast<ShadowBehaviour*>(getOutputBehaviour());
  // Skipped when the output isn't a ShadowBehaviour, since only that has an angle channel.
  if (shadow) {
    setSceneValueFlags(static_cast<int>(shadow->getAngleChannel()->getChannelIndex()), sceneValueFlagDontCare, true);
  }
  // Clears the dirty flag so the defaults aren't taken for changes to save.
  clearDirty();
}

void ShadowJalousieScene::setDefaultSceneValues(SceneNumber sceneNo)
{
  inherited::setDefaultSceneValues(sceneNo);
  // Scene 86 is don't-care in the base rules; a jalousie opens for it instead.
  if (sceneNo == 86) setOpening();
  clearDirty();
}

void ShadowAwningScene::setDefaultSceneValues(SceneNumber sceneNo)
{
  inherited::setDefaultSceneValues(sceneNo);
  // These numbers are don't-care in the base rules; an awning opens for them.
  if (isOneOf(sceneNo, {68, 69, 72, 86, 88})) setOpening();
  clearDirty();
}

// MARK: persistence

const char* ShadowScene::sqlTableName()
{
  return "ShadowScenes";
}

size_t ShadowScene::fieldCount()
{
  // The base scene's columns plus the angle column.
  return inherited::fieldCount() + std::size(shadowSceneFields);
}

const ColumnSpec* ShadowScene::fieldAt(size_t index)
{
  return chainedFieldAt<inherited>(this, index, shadowSceneFields);
}

void ShadowScene::readRow(sqlite3pp::query::iterator& row, int& index, uint64_t* commonFlags)
{
  inherited::readRow(row, index, commonFlags);
  // Read at the running index right after the base columns, the same order fieldAt and bindRow
  // use.
  angle = row->get<double>(index++);
}

void ShadowScene::bindRow(sqlite3pp::statement& statement, int& index, const char* parentIdentifier,
  uint64_t commonFlags)
{
  inherited::bindRow(statement, index, parentIdentifier, commonFlags);
  // Bound after the base values, so it lines up with the angle column.
  statement.bind(index++, angle);
}

// MARK: settings

KvScenePtr ShadowDeviceSettings::makeDefaultScene(SceneNumber sceneNo)
{
  // Each settings class makes its own scene type, and makeScene fills in the defaults for the
  // scene number.
  return makeScene<ShadowScene>(*this, sceneNo);
}

KvScenePtr ShadowJalousieDeviceSetting::makeDefaultScene(SceneNumber sceneNo)
{
  return makeScene<ShadowJalousieScene>(*this, sceneNo);
}

KvScenePtr ShadowAwningDeviceSetting::makeDefaultScene(SceneNumber sceneNo)
{
  return makeScene<ShadowAwningScene>(*this, sceneNo);
}

} // namespace ruk
