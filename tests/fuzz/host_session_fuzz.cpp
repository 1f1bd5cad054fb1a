// libFuzzer target: arbitrary bytes as a vkVM sends them to a real host. They go through the protobuf
// connection into the host's session handling ("hello", "bye", calls outside the session) and its
// routing: property access on the host, its vDCs and devices, generic requests, removals and
// notifications to devices by kVUID, list, single item or zone and group. Every frame the host
// sends must unpack again.
//
// One host for the whole run, with a fixed kVUID, two vDCs and three devices (one with an output and
// scenes), on the test clock. Each input gets a fresh connection; the first byte of an input chooses
// whether a valid "hello" goes ahead of the rest, so most inputs reach the routing behind the session
// check. Devices an input removed are put back before the next one.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz_api_peer.hpp"
#include "fuzz_fixture.hpp"
#include "rukutils/main_loop.hpp"
#include "rukvdc/pbuf/vdcapi.pb-c.h"
#include "test_device.hpp"
#include "test_output_device.hpp"

using namespace ruk;

namespace {

// the seed corpus (make_host_session_corpus.py) addresses the host and its devices by these
const char* const hostKvUid = "4E57AA2D6C1B4B3A9F10C2D3E4F5A6B700";
const char* const vkvmKvUid = "ABABABABABABABABABABABABABABABABAB";
constexpr uint8_t helloFirst = 0x01;   // mode bit of an input's first byte

/// The host, with the list of its open connections in reach.
class FuzzTestHost : public VdcHost
{
public:
  using VdcHost::apiConnections;
};

/// A test vDC that can forget the devices the host no longer holds (a collection without the
/// incremental flag makes the host forget all devices; a connector would add them again).
class FuzzVdc : public TestVdc
{
public:
  using TestVdc::TestVdc;

  void dropUnregistered()
  {
    const VdcHost::DeviceMap& registered = getVdcHost().getDevices();
    devices.erase(std::remove_if(devices.begin(), devices.end(),
      [&registered](const DevicePtr& device) { return registered.count(device->getKvUid()) == 0; }),
      devices.end());
  }
};
using FuzzVdcPtr = boost::intrusive_ptr<FuzzVdc>;

/// A hello of the fuzzing vkVM, framed.
std::string helloFrame()
{
  Vdcapi__VkvmRequestHello params = VDCAPI__VKVM__REQUEST_HELLO__INIT;
  params.kvuid = const_cast<char*>(vkvmKvUid);
  params.has_api_version = 1;
  params.api_version = 3;
  Vdcapi__Message hello = VDCAPI__MESSAGE__INIT;
  hello.type = VDCAPI__TYPE__VKVM_REQUEST_HELLO;
  hello.has_message_id = 1;
  hello.message_id = 1;
  hello.vkvm_request_hello = &params;
  std::string frame(vdcapi__message__get_packed_size(&hello) + 2, '\0');
  frame[0] = static_cast<char>((frame.size() - 2) >> 8);
  frame[1] = static_cast<char>((frame.size() - 2) & 0xFF);
  vdcapi__message__pack(&hello, reinterpret_cast<uint8_t*>(&frame[2]));
  return frame;
}

struct FuzzHost
{
  FuzzHost() : socketPath(FuzzFixture::get().scratchPath("api.sock"))
  {
    MainLoop::useTestClock(1000 * Second);
    host = newFuzzHost<FuzzTestHost>([this](FuzzTestHost& h) {
      h.setIdMode(new KvUid(hostKvUid), "");
      h.setVdcApiServer(newLocalPbufApiServer(socketPath));
    });
    gatewayVdc = new FuzzVdc(*host, 1);
    gatewayVdc->addVdcToVdcHost();
    otherVdc = new FuzzVdc(*host, 2, "Other_Container");
    otherVdc->addVdcToVdcHost();
    bool initialized = false;
    host->initialize([&initialized](ErrorPtr error) { initialized = Error::succeeded(error); }, false);
    loop.advanceTestClock(0);
    if (!initialized) abort();
    restoreDevices();
  }

  /// The devices of the fixture, again where an input removed them.
  void restoreDevices()
  {
    gatewayVdc->dropUnregistered();
    otherVdc->dropUnregistered();
    if (!hasDevice(*gatewayVdc, "lamp")) {
      lamp = new TestDevice(*gatewayVdc, "lamp");
      addDevice(*gatewayVdc, lamp);
    }
    if (!hasDevice(*gatewayVdc, "dimmer")) {
      dimmer = new TestOutputDevice(*gatewayVdc, "dimmer", {TestChannel::Shape{}, TestChannel::Shape{2, 0, 360}});
      addDevice(*gatewayVdc, dimmer);
    }
    if (!hasDevice(*otherVdc, "sensor")) {
      sensor = new TestDevice(*otherVdc, "sensor");
      addDevice(*otherVdc, sensor);
    }
  }

  bool hasDevice(TestVdc& vdc, const char* name)
  {
    KvUid id;
    id.deriveFromName(name, vdc.getKvUid());
    return host->getDevices().count(id) > 0;
  }

  void addDevice(TestVdc& vdc, DevicePtr device)
  {
    if (host->addDevice(device)) vdc.appendDevice(device);
    loop.advanceTestClock(0);
  }

  /// The connection the host accepted since `before` connections were open, or null.
  VdcApiConnectionPtr acceptedSince(size_t before)
  {
    return host->apiConnections.size() > before ? host->apiConnections.back() : VdcApiConnectionPtr();
  }

  /// Drops what the fixture's objects recorded, so that a long run does not grow.
  void forgetRecords()
  {
    for (TestVdc* vdc : {static_cast<TestVdc*>(gatewayVdc.get()), static_cast<TestVdc*>(otherVdc.get())}) {
      vdc->events.clear();
      vdc->scanFlags.clear();
      vdc->learnModeCalls.clear();
    }
    for (TestDevice* device : {lamp.get(), sensor.get()}) {
      if (device) device->notifications.clear();
    }
    if (!dimmer) return;
    dimmer->applies.clear();
    dimmer->preparedScenes.clear();
    dimmer->notifications.clear();
    dimmer->teachInVariants.clear();
    dimmer->controlValues.clear();
  }

  MainLoop& loop = MainLoop::forCurrentThread();
  std::string socketPath;
  boost::intrusive_ptr<FuzzTestHost> host;
  FuzzVdcPtr gatewayVdc;
  FuzzVdcPtr otherVdc;
  TestDevicePtr lamp;
  TestOutputDevicePtr dimmer;
  TestDevicePtr sensor;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  static FuzzHost fuzzHost;
  static const std::string hello = helloFrame();
  if (size == 0) return 0;
  MainLoop& loop = fuzzHost.loop;
  const size_t before = fuzzHost.host->apiConnections.size();
  FuzzApiPeer peer(loop, fuzzHost.socketPath, [before] { return fuzzHost.acceptedSince(before); });
  bool open = true;
  if (data[0] & helloFirst) {
    open = Error::succeeded(
      peer.connection().processReceivedData(reinterpret_cast<const uint8_t*>(hello.data()), hello.size()));
  }
  data++;
  size--;
  // the last byte picks where the rest is cut in two reads, so frames also straddle reads; the host's
  // timers (announcing, scene and dimming steps) run between and after them
  const size_t split = size > 0 ? data[size - 1] % (size + 1) : 0;
  if (open) open = Error::succeeded(peer.connection().processReceivedData(data, split));
  loop.advanceTestClock(20 * MilliSecond);
  peer.checkFrames();
  if (open) peer.connection().processReceivedData(data + split, size - split);
  loop.advanceTestClock(2 * Second);
  peer.checkFrames();
  peer.close();
  // nothing of this input may stay pending for the next one
  loop.advanceTestClock(61 * Second);
  fuzzHost.restoreDevices();
  fuzzHost.forgetRecords();
  return 0;
}
