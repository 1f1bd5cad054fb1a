#pragma once

#include <string>
#include <utility>
#include <vector>

#include "rukvdc/vdc_common/behaviours/output_behaviour.hpp"
#include "rukvdc/vdc_common/behaviours/tagged_channel.hpp"

namespace ruk {

/// Most outlets a water outlet output and its scenes carry.
constexpr int maxWaterOutlets = 8;

class WaterOutletBehaviour;
using WaterOutletBehaviourPtr = boost::intrusive_ptr<WaterOutletBehaviour>;

/// The output of a device with up to eight water outlets, each a temperature and a flow channel.
/// Scenes store a temperature and a flow per outlet. The device class creates the channels, adds
/// them outlet by outlet and applies them to its hardware.
class WaterOutletBehaviour : public OutputBehaviour
{
  typedef OutputBehaviour inherited;

public:
  /// A temperature channel first, its flow channel second.
  using Outlet = std::pair<TaggedChannelPtr, TaggedChannelPtr>;

  explicit WaterOutletBehaviour(Device& device);
  ~WaterOutletBehaviour() override;

  /// Tags both channels with the outlet's number and adds them to the channels. Refused (and logged)
  /// beyond eight outlets or with a missing channel.
  void addOutlet(Outlet outlet);
  size_t outletCount() const { return outlets.size(); }

  std::string description() const override;
  std::string displayTypeName() const override { return "WaterOutlet"; }
  BehaviourType getType() const override { return behaviourActionOutput; }
  Tristate featureEnabled(ModelFeature feature) override;
  void channelsFromScene(KvScenePtr scene) override;
  void channelsToScene(KvScenePtr scene) override;

private:
  std::vector<Outlet> outlets;        // owned, in outlet order
};

} // namespace ruk
