#pragma once

#include <string>

#include "rukvdc/vdc_common/behaviours/channel_behaviour.hpp"

namespace ruk {

// channel types of a water outlet
enum : int {
  channelTypeWaterTemperature = 22,
  channelTypeWaterFlow = 23
};

class TaggedChannel;
using TaggedChannelPtr = boost::intrusive_ptr<TaggedChannel>;

/// A channel that knows the number of the outlet (or other unit) it belongs to. The concrete
/// classes, with their type, range and unit, belong to the device class.
class TaggedChannel : public ChannelBehaviour
{
  typedef ChannelBehaviour inherited;

public:
  TaggedChannel(OutputBehaviour& output, const std::string& channelId) : inherited(output, channelId) {}

  int getTag() const { return tag; }
  void setTag(int newTag) { tag = newTag; }

private:
  int tag = 0;                        // the outlet's number
};

} // namespace ruk
