#pragma once

#include "rukvdc/vdc_common/device/kv_scene.hpp"

namespace ruk {

class FanCoilUnitScene;
using FanCoilUnitScenePtr = boost::intrusive_ptr<FanCoilUnitScene>;

/// The scene of a fan coil unit: a power state and an operation mode (table "FCUScenes").
class FanCoilUnitScene : public KvScene
{
  typedef KvScene inherited;

public:
  FanCoilUnitScene(SceneDeviceSettings& settings, SceneNumber sceneNo) : inherited(settings, sceneNo) {}

  bool getPowerState() const { return powerState; }
  int getOperationMode() const { return operationMode; }

  /// By the type of the device's channel at the index: power state (1 or 0), operation mode, else 0.
  double sceneValue(int channelIndex) override;
  /// Power state and operation mode channels only; other values are ignored.
  void setSceneValue(int channelIndex, double newValue) override;
  void setDefaultSceneValues(SceneNumber sceneNo) override;

  const char* sqlTableName() override;
  size_t fieldCount() override;
  const ColumnSpec* fieldAt(size_t index) override;
  void readRow(sqlite3pp::query::iterator& row, int& index, uint64_t* commonFlags) override;
  void bindRow(sqlite3pp::statement& statement, int& index, const char* parentIdentifier,
    uint64_t commonFlags) override;

private:
  int channelTypeAt(int channelIndex) const;

  bool powerState = false;
  int operationMode = 0;
};

} // namespace ruk
