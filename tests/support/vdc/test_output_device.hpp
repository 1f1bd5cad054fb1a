#pragma once

// A device with an output and channels for tests of behaviours, scenes and devices: it records every
// apply and read-back the serializer asks of its "hardware", can hold them back until the test
// completes them, and keeps the values the hardware holds.

#include <cmath>
#include <deque>
#include <string>
#include <utility>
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
  struct Shape
  {
    ChannelType type = 1;
    double min = 0;
    double max = 100;
    double resolution = 1;
    bool wraps = false;
    UnitCode unit = 0x0A00;
  };

  TestChannel(OutputBehaviour& output, const std::string& id, Shape shape) :
    ChannelBehaviour(output, id), shape(shape), name(id.empty() ? "test" : id)
  {
    resolution = shape.resolution;
  }

  ChannelType getChannelType() const override { return shape.type; }
  UnitCode getChannelUnit() const override { return shape.unit; }
  const char* getName() const override { return name.c_str(); }
  double getMin() const override { return shape.min; }
  double getMax() const override { return shape.max; }
  bool wrapsAround() const override { return shape.wraps; }

  Shape shape;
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

  TestOutputDevice(Vdc& vdc, const std::string& name, std::vector<TestChannel::Shape> channelShapes,
    SettingsKind kind = sceneSettings, bool withOutput = true) :
    Device(&vdc)
  {
    kvUid.deriveFromName(name, vdc.getKvUid());
    if (kind == sceneSettings) setDeviceSettings(new SceneDeviceSettings(*this));
    if (kind == cmdSceneSettings) setDeviceSettings(new CmdSceneDeviceSettings(*this));
    if (!withOutput) return;
    OutputBehaviourPtr output(new OutputBehaviour(*this));
    for (size_t i = 0; i < channelShapes.size(); i++) {
      output->addChannel(new TestChannel(*output, i == 0 ? "brightness" : "channel" + std::to_string(i),
        channelShapes[i]));
    }
    addBehaviour(output);
    hardwareValues.assign(channelShapes.size(), 0.0);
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

  // ---- what the device answers the vkVM, as the test sets it

  bool isSoftwareRemovable() const override { return removable; }
  std::string deviceClass() const override { return className; }
  uint32_t deviceClassVersion() const override { return classVersion; }

  bool teachInSignal(int8_t variant) override
  {
    teachInVariants.push_back(variant);
    return teachInResult;
  }

  bool processControlValue(const std::string& name, double value) override
  {
    controlValues.emplace_back(name, value);
    return controlValueResult;
  }

  void identify() override
  {
    identifyCalls++;
    Device::identify();
  }

  std::string getConfigurationId() const override { return configurationId; }

  /// Takes one of the offered configurations; the base refuses anything else.
  ErrorPtr setConfiguration(const std::string& id) override
  {
    for (auto& offered : configurations) {
      if (offered.first != id) continue;
      configurationId = id;
      return ErrorPtr();
    }
    return Device::setConfiguration(id);
  }

  /// The offered configurations; completes at once unless holdConfigurations.
  void getConfigurationDescriptions(DeviceConfigurationList& list, StatusCallback statusCB) override
  {
    configurationRequests++;
    list.clear();
    for (auto& offered : configurations) list.push_back(new DeviceConfigurationDescriptor(offered.first, offered.second));
    if (holdConfigurations) pendingConfigurations = statusCB;
    else if (statusCB) statusCB(ErrorPtr());
  }

  void completeConfigurations()
  {
    StatusCallback done = pendingConfigurations;
    pendingConfigurations = nullptr;
    if (done) done(ErrorPtr());
  }

  /// Number of configurations held for a property read now.
  size_t heldConfigurations() const { return configurationList.size(); }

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
    pendingConfigurations = nullptr;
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
  bool removable = false;
  std::string className;
  uint32_t classVersion = 0;
  bool teachInResult = false;
  std::vector<int> teachInVariants;
  bool controlValueResult = false;
  std::vector<std::pair<std::string, double>> controlValues;
  int identifyCalls = 0;
  std::string configurationId;
  std::vector<std::pair<std::string, std::string>> configurations;   // id and description
  bool holdConfigurations = false;
  StatusCallback pendingConfigurations;
  int configurationRequests = 0;
};

/// A property access on the container's tree as "getProperty" and "setProperty" reach it, for trees
/// that complete at once: the answer of a read (null for writes), the error through error.
inline ApiValuePtr accessTree(PropertyContainer& container, PropertyAccessMode mode, ApiValuePtr query,
  int apiVersion, ErrorPtr* error = nullptr)
{
  ApiValuePtr answer;
  ErrorPtr status;
  container.accessProperty(mode, query, 0, apiVersion, [&](ApiValuePtr result, ErrorPtr err) {
    answer = result;
    status = err;
  });
  if (error) *error = status;
  return answer;
}

} // namespace ruk
