/*
 * Holds a fan scene's values and gives each scene number its default. Values are read and written
 * by the type of the channel found at the index on the device: intensity, direction and louver
 * position are fields, the two automatic modes are scene flags. Defaults come from a table for
 * scenes 0 to 38, with every higher number taking row 38, and scenes 76, 77 and 79 are adjusted
 * afterwards. The three fields are stored as columns after the base scene's columns, read and
 * bound in the same order.
 */
#include "rukvdc/vdc_common/behaviours/lights/ventilation_scene.hpp"

#include <iterator>

#include "rukvdc/vdc_common/api/api_value.hpp"
#include "rukvdc/vdc_common/behaviours/lights/ventilation_behaviour.hpp"
#include "rukvdc/vdc_common/host/device.hpp"

namespace ruk {

namespace {

// Column order must match the order of readRow and bindRow.
const ColumnSpec ventilationSceneFields[] = {
  {"airflowintensity", SQLITE_FLOAT},
  {"airflowdirection", SQLITE_INTEGER},
  {"louverposition", SQLITE_FLOAT}
};

// channel types of the fan's channels
enum : ChannelType {
  // The same type numbers the fan's channel classes return from getChannelType.
  intensityType = 12,
  directionType = 13,
  louverPositionType = 15,
  louverAutoType = 20,
  airflowAutoType = 21
};

/// One value of a default scene: 7 bits (auto = the unit's automatic mode) and a dontCare mark.
struct DefaultValue
{
  uint8_t value;
  bool dontCare;
};

// Marks a table entry as the unit's automatic mode rather than a level.
constexpr uint8_t autoValue = 127;
// The field value held while the mode is automatic; scene 33 reads back an intensity of 50.
constexpr double autoStoredValue = 50;
// A value the scene leaves alone; its 0 is only a placeholder in the field.
constexpr DefaultValue dc = {0, true};
constexpr DefaultValue automatic = {autoValue, false};

constexpr DefaultValue v(uint8_t value)
{
  return {value, false};
}

struct DefaultVentilationScene
{
  DefaultValue intensity;
  DefaultValue direction;
  DefaultValue louverPosition;
  SceneCommand command;
};

// The table has rows 0 to 38; every higher scene number uses row 38.
constexpr int lastDefaultScene = 38;

// Each row gives intensity, direction, louver position (automatic meaning swing) and the scene
// command, indexed by scene number.
const DefaultVentilationScene defaultScenes[lastDefaultScene + 1] = {
  {v(0), dc, dc, sceneCmdOff},                  // 0
  {v(0), dc, dc, sceneCmdOff},
  {v(0), dc, dc, sceneCmdOff},
  {v(0), dc, dc, sceneCmdOff},
  {v(0), dc, dc, sceneCmdOff},                  // 4
  {v(25), dc, dc, sceneCmdInvoke},              // 5
  {v(25), v(0), v(100), sceneCmdInvoke},        // 6
  {v(25), v(0), v(100), sceneCmdInvoke},
  {v(25), v(1), v(100), sceneCmdInvoke},        // 8
  {v(25), v(2), v(100), sceneCmdInvoke},        // 9
  {dc, dc, dc, sceneCmdNone},                   // 10
  {dc, dc, dc, sceneCmdDecrement},              // 11
  {dc, dc, dc, sceneCmdIncrement},              // 12
  {v(5), dc, dc, sceneCmdMin},                  // 13
  {v(100), dc, dc, sceneCmdMax},                // 14
  {dc, dc, dc, sceneCmdStop},                   // 15
  {dc, dc, dc, sceneCmdNone},                   // 16
  {v(50), dc, dc, sceneCmdInvoke},              // 17
  {v(75), dc, dc, sceneCmdInvoke},
  {v(100), dc, dc, sceneCmdInvoke},             // 19
  {v(50), v(0), v(100), sceneCmdInvoke},        // 20
  {v(75), v(0), v(100), sceneCmdInvoke},
  {v(100), v(0), v(100), sceneCmdInvoke},
  {v(50), v(0), v(100), sceneCmdInvoke},        // 23
  {v(75), v(0), v(100), sceneCmdInvoke},
  {v(100), v(0), v(100), sceneCmdInvoke},
  {v(50), v(1), v(100), sceneCmdInvoke},        // 26
  {v(75), v(1), v(100), sceneCmdInvoke},
  {v(100), v(1), v(100), sceneCmdInvoke},
  {v(50), v(2), v(100), sceneCmdInvoke},        // 29
  {v(75), v(2), v(100), sceneCmdInvoke},
  {v(100), v(2), v(100), sceneCmdInvoke},
  {dc, dc, dc, sceneCmdNone},                   // 32
  {automatic, dc, dc, sceneCmdInvoke},          // 33
  {dc, dc, dc, sceneCmdNone},                   // 34
  {dc, dc, automatic, sceneCmdInvoke},          // 35
  {v(25), dc, dc, sceneCmdInvoke},              // 36
  {v(100), dc, dc, sceneCmdInvoke},             // 37
  {dc, dc, dc, sceneCmdInvoke}                  // 38 and above
};

} // namespace

// MARK: values by channel type

double VentilationScene::sceneValue(int channelIndex)
{
  // With no channel at the index the type is 0, so the value is 0.
  ChannelBehaviourPtr channel = getDevice().channelAt(channelIndex, false);
  switch (channel ? channel->getChannelType() : 0) {
    case intensityType: return airflowIntensity;
    case directionType: return airflowDirection;
    case louverPositionType: return louverPosition;
    case louverAutoType: return isLouverAuto() ? 1 : 0;
    case airflowAutoType: return isAirflowAuto() ? 1 : 0;
    default: return 0;
  }
}

void VentilationScene::setSceneValue(int channelIndex, double value)
{
  ChannelBehaviourPtr channel = getDevice().channelAt(channelIndex, false);
  switch (channel ? channel->getChannelType() : 0) {
    case intensityType: setField(airflowIntensity, value); return;
    // The direction is kept as a whole number; 2.7 is stored as 2.
    case directionType: setField(airflowDirection, static_cast<int32_t>(static_cast<uint32_t>(int64FromDouble(value))));
      return;
    case louverPositionType: setField(louverPosition, value); return;
    // Any non-zero value sets the flag, 0 clears it.
    case louverAutoType: setSceneFlag(ventilationFlagLouverAuto, value != 0); return;
    case airflowAutoType: setSceneFlag(ventilationFlagAirflowAuto, value != 0); return;
    default: return;
  }
}

// MARK: defaults

void VentilationScene::setDefaultSceneValues(SceneNumber sceneNo)
{
  // Base defaults come first; if the output is not a VentilationBehaviour they are all the scene
  // gets.
  inherited::setDefaultSceneValues(sceneNo);
  VentilationBehaviour* fan = dynamic_cast<VentilationBehaviour*>(getOutputBehaviour());
  if (fan) {
    // Example: scene 77 takes row 38 (all dontCare, invoke), then its intensity becomes 0 and is
    // no longer dontCare, so the scene switches the fan off.
    DefaultVentilationScene defaults = defaultScenes[sceneNo > lastDefaultScene ? lastDefaultScene : sceneNo];
    if (sceneNo == 76 || sceneNo == 77 || sceneNo == 79) {
      // these switch the fan off, automatic modes included
      defaults.intensity = v(0);
    }
    sceneCmd = defaults.command;
    auto dontCare = [this](const ChannelBehaviourPtr& channel, bool set) {
      setSceneValueFlags(static_cast<int>(channel->getChannelIndex()), sceneValueFlagDontCare, set);
    };
    // Example, scene 33: the automatic intensity stores 50, sets the flag and flags the intensity
    // dontCare, while the automatic-airflow channel is not dontCare, so a call switches the mode
    // on and leaves the level.
    bool intensityAuto = defaults.intensity.value == autoValue;
    airflowIntensity = intensityAuto ? autoStoredValue : defaults.intensity.value;
    setSceneFlag(ventilationFlagAirflowAuto, intensityAuto);
    dontCare(fan->getAirflowIntensity(), intensityAuto || defaults.intensity.dontCare);
    // The automatic channel is dontCare only where the table marks the intensity dontCare, so
    // every scene with a level, e.g. scene 20, writes 0 to it.
    dontCare(fan->getAirflowAuto(), defaults.intensity.dontCare);
    airflowDirection = defaults.direction.value;
    dontCare(fan->getAirflowDirection(), defaults.direction.dontCare);
    bool louverAuto = defaults.louverPosition.value == autoValue;
    louverPosition = louverAuto ? autoStoredValue : defaults.louverPosition.value;
    setSceneFlag(ventilationFlagLouverAuto, louverAuto);
    dontCare(fan->getLouverPosition(), louverAuto || defaults.louverPosition.dontCare);
    dontCare(fan->getLouverAuto(), defaults.louverPosition.dontCare);
  }
  // A scene holding only defaults is not dirty.
  clearDirty();
}

// MARK: persistence

const char* VentilationScene::sqlTableName()
{
  return "VentilationScenes";
}

size_t VentilationScene::fieldCount()
{
  // The three fan columns follow the base scene's columns.
  return inherited::fieldCount() + std::size(ventilationSceneFields);
}

const ColumnSpec* VentilationScene::fieldAt(size_t index)
{
  return chainedFieldAt<inherited>(this, index, ventilationSceneFields);
}

void VentilationScene::readRow(sqlite3pp::query::iterator& row, int& index, uint64_t* commonFlags)
{
  // The base columns are read first, so index points at the fan's columns afterwards.
  inherited::readRow(row, index, commonFlags);
  // A NULL column leaves the default value that was set beforehand.
  row->getIfNotNull(index++, airflowIntensity);
  row->getIfNotNull(index++, airflowDirection);
  row->getIfNotNull(index++, louverPosition);
}

void VentilationScene::bindRow(sqlite3pp::statement& statement, int& index, const char* parentIdentifier,
  uint64_t commonFlags)
{
  // Bound in the same order as readRow reads them.
  inherited::bindRow(statement, index, parentIdentifier, commonFlags);
  statement.bind(index++, airflowIntensity);
  statement.bind(index++, airflowDirection);
  statement.bind(index++, louverPosition);
}

// MARK: settings

KvScenePtr VentilationDeviceSettings::makeDefaultScene(SceneNumber sceneNo)
{
  // The defaults for the number are set right after construction.
  KvScenePtr scene(new VentilationScene(*this, sceneNo));
  scene->setDefaultSceneValues(sceneNo);
  return scene;
}

} // namespace ruk
