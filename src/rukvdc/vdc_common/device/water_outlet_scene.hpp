#pragma once

#include <vector>

#include "rukvdc/vdc_common/device/simple_scene.hpp"

namespace ruk {

class WaterOutletScene;
using WaterOutletScenePtr = boost::intrusive_ptr<WaterOutletScene>;

/// The scene of a water outlet device: a temperature and a flow per outlet, as many outlets as its
/// settings carry, at most eight (table "WaterOutletScenes", two columns per outlet).
class WaterOutletScene : public SimpleScene
{
  typedef SimpleScene inherited;

public:
  struct OutletValues
  {
    double temperature = 0;
    double flow = 0;
  };

  /// Takes the number of outlets from water outlet settings; other settings give none.
  WaterOutletScene(SceneDeviceSettings& settings, SceneNumber sceneNo);

  size_t outletValueCount() const { return outletValues.size(); }
  const OutletValues& outletValuesAt(size_t outlet) const { return outletValues.at(outlet); }
  /// Marks the scene dirty only on a change; outlets the scene does not carry are ignored.
  void setOutletValues(size_t outlet, double temperature, double flow);

  /// A tagged temperature or flow channel of a carried outlet selects its value; every other channel
  /// the simple scene's value.
  double sceneValue(int channelIndex) override;
  void setSceneValue(int channelIndex, double newValue) override;

  const char* sqlTableName() override;
  size_t fieldCount() override;
  const ColumnSpec* fieldAt(size_t index) override;
  void readRow(sqlite3pp::query::iterator& row, int& index, uint64_t* commonFlags) override;
  void bindRow(sqlite3pp::statement& statement, int& index, const char* parentIdentifier,
    uint64_t commonFlags) override;

private:
  /// The field of the outlet value that the channel at the index stands for; null for none.
  double* outletFieldFor(int channelIndex);

  std::vector<OutletValues> outletValues;   // one per outlet
};

} // namespace ruk
