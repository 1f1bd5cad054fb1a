#pragma once

#include <cstdint>

#include "rukvdc/vdc_common/device/kv_scene.hpp"

namespace ruk {

/// A scene with one value, used for every channel, and an effect; the default scene of scene
/// settings (table "LightScenes").
class SimpleScene : public KvScene
{
  typedef KvScene inherited;

public:
  SimpleScene(SceneDeviceSettings& settings, SceneNumber sceneNo);

  double getValue() const { return value; }
  int getEffect() const { return effect; }
  uint32_t getEffectParam() const { return effectParam; }

  double sceneValue(int channelIndex) override;
  /// Only channel 0 sets the value.
  void setSceneValue(int channelIndex, double newValue) override;
  /// The base defaults, then the row of the default scene table (numbers above 80 use row 80).
  void setDefaultSceneValues(SceneNumber sceneNo) override;

  int propertyCount(int domain, const PropertyDescriptorPtr& parentDescriptor) override;
  PropertyDescriptorPtr descriptorAt(int propIndex, int domain, const PropertyDescriptorPtr& parentDescriptor) override;
  bool accessValue(PropertyAccessMode mode, const ApiValuePtr& propValue,
    const PropertyDescriptorPtr& descriptor) override;

  const char* sqlTableName() override;
  size_t fieldCount() override;
  const ColumnSpec* fieldAt(size_t index) override;
  void readRow(sqlite3pp::query::iterator& row, int& index, uint64_t* commonFlags) override;
  void bindRow(sqlite3pp::statement& statement, int& index, const char* parentIdentifier,
    uint64_t commonFlags) override;

protected:
  double value = 0;                   // the scene value of every channel
  int effect = 1;                     // interpreted by outputs that render effects
  uint32_t effectParam = 0;
};

} // namespace ruk
