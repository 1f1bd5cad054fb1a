#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "rukutils/main_loop.hpp"
#include "rukutils/value_units.hpp"
#include "rukvdc/vdc_common/property/property_container.hpp"

namespace ruk {

class OutputBehaviour;
class KvScene;
using KvScenePtr = boost::intrusive_ptr<KvScene>;

/// Kind of an output channel (brightness, hue, position...); the concrete channel classes define the
/// numbers. 0 stands for "the output's first channel" in lookups.
using ChannelType = int;

class ChannelBehaviour;
using ChannelBehaviourPtr = boost::intrusive_ptr<ChannelBehaviour>;

/// One output channel: a value with type, unit, range and resolution as the vkVM requests it and the
/// hardware reports it. Keeps a requested value until the device has applied it, and the start of a
/// running transition so that the value within it can be computed.
class ChannelBehaviour : public PropertyContainer
{
  typedef PropertyContainer inherited;
  friend class OutputBehaviour;   // numbers the channel when adding it

public:
  ChannelBehaviour(OutputBehaviour& output, const std::string& channelId);
  ~ChannelBehaviour() override;

  OutputBehaviour& getOutput() const { return output; }
  size_t getChannelIndex() const { return channelIndex; }
  double getResolution() const { return resolution; }
  void setResolution(double newResolution) { resolution = newResolution; }
  const std::string& getChannelId() const { return channelId; }
  /// The channel's key in the device's lists: its id from API version 3 on (when it has one), else
  /// the channel type.
  std::string getApiId(int apiVersion) const;
  bool isPrimary() const { return channelIndex == 0; }

  // ---- values

  double getChannelValue() const { return cachedChannelValue; }
  /// The value at the present point of a running transition.
  double transitionalValue() const;
  bool inTransition() const { return transitionProgress < 1; }
  /// A step of 0 or less starts a transition; otherwise advances it. True while it still runs.
  bool transitionStep(double stepSize);
  void setTransitionProgress(double progress);
  void setTransitionValue(double value, bool isInitial);
  MicroSeconds transitionTimeToApply() const { return nextTransitionTime; }

  /// Requests a value: rounded to the resolution, wrapped or limited to the range; dropped when it is
  /// closer than one resolution step to the cached value, unless alwaysApply or in a transition.
  void setChannelValue(double value, MicroSeconds transitionTime, bool alwaysApply);
  /// As above, with the up time for a rising and the down time for a falling value.
  void setChannelValue(double value, MicroSeconds transitionTimeUp, MicroSeconds transitionTimeDown, bool alwaysApply);
  /// As above, unless the scene marks this channel dontCare.
  void setChannelValueUnlessDontCare(KvScenePtr scene, double value, MicroSeconds transitionTimeUp,
    MicroSeconds transitionTimeDown, bool alwaysApply);
  /// One dimming step; returns the new value. No rounding, the lower end is minimumDim.
  double dimChannelValue(double increment, MicroSeconds transitionTime);
  /// The hardware reports its value; ignored while a request waits to be applied, unless alwaysSync.
  void syncChannelValue(double value, bool alwaysSync);
  /// The hardware has taken the pending value (or, anyway, is confirmed in step).
  void channelValueApplied(bool anyway);
  bool needsApplying() const { return channelUpdatePending; }
  /// Marks the channel for applying; a transition time of 0 or more replaces the one to use.
  void setNeedsApplying(MicroSeconds transitionTime);

  // ---- what concrete channels define or refine

  virtual ChannelType getChannelType() const = 0;
  virtual UnitCode getChannelUnit() const = 0;
  /// Name in log texts and the property "name".
  virtual const char* getName() const = 0;
  virtual double getMin() const = 0;
  virtual double getMax() const = 0;
  /// Value change per millisecond of dimming: the full range in 7 seconds.
  virtual double dimStepPerMs() const { return (getMax() - getMin()) / 7000; }
  /// Lowest value dimming goes down to.
  virtual double minimumDim() const { return getMin(); }
  /// Cyclic values (hue): requests wrap around instead of being limited.
  virtual bool wrapsAround() const { return false; }
  virtual bool enforceResolution() const { return true; }
  virtual void syncChannelValueBool(bool value, bool alwaysSync);
  /// True from half the span (max - min), measured from zero.
  virtual bool getChannelValueBool() const;
  /// The value shown as state "value".
  virtual double getComputedChannelValue() { return getChannelValue(); }
  virtual std::string description() const;
  virtual std::string getStatusText() const;

  // ---- property container

  int propertyCount(int domain, const PropertyDescriptorPtr& parentDescriptor) override;
  PropertyDescriptorPtr descriptorAt(int propIndex, int domain, const PropertyDescriptorPtr& parentDescriptor) override;
  bool accessValue(PropertyAccessMode mode, const ApiValuePtr& propValue,
    const PropertyDescriptorPtr& descriptor) override;

protected:
  OutputBehaviour& output;            // owner; not owned
  size_t channelIndex = 0;            // position in the output's channel list
  double resolution = 1.0;            // smallest step of the value
  std::string channelId;              // id from API version 3 on; may be empty

private:
  /// Takes a request that passed the checks: the transition starts from the value reached so far.
  void takeRequestedValue(double value, MicroSeconds transitionTime);
  /// The value limited to the range, or wrapped into min..<max for a cyclic channel.
  double valueInRange(double value) const;
  static size_t groupOf(const PropertyDescriptorPtr& parentDescriptor);

  bool channelUpdatePending = false;  // the cached value still has to reach the hardware
  double cachedChannelValue = 0;      // last requested or last reported value
  double previousChannelValue = 0;    // value at the start of the running transition
  double transitionProgress = 1.0;    // 0..1; 1: no transition runs
  MicroSeconds channelLastSync = 0;   // when the hardware last confirmed or reported; 0: never
  MicroSeconds nextTransitionTime = 0;   // transition time for the next apply
};

} // namespace ruk
