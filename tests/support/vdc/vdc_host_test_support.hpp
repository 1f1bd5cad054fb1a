#pragma once

// Test support for the host's tests, not part of the library: a host that opens its protected steps
// to the tests, an in-process vkVM connection and a fixture.

#include <cstdlib>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "log_capture.hpp"
#include "rukutils/json_object.hpp"
#include "rukutils/logger.hpp"
#include "rukutils/string_utils.hpp"
#include "rukvdc/vdc_common/api/json_api_value.hpp"
#include "rukvdc/vdc_common/api/vdc_api_connection.hpp"
#include "rukvdc/vdc_common/host/vdc_host.hpp"
#include "temp_dir.hpp"
#include "test_addressable.hpp"
#include "test_device.hpp"
#include "test_loop.hpp"

namespace ruk {

/// A host whose internals the tests reach.
class TestHost : public VdcHost
{
public:
  using VdcHost::announceNext;
  using VdcHost::apiConnections;
  using VdcHost::announceTicket;
  using VdcHost::collecting;
  using VdcHost::connectedVkvm;
  using VdcHost::externalKvUid;
  using VdcHost::lastActivity;
  using VdcHost::lastPeriodicRun;
  using VdcHost::mac;
  using VdcHost::maxApiVersion;
  using VdcHost::networkConnected;
  using VdcHost::periodicTaskTicket;
  using VdcHost::storedKvUidFound;

  /// What the API server reports for a new connection.
  void connectionOpened(VdcApiConnectionPtr connection)
  {
    ErrorPtr ok;
    vdcApiConnectionStatusHandler(connection, ok);
  }
  /// What the API server reports for a closing connection.
  void connectionClosed(VdcApiConnectionPtr connection, ErrorPtr reason)
  {
    vdcApiConnectionStatusHandler(connection, reason);
  }
  /// When the vkVM acknowledged the entity's announcement; 0 = not announced.
  static MicroSeconds announcedTime(const KvAddressable& entity) { return entity.*(&TestHost::announced); }
  /// When an unanswered announcement of the entity was sent; 0 = none pending.
  static MicroSeconds announcingTime(const KvAddressable& entity) { return entity.*(&TestHost::announcing); }
};
using TestHostPtr = boost::intrusive_ptr<TestHost>;

/// A vkVM's connection without socket, in the JSON encoding and without agreed version: hands
/// calls and notifications to the host's request handler and records what the host sends, and when.
class VkvmConnection : public FakeApiConnection
{
public:
  VkvmConnection() : FakeApiConnection(0, true) {}

  ErrorPtr sendRequest(const std::string& method, ApiValuePtr params,
    VdcApiResponseCallback responseHandler) override
  {
    sentAt.push_back(MainLoop::now());
    return FakeApiConnection::sendRequest(method, params, responseHandler);
  }

  /// Hands a method call to the host; the returned request records the answer.
  FakeApiRequestPtr call(const std::string& method, ApiValuePtr params)
  {
    FakeApiRequestPtr request(new FakeApiRequest(VdcApiConnectionPtr(this)));
    if (apiRequestHandler) apiRequestHandler(VdcApiConnectionPtr(this), request, method, params);
    return request;
  }

  /// Hands a method call to the host on a request the test made (one that records more, say).
  void callWith(FakeApiRequestPtr request, const std::string& method, ApiValuePtr params)
  {
    if (apiRequestHandler) apiRequestHandler(VdcApiConnectionPtr(this), request, method, params);
  }

  void notify(const std::string& notification, ApiValuePtr params)
  {
    if (apiRequestHandler) apiRequestHandler(VdcApiConnectionPtr(this), VdcApiRequestPtr(), notification, params);
  }

  /// Answers the sent method call at index, with success or the error.
  void answer(size_t index, ErrorPtr error = ErrorPtr())
  {
    VdcApiResponseCallback handler = sent.at(index).responseHandler;
    if (!handler) return;
    VdcApiConnectionPtr self(this);
    VdcApiRequestPtr request(new FakeApiRequest(self));
    handler(self, request, error, ApiValuePtr());
  }

  bool hasRequestHandler() const { return static_cast<bool>(apiRequestHandler); }

  std::vector<MicroSeconds> sentAt;   // when each entry of sent went out
};
using VkvmConnectionPtr = boost::intrusive_ptr<VkvmConnection>;

// ---- parameters

/// A parameter tree from JSON text (in the JSON encoding, as the JSON transport would hand it over).
inline ApiValuePtr jsonParams(const char* json)
{
  return JsonApiValue::newValueFromJson(JsonObject::parseText(json));
}

/// An object with "kVUID" holding the identifier's bytes, plus the members of the JSON text.
inline ApiValuePtr paramsFor(const KvUid& target, const char* json = "{}")
{
  ApiValuePtr params = jsonParams(json);
  params->add("kVUID", params->newBinary(target.getBinary()));
  return params;
}

/// The kVUID bytes of a sent request's parameters.
inline KvUid kvUidOf(const ApiValuePtr& params, const char* member = "kVUID")
{
  KvUid id;
  ApiValuePtr value = params ? params->get(member) : ApiValuePtr();
  if (value) id.setAsBinary(value->binaryValue());
  return id;
}

// ---- fixture

/// A host on a temporary data and configuration directory, on the test clock. Leaves no timer behind
/// in the loop that all tests of the program share.
class HostFixture : public ::testing::Test
{
protected:
  static constexpr uint64_t testMac = 0x0011223344AAULL;

  void SetUp() override { host = newHost(); }

  void TearDown() override
  {
    loop.runDueTimers(Second);
    host.reset();
    EXPECT_EQ(0, loop.runDueTimers(Second)) << "a timer outlived the host";
  }

  /// A host with a fixed MAC on the temporary directory, not yet prepared.
  TestHostPtr newHost()
  {
    TestHostPtr h(new TestHost);
    h->mac = testMac;
    h->setDataDirectory(dir.path().c_str());
    h->setConfigDir(dir.path().c_str());
    return h;
  }

  std::string storePath() const { return dir.withSlash() + "KvParams.sqlite3"; }

  void writeFile(const std::string& name, const std::string& content)
  {
    FILE* file = fopen((dir.withSlash() + name).c_str(), "w");
    ASSERT_NE(nullptr, file);
    fputs(content.c_str(), file);
    fclose(file);
  }

  TestVdcPtr addTestVdc(int instance, const std::string& classId = "Test_Container")
  {
    TestVdcPtr vdc(new TestVdc(*host, instance, classId));
    vdc->addVdcToVdcHost();
    return vdc;
  }

  /// A device found by the vDC, registered with the host as a connector does it.
  TestDevicePtr addTestDevice(TestVdc& vdc, const std::string& name)
  {
    TestDevicePtr device(new TestDevice(vdc, name));
    if (host->addDevice(device)) vdc.appendDevice(device);
    return device;
  }

  /// A connection of a vkVM that has said hello; its answer is the last request.
  VkvmConnectionPtr startSession(const char* vkvmKvUid = "AA000000000000000000000000000000BB")
  {
    VkvmConnectionPtr vkvm(new VkvmConnection);
    host->connectionOpened(vkvm);
    helloAnswer = vkvm->call("hello", jsonParams(formatString("{\"api_version\":3,\"kVUID\":\"%s\"}", vkvmKvUid).c_str()));
    return vkvm;
  }

  /// A session as startSession makes it, in which every announcement the host sent was answered.
  VkvmConnectionPtr startAnsweredSession()
  {
    VkvmConnectionPtr vkvm = startSession();
    for (size_t i = 0; i < vkvm->sent.size(); i++) {
      if (vkvm->sent[i].method.compare(0, 8, "announce") != 0) continue;
      vkvm->answer(i);
      loop.advanceTestClock(10 * MilliSecond);
    }
    return vkvm;
  }

  ScopedTestClock testClock;
  MainLoop& loop = MainLoop::forCurrentThread();
  ScopedTempDir dir;
  TestHostPtr host;
  FakeApiRequestPtr helloAnswer;
};

} // namespace ruk
