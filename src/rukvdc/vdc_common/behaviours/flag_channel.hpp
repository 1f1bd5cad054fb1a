#pragma once

#include <string>

#include "rukvdc/vdc_common/behaviours/channel_behaviour.hpp"

namespace ruk {

class FlagChannel;
using FlagChannelPtr = boost::intrusive_ptr<FlagChannel>;

/// A channel that is either off (0) or on (1): a power state, an automatic mode. Concrete channels
/// add their type and name.
class FlagChannel : public ChannelBehaviour
{
  typedef ChannelBehaviour inherited;

public:
  FlagChannel(OutputBehaviour& output, const std::string& channelId);
  ~FlagChannel() override;

  ChannelType getChannelType() const override { return 0; }
  UnitCode getChannelUnit() const override { return 0x0A01; }   // no unit
  const char* getName() const override { return "flag"; }
  double getMin() const override { return 0; }
  double getMax() const override { return 1; }
  /// On and off are not dimmed.
  double dimStepPerMs() const override { return 0; }
};

} // namespace ruk
