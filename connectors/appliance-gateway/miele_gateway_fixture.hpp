#pragma once

// The fixture of the gateway vDC's and the appliances' tests: a host on a temporary directory and the
// test clock, one gateway vDC, and a fake gateway of the case's own.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_gateway.hpp"
#include "miele_comm.hpp"
#include "miele_device.hpp"
#include "miele_device_concrete_factory.hpp"
#include "miele_test_clock.hpp"
#include "miele_vdc.hpp"
#include "vdc_host_test_support.hpp"

namespace ruk {

constexpr MicroSeconds answerLimit = 20 * Second;
const char* const gtinText = "4002515123456";

const char* const washerUid = "000149411111";
const char* const dishWasherUid = "000149422222";
const char* const wineFridgeUid = "000149433333";
const char* const hoodUid = "000149444444";

/// What a device action's caller received.
struct ActionOutcome
{
  bool done = false;
  ErrorPtr error;
};

/// Every case has a gateway of its own, in the state the fake starts in: cases that run one after the
/// other or side by side (gtest shards) share nothing.
class MieleGatewayFixture : public HostFixture
{
protected:
  void SetUp() override
  {
    ASSERT_TRUE(gateway.start()) << "the fake gateway (tests/support/fake_gateway.py) did not start";
    HostFixture::SetUp();
    host->prepareForVdcs(false);
    ASSERT_TRUE(host->paramStore().isAvailable());
    vdc = MieleVdcPtr(new MieleVdc(1, host.get(), std::make_unique<MieleDeviceConcreteFactory>()));
    vdc->addVdcToVdcHost();
    writeFile("singledevicesettings_miele_XY100Z.json", std::string("{\"kVGTIN\":\"") + gtinText + "\"}");
  }

  void TearDown() override
  {
    // polls and commands still out keep their devices: let them end first
    if (vdc) {
      EXPECT_TRUE(waitUntil([&] { return vdc->getMieleComm().isIdle(); }));
    }
    if (vkvm) vkvm->sent.clear();
    vkvm.reset();
    helloAnswer.reset();
    devices.clear();
    vdc.reset();
    HostFixture::TearDown();
  }

  /// Runs the loop until the condition holds; false after the real-time limit. The test clock hurries
  /// while the vDC's client has no request out, so that polling periods come due, and creeps while one
  /// is: no request's deadline passes while the gateway answers, however slowly. A client that outlived
  /// its vDC may still have one out.
  bool waitUntil(std::function<bool()> done)
  {
    return runLoopOnGatewayClock(loop, done, [&] { return vdc && vdc->getMieleComm().isIdle(); }, answerLimit);
  }

  /// An address on this machine where no gateway answers: the fake listens on 127.0.0.1 only, so its
  /// port on ::1 refuses.
  std::string unansweredAddress() const { return "[::1]:" + std::to_string(gateway.port()); }

  std::string stateUrl(const std::string& uid) const { return gateway.url("/Rest/devices/" + uid + "/state/"); }

  /// The appliance of that type, identified and added by the vDC; null when it was not added. Its first
  /// poll (of a state resource the fake does not know, unless `uid` names one) has ended.
  template <class DeviceClass = MieleDevice>
  boost::intrusive_ptr<DeviceClass> addAppliance(Miele::DeviceType type, const std::string& deviceId,
    const std::string& uid = "unknown", const std::string& techType = "XY 100 Z")
  {
    MieleDeviceProperties properties{stateUrl(uid), techType, deviceId, "1.2.3"};
    MieleDeviceConcreteFactory factory;
    DevicePtr device = factory.createDevice(type, vdc.get(), properties);
    if (!device || !vdc->addDeviceIfIdentified(device)) return nullptr;
    EXPECT_TRUE(waitUntil([&] { return vdc->getMieleComm().isIdle(); }));
    devices.push_back(device);
    return boost::dynamic_pointer_cast<DeviceClass>(device);
  }

  /// A vkVM session in which every announcement was answered.
  void announce()
  {
    vkvm = startAnsweredSession();
    vkvm->sent.clear();
  }

  /// The pushes since the last call, each rendered as JSON text.
  std::vector<std::string> takePushes()
  {
    std::vector<std::string> pushes;
    for (const auto& sent : vkvm->sent) {
      if (sent.method == "pushNotification") pushes.push_back(sent.params->description());
    }
    vkvm->sent.clear();
    return pushes;
  }

  static void feed(MieleDevice& device, const char* document)
  {
    JsonObjectPtr parsed = JsonObject::parseText(document);
    ASSERT_TRUE(parsed) << document;
    device.handleStateResponse(parsed, ErrorPtr());
  }

  static std::string label(DeviceStatePtr state) { return state->value()->getStringValue(); }
  static bool hasValue(ValueDescriptorPtr value) { return value->hasCurrentValue(); }

  ActionOutcome invoke(MieleDevice& device, const std::string& actionId, const char* params = "{}")
  {
    // shared with the callback: an answer that comes after the wait gave up finds it still there
    auto outcome = std::make_shared<ActionOutcome>();
    device.getDeviceActions()->call(actionId, jsonParams(params), [outcome](ErrorPtr error) {
      outcome->done = true;
      outcome->error = error;
    });
    EXPECT_TRUE(waitUntil([&] { return outcome->done; }));
    return *outcome;
  }

  /// Bodies of the PUT requests the gateway received.
  std::vector<std::string> commandBodies()
  {
    std::vector<std::string> bodies;
    JsonObjectPtr requests = gateway.requests();
    for (int i = 0; requests && i < requests->elementCount(); i++) {
      JsonObjectPtr request = requests->elementAt(i);
      if (request->get("method")->stringValue() != "PUT") continue;
      bodies.push_back(JsonObject::parseText(request->get("body")->stringValue().c_str())->toText());
    }
    return bodies;
  }

  FakeGateway gateway;
  MieleVdcPtr vdc;
  std::vector<DevicePtr> devices;
  VkvmConnectionPtr vkvm;
};

} // namespace ruk
