/*
 * Runs the brightness side of a light: a brightness channel, scene effects turned into transition
 * times through dim-time codes, an exponential dim curve for PWM conversion, and its settings both
 * as properties and as a LightOutputSettings row. A light scene reaches channelsFromScene, which
 * sets brightness with up and down transition times from the scene's effect; the blink effect and
 * identify go through blink instead. blink, beginBlink, blinkHandler and stopBlink share
 * blinkTicket, blinkRestoreScene and blinkDoneHandler: the state before blinking is captured into
 * a scene, and restored when the end time has passed.
 */
#include "rukvdc/vdc_common/behaviours/lights/light_behaviour.hpp"

#include <cmath>
#include <iterator>

#include "rukutils/string_utils.hpp"
#include "rukvdc/vdc_common/behaviours/lights/behaviour_rows.hpp"
#include "rukvdc/vdc_common/behaviours/lights/light_scene.hpp"
#include "rukvdc/vdc_common/host/device.hpp"

namespace ruk {

namespace {

// Only its address is used: it tags this class's settings rows, and accessValue routes descriptors
// carrying it here.
char lightKey;   // the light's settings rows

// The keys must stay consecutive: accessLightSetting turns the distance from dimTimeUpFieldKey or
// dimTimeDownFieldKey into an array index.
enum : size_t {
  onThresholdFieldKey = settingsGroupKey,
  minBrightnessFieldKey,
  dimTimeUpFieldKey,
  dimTimeUpAlt1FieldKey,
  dimTimeUpAlt2FieldKey,
  dimTimeDownFieldKey,
  dimTimeDownAlt1FieldKey,
  dimTimeDownAlt2FieldKey,
  dimCurveExpFieldKey
};

const PropertyTableRow lightSettingsRows[] = {
  {"onThreshold", apiValueDouble, onThresholdFieldKey, &lightKey},
  {"minBrightness", apiValueDouble, minBrightnessFieldKey, &lightKey},
  {"dimTimeUp", apiValueUint64, dimTimeUpFieldKey, &lightKey},
  {"dimTimeUpAlt1", apiValueUint64, dimTimeUpAlt1FieldKey, &lightKey},
  {"dimTimeUpAlt2", apiValueUint64, dimTimeUpAlt2FieldKey, &lightKey},
  {"dimTimeDown", apiValueUint64, dimTimeDownFieldKey, &lightKey},
  {"dimTimeDownAlt1", apiValueUint64, dimTimeDownAlt1FieldKey, &lightKey},
  {"dimTimeDownAlt2", apiValueUint64, dimTimeDownAlt2FieldKey, &lightKey},
  {"x-ruk-dimCurveExp", apiValueDouble, dimCurveExpFieldKey, &lightKey}
};

// Order must match readRow and bindRow; the three up and down codes each share one packed integer
// column.
const ColumnSpec lightFields[] = {
  {"switchThreshold", SQLITE_FLOAT},
  {"minBrightness", SQLITE_FLOAT},
  {"dimUpTimes", SQLITE_INTEGER},
  {"dimDownTimes", SQLITE_INTEGER},
  {"dimCurveExp", SQLITE_FLOAT}
};

// scene effects
enum : int {
  effectNoTransition = 0,
  effectDimTime0 = 1,
  effectDimTime1 = 2,
  effectDimTime2 = 3,
  effectBlink = 4,
  effectCustomTime = 5
};

/// Below this exponent the curve is taken as the straight line it tends to: the exponential formula
/// divides by e^k - 1 and by k.
constexpr double linearCurveLimit = 1e-6;

// First code in the low byte: {15, 1, 2} packs to 15 + 256 + 131072 = 131343.
int64_t packDimTimes(const uint8_t (&times)[3])
{
  return times[0] + (times[1] << 8) + (times[2] << 16);
}

void unpackDimTimes(int64_t packed, uint8_t (&times)[3])
{
  // Inverse of packDimTimes: byte i of the packed value becomes code i.
  for (int i = 0; i < 3; i++) times[i] = static_cast<uint8_t>((packed >> (8 * i)) & 0xFF);
}

} // namespace

// MARK: brightness channel

BrightnessChannel::BrightnessChannel(OutputBehaviour& output) :
  inherited(output, "brightness")
{
  // 100/255 ≈ 0.392 per step; the minimum brightness starts one step above the channel minimum.
  resolution = 100.0 / 255;
  minBrightness = getMin() + resolution;
}

// MARK: light

LightBehaviour::LightBehaviour(Device& device) :
  inherited(device)
{
  // Brightness is added here, before any subclass channel, which keeps it at index 0, the index
  // valueForOutputMode treats as brightness.
  setGroupMembership(1, true);
  setHardwareName("brightness");
  brightness = new BrightnessChannel(*this);
  addChannel(brightness);
}

LightBehaviour::~LightBehaviour()
{
  // The blink timer's callback captures this, so a pending one must not outlive the object.
  MainLoop::forCurrentThread().cancelTimer(blinkTicket);
}

bool LightBehaviour::isDimmable() const
{
  return outputFunction != 0 && effectiveOutputMode() != outputModeBinary;
}

void LightBehaviour::initMinBrightness(double minimum)
{
  brightness->setMinBrightness(minimum);
  // Marks the minimum as coming from hardware: a stored row then no longer overrides it, and a
  // property write no longer makes the settings dirty.
  hardwareMinBrightness = true;
}

double LightBehaviour::brightnessForHardware()
{
  // Uses the transitional value, so mid-transition the hardware gets the point reached, shaped by
  // the output mode.
  return valueForOutputMode(brightness->transitionalValue(), static_cast<int>(brightness->getChannelIndex()));
}

void LightBehaviour::syncBrightnessFromHardware(double newBrightness, bool alwaysSync)
{
  // A switched light ignores reports that stay on the same side of onThreshold: with a threshold
  // of 50 and brightness 80, a report of 60 is dropped.
  bool crossesThreshold = (newBrightness >= onThreshold) != (brightness->getChannelValue() >= onThreshold);
  if (isDimmable() || crossesThreshold) brightness->syncChannelValue(newBrightness, alwaysSync);
}

double LightBehaviour::brightnessToPWM(double value, double maxPWM)
{
  if (std::fabs(dimCurveExp) < linearCurveLimit) return value / 100 * maxPWM;
  // For exponent k the share is (e^(k·v/100) − 1)/(e^k − 1): k = 2 and value 50 give 1.718/6.389 ≈
  // 0.269 of maxPWM.
  return std::expm1(dimCurveExp * value / 100) / std::expm1(dimCurveExp) * maxPWM;
}

double LightBehaviour::PWMToBrightness(double pwm, double maxPWM)
{
  if (std::fabs(dimCurveExp) < linearCurveLimit) return pwm / maxPWM * 100;
  // Inverse of brightnessToPWM: with k = 2, a PWM share of 0.269 gives log1p(6.389 × 0.269) = 1,
  // times 100/2 = 50.
  return 100 / dimCurveExp * std::log1p(std::expm1(dimCurveExp) * pwm / maxPWM);
}

MicroSeconds LightBehaviour::transitionTimeFromDimTime(uint8_t dimTime)
{
  // High nibble doubles, low nibble adds steps: code 15 gives 3125 µs × 32 = 100 ms, code 31 gives
  // 6250 µs × 32 = 200 ms.
  int64_t exponent = dimTime >> 4;
  int64_t mantissa = dimTime & 0x0F;
  return (int64_t(3125) << exponent) * (mantissa + 17);
}

MicroSeconds LightBehaviour::transitionTimeForEffect(int effect, uint32_t effectParam, bool up)
{
  // Up and down have separate code tables; the custom effect takes its parameter as milliseconds.
  const uint8_t (&codes)[3] = up ? dimTimeUp : dimTimeDown;
  switch (effect) {
    case effectDimTime0: return transitionTimeFromDimTime(codes[0]);
    case effectDimTime1: return transitionTimeFromDimTime(codes[1]);
    case effectDimTime2: return transitionTimeFromDimTime(codes[2]);
    case effectCustomTime: return static_cast<MicroSeconds>(effectParam) * MilliSecond;
    default: return 0;   // no transition, blinking included
  }
}

// MARK: output behaviour

double LightBehaviour::valueForOutputMode(double channelValue, int channelIndex)
{
  // A non-dimmable light gets full or minimum brightness from the channel's value against
  // onThreshold, whatever value was passed in.
  if (channelIndex == 0 && !isDimmable()) {
    // a switched output goes by the threshold, whatever value it is handed
    return brightness->getChannelValue() >= onThreshold ? brightness->getMax() : brightness->getMin();
  }
  return inherited::valueForOutputMode(channelValue, channelIndex);
}

Tristate LightBehaviour::featureEnabled(ModelFeature feature)
{
  switch (feature) {
    case modelFeatureTranst: return tristateYes;
    // The output mode is offered only with a non-zero output function, switching the mode only
    // without one.
    case modelFeatureOutmode: return outputFunction != 0 ? tristateYes : tristateNo;
    case modelFeatureOutmodeswitch: return outputFunction == 0 ? tristateYes : tristateNo;
    case modelFeatureOutmodegeneric: return tristateNo;
    default: return inherited::featureEnabled(feature);
  }
}

bool LightBehaviour::canDim(ChannelBehaviourPtr channel)
{
  (void)channel;
  // Dimming is refused while the light is off, whichever channel is asked about.
  return brightness->getChannelValue() > 0;
}

bool LightBehaviour::applyScene(KvScenePtr scene)
{
  // A light scene call first stops a running blink, restoring the state the blink captured, before
  // the scene is applied.
  if (boost::dynamic_pointer_cast<LightScene>(scene)) cancelSceneActions();
  return inherited::applyScene(scene);
}

void LightBehaviour::channelsFromScene(KvScenePtr scene)
{
  LightScenePtr lightScene = boost::dynamic_pointer_cast<LightScene>(scene);
  if (!lightScene) {
    inherited::channelsFromScene(scene);
    return;
  }
  int effect = lightScene->getEffect();
  uint32_t param = lightScene->getEffectParam();
  // Up and down times come from the same effect and parameter, looked up in dimTimeUp and
  // dimTimeDown.
  brightness->setChannelValueUnlessDontCare(scene, lightScene->getValue(), transitionTimeForEffect(effect, param, true),
    transitionTimeForEffect(effect, param, false), true);
}

void LightBehaviour::channelsToScene(KvScenePtr scene)
{
  if (!boost::dynamic_pointer_cast<LightScene>(scene)) return;
  int index = static_cast<int>(brightness->getChannelIndex());
  // Saving a light scene stores the current brightness and makes it count by clearing its dontCare
  // flag.
  scene->setSceneValue(index, brightness->getChannelValue());
  scene->setSceneValueFlags(index, sceneValueFlagDontCare, false);
}

void LightBehaviour::switchOnAtMinimum(KvScenePtr scene)
{
  // Only for a light that is off and a scene with brightness above 0: the scene is applied, then
  // brightness is replaced by the lowest dimmable level with the scene's up transition.
  if (brightness->getChannelValue() > 0) return;
  LightScenePtr lightScene = boost::dynamic_pointer_cast<LightScene>(scene);
  if (!lightScene || lightScene->sceneValue(static_cast<int>(brightness->getChannelIndex())) <= 0) return;
  channelsFromScene(scene);
  brightness->setChannelValue(brightness->minimumDim(),
    transitionTimeForEffect(lightScene->getEffect(), lightScene->getEffectParam(), true), false);
}

void LightBehaviour::runSceneActions(KvScenePtr scene, SimpleCallback done)
{
  LightScenePtr lightScene = boost::dynamic_pointer_cast<LightScene>(scene);
  if (!lightScene || lightScene->getEffect() != effectBlink) {
    inherited::runSceneActions(scene, done);
    return;
  }
  int count = 2;
  int dutyPercent = 50;
  MicroSeconds period = 2 * Second;
  uint32_t param = lightScene->getEffectParam();
  // A non-zero parameter packs count in the top byte, duty percent in the next, period in
  // milliseconds in the low 16 bits: (3 << 24) | (25 << 16) | 4000 blinks three 4 s periods at 25
  // %, 12 s in all.
  if (param != 0) {
    count = static_cast<int>((param >> 24) & 0xFF);
    dutyPercent = static_cast<int>((param >> 16) & 0xFF);
    period = static_cast<MicroSeconds>(param & 0xFFFF) * MilliSecond;
  }
  blink(count * period, lightScene, done, period, dutyPercent);
}

void LightBehaviour::cancelSceneActions()
{
  // A non-zero ticket means a blink timer is pending.
  if (blinkTicket) stopBlink();
  inherited::cancelSceneActions();
}

void LightBehaviour::identify()
{
  // Four seconds at a 2 s period and 50 % duty, with no scene, so only brightness changes.
  blink(4 * Second, LightScenePtr(), SimpleCallback(), 2 * Second, 50);
}

// MARK: blinking

void LightBehaviour::blink(MicroSeconds duration, LightScenePtr scene, SimpleCallback done, MicroSeconds period,
  int dutyPercent)
{
  // A new blink cancels the pending timer and completes the previous caller's wait; the handler is
  // moved out and cleared first, so code run by it sees no pending handler.
  MainLoop::forCurrentThread().cancelTimer(blinkTicket);
  if (blinkDoneHandler) {
    // a new blink ends the previous one's wait
    SimpleCallback previous = std::move(blinkDoneHandler);
    blinkDoneHandler = SimpleCallback();
    previous();
  }
  blinkDoneHandler = done;
  SceneDeviceSettingsPtr scenes = device.getSceneDeviceSettings();
  // A restore scene that already exists is kept, so a blink started during another one still
  // restores the state from before the first; without scene settings nothing is captured or
  // restored.
  if (!scenes || blinkRestoreScene) {
    beginBlink(duration, scene, period, dutyPercent);
    return;
  }
  // Capture is asynchronous; self keeps the behaviour alive until the capture's callback starts
  // the blink.
  blinkRestoreScene = scenes->makeDefaultScene(0);
  LightBehaviourPtr self(this);
  captureScene(blinkRestoreScene, false, [self, duration, scene, period, dutyPercent] {
    self->beginBlink(duration, scene, period, dutyPercent);
  });
}

void LightBehaviour::beginBlink(MicroSeconds duration, LightScenePtr scene, MicroSeconds period, int dutyPercent)
{
  // a colour light blinks in the scene's colour
  if (scene) channelsFromScene(scene);
  // Integer arithmetic: a 2 s period at 50 % gives 1 s on and 1 s off.
  MicroSeconds onTime = period * dutyPercent / 100;
  MicroSeconds offTime = period - onTime;
  blinkHandler(MainLoop::now() + duration, false, onTime, offTime);
}

void LightBehaviour::stopBlink()
{
  // An end time of 0 has always passed, so the handler goes straight to restoring and completing.
  blinkHandler(0, false, 0, 0);
}

void LightBehaviour::blinkHandler(MicroSeconds endTime, bool lightOn, MicroSeconds onTime, MicroSeconds offTime)
{
  MainLoop& loop = MainLoop::forCurrentThread();
  // Finished: the captured state is restored and applied, then the blink's callback runs once.
  if (MainLoop::now() >= endTime) {
    loop.cancelTimer(blinkTicket);
    if (blinkRestoreScene) {
      channelsFromScene(blinkRestoreScene);
      blinkRestoreScene.reset();
      device.requestApplyingChannels(SimpleCallback(), false, false);
    }
    if (blinkDoneHandler) {
      SimpleCallback done = std::move(blinkDoneHandler);
      blinkDoneHandler = SimpleCallback();
      done();
    }
    return;
  }
  // between full brightness and the minimum, never off
  brightness->setChannelValue(lightOn ? brightness->minimumDim() : brightness->getMax(), 0, false);
  device.requestApplyingChannels(SimpleCallback(), false, false);
  lightOn = !lightOn;
  // Full brightness lasts onTime, the minimum offTime; the ticket is cleared inside the callback,
  // so it is non-zero only while a timer waits.
  blinkTicket = loop.scheduleOnce([this, endTime, lightOn, onTime, offTime](MLTimer&, MicroSeconds) {
    blinkTicket = 0;
    blinkHandler(endTime, lightOn, onTime, offTime);
  }, lightOn ? onTime : offTime, 0);
}

// MARK: texts

std::string LightBehaviour::description() const
{
  // displayTypeName is virtual, so a colour light heads this with "ColorLight behaviour".
  std::string text = formatString("%s behaviour", displayTypeName().c_str());
  appendFormat(text, "\n- brightness = %.1f, localPriority = %d", brightness->getChannelValue(), hasLocalPriority());
  appendFormat(text, "\n- dimmable: %d, minBrightness=%.1f, onThreshold=%.1f", isDimmable(), brightness->minimumDim(),
    onThreshold);
  return text + inherited::description();
}

// MARK: properties

int LightBehaviour::settingsCount() const
{
  return inherited::settingsCount() + static_cast<int>(std::size(lightSettingsRows));
}

PropertyDescriptorPtr LightBehaviour::settingsAt(int index, PropertyDescriptorPtr parentDescriptor)
{
  return chainedSettingsAt<inherited>(this, index, parentDescriptor, lightSettingsRows);
}

bool LightBehaviour::accessValue(PropertyAccessMode mode, const ApiValuePtr& propValue,
  const PropertyDescriptorPtr& descriptor)
{
  // Rows without lightKey belong to the base class.
  if (!descriptor->hasObjectKey(&lightKey)) return inherited::accessValue(mode, propValue, descriptor);
  return accessLightSetting(mode, propValue, descriptor->fieldKey());
}

bool LightBehaviour::accessLightSetting(PropertyAccessMode mode, ApiValuePtr propValue, size_t fieldKey)
{
  uint8_t* dimTime = nullptr;
  // dimTimeUpAlt2FieldKey maps to dimTimeUp[2], dimTimeDownFieldKey to dimTimeDown[0].
  if (fieldKey >= dimTimeUpFieldKey && fieldKey <= dimTimeUpAlt2FieldKey) {
    dimTime = &dimTimeUp[fieldKey - dimTimeUpFieldKey];
  }
  else if (fieldKey >= dimTimeDownFieldKey && fieldKey <= dimTimeDownAlt2FieldKey) {
    dimTime = &dimTimeDown[fieldKey - dimTimeDownFieldKey];
  }
  // Reading leaves no setting changed; an unknown key answers false.
  if (mode == accessRead) {
    if (dimTime) propValue->setUint64Value(*dimTime);
    else if (fieldKey == onThresholdFieldKey) propValue->setDoubleValue(onThreshold);
    else if (fieldKey == minBrightnessFieldKey) propValue->setDoubleValue(brightness->minimumDim());
    else if (fieldKey == dimCurveExpFieldKey) propValue->setDoubleValue(dimCurveExp);
    else return false;
    return true;
  }
  if (dimTime) {
    setField(*dimTime, propValue->uint8Value());
  }
  else if (fieldKey == onThresholdFieldKey) {
    setField(onThreshold, propValue->doubleValue());
  }
  else if (fieldKey == minBrightnessFieldKey) {
    double minimum = propValue->doubleValue();
    // The channel always takes the new minimum, but it is a setting to save only when it changed
    // and was not set by hardware.
    bool changed = minimum != brightness->minimumDim();
    brightness->setMinBrightness(minimum);
    if (changed && !hardwareMinBrightness) setDirty();
  }
  else if (fieldKey == dimCurveExpFieldKey) {
    setField(dimCurveExp, propValue->doubleValue());
  }
  else {
    return false;
  }
  return true;
}

// MARK: persistence

const char* LightBehaviour::sqlTableName()
{
  return "LightOutputSettings";
}

size_t LightBehaviour::fieldCount()
{
  return inherited::fieldCount() + std::size(lightFields);
}

const ColumnSpec* LightBehaviour::fieldAt(size_t index)
{
  return chainedFieldAt<inherited>(this, index, lightFields);
}

void LightBehaviour::readRow(sqlite3pp::query::iterator& row, int& index, uint64_t* commonFlags)
{
  inherited::readRow(row, index, commonFlags);
  // A NULL column keeps the value already held.
  row->getIfNotNull(index++, onThreshold);
  double minimum = 0;
  // A minimum given by hardware is not overridden by the stored one.
  if (row->getIfNotNull(index++, minimum) && !hardwareMinBrightness) brightness->setMinBrightness(minimum);
  int64_t packed = 0;
  if (row->getIfNotNull(index++, packed)) unpackDimTimes(packed, dimTimeUp);
  if (row->getIfNotNull(index++, packed)) unpackDimTimes(packed, dimTimeDown);
  row->getIfNotNull(index++, dimCurveExp);
}

void LightBehaviour::bindRow(sqlite3pp::statement& statement, int& index, const char* parentIdentifier,
  uint64_t commonFlags)
{
  inherited::bindRow(statement, index, parentIdentifier, commonFlags);
  statement.bind(index++, onThreshold);
  // Stores the minimum the channel reports, so a reload gives the same value back.
  statement.bind(index++, brightness->minimumDim());
  statement.bind(index++, static_cast<long long>(packDimTimes(dimTimeUp)));
  statement.bind(index++, static_cast<long long>(packDimTimes(dimTimeDown)));
  statement.bind(index++, dimCurveExp);
}

} // namespace ruk
