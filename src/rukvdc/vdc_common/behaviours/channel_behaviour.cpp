/*
 * Keeps one channel of an output: requests from scenes, dimming and clients set a cached target
 * value and mark it pending, and hardware reports either confirm the apply or overwrite the cached
 * value. A transition runs between previousChannelValue and the cached value, with
 * transitionProgress moving from 0 to 1; a cyclic channel wraps around its range and moves the
 * shorter way across the wrap point. Descriptions and states are exposed through two property
 * tables whose rows carry channelKey, and every other property is passed on to the inherited
 * class.
 */
#include "rukvdc/vdc_common/behaviours/channel_behaviour.hpp"

#include <cmath>

#include "rukutils/logger.hpp"
#include "rukutils/string_utils.hpp"
#include "rukvdc/vdc_common/behaviours/kv_behaviour.hpp"
#include "rukvdc/vdc_common/behaviours/output_behaviour.hpp"
#include "rukvdc/vdc_common/device/kv_scene.hpp"
#include "rukvdc/vdc_common/host/device.hpp"

namespace ruk {

namespace {

// Only its address is used, as an object key that marks the rows belonging to a channel;
// accessValue passes on any descriptor without it.
char channelKey;   // the rows of a channel

// Description keys count up from descriptionsGroupKey and state keys from statesGroupKey.
enum : size_t {
  nameFieldKey = descriptionsGroupKey,
  channelIndexFieldKey,
  kvIndexFieldKey,
  channelTypeFieldKey,
  siUnitFieldKey,
  symbolFieldKey,
  minFieldKey,
  maxFieldKey,
  resolutionFieldKey,
  valueFieldKey = statesGroupKey,
  ageFieldKey
};

// The row order here is the order in which the properties are listed.
const PropertyTableRow descriptionRows[] = {
  {"name", apiValueString, nameFieldKey, &channelKey},
  {"channelIndex", apiValueUint64, channelIndexFieldKey, &channelKey},
  {"kvIndex", apiValueUint64, kvIndexFieldKey, &channelKey},
  {"channelType", apiValueUint64, channelTypeFieldKey, &channelKey},
  {"siunit", apiValueString, siUnitFieldKey, &channelKey},
  {"symbol", apiValueString, symbolFieldKey, &channelKey},
  {"min", apiValueDouble, minFieldKey, &channelKey},
  {"max", apiValueDouble, maxFieldKey, &channelKey},
  {"resolution", apiValueDouble, resolutionFieldKey, &channelKey}
};
constexpr int numDescriptionRows = sizeof(descriptionRows) / sizeof(descriptionRows[0]);

const PropertyTableRow stateRows[] = {
  {"value", apiValueDouble, valueFieldKey, &channelKey},
  {"age", apiValueDouble, ageFieldKey, &channelKey}
};
constexpr int numStateRows = sizeof(stateRows) / sizeof(stateRows[0]);

} // namespace

ChannelBehaviour::ChannelBehaviour(OutputBehaviour& output, const std::string& channelId) :
  output(output),
  channelId(channelId)
{
}

ChannelBehaviour::~ChannelBehaviour() = default;

// From API 3 onward a non-empty channel id is used; otherwise the decimal channel type, so type 1
// becomes "1".
std::string ChannelBehaviour::getApiId(int apiVersion) const
{
  if (apiVersion >= 3 && !channelId.empty()) return channelId;
  return formatString("%d", getChannelType());
}

// MARK: requests

void ChannelBehaviour::setChannelValue(double value, MicroSeconds transitionTime, bool alwaysApply)
{
  // With resolution 0.5, a request of 3.3 becomes round(6.6) × 0.5 = 3.5.
  if (enforceResolution() && resolution > 0) value = std::round(value / resolution) * resolution;
  value = valueInRange(value);
  // A change smaller than the resolution is dropped when no transition is running: with cached 40
  // and resolution 1, a request of 40.4 does nothing. With resolution 0 no request is dropped.
  if (!alwaysApply && !inTransition() && std::fabs(value - cachedChannelValue) < resolution) return;
  if (LOGENABLED(LOG_INFO_LVL)) {
    output.getDevice().entityLog(LOG_INFO_LVL,
      "Channel '%s' is requested to change from %0.2f ->  %0.2f (transition time=%d mS)", getName(),
      cachedChannelValue, value, static_cast<int>(transitionTime / MilliSecond));
  }
  takeRequestedValue(value, transitionTime);
}

double ChannelBehaviour::valueInRange(double value) const
{
  double minimum = getMin();
  double maximum = getMax();
  // A channel that does not wrap is clamped, so 120 on a 0..100 channel becomes 100.
  if (!wrapsAround()) return value < minimum ? minimum : (value > maximum ? maximum : value);
  double range = maximum - minimum;
  if (!(range > 0)) return minimum;   // an empty range has only one place to wrap to
  // On 0..360, a value of 370 gives 10; fmod keeps the sign, so -10 gives -10, which the next line
  // turns into 350.
  value = minimum + std::fmod(value - minimum, range);
  if (value < minimum) value += range;
  // the end of the range is its start (hue 360 is hue 0), also after a value a hair below the start
  if (value >= maximum) value = minimum;
  return value;
}

void ChannelBehaviour::setChannelValue(double value, MicroSeconds transitionTimeUp, MicroSeconds transitionTimeDown,
  bool alwaysApply)
{
  // The direction is judged against the value part way through a running transition: at 30 on the
  // way up, a request of 20 takes the down time.
  setChannelValue(value, value > transitionalValue() ? transitionTimeUp : transitionTimeDown, alwaysApply);
}

void ChannelBehaviour::setChannelValueUnlessDontCare(KvScenePtr scene, double value, MicroSeconds transitionTimeUp,
  MicroSeconds transitionTimeDown, bool alwaysApply)
{
  // A scene marked don't-care for this channel's index leaves the channel untouched.
  if (scene && scene->hasSceneValueFlag(static_cast<int>(channelIndex), sceneValueFlagDontCare)) return;
  setChannelValue(value, transitionTimeUp, transitionTimeDown, alwaysApply);
}

void ChannelBehaviour::takeRequestedValue(double value, MicroSeconds transitionTime)
{
  // A channel that has never been synced or applied has no known start, so the transition starts
  // at the new value itself. Progress stays at 1 until transitionStep(0) starts the run.
  previousChannelValue = channelLastSync != 0 ? transitionalValue() : value;
  transitionProgress = 1;
  cachedChannelValue = value;
  nextTransitionTime = transitionTime;
  channelUpdatePending = true;
}

// Returns the resulting value even when it is unchanged, so a dim already at a limit gives back
// the limit.
double ChannelBehaviour::dimChannelValue(double increment, MicroSeconds transitionTime)
{
  double value = cachedChannelValue + increment;
  if (!wrapsAround()) {
    double maximum = getMax();
    // A downward dim stops at minimumDim rather than at the minimum, and an upward one at the
    // maximum: 98 + 5 gives 100.
    if (value < minimumDim()) value = minimumDim();
    else if (value > maximum) value = maximum;
  }
  else {
    value = valueInRange(value);
  }
  if (value != cachedChannelValue) takeRequestedValue(value, transitionTime);
  return value;
}

void ChannelBehaviour::setNeedsApplying(MicroSeconds transitionTime)
{
  channelUpdatePending = true;
  // A negative time keeps the transition time set before.
  if (transitionTime >= 0) nextTransitionTime = transitionTime;
}

// MARK: hardware reports

void ChannelBehaviour::syncChannelValue(double value, bool alwaysSync)
{
  // A pending request is kept against a hardware report unless alwaysSync is set, so a stale
  // reading cannot overwrite a value not yet applied.
  if (channelUpdatePending && !alwaysSync) return;
  if ((value != cachedChannelValue || LOGENABLED(LOG_DEBUG_LVL)) && LOGENABLED(LOG_INFO_LVL)) {
    output.getDevice().entityLog(LOG_INFO_LVL, "Channel '%s': cached value synchronized from %0.2f -> %0.2f",
      getName(), cachedChannelValue, value);
  }
  // a cyclic value reported at the end of its range (hue 360) is its start
  value = valueInRange(value);
  cachedChannelValue = value;
  // A report ends any transition: the start equals the target and progress is 1.
  previousChannelValue = value;
  transitionProgress = 1;
  channelUpdatePending = false;
  channelLastSync = MainLoop::now();
}

void ChannelBehaviour::channelValueApplied(bool anyway)
{
  // anyway refreshes the sync time even when no request was pending, and logs nothing.
  if (!channelUpdatePending && !anyway) return;
  bool wasPending = channelUpdatePending;
  channelUpdatePending = false;
  channelLastSync = MainLoop::now();
  if (!anyway && wasPending && LOGENABLED(LOG_INFO_LVL)) {
    output.getDevice().entityLog(LOG_INFO_LVL, "Channel '%s' has applied new value %0.2f to hardware%s", getName(),
      cachedChannelValue, inTransition() ? " (still in transition)" : " (complete)");
  }
}

bool ChannelBehaviour::getChannelValueBool() const
{
  // The threshold is half the span: on 0..100, 50 counts as on and 49.9 as off.
  return cachedChannelValue >= (getMax() - getMin()) / 2;
}

void ChannelBehaviour::syncChannelValueBool(bool value, bool alwaysSync)
{
  // A report that matches the present on or off state changes nothing, so a dimmed 40 stays 40
  // when the hardware reports off.
  if (getChannelValueBool() == value) return;
  syncChannelValue(value ? getMax() : getMin(), alwaysSync);
}

// MARK: transitions

double ChannelBehaviour::transitionalValue() const
{
  if (!inTransition()) return cachedChannelValue;
  double distance = cachedChannelValue - previousChannelValue;
  if (!wrapsAround()) return previousChannelValue + transitionProgress * distance;
  double minimum = getMin();
  double maximum = getMax();
  double range = maximum - minimum;
  // Example on 0..360 from 350 to 10: the distance of -340 is more than half the range, so it
  // becomes 20; at progress 0.5 the result is 360, which wraps to 0.
  if (range / 2 < std::fabs(distance)) {
    // the shorter way leads across the wrap point
    distance = distance > 0 ? -(range - distance) : range + distance;
  }
  double result = previousChannelValue + transitionProgress * distance;
  if (result >= maximum) result -= range;
  else if (result < minimum) result += range;
  return result;
}

bool ChannelBehaviour::transitionStep(double stepSize)
{
  // A step of zero or less starts a transition at progress 0 and reports it as running.
  if (stepSize <= 0) {
    transitionProgress = 0;
    return true;
  }
  if (!inTransition()) return false;
  setTransitionProgress(transitionProgress + stepSize);
  // Returns false once progress has reached 1.
  return inTransition();
}

void ChannelBehaviour::setTransitionProgress(double progress)
{
  if (progress < 0) progress = 0;
  if (progress >= 1) {
    progress = 1;
    // Reaching the end moves the start onto the target, which ends the transition.
    previousChannelValue = cachedChannelValue;
  }
  transitionProgress = progress;
}

void ChannelBehaviour::setTransitionValue(double value, bool isInitial)
{
  if (isInitial) {
    previousChannelValue = value;
    transitionProgress = 0;
    return;
  }
  double span = cachedChannelValue - previousChannelValue;
  // Progress is derived from a reported value: from 20 toward 60, a value of 50 gives 0.75; an
  // empty span counts as finished.
  setTransitionProgress(span == 0 ? 1 : (value - previousChannelValue) / span);
}

// MARK: texts

std::string ChannelBehaviour::description() const
{
  return formatString("Channel '%s' (channelType=%d): min: %0.1f, max: %0.1f, resolution: %0.3f", getName(),
    getChannelType(), getMin(), getMax(), resolution);
}

std::string ChannelBehaviour::getStatusText() const
{
  int decimals = 0;
  if (resolution > 0) {
    // The 0.99 rounds up: resolution 0.1 gives 1 decimal, 0.01 gives 2, 0.5 gives 1, and 1 gives
    // 0.
    decimals = static_cast<int>(-std::log10(resolution) + 0.99);
    if (decimals < 0) decimals = 0;
  }
  return formatString("%0.*f %s", decimals, cachedChannelValue, unitName(getChannelUnit(), true).c_str());
}

// MARK: properties

size_t ChannelBehaviour::groupOf(const PropertyDescriptorPtr& parentDescriptor)
{
  // The group is the field key of the grandparent descriptor; with no grandparent the result is 0,
  // which matches no group, so only the inherited properties apply.
  if (!parentDescriptor || !parentDescriptor->parentDescriptor) return 0;
  return parentDescriptor->parentDescriptor->fieldKey();
}

int ChannelBehaviour::propertyCount(int domain, const PropertyDescriptorPtr& parentDescriptor)
{
  int own = 0;
  switch (groupOf(parentDescriptor)) {
    case descriptionsGroupKey: own = numDescriptionRows; break;
    case statesGroupKey: own = numStateRows; break;
    default: break;
  }
  // Each group adds its own rows to the inherited count.
  return inherited::propertyCount(domain, parentDescriptor) + own;
}

PropertyDescriptorPtr ChannelBehaviour::descriptorAt(int propIndex, int domain,
  const PropertyDescriptorPtr& parentDescriptor)
{
  switch (groupOf(parentDescriptor)) {
    case descriptionsGroupKey:
      return chainedDescriptorAt<inherited>(this, propIndex, domain, parentDescriptor, descriptionRows);
    case statesGroupKey:
      return chainedDescriptorAt<inherited>(this, propIndex, domain, parentDescriptor, stateRows);
    default:
      return inherited::descriptorAt(propIndex, domain, parentDescriptor);
  }
}

bool ChannelBehaviour::accessValue(PropertyAccessMode mode, const ApiValuePtr& propValue,
  const PropertyDescriptorPtr& descriptor)
{
  if (!descriptor->hasObjectKey(&channelKey)) return inherited::accessValue(mode, propValue, descriptor);
  if (mode != accessRead) {
    // Only the value can be written; writes to any other channel property are refused.
    if (descriptor->fieldKey() != valueFieldKey) return false;
    double value = propValue->doubleValue();
    if (!std::isfinite(value)) return false;   // no channel can take it
    // The write uses the output's transition time, and alwaysApply makes even an unchanged value
    // be applied again.
    setChannelValue(value, output.getTransitionTime(), true);
    return true;
  }
  switch (descriptor->fieldKey()) {
    case nameFieldKey: propValue->setStringValue(getName()); return true;
    case channelIndexFieldKey:
      // API 3 and later hide channelIndex, while kvIndex shows the same index in every version.
      if (descriptor->getApiVersion() >= 3) return false;
      propValue->setUint64Value(channelIndex);
      return true;
    case kvIndexFieldKey: propValue->setUint64Value(channelIndex); return true;
    case channelTypeFieldKey: propValue->setUint64Value(static_cast<uint64_t>(getChannelType())); return true;
    case siUnitFieldKey: propValue->setStringValue(unitName(getChannelUnit(), false)); return true;
    case symbolFieldKey: propValue->setStringValue(unitName(getChannelUnit(), true)); return true;
    case minFieldKey: propValue->setDoubleValue(getMin()); return true;
    case maxFieldKey: propValue->setDoubleValue(getMax()); return true;
    case resolutionFieldKey: propValue->setDoubleValue(resolution); return true;
    // Reads the computed value, not the cached target.
    case valueFieldKey: propValue->setDoubleValue(getComputedChannelValue()); return true;
    case ageFieldKey:
      // Null until the first sync or apply, and after that the seconds since it.
      if (channelLastSync == 0) propValue->setNull();
      else propValue->setDoubleValue(static_cast<double>(MainLoop::now() - channelLastSync) / Second);
      return true;
    default: return inherited::accessValue(mode, propValue, descriptor);
  }
}

} // namespace ruk
