#pragma once

#include <cstdint>
#include <string>

#include "rukutils/persistent_params.hpp"
#include "rukvdc/vdc_common/property/property_container.hpp"

namespace ruk {

class Device;
class OutputBehaviour;
class SceneDeviceSettings;

/// Number of a scene; the default table covers 0 to 80, higher numbers take the defaults of 80.
using SceneNumber = uint8_t;
/// Area of an area scene, 1 to 4; 0 for none.
using SceneArea = uint8_t;

/// What calling a scene does.
enum SceneCommand : int {
  sceneCmdNone = 0,           // no output action
  sceneCmdInvoke = 1,         // load the scene's values
  sceneCmdOff = 2,
  sceneCmdMin = 3,
  sceneCmdMax = 4,
  sceneCmdIncrement = 5,      // dim up
  sceneCmdDecrement = 6,      // dim down
  sceneCmdAreaContinue = 7,   // keep an area dimming going
  sceneCmdStop = 8,           // stop dimming
  sceneCmdLikeInvoke = 9      // loads values like invoke
};

// bits of a scene's common flags (column "commonFlags")
enum : uint32_t {
  sceneFlagDontCare = 0x1,              // calling the scene leaves the output unchanged
  sceneFlagIgnoreLocalPriority = 0x2,   // applied even while the output has local priority
  sceneFlagChannelDontCare = 0x100      // shifted by the channel index: that channel's value is not applied
};

/// Per-channel flags of a scene value.
enum : uint32_t {
  sceneValueFlagDontCare = 0x1
};

/// Highest channel index that can carry a per-channel flag: the bit must fit the 32-bit flags word.
constexpr int maxFlaggedChannelIndex = 23;

class KvScene;
using KvScenePtr = boost::intrusive_ptr<KvScene>;

/// The "channels" property of a scene: one element per output channel, named by the channel's API
/// id, with its scene value and dontCare flag.
class SceneChannels : public PropertyContainer
{
  typedef PropertyContainer inherited;

public:
  explicit SceneChannels(KvScene& scene) : scene(scene) {}

  int propertyCount(int domain, const PropertyDescriptorPtr& parentDescriptor) override;
  PropertyDescriptorPtr descriptorAt(int propIndex, int domain, const PropertyDescriptorPtr& parentDescriptor) override;
  PropertyContainerPtr subContainer(PropertyDescriptorPtr& descriptor, int& domain) override;
  bool accessValue(PropertyAccessMode mode, const ApiValuePtr& propValue,
    const PropertyDescriptorPtr& descriptor) override;

  /// Marks the "channels" row of a scene.
  static char listKey;

private:
  KvScene& scene;                     // owner; not owned
};

/// A scene of one device: number, command, area, flags and one value per output channel, stored as
/// a row of its class's table once it was changed after its defaults were set.
class KvScene : public PropertyContainer, public PersistentParams
{
  typedef PropertyContainer inherited;

public:
  KvScene(SceneDeviceSettings& settings, SceneNumber sceneNo);
  ~KvScene() override;

  Device& getDevice() const;
  /// The device's output; null without one.
  OutputBehaviour* getOutputBehaviour() const;

  uint32_t getSceneFlags() const { return globalSceneFlags; }
  /// Sets or clears the bits of mask in the common flags, marking the scene dirty on a change.
  void setSceneFlag(uint32_t mask, bool set);
  bool isDontCare() const { return (globalSceneFlags & sceneFlagDontCare) != 0; }
  void setDontCare(bool dontCare) { setSceneFlag(sceneFlagDontCare, dontCare); }
  bool ignoresLocalPriority() const { return (globalSceneFlags & sceneFlagIgnoreLocalPriority) != 0; }
  void setIgnoreLocalPriority(bool ignore) { setSceneFlag(sceneFlagIgnoreLocalPriority, ignore); }
  /// True when the channel's scene value flags share a bit with flag.
  bool hasSceneValueFlag(int channelIndex, uint32_t flag) { return (sceneValueFlags(channelIndex) & flag) != 0; }

  // ---- what scene classes define or refine

  /// Number of values = the device's channel count (0 without output).
  virtual int sceneValueCount();
  virtual uint32_t sceneValueFlags(int channelIndex);
  virtual void setSceneValueFlags(int channelIndex, uint32_t flagMask, bool set);
  virtual double sceneValue(int channelIndex) = 0;
  virtual void setSceneValue(int channelIndex, double value) = 0;
  /// Number, command invoke and area 0, then clean; subclasses add their defaults and end clean.
  virtual void setDefaultSceneValues(SceneNumber sceneNo);

  // ---- property container

  int propertyCount(int domain, const PropertyDescriptorPtr& parentDescriptor) override;
  PropertyDescriptorPtr descriptorAt(int propIndex, int domain, const PropertyDescriptorPtr& parentDescriptor) override;
  PropertyContainerPtr subContainer(PropertyDescriptorPtr& descriptor, int& domain) override;
  bool accessValue(PropertyAccessMode mode, const ApiValuePtr& propValue,
    const PropertyDescriptorPtr& descriptor) override;

  // ---- persistence: keys "parentID" and "sceneNo", field "commonFlags"; each class names its table

  size_t keyCount() override;
  const ColumnSpec* keyAt(size_t index) override;
  size_t fieldCount() override;
  const ColumnSpec* fieldAt(size_t index) override;
  /// Sets the defaults of the row's scene number before the stored values are read over them.
  void readRow(sqlite3pp::query::iterator& row, int& index, uint64_t* commonFlags) override;
  void bindRow(sqlite3pp::statement& statement, int& index, const char* parentIdentifier,
    uint64_t commonFlags) override;

  SceneNumber sceneNo;                // stored key
  SceneCommand sceneCmd = sceneCmdInvoke;   // from the defaults; not stored
  SceneArea sceneArea = 0;            // from the defaults; not stored

protected:
  SceneDeviceSettings& settings;      // holds the scene; not owned
  uint32_t globalSceneFlags = 0;      // stored as "commonFlags"

private:
  boost::intrusive_ptr<SceneChannels> sceneChannels;   // owned; the "channels" property
};

} // namespace ruk
