/*
 * SimpleScene keeps one brightness value that it answers for every channel, plus an effect and an
 * effect parameter. Its defaults come from a table indexed by scene number, with every number
 * above 80 taking row 80. The two effect fields are exposed as properties after the inherited
 * ones, and brightness, effect and effectParam are stored in that order as columns after the
 * inherited ones in "LightScenes". readRow and bindRow must follow the order of simpleSceneFields,
 * since all three share one running column index.
 */
#include "rukvdc/vdc_common/device/simple_scene.hpp"

#include <iterator>

namespace ruk {

namespace {

// Only its address is used: it marks the descriptors of this class's rows for accessValue.
char simpleSceneKey;

// Tells the two rows of this class apart in accessValue.
enum : size_t {
  effectFieldKey = 0,
  effectParamFieldKey = 1
};

// Appended after the inherited rows, so "effect" and "effectParam" follow them in a read.
const PropertyTableRow simpleSceneRows[] = {
  {"effect", apiValueUint64, effectFieldKey, &simpleSceneKey},
  {"effectParam", apiValueUint64, effectParamFieldKey, &simpleSceneKey}
};

// Column order that readRow and bindRow must keep: brightness, effect, effectParam.
const ColumnSpec simpleSceneFields[] = {
  {"brightness", SQLITE_FLOAT},
  {"effect", SQLITE_INTEGER},
  {"effectParam", SQLITE_INTEGER}
};

/// One row of the default scene table.
struct DefaultScene
{
  uint8_t value;
  int32_t effect;
  // Stored as 0 or 1 and turned into a bool with "!= 0".
  uint8_t ignoreLocalPriority;
  uint8_t dontCare;
  int32_t command;
  uint8_t area;
};

// Scene numbers above this take its row; the table therefore needs exactly lastDefaultScene + 1
// rows.
constexpr int lastDefaultScene = 80;

const DefaultScene defaultScenes[lastDefaultScene + 1] = {
  {0, 1, 0, 0, sceneCmdOff, 0},               // 0
  {0, 1, 1, 0, sceneCmdOff, 1},               // 1
  {0, 1, 1, 0, sceneCmdOff, 2},
  {0, 1, 1, 0, sceneCmdOff, 3},
  {0, 1, 1, 0, sceneCmdOff, 4},
  {100, 1, 0, 0, sceneCmdInvoke, 0},          // 5
  {100, 1, 1, 0, sceneCmdInvoke, 1},          // 6
  {100, 1, 1, 0, sceneCmdInvoke, 2},
  {100, 1, 1, 0, sceneCmdInvoke, 3},
  {100, 1, 1, 0, sceneCmdInvoke, 4},
  {0, 1, 1, 0, sceneCmdAreaContinue, 0},      // 10
  {0, 1, 0, 0, sceneCmdDecrement, 0},         // 11
  {0, 1, 0, 0, sceneCmdIncrement, 0},         // 12
  {0, 1, 1, 0, sceneCmdMin, 0},               // 13
  {100, 1, 1, 0, sceneCmdMax, 0},             // 14
  {0, 1, 1, 0, sceneCmdStop, 0},              // 15
  {0, 1, 0, 1, sceneCmdNone, 0},              // 16
  {75, 1, 0, 0, sceneCmdInvoke, 0},           // 17
  {50, 1, 0, 0, sceneCmdInvoke, 0},
  {25, 1, 0, 0, sceneCmdInvoke, 0},
  {75, 1, 0, 0, sceneCmdInvoke, 0},           // 20
  {50, 1, 0, 0, sceneCmdInvoke, 0},
  {25, 1, 0, 0, sceneCmdInvoke, 0},
  {75, 1, 0, 0, sceneCmdInvoke, 0},           // 23
  {65, 1, 0, 0, sceneCmdInvoke, 0},
  {64, 1, 0, 0, sceneCmdInvoke, 0},
  {75, 1, 0, 0, sceneCmdInvoke, 0},           // 26
  {65, 1, 0, 0, sceneCmdInvoke, 0},
  {25, 1, 0, 0, sceneCmdInvoke, 0},
  {75, 1, 0, 0, sceneCmdInvoke, 0},           // 29
  {65, 1, 0, 0, sceneCmdInvoke, 0},
  {25, 1, 0, 0, sceneCmdInvoke, 0},
  {0, 1, 0, 0, sceneCmdOff, 0},               // 32
  {100, 1, 0, 0, sceneCmdInvoke, 0},
  {0, 1, 0, 0, sceneCmdOff, 0},
  {100, 1, 0, 0, sceneCmdInvoke, 0},
  {0, 1, 0, 0, sceneCmdOff, 0},
  {100, 1, 0, 0, sceneCmdInvoke, 0},
  {0, 1, 0, 0, sceneCmdOff, 0},
  {100, 1, 0, 0, sceneCmdInvoke, 0},          // 39
  {0, 2, 0, 0, sceneCmdLikeInvoke, 0},        // 40
  {0, 4, 0, 1, sceneCmdInvoke, 0},            // 41
  {0, 1, 1, 0, sceneCmdDecrement, 1},         // 42
  {0, 1, 1, 0, sceneCmdIncrement, 1},
  {0, 1, 1, 0, sceneCmdDecrement, 2},
  {0, 1, 1, 0, sceneCmdIncrement, 2},
  {0, 1, 1, 0, sceneCmdDecrement, 3},
  {0, 1, 1, 0, sceneCmdIncrement, 3},
  {0, 1, 1, 0, sceneCmdDecrement, 4},
  {0, 1, 1, 0, sceneCmdIncrement, 4},         // 49
  {0, 1, 1, 0, sceneCmdOff, 0},               // 50
  {100, 1, 1, 0, sceneCmdInvoke, 0},          // 51
  {0, 1, 1, 0, sceneCmdStop, 1},              // 52
  {0, 1, 1, 0, sceneCmdStop, 2},
  {0, 1, 1, 0, sceneCmdStop, 3},
  {0, 1, 1, 0, sceneCmdStop, 4},
  {0, 1, 0, 1, sceneCmdNone, 0},              // 56
  {0, 1, 0, 1, sceneCmdNone, 0},
  {0, 1, 0, 1, sceneCmdNone, 0},
  {0, 1, 0, 1, sceneCmdNone, 0},
  {0, 1, 0, 1, sceneCmdNone, 0},              // 60
  {0, 1, 0, 1, sceneCmdNone, 0},
  {0, 1, 0, 1, sceneCmdNone, 0},
  {0, 1, 0, 1, sceneCmdNone, 0},              // 63
  {0, 2, 1, 0, sceneCmdInvoke, 0},            // 64
  {100, 0, 1, 0, sceneCmdInvoke, 0},          // 65
  {0, 1, 0, 1, sceneCmdInvoke, 0},            // 66
  {0, 1, 1, 0, sceneCmdInvoke, 0},            // 67
  {0, 1, 1, 0, sceneCmdInvoke, 0},
  {0, 1, 1, 0, sceneCmdInvoke, 0},
  {100, 1, 1, 1, sceneCmdInvoke, 0},          // 70
  {100, 1, 1, 1, sceneCmdInvoke, 0},
  {0, 1, 1, 0, sceneCmdInvoke, 0},            // 72
  {0, 1, 1, 1, sceneCmdInvoke, 0},            // 73
  {100, 1, 0, 1, sceneCmdInvoke, 0},          // 74
  {100, 1, 0, 1, sceneCmdInvoke, 0},
  {100, 0, 1, 0, sceneCmdInvoke, 0},          // 76
  {100, 0, 0, 1, sceneCmdInvoke, 0},          // 77
  {100, 0, 0, 1, sceneCmdInvoke, 0},
  {100, 0, 0, 1, sceneCmdInvoke, 0},
  {0, 1, 0, 1, sceneCmdInvoke, 0}             // 80 and above
};

} // namespace

SimpleScene::SimpleScene(SceneDeviceSettings& settings, SceneNumber sceneNo) :
  inherited(settings, sceneNo)
{
}

// The index is ignored, so a placeholder for any channel index, even one the output lacks, gets
// this value.
double SimpleScene::sceneValue(int channelIndex)
{
  (void)channelIndex;
  return value;
}

void SimpleScene::setSceneValue(int channelIndex, double newValue)
{
  // Only index 0 writes the single value; other indexes change nothing and leave the scene
  // unchanged.
  if (channelIndex == 0) setField(value, newValue);
}

void SimpleScene::setDefaultSceneValues(SceneNumber sceneNo)
{
  // The inherited defaults are set first, and the fields below then take the table's values.
  inherited::setDefaultSceneValues(sceneNo);
  // Example: scene 200 uses row 80, the same as scenes 81 and 255.
  const DefaultScene& defaults = defaultScenes[sceneNo > lastDefaultScene ? lastDefaultScene : sceneNo];
  setIgnoreLocalPriority(defaults.ignoreLocalPriority != 0);
  setDontCare(defaults.dontCare != 0);
  sceneCmd = static_cast<SceneCommand>(defaults.command);
  sceneArea = defaults.area;
  value = defaults.value;
  effect = defaults.effect;
  // Setting defaults is not a change: the scene must not be saved just for having been built.
  clearDirty();
}

// MARK: properties

int SimpleScene::propertyCount(int domain, const PropertyDescriptorPtr& parentDescriptor)
{
  return inherited::propertyCount(domain, parentDescriptor) + static_cast<int>(std::size(simpleSceneRows));
}

PropertyDescriptorPtr SimpleScene::descriptorAt(int propIndex, int domain,
  const PropertyDescriptorPtr& parentDescriptor)
{
  return chainedDescriptorAt<inherited>(this, propIndex, domain, parentDescriptor, simpleSceneRows);
}

bool SimpleScene::accessValue(PropertyAccessMode mode, const ApiValuePtr& propValue,
  const PropertyDescriptorPtr& descriptor)
{
  if (!descriptor->hasObjectKey(&simpleSceneKey)) return inherited::accessValue(mode, propValue, descriptor);
  // The object key above shows the row is one of this class's two; the field key says which.
  bool effectRow = descriptor->fieldKey() == effectFieldKey;
  if (mode == accessRead) {
    // The effect is held as a signed number and answered as unsigned.
    if (effectRow) propValue->setUint64Value(static_cast<uint64_t>(effect));
    else propValue->setUint64Value(effectParam);
    return true;
  }
  // Written values are taken as int32 for the effect and as uint32 for the parameter.
  if (effectRow) setField(effect, propValue->int32Value());
  else setField(effectParam, propValue->uint32Value());
  return true;
}

// MARK: persistence

const char* SimpleScene::sqlTableName()
{
  // Plain simple scenes share this table, with one row per changed scene pointing to its device's
  // settings row.
  return "LightScenes";
}

size_t SimpleScene::fieldCount()
{
  return inherited::fieldCount() + std::size(simpleSceneFields);
}

const ColumnSpec* SimpleScene::fieldAt(size_t index)
{
  return chainedFieldAt<inherited>(this, index, simpleSceneFields);
}

void SimpleScene::readRow(sqlite3pp::query::iterator& row, int& index, uint64_t* commonFlags)
{
  // The inherited columns come first, so index points at brightness when this call returns.
  inherited::readRow(row, index, commonFlags);
  value = row->get<double>(index++);
  effect = row->get<int>(index++);
  // Read as a 64-bit number with 0 as the default, then narrowed to the 32-bit field.
  effectParam = static_cast<uint32_t>(row->getWithDefault<int64_t>(index++, 0));
}

void SimpleScene::bindRow(sqlite3pp::statement& statement, int& index, const char* parentIdentifier,
  uint64_t commonFlags)
{
  inherited::bindRow(statement, index, parentIdentifier, commonFlags);
  statement.bind(index++, value);
  statement.bind(index++, effect);
  // Widened to long long so the unsigned 32-bit value is bound whole.
  statement.bind(index++, static_cast<long long>(effectParam));
}

} // namespace ruk
