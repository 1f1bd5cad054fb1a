#pragma once

#include <string>

#include "rukutils/main_loop.hpp"
#include "rukvdc/vdc_common/behaviours/climate_channels.hpp"
#include "rukvdc/vdc_common/behaviours/output_behaviour.hpp"

namespace ruk {

/// What a climate output drives.
enum ClimateDeviceKind : int {
  climateDeviceHeatingValve = 0,      // one power level channel, set by "heatingLevel"
  climateDeviceFanCoilUnit = 1        // power state and operation mode channels, set by scenes
};

/// Which directions of "heatingLevel" the heating system takes.
enum : int {
  heatingSystemCapabilityHeatingOnly = 1,   // levels below 0 become 0
  heatingSystemCapabilityCoolingOnly = 2    // levels above 0 become 0
};

class ClimateControlBehaviour;
using ClimateControlBehaviourPtr = boost::intrusive_ptr<ClimateControlBehaviour>;

/// The output of a heating valve or of a fan coil unit. Both record the zone temperature and set
/// point the vkVM sends and react to the climate scene commands; the valve follows "heatingLevel",
/// the fan coil unit its scenes. Settings live in the table "ClimateOutputSettings".
class ClimateControlBehaviour : public OutputBehaviour
{
  typedef OutputBehaviour inherited;

public:
  ClimateControlBehaviour(Device& device, int climateDeviceKind, int heatingSystemCapability);
  ~ClimateControlBehaviour() override;

  /// False until both the zone temperature and the set point came at least once.
  bool getZoneTemperatures(double& temperature, double& setPoint) const;
  bool isClimateIdle() const { return climateIdle; }
  bool getClimateStateFlag() const { return climateStateFlag; }
  bool getClimateSignalFlag() const { return climateSignalFlag; }
  int getHeatingSystemCapability() const { return heatingSystemCapability; }
  int getHeatingSystemType() const { return heatingSystemType; }

  bool accessValue(PropertyAccessMode mode, const ApiValuePtr& propValue,
    const PropertyDescriptorPtr& descriptor) override;
  const char* behaviourTypeIdentifier() const override { return "climatecontrol"; }
  std::string description() const override;
  std::string displayTypeName() const override { return "ClimateControl"; }
  int descriptionCount() const override;
  PropertyDescriptorPtr descriptionAt(int index, PropertyDescriptorPtr parentDescriptor) override;
  int settingsCount() const override;
  PropertyDescriptorPtr settingsAt(int index, PropertyDescriptorPtr parentDescriptor) override;
  Tristate featureEnabled(ModelFeature feature) override;
  bool processControlValue(const std::string& name, double value) override;
  /// A valve in the heating group takes the climate commands and loads no channel.
  bool applyScene(KvScenePtr scene) override;
  void channelsFromScene(KvScenePtr scene) override;
  void channelsToScene(KvScenePtr scene) override;

  const char* sqlTableName() override;
  size_t fieldCount() override;
  const ColumnSpec* fieldAt(size_t index) override;
  /// Takes the idle mode from bit 1 of the output flags.
  void readRow(sqlite3pp::query::iterator& row, int& index, uint64_t* commonFlags) override;
  void bindRow(sqlite3pp::statement& statement, int& index, const char* parentIdentifier,
    uint64_t commonFlags) override;

private:
  bool isHeatingValve() const { return climateDeviceKind == climateDeviceHeatingValve; }
  bool applyHeatingLevel(double level);

  int climateDeviceKind;
  bool climateIdle = false;           // stored in bit 1 of "outputFlags"
  bool climateStateFlag = true;       // for the device class
  int heatingSystemCapability;        // stored
  int heatingSystemType = 0;          // stored; reported only
  bool climateSignalFlag = false;     // for the device class
  MicroSeconds zoneTemperatureUpdated = 0;   // 0: none yet
  double zoneTemperature = 0;
  MicroSeconds zoneSetPointUpdated = 0;      // 0: none yet
  double zoneSetPoint = 0;
  ChannelBehaviourPtr heatingPowerChannel;   // owned (heating valve), also in the channel list
  ChannelBehaviourPtr fcuPowerStateChannel;  // owned (fan coil unit), also in the channel list
  ChannelBehaviourPtr fcuOperationModeChannel;   // owned (fan coil unit), also in the channel list
};

} // namespace ruk
