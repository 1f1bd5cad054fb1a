#pragma once

// A host with its parameter store open and one test vDC, on the test clock, for tests of devices,
// behaviours and scenes. Devices made through the fixture are released before the host.

#include <string>
#include <vector>

#include "rukvdc/vdc_common/api/json_api_value.hpp"
#include "test_output_device.hpp"
#include "vdc_host_test_support.hpp"

namespace ruk {

class DeviceFixture : public HostFixture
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
    for (TestOutputDevicePtr& device : made) device->dropPending();
    made.clear();
    vdc.reset();
    HostFixture::TearDown();
  }

  /// A device with one channel 0..100 (resolution 1) as its shape says, not registered with the host.
  TestOutputDevicePtr newDevice(const std::string& name = "lamp",
    std::vector<TestChannel::Shape> channels = {TestChannel::Shape()},
    TestOutputDevice::SettingsKind kind = TestOutputDevice::sceneSettings, bool withOutput = true)
  {
    TestOutputDevicePtr device(new TestOutputDevice(*vdc, name, channels, kind, withOutput));
    made.push_back(device);
    return device;
  }

  /// Saves the device, then makes a fresh one of the same name and class and loads it.
  TestOutputDevicePtr reloaded(TestOutputDevicePtr device, const std::string& name = "lamp",
    std::vector<TestChannel::Shape> channels = {TestChannel::Shape()},
    TestOutputDevice::SettingsKind kind = TestOutputDevice::sceneSettings)
  {
    EXPECT_TRUE(Error::succeeded(device->save()));
    TestOutputDevicePtr fresh = newDevice(name, channels, kind);
    fresh->load();
    return fresh;
  }

  TestVdcPtr vdc;
  std::vector<TestOutputDevicePtr> made;
};

/// A JSON object parsed from text, in the JSON encoding.
inline ApiValuePtr json(const char* text)
{
  return jsonParams(text);
}

/// A query holding a double (any, NaN included) at the path of member names.
inline ApiValuePtr doubleQuery(std::vector<std::string> path, double value)
{
  ApiValuePtr leaf = json("{}")->newDouble(value);
  for (auto name = path.rbegin(); name != path.rend(); ++name) {
    ApiValuePtr level = leaf->newObject();
    level->add(*name, leaf);
    leaf = level;
  }
  return leaf;
}

} // namespace ruk
