/*
 * Keeps the device's scene table as a map from scene number to scene. The map holds only scenes
 * that were loaded, preset or changed, and any other number gets a default SimpleScene when asked
 * for. loadChildObjects reads the stored scene rows keyed by the settings row's ROWID and then
 * applies the CSV preset files. saveChildObjects and deleteChildObjects go through every scene in
 * the map. A preset line fills a scene not yet in the map, or with a leading "!" overrides one
 * already there, and it is never marked for saving.
 */
#include "rukvdc/vdc_common/device/scene_device_settings.hpp"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "rukutils/logger.hpp"
#include "rukutils/string_utils.hpp"
#include "rukvdc/vdc_common/behaviours/output_behaviour.hpp"
#include "rukvdc/vdc_common/device/simple_scene.hpp"
#include "rukvdc/vdc_common/host/device.hpp"
#include "rukvdc/vdc_common/host/vdc.hpp"
#include "rukvdc/vdc_common/host/vdc_host.hpp"

namespace ruk {

namespace {

// makeUndoScene starts from this scene number's defaults and then changes the command and the
// area.
constexpr SceneNumber undoSceneTemplate = 5;

/// The scene number at the start of a preset line's first field: false when there is none or it
/// lies outside 0..255 (no scene number is ever cut to fit).
bool parseSceneNumber(const char* text, int& sceneNo)
{
  char* end = nullptr;
  errno = 0;
  long value = std::strtol(text, &end, 10);
  // Rejects a field without digits, an overflow of long, and any value outside 0..255. Text after
  // the digits is ignored, so "12x" gives 12.
  if (end == text || errno == ERANGE || value < 0 || value > UINT8_MAX) return false;
  sceneNo = static_cast<int>(value);
  return true;
}

} // namespace

SceneDeviceSettings::SceneDeviceSettings(Device& device) :
  inherited(device)
{
}

SceneDeviceSettings::~SceneDeviceSettings() = default;

// MARK: scene table

KvScenePtr SceneDeviceSettings::makeDefaultScene(SceneNumber sceneNo)
{
  KvScenePtr scene(new SimpleScene(*this, sceneNo));
  scene->setDefaultSceneValues(sceneNo);
  return scene;
}

KvScenePtr SceneDeviceSettings::makeUndoScene()
{
  KvScenePtr scene = makeDefaultScene(undoSceneTemplate);
  scene->sceneCmd = sceneCmdInvoke;
  scene->sceneArea = 0;
  return scene;
}

std::string SceneDeviceSettings::getParentIdForScenes()
{
  // Formats the ROWID as an unsigned decimal, so ROWID 42 gives "42".
  return formatString("%llu", static_cast<unsigned long long>(rowid));
}

KvScenePtr SceneDeviceSettings::getScene(SceneNumber sceneNo)
{
  auto entry = sceneMap.find(sceneNo);
  if (entry != sceneMap.end()) return entry->second;
  // A number not in the table gets a fresh default scene on every call. Changes to it persist only
  // once the scene is passed to updateScene.
  return makeDefaultScene(sceneNo);
}

void SceneDeviceSettings::updateScene(KvScenePtr scene)
{
  if (!scene) return;
  // A scene that already has a row is only marked dirty and is not entered into the map again.
  if (scene->rowid == 0) sceneMap[scene->sceneNo] = scene;
  scene->setDirty();
  // the scene rows need the settings row's ROWID: a settings row that does not exist yet is written first
  if (rowid == 0) setDirty();
}

// MARK: persistence

ErrorPtr SceneDeviceSettings::loadChildObjects()
{
  // One scene object reads each row. After it is entered into the map it is replaced by a new one,
  // so the map's entries stay distinct objects.
  KvScenePtr scene = makeDefaultScene(0);
  std::string parentId = getParentIdForScenes();
  std::unique_ptr<sqlite3pp::query> query = scene->newLoadAllQuery(parentId.c_str());
  // A failed query returns the store's error, or a generic SQLite error when the store reports
  // none.
  if (!query) {
    ErrorPtr err = paramStore.error();
    return Error::notOK(err) ? err : SQLite3Error::err(SQLITE_ERROR, "cannot query scenes");
  }
  for (auto row = query->begin(); row != query->end(); ++row) {
    int index = 0;
    scene->readRow(row, index, nullptr);
    sceneMap[scene->sceneNo] = scene;   // a later row of the same number wins
    scene = makeDefaultScene(0);
  }
  query.reset();
  // Files are applied after the stored rows, so a stored scene blocks any preset line for the same
  // number that lacks "!".
  loadScenesFromFiles();
  return ErrorPtr();
}

ErrorPtr SceneDeviceSettings::saveChildObjects()
{
  ErrorPtr result;
  // Without a settings ROWID the scene rows have no parent id, so nothing is saved and success is
  // returned. updateScene marks the settings row dirty for this case.
  if (rowid == 0) return result;
  std::string parentId = getParentIdForScenes();
  for (auto& entry : sceneMap) {
    ErrorPtr err = entry.second->saveToStore(parentId.c_str(), true);
    if (Error::succeeded(err)) continue;
    DEVICE_LOG(device, LOG_ERR_LVL, "Error saving scene %d: %s", entry.first, err->description().c_str());
    // a later scene that saves must not hide this one, which stays dirty for the next save
    if (Error::succeeded(result)) result = err;
  }
  return result;
}

ErrorPtr SceneDeviceSettings::deleteChildObjects()
{
  ErrorPtr result;
  for (auto& entry : sceneMap) {
    ErrorPtr err = entry.second->deleteFromStore();
    // Every scene is tried, and the result keeps the first failure.
    if (Error::succeeded(result)) result = err;
  }
  return result;
}

// MARK: preset files

void SceneDeviceSettings::loadScenesFromFiles()
{
  std::vector<std::string> names;
  // Candidate names run from the most specific, this device's uid, to the vdc class. Because the
  // first file that names a scene sets it, earlier names win unless a later line uses "!".
  names.push_back("vkvd_" + device.getKvUid().getString());
  names.push_back(device.deviceTypeIdentifier() + "_device");
  names.push_back(formatString("%s_%d_class", device.deviceClass().c_str(),
    static_cast<int>(device.deviceClassVersion())));
  // the behaviour file needs an output to name it
  OutputBehaviourPtr output = device.getOutput();
  if (output) names.push_back(std::string(output->behaviourTypeIdentifier()) + "_behaviour");
  names.push_back(device.getVdc().vdcClassId());
  for (const std::string& name : names) {
    // A path that comes back empty is skipped.
    std::string path = KvAddressable::pathInDirectory(device.getVdcHost().getConfigDir(), "scenes_" + name + ".csv");
    if (!path.empty()) loadScenesFromFile(path);
  }
}

void SceneDeviceSettings::loadScenesFromFile(const std::string& path)
{
  FILE* file = std::fopen(path.c_str(), "r");
  if (!file) {
    // A missing file is normal and is logged only at debug level. Any other failure to open is
    // also logged as an error.
    if (errno != ENOENT) {
      DEVICE_LOG(device, LOG_ERR_LVL, "failed opening file '%s' - %s", path.c_str(), std::strerror(errno));
    }
    DEVICE_LOG(device, LOG_DEBUG_LVL, "loadScenesFromFiles: tried '%s' - not found", path.c_str());
    return;
  }
  DEVICE_LOG(device, LOG_DEBUG_LVL, "loadScenesFromFiles: found '%s' - processing", path.c_str());
  std::string line;
  int lineNo = 0;
  while (readTextLine(file, line)) {
    lineNo++;
    // lineNo counts from 1 and is used only for messages.
    applySceneLine(path, lineNo, line);
  }
  std::fclose(file);
}

void SceneDeviceSettings::applySceneLine(const std::string& path, int lineNo, const std::string& line)
{
  // Empty lines and lines starting with "#" are skipped.
  if (line.empty() || line[0] == '#') return;
  const char* cursor = line.c_str();
  std::string field;
  // nextCsvValue moves the cursor past the first field, which holds the scene number.
  if (!nextCsvValue(cursor, field, 0, false) || field.empty()) return;
  // "!12" overrides scene 12 even if it is already set, while "12" fills it only when it is
  // absent.
  bool overrideLine = field[0] == '!';
  int sceneNo = 0;
  if (!parseSceneNumber(field.c_str() + (overrideLine ? 1 : 0), sceneNo)) {
    DEVICE_LOG(device, LOG_ERR_LVL, "%s:%d - no or invalid scene number", path.c_str(), lineNo);
    return;
  }
  KvScenePtr scene;
  auto entry = sceneMap.find(static_cast<SceneNumber>(sceneNo));
  if (entry != sceneMap.end()) {
    if (!overrideLine) return;   // the first file that mentions a scene sets it
    scene = entry->second;
  }
  else {
    scene = makeDefaultScene(static_cast<SceneNumber>(sceneNo));
  }
  // The rest of the line carries the scene's settings. With a null cursor nothing is applied, and
  // the defaults or the existing values remain.
  if (cursor) scene->applyCsvSettings(0, false, cursor, path.c_str(), lineNo);
  // presets are applied afresh at every start, never stored
  scene->clearDirty();
  // Re-entering an existing scene leaves the map unchanged, while a new scene joins the table.
  sceneMap[static_cast<SceneNumber>(sceneNo)] = scene;
  DEVICE_LOG(device, LOG_INFO_LVL, "Customized scene %d %sfrom config file %s", sceneNo,
    overrideLine ? "(with override) " : "", path.c_str());
}

} // namespace ruk
