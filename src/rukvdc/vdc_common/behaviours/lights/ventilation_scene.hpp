#pragma once

#include <cstdint>

#include "rukvdc/vdc_common/device/kv_scene.hpp"
#include "rukvdc/vdc_common/device/scene_device_settings.hpp"

namespace ruk {

// the automatic modes, kept in a ventilation scene's common flags
enum : uint32_t {
  ventilationFlagAirflowAuto = 0x4,
  ventilationFlagLouverAuto = 0x8
};

class VentilationScene;
using VentilationScenePtr = boost::intrusive_ptr<VentilationScene>;

/// A fan's scene: airflow intensity and direction, louver position and the two automatic modes, with
/// defaults of its own by scene number (table "VentilationScenes").
class VentilationScene : public KvScene
{
  typedef KvScene inherited;

public:
  VentilationScene(SceneDeviceSettings& settings, SceneNumber sceneNo) : inherited(settings, sceneNo) {}

  double getAirflowIntensity() const { return airflowIntensity; }
  int32_t getAirflowDirection() const { return airflowDirection; }
  double getLouverPosition() const { return louverPosition; }
  bool isAirflowAuto() const { return (globalSceneFlags & ventilationFlagAirflowAuto) != 0; }
  bool isLouverAuto() const { return (globalSceneFlags & ventilationFlagLouverAuto) != 0; }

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
  double airflowIntensity = 0;        // percent
  int32_t airflowDirection = 0;       // index
  double louverPosition = 0;          // percent
};

/// Scene settings of a fan: the default scenes are VentilationScenes.
class VentilationDeviceSettings : public SceneDeviceSettings
{
  typedef SceneDeviceSettings inherited;

public:
  explicit VentilationDeviceSettings(Device& device) : inherited(device) {}

  KvScenePtr makeDefaultScene(SceneNumber sceneNo) override;
};

} // namespace ruk
