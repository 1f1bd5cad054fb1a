#pragma once

#include "rukvdc/vdc_common/behaviours/channel_behaviour.hpp"
#include "rukvdc/vdc_common/behaviours/flag_channel.hpp"
#include "rukvdc/vdc_common/behaviours/index_channel.hpp"

namespace ruk {

// channel types of climate outputs
enum : int {
  channelTypeHeatingPower = 16,
  channelTypeFcuPowerState = 19,
  channelTypeFcuOperationMode = 192
};

/// The heating power level of a valve in percent.
class PowerLevelChannel : public ChannelBehaviour
{
  typedef ChannelBehaviour inherited;

public:
  explicit PowerLevelChannel(OutputBehaviour& output) : inherited(output, "heatingPower") {}

  ChannelType getChannelType() const override { return channelTypeHeatingPower; }
  UnitCode getChannelUnit() const override { return 0x0A02; }   // percent
  const char* getName() const override { return "power level"; }
  double getMin() const override { return 0; }
  double getMax() const override { return 100; }
};

/// Whether a fan coil unit runs.
class FcuPowerStateChannel : public FlagChannel
{
  typedef FlagChannel inherited;

public:
  explicit FcuPowerStateChannel(OutputBehaviour& output) : inherited(output, "powerState") {}

  ChannelType getChannelType() const override { return channelTypeFcuPowerState; }
  const char* getName() const override { return "FCU power state"; }
};

/// The operation mode of a fan coil unit, 0 to 5.
class FcuOperationModeChannel : public IndexChannel
{
  typedef IndexChannel inherited;

public:
  explicit FcuOperationModeChannel(OutputBehaviour& output) : inherited(output, "operationMode") { setNumIndices(6); }

  ChannelType getChannelType() const override { return channelTypeFcuOperationMode; }
  const char* getName() const override { return "FCU operation mode"; }
};

} // namespace ruk
