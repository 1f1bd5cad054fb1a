#pragma once

#include <string>

#include "rukvdc/vdc_common/behaviours/channel_behaviour.hpp"

namespace ruk {

/// The colour mode a colour light is in: which of its channels hold the colour.
enum ColorMode : int {
  colorLightModeNone = 0,
  colorLightModeHueSaturation = 1,
  colorLightModeXY = 2,
  colorLightModeCt = 3
};

/// A channel of a colour light that belongs to one colour mode. Read while the light is in another
/// mode, it is first derived from the channels of the active mode.
class ColorChannel : public ChannelBehaviour
{
  typedef ChannelBehaviour inherited;

public:
  ColorChannel(OutputBehaviour& output, const std::string& channelId) : inherited(output, channelId) {}

  double getComputedChannelValue() override;

  /// The mode the channel belongs to.
  virtual ColorMode colorMode() const = 0;
};
using ColorChannelPtr = boost::intrusive_ptr<ColorChannel>;

/// Hue in degrees, wrapping around at 360.
class HueChannel : public ColorChannel
{
public:
  explicit HueChannel(OutputBehaviour& output) : ColorChannel(output, "hue") { resolution = 0.1; }

  ChannelType getChannelType() const override { return 2; }
  UnitCode getChannelUnit() const override { return 0x0A14; }   // degree
  const char* getName() const override { return "hue"; }
  double getMin() const override { return 0; }
  double getMax() const override { return 360; }
  bool wrapsAround() const override { return true; }
  ColorMode colorMode() const override { return colorLightModeHueSaturation; }
};

/// Saturation in percent.
class SaturationChannel : public ColorChannel
{
public:
  explicit SaturationChannel(OutputBehaviour& output) : ColorChannel(output, "saturation") { resolution = 0.1; }

  ChannelType getChannelType() const override { return 3; }
  UnitCode getChannelUnit() const override { return 0x0A02; }   // percent
  const char* getName() const override { return "saturation"; }
  double getMin() const override { return 0; }
  double getMax() const override { return 100; }
  ColorMode colorMode() const override { return colorLightModeHueSaturation; }
};

/// Colour temperature in mired.
class ColorTempChannel : public ColorChannel
{
public:
  explicit ColorTempChannel(OutputBehaviour& output) : ColorChannel(output, "colortemp") { resolution = 1; }

  ChannelType getChannelType() const override { return 4; }
  UnitCode getChannelUnit() const override { return 0x0A24; }   // mired
  const char* getName() const override { return "color temperature"; }
  double getMin() const override { return 100; }
  double getMax() const override { return 1000; }
  ColorMode colorMode() const override { return colorLightModeCt; }
};

/// CIE 1931 chromaticity x.
class CieXChannel : public ColorChannel
{
public:
  explicit CieXChannel(OutputBehaviour& output) : ColorChannel(output, "x") { resolution = 0.01; }

  ChannelType getChannelType() const override { return 5; }
  UnitCode getChannelUnit() const override { return 0x0A01; }   // no unit
  const char* getName() const override { return "CIE x"; }
  double getMin() const override { return 0; }
  double getMax() const override { return 1; }
  ColorMode colorMode() const override { return colorLightModeXY; }
};

/// CIE 1931 chromaticity y.
class CieYChannel : public ColorChannel
{
public:
  explicit CieYChannel(OutputBehaviour& output) : ColorChannel(output, "y") { resolution = 0.01; }

  ChannelType getChannelType() const override { return 6; }
  UnitCode getChannelUnit() const override { return 0x0A01; }   // no unit
  const char* getName() const override { return "CIE y"; }
  double getMin() const override { return 0; }
  double getMax() const override { return 1; }
  ColorMode colorMode() const override { return colorLightModeXY; }
};

} // namespace ruk
