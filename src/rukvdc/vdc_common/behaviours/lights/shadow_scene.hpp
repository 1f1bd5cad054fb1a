#pragma once

#include "rukvdc/vdc_common/device/scene_device_settings.hpp"
#include "rukvdc/vdc_common/device/simple_scene.hpp"

namespace ruk {

class ShadowScene;
using ShadowScenePtr = boost::intrusive_ptr<ShadowScene>;

/// A shade's scene: the simple scene's value is the position in percent (100 = open), plus the slat
/// angle (table "ShadowScenes"). Default scenes do not tilt the slats.
class ShadowScene : public SimpleScene
{
  typedef SimpleScene inherited;

public:
  ShadowScene(SceneDeviceSettings& settings, SceneNumber sceneNo) : inherited(settings, sceneNo) {}

  double getAngle() const { return angle; }

  double sceneValue(int channelIndex) override;
  void setSceneValue(int channelIndex, double value) override;
  void setDefaultSceneValues(SceneNumber sceneNo) override;

  const char* sqlTableName() override;
  size_t fieldCount() override;
  const ColumnSpec* fieldAt(size_t index) override;
  void readRow(sqlite3pp::query::iterator& row, int& index, uint64_t* commonFlags) override;
  void bindRow(sqlite3pp::statement& statement, int& index, const char* parentIdentifier,
    uint64_t commonFlags) override;

protected:
  /// The scene opens the shade instead of leaving it alone.
  void setOpening();

private:
  bool isAngleChannel(int channelIndex) const;

  double angle = 0;                   // percent
};

/// A jalousie's scene: also opens for scene 86.
class ShadowJalousieScene : public ShadowScene
{
  typedef ShadowScene inherited;

public:
  ShadowJalousieScene(SceneDeviceSettings& settings, SceneNumber sceneNo) : inherited(settings, sceneNo) {}

  void setDefaultSceneValues(SceneNumber sceneNo) override;
};

/// An awning's scene: also opens (rolls in) for scenes 68, 69, 72, 86 and 88.
class ShadowAwningScene : public ShadowScene
{
  typedef ShadowScene inherited;

public:
  ShadowAwningScene(SceneDeviceSettings& settings, SceneNumber sceneNo) : inherited(settings, sceneNo) {}

  void setDefaultSceneValues(SceneNumber sceneNo) override;
};

/// Scene settings of a general shade: the default scenes are ShadowScenes.
class ShadowDeviceSettings : public SceneDeviceSettings
{
  typedef SceneDeviceSettings inherited;

public:
  explicit ShadowDeviceSettings(Device& device) : inherited(device) {}

  KvScenePtr makeDefaultScene(SceneNumber sceneNo) override;
};

/// Scene settings of a jalousie.
class ShadowJalousieDeviceSetting : public ShadowDeviceSettings
{
  typedef ShadowDeviceSettings inherited;

public:
  explicit ShadowJalousieDeviceSetting(Device& device) : inherited(device) {}

  KvScenePtr makeDefaultScene(SceneNumber sceneNo) override;
};

/// Scene settings of an awning.
class ShadowAwningDeviceSetting : public ShadowDeviceSettings
{
  typedef ShadowDeviceSettings inherited;

public:
  explicit ShadowAwningDeviceSetting(Device& device) : inherited(device) {}

  KvScenePtr makeDefaultScene(SceneNumber sceneNo) override;
};

} // namespace ruk
