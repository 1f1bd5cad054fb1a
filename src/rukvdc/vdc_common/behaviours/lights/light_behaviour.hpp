#pragma once

#include <cstdint>
#include <string>

#include "rukvdc/vdc_common/behaviours/channel_behaviour.hpp"
#include "rukvdc/vdc_common/behaviours/output_behaviour.hpp"

namespace ruk {

class LightScene;
using LightScenePtr = boost::intrusive_ptr<LightScene>;

/// The brightness of a light in percent, 0 to 100 in steps of 100/255. Dimming stops at the light's
/// minimum brightness instead of switching it off.
class BrightnessChannel : public ChannelBehaviour
{
  typedef ChannelBehaviour inherited;

public:
  explicit BrightnessChannel(OutputBehaviour& output);

  void setMinBrightness(double brightness) { minBrightness = brightness; }

  ChannelType getChannelType() const override { return 1; }
  UnitCode getChannelUnit() const override { return 0x0A02; }   // percent
  const char* getName() const override { return "brightness"; }
  double getMin() const override { return 0; }
  double getMax() const override { return 100; }
  /// The full range in about 7 seconds.
  double dimStepPerMs() const override { return 11.0 / 768; }
  double minimumDim() const override { return minBrightness; }

private:
  double minBrightness;               // lowest value dimming reaches
};
using BrightnessChannelPtr = boost::intrusive_ptr<BrightnessChannel>;

class LightBehaviour;
using LightBehaviourPtr = boost::intrusive_ptr<LightBehaviour>;

/// The output of a dimmable or switched light with one brightness channel: switching threshold,
/// dim times stored as one-byte codes, an exponential PWM curve for the hardware, scene effects
/// (transitions, blinking), identification by blinking and switching on at the minimum. Its settings
/// are a row of "LightOutputSettings"; its scenes are LightScenes (LightDeviceSettings).
class LightBehaviour : public OutputBehaviour
{
  typedef OutputBehaviour inherited;

public:
  explicit LightBehaviour(Device& device);
  ~LightBehaviour() override;

  BrightnessChannelPtr getBrightness() const { return brightness; }
  double getOnThreshold() const { return onThreshold; }
  double getDimCurveExp() const { return dimCurveExp; }
  uint8_t getDimTimeUp(int which) const { return dimTimeUp[which]; }
  uint8_t getDimTimeDown(int which) const { return dimTimeDown[which]; }

  // ---- for device classes

  /// The output function switches (not 0) and the output is not in binary mode.
  bool isDimmable() const;
  /// A minimum brightness the hardware dictates: neither stored by the API nor read from the store.
  void initMinBrightness(double minimum);
  /// The brightness to send now: the value reached in a running transition, through the output mode.
  double brightnessForHardware();
  /// Takes a brightness the hardware reports; a switched output only takes it when it crosses the
  /// threshold.
  void syncBrightnessFromHardware(double brightness, bool alwaysSync);
  /// Brightness in percent on the exponential curve, scaled to maxPWM.
  double brightnessToPWM(double brightness, double maxPWM);
  /// The inverse of brightnessToPWM.
  double PWMToBrightness(double pwm, double maxPWM);
  /// (3125 << high nibble) × (low nibble + 17) microseconds.
  static MicroSeconds transitionTimeFromDimTime(uint8_t dimTime);
  MicroSeconds transitionTimeForEffect(int effect, uint32_t effectParam, bool up);
  /// Alternates between full and minimum brightness for the duration (the scene's colour, when one is
  /// given), then restores the state from before the first of overlapping blinks and calls done.
  void blink(MicroSeconds duration, LightScenePtr scene, SimpleCallback done, MicroSeconds period,
    int dutyPercent);
  /// Ends a running blink at once, with restore and completion.
  virtual void stopBlink();

  // ---- OutputBehaviour

  double valueForOutputMode(double channelValue, int channelIndex) override;
  Tristate featureEnabled(ModelFeature feature) override;
  void runSceneActions(KvScenePtr scene, SimpleCallback done) override;
  void cancelSceneActions() override;
  void switchOnAtMinimum(KvScenePtr scene) override;
  /// A light that is off cannot be dimmed.
  bool canDim(ChannelBehaviourPtr channel) override;
  void identify() override;
  bool applyScene(KvScenePtr scene) override;
  void channelsFromScene(KvScenePtr scene) override;
  void channelsToScene(KvScenePtr scene) override;

  // ---- KvBehaviour

  const char* behaviourTypeIdentifier() const override { return "light"; }
  std::string description() const override;
  std::string displayTypeName() const override { return "Light"; }
  int settingsCount() const override;
  PropertyDescriptorPtr settingsAt(int index, PropertyDescriptorPtr parentDescriptor) override;
  bool accessValue(PropertyAccessMode mode, const ApiValuePtr& propValue,
    const PropertyDescriptorPtr& descriptor) override;

  // ---- persistence (table "LightOutputSettings")

  const char* sqlTableName() override;
  size_t fieldCount() override;
  const ColumnSpec* fieldAt(size_t index) override;
  void readRow(sqlite3pp::query::iterator& row, int& index, uint64_t* commonFlags) override;
  void bindRow(sqlite3pp::statement& statement, int& index, const char* parentIdentifier,
    uint64_t commonFlags) override;

protected:
  BrightnessChannelPtr brightness;    // owned (also the output's channel 0)

private:
  void beginBlink(MicroSeconds duration, LightScenePtr scene, MicroSeconds period, int dutyPercent);
  void blinkHandler(MicroSeconds endTime, bool lightOn, MicroSeconds onTime, MicroSeconds offTime);
  bool accessLightSetting(PropertyAccessMode mode, ApiValuePtr propValue, size_t fieldKey);

  double onThreshold = 50;            // stored; switched outputs are on from here
  uint8_t dimTimeUp[3] = {0x0F, 0xA2, 0x68};     // stored; main, alternative 1, alternative 2
  uint8_t dimTimeDown[3] = {0x0F, 0xA2, 0x68};   // stored; same for falling brightness
  double dimCurveExp = 4;             // stored; exponent of the PWM curve
  TimerTicket blinkTicket = 0;        // next blink step; 0: no blink waits
  SimpleCallback blinkDoneHandler;    // completion of the running blink
  KvScenePtr blinkRestoreScene;       // owned; the state before the blink, restored at its end
  bool hardwareMinBrightness = false; // the minimum brightness comes from the hardware
};

} // namespace ruk
