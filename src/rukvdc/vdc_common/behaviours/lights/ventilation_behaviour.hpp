#pragma once

#include <string>

#include "rukvdc/vdc_common/behaviours/channel_behaviour.hpp"
#include "rukvdc/vdc_common/behaviours/flag_channel.hpp"
#include "rukvdc/vdc_common/behaviours/index_channel.hpp"
#include "rukvdc/vdc_common/behaviours/output_behaviour.hpp"

namespace ruk {

/// How strongly the fan blows, in percent.
class AirflowIntensityChannel : public ChannelBehaviour
{
public:
  explicit AirflowIntensityChannel(OutputBehaviour& output) : ChannelBehaviour(output, "airFlowIntensity") {}

  ChannelType getChannelType() const override { return 12; }
  UnitCode getChannelUnit() const override { return 0x0A02; }   // percent
  const char* getName() const override { return "airflow intensity"; }
  double getMin() const override { return 0; }
  double getMax() const override { return 100; }
};

/// Which way the air goes: one of three directions.
class AirflowDirectionChannel : public IndexChannel
{
public:
  explicit AirflowDirectionChannel(OutputBehaviour& output) : IndexChannel(output, "airFlowDirection")
  {
    setNumIndices(3);
  }

  ChannelType getChannelType() const override { return 13; }
  const char* getName() const override { return "airflow direction"; }
};

/// Position of the louver, in percent.
class LouverPositionChannel : public ChannelBehaviour
{
public:
  explicit LouverPositionChannel(OutputBehaviour& output) : ChannelBehaviour(output, "airLouverPosition") {}

  ChannelType getChannelType() const override { return 15; }
  UnitCode getChannelUnit() const override { return 0x0A02; }   // percent
  const char* getName() const override { return "louver position"; }
  double getMin() const override { return 0; }
  double getMax() const override { return 100; }
};

/// The unit swings the louver by itself.
class LouverAutoChannel : public FlagChannel
{
public:
  explicit LouverAutoChannel(OutputBehaviour& output) : FlagChannel(output, "airLouverAuto") {}

  ChannelType getChannelType() const override { return 20; }
  const char* getName() const override { return "automatic louver position (swing mode)"; }
};

/// The unit chooses the airflow intensity by itself.
class AirflowAutoChannel : public FlagChannel
{
public:
  explicit AirflowAutoChannel(OutputBehaviour& output) : FlagChannel(output, "airFlowAuto") {}

  ChannelType getChannelType() const override { return 21; }
  const char* getName() const override { return "automatic airflow intensity"; }
};

/// What the fan belongs to.
using VentilationKind = int32_t;
enum : int32_t {
  ventilationKindVentilation = 0,
  ventilationKindRecirculation = 1   // a cooker hood, for example
};

class VentilationBehaviour;
using VentilationBehaviourPtr = boost::intrusive_ptr<VentilationBehaviour>;

/// The output of a fan, of a ventilation or a recirculation unit: airflow intensity and direction,
/// louver position, and the two automatic modes of intensity and louver. Its scenes are
/// VentilationScenes (VentilationDeviceSettings); it has no settings beyond the output's.
class VentilationBehaviour : public OutputBehaviour
{
  typedef OutputBehaviour inherited;

public:
  VentilationBehaviour(Device& device, VentilationKind kind);

  ChannelBehaviourPtr getAirflowIntensity() const { return airflowIntensity; }
  ChannelBehaviourPtr getAirflowDirection() const { return airflowDirection; }
  ChannelBehaviourPtr getLouverPosition() const { return louverPosition; }
  ChannelBehaviourPtr getLouverAuto() const { return louverAuto; }
  ChannelBehaviourPtr getAirflowAuto() const { return airflowAuto; }

  const char* behaviourTypeIdentifier() const override { return "ventilation"; }
  std::string description() const override;
  std::string displayTypeName() const override { return "Ventilation"; }
  Tristate featureEnabled(ModelFeature feature) override;
  /// Off, minimum, maximum and dimming end the automatic airflow first.
  bool applyScene(KvScenePtr scene) override;
  void channelsFromScene(KvScenePtr scene) override;
  void channelsToScene(KvScenePtr scene) override;

private:
  VentilationKind kind;
  ChannelBehaviourPtr airflowIntensity;   // owned; channel 0
  ChannelBehaviourPtr airflowDirection;   // owned; channel 1
  ChannelBehaviourPtr louverPosition;     // owned; channel 2
  ChannelBehaviourPtr louverAuto;         // owned; channel 3
  ChannelBehaviourPtr airflowAuto;        // owned; channel 4
};

} // namespace ruk
