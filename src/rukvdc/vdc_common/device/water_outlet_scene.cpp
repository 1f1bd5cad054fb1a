/*
 * Keeps a temperature and a flow for each outlet in a water outlet scene, maps tagged device
 * channels onto those values, and stores them as extra table columns after the simple scene's
 * columns. The outlet count is fixed when the scene is built, from its settings. fieldCount,
 * fieldAt, readRow and bindRow all use that same count, so the columns are read and bound in the
 * order of outletFields: temperature then flow, outlet by outlet.
 */
#include "rukvdc/vdc_common/device/water_outlet_scene.hpp"

#include <algorithm>
#include <iterator>

#include "rukvdc/vdc_common/behaviours/tagged_channel.hpp"
#include "rukvdc/vdc_common/behaviours/water_outlet_behaviour.hpp"
#include "rukvdc/vdc_common/device/water_outlet_device_settings.hpp"
#include "rukvdc/vdc_common/host/device.hpp"

namespace ruk {

namespace {

// two columns per outlet, in outlet order
const ColumnSpec outletFields[2 * maxWaterOutlets] = {
  {"temperature0", SQLITE_FLOAT}, {"flow0", SQLITE_FLOAT},
  {"temperature1", SQLITE_FLOAT}, {"flow1", SQLITE_FLOAT},
  {"temperature2", SQLITE_FLOAT}, {"flow2", SQLITE_FLOAT},
  {"temperature3", SQLITE_FLOAT}, {"flow3", SQLITE_FLOAT},
  {"temperature4", SQLITE_FLOAT}, {"flow4", SQLITE_FLOAT},
  {"temperature5", SQLITE_FLOAT}, {"flow5", SQLITE_FLOAT},
  {"temperature6", SQLITE_FLOAT}, {"flow6", SQLITE_FLOAT},
  {"temperature7", SQLITE_FLOAT}, {"flow7", SQLITE_FLOAT}
};

// Settings of any other kind give 0 outlets, so the scene adds no columns.
int outletsOf(SceneDeviceSettings& settings)
{
  WaterOutletDeviceSettings* outletSettings = dynamic_cast<WaterOutletDeviceSettings*>(&settings);
  if (!outletSettings) return 0;
  // a count outside 0..8 would make no storable scene
  return std::min(std::max(outletSettings->getNumOutlets(), 0), maxWaterOutlets);
}

} // namespace

WaterOutletScene::WaterOutletScene(SceneDeviceSettings& settings, SceneNumber sceneNo) :
  inherited(settings, sceneNo),
  outletValues(static_cast<size_t>(outletsOf(settings)))
{
}

void WaterOutletScene::setOutletValues(size_t outlet, double temperature, double flow)
{
  // Outlets beyond the count fixed at construction are ignored.
  if (outlet >= outletValues.size()) return;
  setField(outletValues[outlet].temperature, temperature);
  setField(outletValues[outlet].flow, flow);
}

double* WaterOutletScene::outletFieldFor(int channelIndex)
{
  ChannelBehaviourPtr channel = getDevice().channelAt(channelIndex, false);
  TaggedChannel* tagged = dynamic_cast<TaggedChannel*>(channel.get());
  // The channel's tag is the outlet index, so it must be non-negative and below the outlet count;
  // otherwise null is returned and the simple scene handles the channel.
  if (!tagged || tagged->getTag() < 0 || static_cast<size_t>(tagged->getTag()) >= outletValues.size()) return nullptr;
  OutletValues& values = outletValues[static_cast<size_t>(tagged->getTag())];
  // For example, a flow channel tagged 2 selects outletValues[2].flow, and a channel of any other
  // type gives null.
  switch (tagged->getChannelType()) {
    case channelTypeWaterTemperature: return &values.temperature;
    case channelTypeWaterFlow: return &values.flow;
    default: return nullptr;
  }
}

double WaterOutletScene::sceneValue(int channelIndex)
{
  double* field = outletFieldFor(channelIndex);
  // A channel that maps to no outlet value falls back to the simple scene's value.
  return field ? *field : inherited::sceneValue(channelIndex);
}

void WaterOutletScene::setSceneValue(int channelIndex, double newValue)
{
  double* field = outletFieldFor(channelIndex);
  // Goes through setField, the same path setOutletValues uses, so direct and channel writes behave
  // alike.
  if (field) setField(*field, newValue);
  else inherited::setSceneValue(channelIndex, newValue);
}

// MARK: persistence

const char* WaterOutletScene::sqlTableName()
{
  return "WaterOutletScenes";
}

size_t WaterOutletScene::fieldCount()
{
  // With 3 outlets this adds 6 columns to the simple scene's own.
  return inherited::fieldCount() + 2 * outletValues.size();
}

const ColumnSpec* WaterOutletScene::fieldAt(size_t index)
{
  size_t inheritedCount = inherited::fieldCount();
  if (index < inheritedCount) return inherited::fieldAt(index);
  index -= inheritedCount;
  // Indexes past the inherited columns count into outletFields: with N inherited columns, index
  // N+3 gives outletFields[3], "flow1"; anything beyond the carried outlets gives null.
  return index < 2 * outletValues.size() ? &outletFields[index] : nullptr;
}

void WaterOutletScene::readRow(sqlite3pp::query::iterator& row, int& index, uint64_t* commonFlags)
{
  // The base class reads its columns first and advances index, so the outlet columns follow in
  // fieldAt order.
  inherited::readRow(row, index, commonFlags);
  for (OutletValues& values : outletValues) {
    values.temperature = row->get<double>(index++);
    values.flow = row->get<double>(index++);
  }
}

void WaterOutletScene::bindRow(sqlite3pp::statement& statement, int& index, const char* parentIdentifier,
  uint64_t commonFlags)
{
  inherited::bindRow(statement, index, parentIdentifier, commonFlags);
  // Binds in the same order as readRow reads, two values per outlet after the inherited ones.
  for (const OutletValues& values : outletValues) {
    statement.bind(index++, values.temperature);
    statement.bind(index++, values.flow);
  }
}

} // namespace ruk
