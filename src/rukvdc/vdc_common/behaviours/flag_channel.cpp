/*
 * Builds a flag channel with resolution 1, so requested values end as whole numbers 0 or 1.
 */
#include "rukvdc/vdc_common/behaviours/flag_channel.hpp"

namespace ruk {

FlagChannel::FlagChannel(OutputBehaviour& output, const std::string& channelId) :
  inherited(output, channelId)
{
  resolution = 1;
}

FlagChannel::~FlagChannel() = default;

} // namespace ruk
