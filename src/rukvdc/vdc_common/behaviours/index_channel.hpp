#pragma once

#include <string>

#include "rukvdc/vdc_common/behaviours/channel_behaviour.hpp"

namespace ruk {

class IndexChannel;
using IndexChannelPtr = boost::intrusive_ptr<IndexChannel>;

/// A channel that carries a choice, the integers 0 to numIndices - 1 (a power state, a content
/// source, an operating mode). Concrete channels add their type, name and number of values.
class IndexChannel : public ChannelBehaviour
{
  typedef ChannelBehaviour inherited;

public:
  IndexChannel(OutputBehaviour& output, const std::string& channelId);
  ~IndexChannel() override;

  void setNumIndices(int count) { numIndices = count; }

  ChannelType getChannelType() const override { return 0; }
  UnitCode getChannelUnit() const override { return 0x0A01; }   // no unit
  const char* getName() const override { return "index"; }
  double getMin() const override { return 0; }
  /// 0 while no number of values is set, so that only 0 is accepted.
  double getMax() const override { return numIndices > 0 ? numIndices - 1 : 0; }
  /// Choices are not dimmed.
  double dimStepPerMs() const override { return 0; }

private:
  int numIndices = 0;                 // number of values; 0 until the concrete channel sets it
};

} // namespace ruk
