// The host serving a real vkVM client over loopback TCP: the session from hello to bye, announcing,
// property access, ping, and the refusal of a second vkVM and of calls before hello.

#include "rukvdc/vdc_common/host/vdc_host.hpp"

#include <gtest/gtest.h>

#include "log_capture.hpp"
#include "loopback_port.hpp"
#include "rukvdc/vdc_common/api/vdc_pbuf_api_server.hpp"
#include "single_device_test_support.hpp"
#include "test_output_device.hpp"
#include "vdc_host_test_support.hpp"

namespace ruk {
namespace {

// Runs a Python peer script as a vkVM client against a host that listens on a reserved loopback
// TCP port, one scenario per test, then checks the host's state and the peer's output. SetUp
// builds the host, a vDC, a protobuf API server and the device "lamp", and waits for the
// asynchronous initialize callback. runPeer forks the script with the port and the kVUIDs as
// arguments and runs the main loop until the script exits or the time limit passes. A run passes
// only with a successful exit and "PASSED" in the output. TearDown waits until every API
// connection has closed before it releases the device, then the vDC, then the host.
const std::string peerScript = std::string(RUK_TEST_SUPPORT_DIR) + "/vdc_host_vkvm_peer.py";
// Joined with the test support directory into the peer's PYTHONPATH, so the script can import
// modules from both.
const std::string pbufPythonDir = std::string(RUK_BINARY_DIR) + "/src/rukvdc/pbuf/python";
// Bounds the whole peer run; past it runPeer records a failure and returns false.
constexpr MicroSeconds peerTimeLimit = 30 * Second;

class VdcHostVkvmTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    host = new TestHost;
    host->setDataDirectory(dir.path().c_str());
    host->prepareForVdcs(false);
    vdc = new TestVdc(*host, 1);
    vdc->addVdcToVdcHost();
    // A port number of 0 means the reservation failed; problem() gives the reason.
    ASSERT_NE(0, reservedPort.number()) << reservedPort.problem();
    port = reservedPort.number();
    VdcApiServerPtr server(new VdcPbufApiServer);
    // The server listens on the reserved port's service text as an IPv4 stream (TCP) socket.
    server->configure(nullptr, reservedPort.service().c_str(), SOCK_STREAM, PF_INET, 0);
    host->setVdcApiServer(server);
    bool initialized = false;
    bool completed = false;
    // initialize answers through a callback, so completion and success are captured apart and the
    // loop runs until the callback has fired, at most 5 s.
    host->initialize([&](ErrorPtr error) {
      initialized = Error::succeeded(error);
      completed = true;
    }, false);
    ASSERT_TRUE(runLoopUntil(loop, [&completed] { return completed; }, 5 * Second));
    ASSERT_TRUE(initialized);
    // The device goes both into the host's devices and into the vDC's own list.
    device = new TestDevice(*vdc, "lamp");
    ASSERT_TRUE(host->addDevice(device));
    vdc->appendDevice(device);
  }

  void TearDown() override
  {
    // the peer has gone: let the host hear of every closed connection before it goes
    EXPECT_TRUE(runLoopUntil(loop, [this] { return host->apiConnections.empty(); }, 5 * Second));
    device.reset();
    vdc.reset();
    host.reset();
    // A condition that never holds makes the loop run the full 20 ms, so work already scheduled
    // can run after the teardown.
    runLoopUntil(loop, [] { return false; }, 20 * MilliSecond);
  }

  /// Runs a scenario of the peer script against the host; true when the peer passed it. The scenario
  /// addresses the target device, or the fixture's device; a scenario about a second device gets that
  /// device's kVUID as well.
  bool runPeer(const char* scenario, Device* target = nullptr, DevicePtr otherDevice = DevicePtr())
  {
    // The strings stay in locals because argv points into their buffers as non-const char*, which
    // must stay alive until fork_and_execve has used them.
    std::string portText = std::to_string(port);
    std::string hostUid = host->getKvUid().getString();
    std::string vdcUid = vdc->getKvUid().getString();
    std::string deviceUid = (target ? target->getKvUid() : device->getKvUid()).getString();
    std::string otherUid = otherDevice ? otherDevice->getKvUid().getString() : "";
    std::string python = "/usr/bin/python3";
    std::vector<char*> argv = {&python[0], const_cast<char*>(peerScript.c_str()), &portText[0],
      const_cast<char*>(scenario), &hostUid[0], &vdcUid[0], &deviceUid[0]};
    // The second device's kVUID becomes an extra argument only when a second device is given.
    if (otherDevice) argv.push_back(&otherUid[0]);
    argv.push_back(nullptr);
    // envp holds nothing but PYTHONPATH, so execve gives the peer no other environment variables.
    std::string pythonPath = "PYTHONPATH=" + pbufPythonDir + ":" + RUK_TEST_SUPPORT_DIR;
    std::vector<char*> envp = {&pythonPath[0], nullptr};
    bool done = false;
    ErrorPtr exitStatus;
    loop.fork_and_execve([&](ErrorPtr error, const std::string& output) {
      exitStatus = error;
      peerOutput = output;
      done = true;
    }, python.c_str(), argv.data(), envp.data(), true);
    if (!runLoopUntil(loop, [&done] { return done; }, peerTimeLimit)) {
      ADD_FAILURE() << "peer did not finish";
      return false;
    }
    // A non-null exit status means the peer failed; its output is printed with the failure.
    EXPECT_EQ(nullptr, exitStatus) << peerOutput;
    return Error::succeeded(exitStatus) && peerOutput.find("PASSED") != std::string::npos;
  }

  MainLoop& loop = MainLoop::forCurrentThread();
  ScopedTempDir dir;
  LoopbackPort reservedPort;
  int port = 0;
  TestHostPtr host;
  TestVdcPtr vdc;
  TestDevicePtr device;
  std::string peerOutput;
};

TEST_F(VdcHostVkvmTest, SessionFromHelloToBye)
{
  std::vector<HostEvent> events;
  host->setEventMonitor([&events](HostEvent event) {
    // activitySignal is left out so the list holds only the session and description events
    // compared below.
    if (event != activitySignal) events.push_back(event);
  });
  ASSERT_TRUE(runPeer("session")) << peerOutput;
  EXPECT_EQ("Set by vkVM", host->getName());
  EXPECT_TRUE(runLoopUntil(loop, [this] { return !host->hasSession(); }, 5 * Second));
  EXPECT_FALSE(device->isAnnounced());   // the session's end forgets the announcements
  // The three events must come exactly once each and in this order.
  EXPECT_EQ((std::vector<HostEvent>{vkvmSessionStarted, descriptionChanged, vkvmSessionEnded}), events);
}

TEST_F(VdcHostVkvmTest, SecondVkvmAndCallsBeforeHelloAreRefused)
{
  ASSERT_TRUE(runPeer("intruders")) << peerOutput;
  EXPECT_NE(std::string::npos, peerOutput.find("refused"));
  // After the refusals the host still holds this id as its connected vkVM.
  EXPECT_EQ(std::string("AA000000000000000000000000000000BB"), host->connectedVkvm.getString());
}

TEST_F(VdcHostVkvmTest, FullRecollectionEndsTheSession)
{
  int sessionsEnded = 0;
  host->setEventMonitor([this, &sessionsEnded](HostEvent event) {
    if (event == vkvmSessionEnded) sessionsEnded++;
    if (event != vkvmSessionStarted) return;
    // The collection is scheduled with delay 0 instead of running inside the monitor, so it starts
    // only after the session-start event has been handled.
    loop.scheduleOnce([this](MLTimer&, MicroSeconds) { host->collectDevices(nullptr, rescanNormal); }, 0);
  });
  ASSERT_TRUE(runPeer("recollect")) << peerOutput;
  EXPECT_FALSE(host->hasSession());
  // A normal full collection empties the host's devices and ends the session exactly once.
  EXPECT_TRUE(host->getDevices().empty());
  EXPECT_EQ(1, sessionsEnded);
}

TEST_F(VdcHostVkvmTest, GroupNotificationReachesTheMembersOfTheGroup)
{
  TestOutputDevicePtr member(new TestOutputDevice(*vdc, "member", {TestChannel::Shape()}));
  member->getOutput()->setGroupMembership(5, true);
  TestOutputDevicePtr other(new TestOutputDevice(*vdc, "other", {TestChannel::Shape()}));
  // This device has no channels, yet it still gets the group 0 notification checked below.
  TestOutputDevicePtr bare(new TestOutputDevice(*vdc, "bare", {}, TestOutputDevice::sceneSettings, false));
  for (TestOutputDevicePtr added : {member, other, bare}) {
    ASSERT_TRUE(host->addDevice(added));
    vdc->appendDevice(added);
  }
  ASSERT_TRUE(runPeer("groups")) << peerOutput;
  // group 5 reaches the output in group 5; group 0 reaches every device
  EXPECT_EQ((std::vector<std::string>{"callScene", "callScene"}), member->notifications);
  EXPECT_EQ((std::vector<std::string>{"callScene"}), other->notifications);
  EXPECT_EQ((std::vector<std::string>{"callScene"}), bare->notifications);
  // The fixture's own device also gets the group 0 call, followed by the ping.
  EXPECT_EQ((std::vector<std::string>{"callScene", "ping"}), device->notifications);
}

TEST_F(VdcHostVkvmTest, DeviceAnswersPropertiesMethodsAndNotifications)
{
  LogCapture log;
  TestOutputDevicePtr output(new TestOutputDevice(*vdc, "output", {TestChannel::Shape(), TestChannel::Shape()}));
  // Being removable lets the device's own remove method succeed, and teachInResult sets what its
  // teach-in reports.
  output->removable = true;
  output->teachInResult = true;
  ASSERT_TRUE(host->addDevice(output));
  vdc->appendDevice(output);
  ASSERT_TRUE(runPeer("device", output.get())) << peerOutput;
  // The device's own remove method took it out of the host's devices.
  EXPECT_EQ(0u, host->getDevices().count(output->getKvUid()));   // removed by its own method
  EXPECT_EQ(4464, output->getZoneID());
  EXPECT_TRUE(output->getProgMode());
  EXPECT_EQ((std::vector<int>{-1}), output->teachInVariants);
  EXPECT_EQ(1, output->identifyCalls);
  ASSERT_EQ(1u, output->controlValues.size());
  EXPECT_DOUBLE_EQ(21.5, output->controlValues[0].second);
  // Each log line must appear exactly once, so a repeated warning or dimming message fails the
  // test.
  EXPECT_EQ(1, log.count(LOG_WARNING_LVL, "callScene error: Invalid Parameters - 'scene' out of range"));
  EXPECT_EQ(1, log.count(LOG_INFO_LVL, "channel 'channel1' starts dimming DOWN"));
  EXPECT_EQ(1, log.count(LOG_INFO_LVL, "channel 'channel1' STOPS dimming"));
  // the preloaded value went out with the next apply
  EXPECT_DOUBLE_EQ(10, output->hardwareValues[0]);
  // Dimming stops at a point that is not known exactly, so the second channel is only checked to
  // lie above 30 and at most at 42.
  EXPECT_LE(output->hardwareValues[1], 42);
  EXPECT_GT(output->hardwareValues[1], 30);
}

TEST_F(VdcHostVkvmTest, ValueSourcesOfTheDevicesAreListed)
{
  TestSingleDevicePtr station(new TestSingleDevice(*vdc, "station"));
  // With a hardware name set, the listing shows that name instead of the sensor type, as the
  // expected "Station: outdoor" beside "Station: co2_concentration" shows.
  station->addSensor(sensorTypeTemperature)->setHardwareName("outdoor");
  station->addSensor(sensorTypeCO2Concentration);
  station->setName("Station");
  ASSERT_TRUE(host->addDevice(station));
  vdc->appendDevice(station);
  ASSERT_TRUE(runPeer("valuesources")) << peerOutput;
  std::string uid = station->getKvUid().getString();
  // The peer prints the list after "SOURCES" in Python dict text, hence the ": " and ", "
  // separators.
  std::string expected = "SOURCES {\"" + uid + "_S0\": \"Station: outdoor\", \"" + uid +
    "_S1\": \"Station: co2_concentration\"}";
  EXPECT_NE(std::string::npos, peerOutput.find(expected)) << peerOutput;
}

TEST_F(VdcHostVkvmTest, SingleDeviceActionsStatesAndEventsOverTheWire)
{
  TestSingleDevicePtr washer(new TestSingleDevice(*vdc, "washer", washerDescription));
  ASSERT_EQ(nullptr, washer->descriptionError);
  TestSingleDevice* device = washer.get();   // the action belongs to the device: no counted reference
  washer->action("start")->onCall = [device](ApiValuePtr) {
    DeviceStatePtr operation = device->getDeviceStates()->getState("operation");
    operation->value()->setStringValue("running");
    // The state change goes out together with the doorOpened event.
    operation->pushWithEvent(device->getDeviceEvents()->getEvent("doorOpened"));
  };
  ASSERT_TRUE(host->addDevice(washer));
  vdc->appendDevice(washer);
  // The washer comes in as the second device, so its kVUID is the extra argument while the
  // fixture's device stays the target.
  ASSERT_TRUE(runPeer("singledevice", nullptr, washer)) << peerOutput;
  // only the complete call reached the action, in the encoding of its connection, defaults filled in
  TestActionPtr start = washer->action("start");
  ASSERT_EQ(1u, start->callKinds.size());
  ApiValuePtr params = start->callKinds[0];
  EXPECT_EQ(20, params->get("level")->int32Value());
  EXPECT_EQ("auto", params->get("mode")->stringValue());
  EXPECT_EQ(0, params->get("delay")->int32Value());
}

} // namespace
} // namespace ruk
