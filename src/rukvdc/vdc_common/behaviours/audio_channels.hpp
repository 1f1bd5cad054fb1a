#pragma once

#include <string>

#include "rukvdc/vdc_common/behaviours/channel_behaviour.hpp"
#include "rukvdc/vdc_common/behaviours/index_channel.hpp"

namespace ruk {

// channel types of an audio output
enum : int {
  channelTypeAudioVolume = 18,
  channelTypePowerState = 19,
  channelTypeAudioContentSource = 214
};

class AudioVolumeChannel;
using AudioVolumeChannelPtr = boost::intrusive_ptr<AudioVolumeChannel>;

/// The volume of an audio player in percent, with a dimming speed the device class may change.
class AudioVolumeChannel : public ChannelBehaviour
{
  typedef ChannelBehaviour inherited;

public:
  explicit AudioVolumeChannel(OutputBehaviour& output);

  ChannelType getChannelType() const override { return channelTypeAudioVolume; }
  UnitCode getChannelUnit() const override { return 0x0A02; }   // percent
  const char* getName() const override { return "volume"; }
  double getMin() const override { return 0; }
  double getMax() const override { return 100; }
  double dimStepPerMs() const override { return dimPerMs; }
  virtual void setDimPerMs(double perMs) { dimPerMs = perMs; }

private:
  double dimPerMs = 100.0 / 7000;     // the whole range in 7 seconds
};

class AudioPowerStateChannel;
using AudioPowerStateChannelPtr = boost::intrusive_ptr<AudioPowerStateChannel>;

/// The power state of an audio player: 0 off, 1 (standby states the scenes use), 2 on.
class AudioPowerStateChannel : public IndexChannel
{
  typedef IndexChannel inherited;

public:
  explicit AudioPowerStateChannel(OutputBehaviour& output);

  ChannelType getChannelType() const override { return channelTypePowerState; }
  const char* getName() const override { return "powerstate"; }
};

class AudioContentSourceChannel;
using AudioContentSourceChannelPtr = boost::intrusive_ptr<AudioContentSourceChannel>;

/// The content source of an audio player; the device class sets the number of sources.
class AudioContentSourceChannel : public IndexChannel
{
  typedef IndexChannel inherited;

public:
  explicit AudioContentSourceChannel(OutputBehaviour& output) : inherited(output, "contentSource") {}

  ChannelType getChannelType() const override { return channelTypeAudioContentSource; }
  const char* getName() const override { return "contentsource"; }
};

} // namespace ruk
