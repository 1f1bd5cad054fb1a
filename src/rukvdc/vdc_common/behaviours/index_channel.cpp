/*
 * Builds an index channel with resolution 1, so requested values end as whole numbers within its
 * range.
 */
#include "rukvdc/vdc_common/behaviours/index_channel.hpp"

namespace ruk {

IndexChannel::IndexChannel(OutputBehaviour& output, const std::string& channelId) :
  inherited(output, channelId)
{
  resolution = 1;
}

IndexChannel::~IndexChannel() = default;

} // namespace ruk
