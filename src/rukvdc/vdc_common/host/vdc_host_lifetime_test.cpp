// The host let go by its owner while a vDC or device still works for it: the completion that comes
// later (a connector's request answered, a device that took its time) must find the host alive, and
// the host must go once nothing waits for it any more.

#include <functional>
#include <memory>

#include <gtest/gtest.h>

#include "slow_work.hpp"
#include "vdc_host_test_support.hpp"

using namespace ruk;

namespace {

/// A host that reports its end.
class WatchedHost : public TestHost
{
public:
  explicit WatchedHost(bool& gone) : gone(gone) {}
  ~WatchedHost() override { gone = true; }

private:
  bool& gone;   // not owned; the test's flag
};

/// What the host was doing when its owner let go.
struct PendingCase
{
  const char* name;
  /// Starts the work on the host (on the vDC, with the device when it needs one) and answers the probe
  /// that tells whether the work's completion reached the host.
  std::function<std::function<bool()>(TestHostPtr host, SlowVdc& vdc, DevicePtr device, LogCapture& log)> start;
};

class HostReleasedWhileWorkIsPending : public HostFixture, public ::testing::WithParamInterface<PendingCase>
{
};

TEST_P(HostReleasedWhileWorkIsPending, CompletionFindsTheHostThenTheHostGoes)
{
  LogCapture log;
  bool hostGone = false;
  TestHostPtr watched(new WatchedHost(hostGone));
  watched->setDataDirectory(dir.path().c_str());
  watched->setConfigDir(dir.path().c_str());
  boost::intrusive_ptr<SlowVdc> vdc(new SlowVdc(*watched, 1));
  vdc->addVdcToVdcHost();
  DevicePtr device(new SlowDevice(*vdc, "slow"));
  std::function<bool()> completionArrived = GetParam().start(watched, *vdc, device, log);
  device.reset();
  vdc.reset();
  watched.reset();
  // the owner has let go; the work under way still holds what it reports to
  EXPECT_FALSE(hostGone);
  loop.advanceTestClock(4 * slowWorkTime);
  EXPECT_TRUE(completionArrived()) << log.text();
  EXPECT_TRUE(hostGone) << "the host outlived the last work it waited for";
}

INSTANTIATE_TEST_SUITE_P(Work, HostReleasedWhileWorkIsPending, ::testing::Values(
  PendingCase{"VdcInitialisation", [](TestHostPtr host, SlowVdc&, DevicePtr, LogCapture&) {
    auto initialized = std::make_shared<bool>(false);
    host->initialize([initialized](ErrorPtr error) { *initialized = Error::succeeded(error); }, false);
    return std::function<bool()>([initialized] { return *initialized; });
  }},
  PendingCase{"VdcCollection", [](TestHostPtr host, SlowVdc&, DevicePtr, LogCapture&) {
    auto collected = std::make_shared<bool>(false);
    host->collectDevices([collected](ErrorPtr error) { *collected = Error::succeeded(error); }, rescanIncremental);
    return std::function<bool()>([collected] { return *collected; });
  }},
  PendingCase{"DeviceInitialisationOfTheCollection", [](TestHostPtr host, SlowVdc& vdc, DevicePtr device,
    LogCapture&) {
    auto collected = std::make_shared<bool>(false);
    host->collectDevices([collected](ErrorPtr error) { *collected = Error::succeeded(error); }, rescanIncremental);
    // found while the scan runs, initialised by the device walk once it is done
    if (host->addDevice(device)) vdc.appendDevice(device);
    MainLoop::forCurrentThread().advanceTestClock(slowWorkTime);
    return std::function<bool()>([collected] { return *collected; });
  }},
  PendingCase{"DeviceInitialisationOfAnAddedDevice", [](TestHostPtr host, SlowVdc& vdc, DevicePtr device,
    LogCapture& log) {
    if (host->addDevice(device)) vdc.appendDevice(device);
    return std::function<bool()>([&log] { return log.has(LOG_NOTICE_LVL, "--- initialized device: "); });
  }},
  PendingCase{"DeviceRemoval", [](TestHostPtr host, SlowVdc& vdc, DevicePtr device, LogCapture&) {
    if (host->addDevice(device)) vdc.appendDevice(device);
    MainLoop::forCurrentThread().advanceTestClock(slowWorkTime);   // initialised
    VkvmConnectionPtr vkvm(new VkvmConnection);
    host->connectionOpened(vkvm);
    vkvm->call("hello", jsonParams("{\"api_version\":3,\"kVUID\":\"AA000000000000000000000000000000BB\"}"));
    FakeApiRequestPtr removal = vkvm->call("remove", paramsFor(device->getKvUid()));
    return std::function<bool()>([removal] { return removal->answered == 1 && removal->errorCode == 0; });
  }}
), [](const ::testing::TestParamInfo<PendingCase>& info) { return std::string(info.param.name); });

} // namespace
