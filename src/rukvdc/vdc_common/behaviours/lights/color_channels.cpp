/*
 * Reads a colour channel after first bringing it up to date: if its output is a
 * ColorLightBehaviour in another colour mode, the light derives its missing channels before the
 * stored value is returned.
 */
#include "rukvdc/vdc_common/behaviours/lights/color_channels.hpp"

#include "rukvdc/vdc_common/behaviours/lights/color_light_behaviour.hpp"

namespace ruk {

double ColorChannel::getComputedChannelValue()
{
  ColorLightBehaviour* light = dynamic_cast<ColorLightBehaviour*>(&output);
  if (light && light->getColorMode() != colorMode()) light->deriveMissingColorChannels();
  return getChannelValue();
}

} // namespace ruk
