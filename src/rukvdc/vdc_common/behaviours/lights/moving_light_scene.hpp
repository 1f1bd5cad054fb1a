#pragma once

#include "rukvdc/vdc_common/behaviours/lights/color_light_scene.hpp"

namespace ruk {

class MovingLightScene;
using MovingLightScenePtr = boost::intrusive_ptr<MovingLightScene>;

/// A moving light's scene: the colour light scene plus the beam's horizontal and vertical position
/// (table "MovingLightScenes"). Default scenes leave the beam where it is.
class MovingLightScene : public ColorLightScene
{
  typedef ColorLightScene inherited;

public:
  MovingLightScene(SceneDeviceSettings& settings, SceneNumber sceneNo) : inherited(settings, sceneNo) {}

  double getHPos() const { return hPos; }
  double getVPos() const { return vPos; }

  double sceneValue(int channelIndex) override;
  void setSceneValue(int channelIndex, double value) override;
  void setDefaultSceneValues(SceneNumber sceneNo) override;

  const char* sqlTableName() override;
  size_t fieldCount() override;
  const ColumnSpec* fieldAt(size_t index) override;
  void readRow(sqlite3pp::query::iterator& row, int& index, uint64_t* commonFlags) override;
  void bindRow(sqlite3pp::statement& statement, int& index, const char* parentIdentifier,
    uint64_t commonFlags) override;

private:
  double hPos = 0;                    // percent
  double vPos = 0;                    // percent
};

/// Scene settings of a moving light: the default scenes are MovingLightScenes.
class MovingLightDeviceSettings : public ColorLightDeviceSettings
{
  typedef ColorLightDeviceSettings inherited;

public:
  explicit MovingLightDeviceSettings(Device& device) : inherited(device) {}

  KvScenePtr makeDefaultScene(SceneNumber sceneNo) override;
};

} // namespace ruk
