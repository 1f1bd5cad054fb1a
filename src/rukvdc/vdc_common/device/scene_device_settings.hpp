#pragma once

#include <map>
#include <string>

#include "rukvdc/vdc_common/device/device_settings.hpp"
#include "rukvdc/vdc_common/device/kv_scene.hpp"

namespace ruk {

class SceneDeviceSettings;
using SceneDeviceSettingsPtr = boost::intrusive_ptr<SceneDeviceSettings>;

/// Device settings with the device's scene table. Holds only scenes that were loaded from the store,
/// preset from files or changed; every other scene is made from the defaults when asked for. Scene
/// rows hang below the settings row by its ROWID.
class SceneDeviceSettings : public DeviceSettings
{
  typedef DeviceSettings inherited;

public:
  explicit SceneDeviceSettings(Device& device);
  ~SceneDeviceSettings() override;

  /// The scene of the table, or a new default scene (not entered into the table).
  KvScenePtr getScene(SceneNumber sceneNo);
  /// Enters a changed scene into the table (replacing one without row) and marks it for saving.
  void updateScene(KvScenePtr scene);
  /// Applies the scene preset files ("scenes_<name>.csv") of the device.
  void loadScenesFromFiles();

  /// Base: a simple scene with its defaults.
  virtual KvScenePtr makeDefaultScene(SceneNumber sceneNo);
  /// Scene 5's defaults with command invoke and no area: holds the values from before a scene call.
  virtual KvScenePtr makeUndoScene();
  /// The ROWID of the settings row, in decimal.
  virtual std::string getParentIdForScenes();

  ErrorPtr loadChildObjects() override;
  [[nodiscard]] ErrorPtr saveChildObjects() override;
  ErrorPtr deleteChildObjects() override;

  /// Number of scenes in the table.
  size_t sceneCount() const { return sceneMap.size(); }

private:
  void loadScenesFromFile(const std::string& path);
  void applySceneLine(const std::string& path, int lineNo, const std::string& line);

  std::map<SceneNumber, KvScenePtr> sceneMap;   // owned
};

} // namespace ruk
