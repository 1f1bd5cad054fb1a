/*
 * Holds a device's water outlets as pairs of tagged channels and moves their values between those
 * channels and water outlet scenes. addOutlet numbers each pair by its position and registers both
 * channels, so the channel order is temperature0, flow0, temperature1, flow1 and so on.
 * channelsFromScene and channelsToScene walk the outlets by that position and stop at whichever of
 * the behaviour or the scene has fewer outlets. A scene that is not a water outlet scene is
 * ignored by both.
 */
#include "rukvdc/vdc_common/behaviours/water_outlet_behaviour.hpp"

#include <algorithm>

#include "rukutils/logger.hpp"
#include "rukutils/string_utils.hpp"
#include "rukvdc/vdc_common/device/water_outlet_scene.hpp"
#include "rukvdc/vdc_common/host/device.hpp"

namespace ruk {

WaterOutletBehaviour::WaterOutletBehaviour(Device& device) :
  inherited(device)
{
  // The first two arguments become the output function and the output mode, 127 and 2, which the
  // tests read back.
  configureOutput(127, 2, 0, true, -1);
}

WaterOutletBehaviour::~WaterOutletBehaviour() = default;

void WaterOutletBehaviour::addOutlet(Outlet outlet)
{
  // Both channels are required: a pair with a null member is logged and dropped before any tag is
  // set or channel added.
  if (!outlet.first || !outlet.second) {
    DEVICE_LOG(device, LOG_ERR_LVL, "WaterOutletBehaviour::addOutlet() needs a temperature and a flow channel");
    return;
  }
  // scenes store at most eight outlets; a ninth could never be called or saved
  if (outlets.size() >= static_cast<size_t>(maxWaterOutlets)) {
    DEVICE_LOG(device, LOG_ERR_LVL, "WaterOutletBehaviour::addOutlet() refuses more than %d outlets", maxWaterOutlets);
    return;
  }
  // The tag is the outlet's index before it is stored: the first outlet gets 0, the third gets 2,
  // matching the outlet index the scene methods use.
  int number = static_cast<int>(outlets.size());
  outlet.first->setTag(number);
  outlet.second->setTag(number);
  LOG(LOG_DEBUG_LVL, "WaterOutletBehaviour::addOutlet() adding '%s', and '%s'", outlet.first->getChannelId().c_str(),
    outlet.second->getChannelId().c_str());
  // Temperature is added before flow, outlet by outlet; this fixes the channel indices that scene
  // values and the tests address.
  outlets.push_back(outlet);
  addChannel(outlet.first);
  addChannel(outlet.second);
}

Tristate WaterOutletBehaviour::featureEnabled(ModelFeature feature)
{
  if (feature == modelFeatureOutputchannels) return tristateYes;
  return inherited::featureEnabled(feature);
}

// MARK: scenes

void WaterOutletBehaviour::channelsFromScene(KvScenePtr scene)
{
  WaterOutletScenePtr outletScene = boost::dynamic_pointer_cast<WaterOutletScene>(scene);
  if (!outletScene) return;
  // With three outlets and a scene carrying two, count is 2, so outlets 0 and 1 are set and the
  // third keeps its current values.
  size_t count = std::min(outlets.size(), outletScene->outletValueCount());
  for (size_t i = 0; i < count; i++) {
    const WaterOutletScene::OutletValues& values = outletScene->outletValuesAt(i);
    // A scene value marked don't care leaves that channel unchanged.
    outlets[i].first->setChannelValueUnlessDontCare(scene, values.temperature, 0, 0, true);
    outlets[i].second->setChannelValueUnlessDontCare(scene, values.flow, 0, 0, true);
  }
}

void WaterOutletBehaviour::channelsToScene(KvScenePtr scene)
{
  WaterOutletScenePtr outletScene = boost::dynamic_pointer_cast<WaterOutletScene>(scene);
  if (!outletScene) return;
  size_t count = std::min(outlets.size(), outletScene->outletValueCount());
  for (size_t i = 0; i < count; i++) {
    // Only values are written; the capture test shows don't-care marks already on the scene stay
    // as they were.
    outletScene->setOutletValues(i, outlets[i].first->getChannelValue(), outlets[i].second->getChannelValue());
  }
}

std::string WaterOutletBehaviour::description() const
{
  std::string text = formatString("%s behaviour", displayTypeName().c_str());
  // The count line comes before the base output's description, which is appended last.
  appendFormat(text, "\n- number of outlets = %i", static_cast<int>(outlets.size()));
  return text + inherited::description();
}

} // namespace ruk
