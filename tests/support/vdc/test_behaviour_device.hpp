#pragma once

// A device that carries whatever behaviours and settings a test gives it, for tests of the input
// behaviours (buttons, binary inputs) and of the special outputs (audio, climate, water outlet): it
// records every hardware write of its channels and every dimming request; its behaviours' values are
// read and written through the device's own property tree.

#include <cmath>
#include <string>
#include <vector>

#include "device_test_support.hpp"
#include "rukvdc/vdc_common/host/device.hpp"
#include "rukvdc/vdc_common/host/vdc.hpp"
#include "rukvdc/vdc_common/host/vdc_host.hpp"

namespace ruk {

class TestBehaviourDevice;
using TestBehaviourDevicePtr = boost::intrusive_ptr<TestBehaviourDevice>;

/// A device whose settings and behaviours the test installs; channel writes complete at once.
class TestBehaviourDevice : public Device
{
public:
  /// One dimming request: the channel's index and the direction.
  struct Dim
  {
    int channelIndex;
    VdcDimMode direction;
  };

  TestBehaviourDevice(Vdc& vdc, const std::string& name) : Device(&vdc)
  {
    kvUid.deriveFromName(name, vdc.getKvUid());
  }

  bool identifyDevice(IdentifyDeviceCallback identifyCB) override
  {
    (void)identifyCB;
    return true;
  }

  bool isPublic() const override { return publicDevice; }

  /// Records the values of the channels that needed applying (NaN for the others).
  void applyChannelValues(SimpleCallback done, bool forDimming) override
  {
    (void)forDimming;
    std::vector<double> values(static_cast<size_t>(channelCount()), std::nan(""));
    for (int i = 0; i < channelCount(); i++) {
      ChannelBehaviourPtr channel = channelAt(i, true);
      if (!channel) continue;
      values[static_cast<size_t>(i)] = channel->getChannelValue();
      channel->channelValueApplied(false);
    }
    applies.push_back(values);
    if (done) done();
  }

  void syncChannelValues(SimpleCallback done) override
  {
    if (done) done();
  }

  /// Only records: the behaviour under test decides when to dim, not how.
  void dimChannel(ChannelBehaviourPtr channel, VdcDimMode direction) override
  {
    dims.push_back({channel ? static_cast<int>(channel->getChannelIndex()) : -1, direction});
  }

  bool publicDevice = true;
  std::vector<std::vector<double>> applies;
  std::vector<Dim> dims;
};

/// One value of a behaviour in the device's tree, as the vkVM reads it: group (e.g.
/// "buttonInputStates"), behaviour API id and property name; null when the read leaves it out.
inline ApiValuePtr readBehaviourValue(Device& device, const std::string& group, const std::string& id,
  const std::string& name)
{
  std::string query = "{\"" + group + "\":{\"" + id + "\":{\"" + name + "\":null}}}";
  ApiValuePtr answer = accessTree(device, accessRead, jsonParams(query.c_str()), 3);
  if (!answer || !answer->get(group) || !answer->get(group)->get(id)) return ApiValuePtr();
  return answer->get(group)->get(id)->get(name);
}

/// Writes one value of a behaviour, given as JSON text, into the device's tree; the error, null on
/// success.
inline ErrorPtr writeBehaviourValue(Device& device, const std::string& group, const std::string& id,
  const std::string& name, const std::string& value)
{
  std::string query = "{\"" + group + "\":{\"" + id + "\":{\"" + name + "\":" + value + "}}}";
  ErrorPtr error;
  accessTree(device, accessWrite, jsonParams(query.c_str()), 3, &error);
  return error;
}

/// Makes an entity count as announced, as the host does when the vkVM acknowledged it.
struct AnnouncedMarker : TestHost
{
  static void mark(KvAddressable& entity) { entity.*(&AnnouncedMarker::announced) = 1; }
};

/// A host with one test vDC on the test clock (see DeviceFixture) that also makes behaviour devices
/// and counts what a vkVM session received.
class BehaviourDeviceFixture : public DeviceFixture
{
protected:
  void TearDown() override
  {
    behaviourDevices.clear();
    DeviceFixture::TearDown();
  }

  TestBehaviourDevicePtr newBehaviourDevice(const std::string& name = "device")
  {
    TestBehaviourDevicePtr device(new TestBehaviourDevice(*vdc, name));
    behaviourDevices.push_back(device);
    return device;
  }

  /// A vkVM session in which the device counts as announced, so that its pushes go out.
  VkvmConnectionPtr sessionFor(Device& device)
  {
    VkvmConnectionPtr vkvm = startSession();
    AnnouncedMarker::mark(device);
    return vkvm;
  }

  /// Number of "pushNotification" calls the vkVM received so far.
  static int pushCount(const VkvmConnectionPtr& vkvm)
  {
    int count = 0;
    for (const auto& sent : vkvm->sent) count += sent.method == "pushNotification";
    return count;
  }

  std::vector<TestBehaviourDevicePtr> behaviourDevices;
};

} // namespace ruk
