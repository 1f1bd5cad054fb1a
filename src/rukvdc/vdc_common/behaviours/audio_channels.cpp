/*
 * Constructs two audio channels: volume gets a 0.1 resolution, power state gets three indices.
 */
#include "rukvdc/vdc_common/behaviours/audio_channels.hpp"

namespace ruk {

AudioVolumeChannel::AudioVolumeChannel(OutputBehaviour& output) :
  inherited(output, "audioVolume")
{
  resolution = 0.1;
}

AudioPowerStateChannel::AudioPowerStateChannel(OutputBehaviour& output) :
  inherited(output, "powerState")
{
  setNumIndices(3);
}

} // namespace ruk
