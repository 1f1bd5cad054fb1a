#pragma once

// A device for tests of output behaviours (lights, shades, ventilation): it carries the output and the
// scene settings a test installs, records every hardware write the serializer asks for, and lets the
// test take over the write (a blind device hands it to its behaviour's sequencer). A fixture makes
// such devices on a host with its parameter store in a temporary directory, on the test clock, and
// reloads them from that store.

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "rukvdc/vdc_common/behaviours/output_behaviour.hpp"
#include "rukvdc/vdc_common/host/device.hpp"
#include "test_output_device.hpp"
#include "vdc_host_test_support.hpp"

namespace ruk {

class RecordingOutputDevice;
using RecordingOutputDevicePtr = boost::intrusive_ptr<RecordingOutputDevice>;

class RecordingOutputDevice : public Device
{
public:
  /// One hardware write: per channel the value and transition time (NaN and -1 for channels that did
  /// not need applying).
  struct Apply
  {
    std::vector<double> values;
    std::vector<MicroSeconds> transitions;
    bool forDimming;
    MicroSeconds at;
  };
  /// Takes over a hardware write; must call done exactly once.
  using ApplyHandler = std::function<void(SimpleCallback done, bool forDimming)>;

  RecordingOutputDevice(Vdc& vdc, const std::string& name) : Device(&vdc)
  {
    kvUid.deriveFromName(name, vdc.getKvUid());
  }

  /// The settings first: default scenes look at the output only once it is there.
  void install(DeviceSettingsPtr newSettings, OutputBehaviourPtr output)
  {
    setDeviceSettings(newSettings);
    addBehaviour(output);
  }

  bool identifyDevice(IdentifyDeviceCallback identifyCB) override
  {
    (void)identifyCB;
    return true;
  }

  void applyChannelValues(SimpleCallback done, bool forDimming) override
  {
    Apply apply{std::vector<double>(channelCount(), std::nan("")), std::vector<MicroSeconds>(channelCount(), -1),
      forDimming, MainLoop::now()};
    for (int i = 0; i < channelCount(); i++) {
      ChannelBehaviourPtr channel = channelAt(i, true);
      if (!channel) continue;
      apply.values[i] = channel->getChannelValue();
      apply.transitions[i] = channel->transitionTimeToApply();
    }
    applies.push_back(apply);
    if (applyHandler) {
      applyHandler(done, forDimming);
      return;
    }
    for (int i = 0; i < channelCount(); i++) {
      ChannelBehaviourPtr channel = channelAt(i, true);
      if (channel) channel->channelValueApplied(false);
    }
    if (done) done();
  }

  void syncChannelValues(SimpleCallback done) override
  {
    syncs++;
    if (done) done();
  }

  /// The value channel index had in the last write that applied it; NaN when none did.
  double lastApplied(int index) const
  {
    for (auto apply = applies.rbegin(); apply != applies.rend(); ++apply) {
      if (!std::isnan(apply->values.at(index))) return apply->values[index];
    }
    return std::nan("");
  }

  ApplyHandler applyHandler;
  std::vector<Apply> applies;
  int syncs = 0;
};

/// A host with its store in a temporary directory and one test vDC; devices made through it are
/// released before the host.
class OutputDeviceFixture : public HostFixture
{
protected:
  void SetUp() override
  {
    HostFixture::SetUp();
    host->prepareForVdcs(false);
    vdc = addTestVdc(1);
  }

  void TearDown() override
  {
    for (RecordingOutputDevicePtr& device : made) device->applyHandler = nullptr;
    made.clear();
    vdc.reset();
    HostFixture::TearDown();
  }

  /// A device whose output and settings the factories make (in that order of installation: settings,
  /// then output).
  template <class Output, class Settings, class... Args>
  RecordingOutputDevicePtr newDevice(const std::string& name, Args... outputArgs)
  {
    RecordingOutputDevicePtr device(new RecordingOutputDevice(*vdc, name));
    device->install(new Settings(*device), new Output(*device, outputArgs...));
    made.push_back(device);
    return device;
  }

  /// Saves the device, then makes a fresh one of the same name and kind and loads it from the store.
  template <class Output, class Settings, class... Args>
  RecordingOutputDevicePtr reloaded(RecordingOutputDevicePtr device, const std::string& name, Args... outputArgs)
  {
    EXPECT_TRUE(Error::succeeded(device->save()));
    RecordingOutputDevicePtr fresh = newDevice<Output, Settings>(name, outputArgs...);
    fresh->load();
    return fresh;
  }

  /// The device's output as its class.
  template <class Output>
  static boost::intrusive_ptr<Output> outputOf(const RecordingOutputDevicePtr& device)
  {
    return boost::dynamic_pointer_cast<Output>(device->getOutput());
  }

  TestVdcPtr vdc;
  std::vector<RecordingOutputDevicePtr> made;
};

} // namespace ruk
