#pragma once

// A device with an output and channels for tests of behaviours, scenes and devices: it records every
// apply and read-back the serializer asks of its "hardware", can hold them back until the test
// completes them, and keeps the values the hardware holds. A stand-in for the device's property levels
// reaches the output, the channels and the scenes through property queries.

#include <cmath>
#include <deque>
#include <string>
#include <vector>

#include "rukvdc/vdc_common/behaviours/channel_behaviour.hpp"
#include "rukvdc/vdc_common/behaviours/output_behaviour.hpp"
#include "rukvdc/vdc_common/device/cmd_scene_device_settings.hpp"
#include "rukvdc/vdc_common/device/scene_device_settings.hpp"
#include "rukvdc/vdc_common/host/device.hpp"
#include "rukvdc/vdc_common/host/vdc.hpp"
#include "rukvdc/vdc_common/host/vdc_host.hpp"

namespace ruk {

/// A channel whose type, range, resolution and wrapping the test chooses.
class TestChannel : public ChannelBehaviour
{
public:
  struct Spec
  {
    ChannelType type = 1;
    double min = 0;
    double max = 100;
    double resolution = 1;
    bool wraps = false;
    UnitCode unit = 0x0A00;
  };

  TestChannel(OutputBehaviour& output, const std::string& id, Spec spec) :
    ChannelBehaviour(output, id), spec(spec), name(id.empty() ? "test" : id)
  {
    resolution = spec.resolution;
  }

  ChannelType getChannelType() const override { return spec.type; }
  UnitCode getChannelUnit() const override { return spec.unit; }
  const char* getName() const override { return name.c_str(); }
  double getMin() const override { return spec.min; }
  double getMax() const override { return spec.max; }
  bool wrapsAround() const override { return spec.wraps; }

  Spec spec;
  std::string name;
};
using TestChannelPtr = boost::intrusive_ptr<TestChannel>;

class TestOutputDevice;
using TestOutputDevicePtr = boost::intrusive_ptr<TestOutputDevice>;

/// A device with a plain output and the channels it was given; scene settings unless told otherwise.
class TestOutputDevice : public Device
{
public:
  enum SettingsKind { plainSettings, sceneSettings, cmdSceneSettings };

  /// One hardware write: the values of the channels that needed applying (NaN for the others).
  struct Apply
  {
    std::vector<double> values;
    bool forDimming;
    MicroSeconds at;
  };

  TestOutputDevice(Vdc& vdc, const std::string& name, std::vector<TestChannel::Spec> channelSpecs,
    SettingsKind kind = sceneSettings, bool withOutput = true) :
    Device(&vdc)
  {
    kvUid.deriveFromName(name, vdc.getKvUid());
    if (kind == sceneSettings) setDeviceSettings(new SceneDeviceSettings(*this));
    if (kind == cmdSceneSettings) setDeviceSettings(new CmdSceneDeviceSettings(*this));
    if (!withOutput) return;
    OutputBehaviourPtr output(new OutputBehaviour(*this));
    for (size_t i = 0; i < channelSpecs.size(); i++) {
      output->addChannel(new TestChannel(*output, i == 0 ? "brightness" : "channel" + std::to_string(i),
        channelSpecs[i]));
    }
    addBehaviour(output);
    hardwareValues.assign(channelSpecs.size(), 0.0);
  }

  bool identifyDevice(IdentifyDeviceCallback identifyCB) override
  {
    (void)identifyCB;
    return true;
  }

  std::string deviceTypeIdentifier() const override { return typeIdentifier; }

  /// Writes the pending channels into hardwareValues; completes at once unless holdApply.
  void applyChannelValues(SimpleCallback done, bool forDimming) override
  {
    Apply apply{std::vector<double>(channelCount(), std::nan("")), forDimming, MainLoop::now()};
    for (int i = 0; i < channelCount(); i++) {
      ChannelBehaviourPtr channel = channelAt(i, true);
      if (!channel) continue;
      apply.values[i] = channel->getChannelValue();
      hardwareValues[i] = channel->getChannelValue();
      channel->channelValueApplied(false);
    }
    applies.push_back(apply);
    if (holdApply) pendingApplies.push_back(done);
    else if (done) done();
  }

  /// Reports hardwareValues to the channels; completes at once unless holdSync.
  void syncChannelValues(SimpleCallback done) override
  {
    syncs++;
    for (int i = 0; i < channelCount(); i++) channelAt(i, false)->syncChannelValue(hardwareValues[i], false);
    if (holdSync) pendingSyncs.push_back(done);
    else if (done) done();
  }

  bool prepareSceneCall(KvScenePtr scene) override
  {
    preparedScenes.push_back(scene->sceneNo);
    return prepareResult;
  }

  void handleNotification(VdcApiConnectionPtr connection, const std::string& notification,
    ApiValuePtr params) override
  {
    notifications.push_back(notification);
    Device::handleNotification(connection, notification, params);
  }

  void completeApply()
  {
    SimpleCallback done = pendingApplies.front();
    pendingApplies.pop_front();
    if (done) done();
  }

  void completeSync()
  {
    SimpleCallback done = pendingSyncs.front();
    pendingSyncs.pop_front();
    if (done) done();
  }

  /// Drops held completions (they hold the device).
  void dropPending()
  {
    pendingApplies.clear();
    pendingSyncs.clear();
  }

  TestChannel& channel(int index) { return static_cast<TestChannel&>(*channelAt(index, false)); }
  SceneDeviceSettings& scenes() { return *getSceneDeviceSettings(); }

  std::string typeIdentifier = "testdevice";
  bool holdApply = false;
  bool holdSync = false;
  bool prepareResult = true;
  std::vector<double> hardwareValues;
  std::vector<Apply> applies;
  int syncs = 0;
  std::vector<int> preparedScenes;
  std::vector<std::string> notifications;
  std::deque<SimpleCallback> pendingApplies;
  std::deque<SimpleCallback> pendingSyncs;
};

/// The device's property levels that lead to its output, channels and scenes, as the vkVM addresses
/// them: "outputDescription", "outputSettings", "outputState", "channelDescriptions", "channelStates"
/// and "scenes". Writes below it are reported to the device as the device's own tree would.
class TestBehaviourTree : public PropertyContainer
{
public:
  explicit TestBehaviourTree(Device& device) : device(device) {}

  int propertyCount(int domain, PropertyDescriptorPtr parent) override
  {
    (void)domain;
    if (parent->hasObjectKey(&Device::channelListKey)) return device.channelCount();
    if (parent->hasObjectKey(&Device::sceneListKey)) return 92;
    return static_cast<int>(sizeof(rows()) / sizeof(rows()[0]));
  }

  PropertyDescriptorPtr descriptorAt(int index, int domain, PropertyDescriptorPtr parent) override
  {
    if (index < 0 || index >= propertyCount(domain, parent)) return PropertyDescriptorPtr();
    if (parent->hasObjectKey(&Device::channelListKey) || parent->hasObjectKey(&Device::sceneListKey)) {
      DynamicPropertyDescriptor* element = new DynamicPropertyDescriptor(parent);
      PropertyDescriptorPtr result(element);
      bool channels = parent->hasObjectKey(&Device::channelListKey);
      element->propertyName = channels ? device.channelAt(index, false)->getApiId(parent->getApiVersion())
                                       : std::to_string(index);
      element->propertyType = apiValueObject;
      element->propertyFieldKey = static_cast<size_t>(index);
      element->propertyObjectKey = channels ? &Device::channelListKey : &Device::sceneListKey;
      return result;
    }
    return new StaticPropertyDescriptor(&rows()[index], parent);
  }

  PropertyContainerPtr subContainer(PropertyDescriptorPtr& descriptor, int& domain) override
  {
    (void)domain;
    bool element = descriptor->parentDescriptor && descriptor->parentDescriptor->hasObjectKey(descriptor->objectKey());
    if (descriptor->hasObjectKey(&outputRowKey())) return device.getOutput();
    if (descriptor->hasObjectKey(&Device::channelListKey)) {
      if (!element) return PropertyContainerPtr(this);
      return device.channelAt(static_cast<int>(descriptor->fieldKey()), false);
    }
    if (descriptor->hasObjectKey(&Device::sceneListKey)) {
      if (!element) return PropertyContainerPtr(this);
      SceneDeviceSettingsPtr scenes = device.getSceneDeviceSettings();
      if (!scenes) return PropertyContainerPtr();
      return scenes->getScene(static_cast<SceneNumber>(descriptor->fieldKey()));
    }
    return PropertyContainerPtr();
  }

  ErrorPtr propertyWritten(PropertyAccessMode mode, PropertyDescriptorPtr descriptor, int domain,
    PropertyContainerPtr container) override
  {
    return device.propertyWritten(mode, descriptor, domain, container);
  }

  /// Synchronous access; the answer of a read, or the error.
  ApiValuePtr access(PropertyAccessMode mode, ApiValuePtr query, int apiVersion, ErrorPtr* error = nullptr)
  {
    ApiValuePtr answer;
    ErrorPtr status;
    accessProperty(mode, query, 0, apiVersion, [&](ApiValuePtr result, ErrorPtr err) {
      answer = result;
      status = err;
    });
    if (error) *error = status;
    return answer;
  }

private:
  static char& outputRowKey()
  {
    static char key;
    return key;
  }

  static const PropertyTableRow (&rows())[6]
  {
    static const PropertyTableRow table[6] = {
      {"outputDescription", apiValueObject, descriptionsGroupKey, &outputRowKey()},
      {"outputSettings", apiValueObject, settingsGroupKey, &outputRowKey()},
      {"outputState", apiValueObject, statesGroupKey, &outputRowKey()},
      {"channelDescriptions", apiValueObject | propFlagContainer, descriptionsGroupKey, &Device::channelListKey},
      {"channelStates", apiValueObject | propFlagContainer, statesGroupKey, &Device::channelListKey},
      {"scenes", apiValueObject | propFlagContainer, 9, &Device::sceneListKey}
    };
    return table;
  }

  Device& device;                     // not owned
};
using TestBehaviourTreePtr = boost::intrusive_ptr<TestBehaviourTree>;

} // namespace ruk
