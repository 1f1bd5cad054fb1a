#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "rukvdc/vdc_common/behaviours/channel_behaviour.hpp"
#include "rukvdc/vdc_common/behaviours/kv_behaviour.hpp"
#include "rukvdc/vdc_common/device/model_features.hpp"

namespace ruk {

class KvScene;
using KvScenePtr = boost::intrusive_ptr<KvScene>;

/// Hardware function code of an output (property "function").
using OutputFunction = int;
/// Usage hint of an output (property "outputUsage").
using VdcUsageHint = int;
/// How an output uses its channel values; subclasses give further values a meaning.
using OutputMode = int;
enum : int {
  outputModeDisabled = 0,
  outputModeBinary = 1,
  outputModeDefault = 127   // stored value that stands for the output's default mode
};

class OutputBehaviour;
using OutputBehaviourPtr = boost::intrusive_ptr<OutputBehaviour>;

/// A device's one output: owns the channels, describes the output hardware, keeps mode, group
/// membership, local priority and the transition time for API writes, and moves scene values into
/// the channels and back. Subclasses (lights, shades...) add channels and refine scene handling.
class OutputBehaviour : public KvBehaviour
{
  typedef KvBehaviour inherited;

public:
  explicit OutputBehaviour(Device& device);
  ~OutputBehaviour() override;

  /// The hardware description; called by subclass constructors.
  void configureOutput(OutputFunction function, OutputMode defaultMode, VdcUsageHint usage, bool variableRamp,
    double maxPower);
  OutputFunction getOutputFunction() const { return outputFunction; }
  VdcUsageHint getOutputUsage() const { return outputUsage; }

  // ---- channels

  /// Numbers the channel with the current count and appends it.
  void addChannel(ChannelBehaviourPtr channel);
  size_t channelCount() const { return channels.size(); }
  /// Null beyond the count, or with pendingApplyOnly for a channel that needs no apply.
  ChannelBehaviourPtr channelAt(size_t index, bool pendingApplyOnly) const;
  /// Type 0 is the first channel; otherwise the first channel of the type (no further search when
  /// that one fails the pendingApplyOnly test).
  ChannelBehaviourPtr channelOfType(ChannelType type, bool pendingApplyOnly) const;
  /// "0" is the first channel and "#<n>" channel n, both whether pending or not; anything else the
  /// first channel with that id.
  ChannelBehaviourPtr channelWithId(const std::string& id, bool pendingApplyOnly) const;

  // ---- groups, mode, priority, transition time

  /// Groups outside 0..63 are never members.
  bool isMember(int group) const;
  void setGroupMembership(int group, bool isMember);
  void resetGroupMembership();
  uint64_t getGroupMask() const { return outputGroups; }
  OutputMode effectiveOutputMode() const;
  OutputMode getStoredOutputMode() const { return outputMode; }
  /// Mode 127 (default) counts as enabled.
  bool isEnabled() const { return outputMode != outputModeDisabled; }
  void setLocalPriority(bool priority) { localPriority = priority; }
  bool hasLocalPriority() const { return localPriority; }
  bool getPushChanges() const { return pushChanges; }
  /// Transition time for channel values written through the API.
  MicroSeconds getTransitionTime() const { return transitionTime; }
  void setTransitionTime(MicroSeconds time) { transitionTime = time; }

  // ---- scenes

  /// False for a null scene, else applyScene.
  bool applySceneValues(KvScenePtr scene);

  // ---- what subclasses refine

  /// Changes the mode; a change of the effective mode re-applies every channel.
  virtual void setOutputMode(OutputMode mode);
  virtual double valueForOutputMode(double channelValue, int channelIndex);
  virtual Tristate featureEnabled(ModelFeature feature);
  virtual void runSceneActions(KvScenePtr scene, SimpleCallback done);
  virtual void cancelSceneActions() {}
  /// Moves the channel values into the scene, re-reading them from the hardware first when fromDevice.
  virtual void captureScene(KvScenePtr scene, bool fromDevice, SimpleCallback done);
  virtual void switchOnAtMinimum(KvScenePtr scene) { (void)scene; }
  virtual bool canDim(ChannelBehaviourPtr channel) { (void)channel; return true; }
  /// True when channel values changed and must be applied.
  virtual bool processControlValue(const std::string& name, double value);
  virtual void identify() {}
  /// Loads the scene's values into the channels for the commands that carry values.
  virtual bool applyScene(KvScenePtr scene);
  virtual void channelsFromScene(KvScenePtr scene);
  virtual void channelsToScene(KvScenePtr scene);

  // ---- KvBehaviour

  BehaviourType getType() const override { return behaviourOutput; }
  std::string getStatusText() const override;
  std::string description() const override;

  // ---- property container

  int propertyCount(int domain, const PropertyDescriptorPtr& parentDescriptor) override;
  PropertyDescriptorPtr descriptorAt(int propIndex, int domain, const PropertyDescriptorPtr& parentDescriptor) override;
  PropertyDescriptorPtr descriptorNamed(const std::string& propMatch, int& startIndex, int domain,
    PropertyAccessMode mode, const PropertyDescriptorPtr& parentDescriptor) override;
  PropertyContainerPtr subContainer(PropertyDescriptorPtr& descriptor, int& domain) override;
  bool accessValue(PropertyAccessMode mode, const ApiValuePtr& propValue,
    const PropertyDescriptorPtr& descriptor) override;

  // ---- persistence (table "OutputSettings")

  const char* sqlTableName() override;
  size_t fieldCount() override;
  const ColumnSpec* fieldAt(size_t index) override;
  /// Hands the whole "outputFlags" value back as common flags, for subclasses to take their bits.
  void readRow(sqlite3pp::query::iterator& row, int& index, uint64_t* commonFlags) override;
  /// Stores the subclass's common flags with bit 0 for pushChanges.
  void bindRow(sqlite3pp::statement& statement, int& index, const char* parentIdentifier,
    uint64_t commonFlags) override;

protected:
  std::vector<ChannelBehaviourPtr> channels;   // owned; position = channel index
  OutputFunction outputFunction = 0;
  VdcUsageHint outputUsage = 0;
  OutputMode defaultOutputMode = outputModeBinary;   // in force while outputMode is 127
  bool variableRamp = false;
  double maxPower = -1;                // -1: unknown

private:
  void continueCapture(KvScenePtr scene, SimpleCallback done);
  bool accessGroup(PropertyAccessMode mode, ApiValuePtr propValue, PropertyDescriptorPtr descriptor);

  OutputMode outputMode = outputModeDefault;   // stored
  bool pushChanges = false;            // stored in bit 0 of "outputFlags"
  uint64_t outputGroups = 0;           // stored; bit n: member of group n
  bool localPriority = false;          // state only
  MicroSeconds transitionTime = 0;     // state only
};

} // namespace ruk
