// The gateway vDC: its address setting, its polling and its settings.
#include "miele_vdc.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "log_capture.hpp"
#include "miele_gateway_fixture.hpp"
#include "rukutils/sqlite3pp.hpp"
#include "sqlite_cli.hpp"

using namespace ruk;

namespace {

class MieleVdcTest : public MieleGatewayFixture
{
protected:
  /// Writes the address into the vDC's stored row as a hand or an older program may have left it.
  void storeAddress(const std::string& address)
  {
    sqlite3pp::database db(storePath().c_str());
    sqlite3pp::command update(db, "UPDATE VdcSettings SET mieleHostIp = ?");
    update.bind(1, address.c_str(), false);
    ASSERT_EQ(SQLITE_OK, update.execute());
    sqlite3pp::query check(db, "SELECT COUNT(*) FROM VdcSettings WHERE mieleHostIp = ?");
    check.bind(1, address.c_str(), false);
    ASSERT_EQ(1, check.begin()->get<int>(0)) << "the vDC's row was not there";
  }

  /// Gateway requests whose path contains the text.
  int requestsFor(const std::string& pathPart)
  {
    int count = 0;
    JsonObjectPtr requests = gateway.requests();
    for (int i = 0; requests && i < requests->elementCount(); i++) {
      if (requests->elementAt(i)->get("path")->stringValue().find(pathPart) != std::string::npos) count++;
    }
    return count;
  }
};

// MARK: the gateway vDC's address setting

struct AddressCase
{
  const char* address;       // "PORT" stands for the fake gateway's port
  bool accepted;
};

class MieleHostIpTest : public MieleVdcTest, public ::testing::WithParamInterface<AddressCase> {};

TEST_P(MieleHostIpTest, OnlyAddressesAreAccepted)
{
  // an accepted address is enumerated at once: every one of them stays on this machine
  std::string address = GetParam().address;
  const size_t portAt = address.find("PORT");
  if (portAt != std::string::npos) address.replace(portAt, 4, std::to_string(gateway.port()));
  vkvm = startSession();
  const std::string body = std::string("{\"properties\":{\"mieleHostIp\":") +
    JsonObject::newString(address)->toText() + "}}";
  FakeApiRequestPtr answer = vkvm->call("setProperty", paramsFor(vdc->getKvUid(), body.c_str()));
  if (GetParam().accepted) {
    EXPECT_EQ(0u, answer->errorCode) << answer->errorMessage;
    EXPECT_EQ(address, vdc->getGatewayHostIp());
  }
  else {
    EXPECT_EQ(400u, answer->errorCode);
    EXPECT_EQ("", vdc->getGatewayHostIp());
  }
  ASSERT_TRUE(waitUntil([&] { return vdc->getMieleComm().isIdle(); }));
}

INSTANTIATE_TEST_SUITE_P(Addresses, MieleHostIpTest, ::testing::Values(AddressCase{"127.0.0.1", true},
  AddressCase{"localhost:PORT", true}, AddressCase{"[::1]:PORT", true},
  AddressCase{"10.0.0.1/evil", false}, AddressCase{"user@host", false}, AddressCase{"fe80::1", false},
  AddressCase{"host:99999", false}, AddressCase{"a b", false}, AddressCase{"300.1.1.1", false}));

struct StoredAddressCase
{
  const char* name;
  const char* stored;        // "PORT" stands for the fake gateway's port
  bool used;                 // false: refused, the gateway is looked for by DNS-SD
};

class MieleStoredHostIpTest : public MieleVdcTest, public ::testing::WithParamInterface<StoredAddressCase> {};

TEST_P(MieleStoredHostIpTest, IsCheckedLikeAnAddressWrittenThroughTheApi)
{
  std::string stored = GetParam().stored;
  const size_t portAt = stored.find("PORT");
  if (portAt != std::string::npos) stored.replace(portAt, 4, std::to_string(gateway.port()));
  // the row holds another address at first, one that nothing answers
  vdc->setGatewayHostIp(unansweredAddress());
  ASSERT_TRUE(waitUntil([&] { return vdc->getMieleComm().isIdle(); }));
  storeAddress(stored);
  gateway.resetRequests();

  LogCapture log;
  EXPECT_EQ(nullptr, vdc->load());
  vdc->scanForDevices(StatusCallback(), rescanNormal);
  ASSERT_TRUE(waitUntil([&] { return GetParam().used ? vdc->getMieleComm().isIdle() : true; }));
  if (GetParam().used) {
    EXPECT_EQ(stored, vdc->getGatewayHostIp());
    EXPECT_EQ(1, requestsFor("/homebus/devices")) << "the stored address reached the client";
    return;
  }
  EXPECT_EQ("", vdc->getGatewayHostIp());
  EXPECT_EQ(stored.empty() ? 0 : 1, log.count(LOG_WARNING_LVL, "Stored mieleHostIp")) << log.text();
  EXPECT_EQ(1, log.count("starting avahi discovery")) << log.text();
  EXPECT_EQ(0, gateway.requests()->elementCount());
  // a search by DNS-SD never ends here: an address ends it
  vdc->setGatewayHostIp(gateway.address());
}

INSTANTIATE_TEST_SUITE_P(Stored, MieleStoredHostIpTest, ::testing::Values(
  StoredAddressCase{"Address", "127.0.0.1:PORT", true},
  StoredAddressCase{"Empty", "", false},
  StoredAddressCase{"WithPath", "127.0.0.1:PORT/x", false},
  StoredAddressCase{"WithUser", "user@127.0.0.1:PORT", false},
  StoredAddressCase{"WithHeader", "127.0.0.1:PORT\r\nX-Evil: 1", false},
  StoredAddressCase{"PortZero", "127.0.0.1:0", false},
  StoredAddressCase{"Ipv6WithoutBrackets", "::1", false}),
  [](const ::testing::TestParamInfo<StoredAddressCase>& info) { return std::string(info.param.name); });

TEST_F(MieleVdcTest, NewAddressIsStoredAndEnumeratesTheGatewayAgain)
{
  writeFile("singledevicesettings_miele_WKH130WPS.json", "{\"kVGTIN\":\"1\"}");
  vdc->setGatewayHostIp(gateway.address());
  ASSERT_TRUE(waitUntil([&] { return vdc->getDevices().size() == 1; }));
  EXPECT_EQ("WKH130WPS", vdc->getDevices()[0]->modelName());
  // stored in the vDC's row
  EXPECT_NE(std::string::npos, sqliteCli(storePath(), "SELECT mieleHostIp FROM VdcSettings;").find(gateway.address()));
  // a new address drops the devices before the new list arrives
  vdc->setGatewayHostIp(unansweredAddress());
  EXPECT_TRUE(vdc->getDevices().empty());
  ASSERT_TRUE(waitUntil([&] { return vdc->getMieleComm().isIdle(); }));
}

TEST_F(MieleVdcTest, ClientKeepsItsAddressWhenItOutlivesItsVdc)
{
  vdc->setGatewayHostIp(gateway.address());
  ASSERT_TRUE(waitUntil([&] { return vdc->getMieleComm().isIdle(); }));
  MieleCommPtr comm(&vdc->getMieleComm());
  vdc.reset();
  host.reset();
  // the client is counted: whoever still holds it may start an enumeration
  bool listed = false;
  comm->queryDeviceList([&](MieleDeviceList devices, ErrorPtr error) {
    listed = true;
    EXPECT_EQ(nullptr, error) << Error::text(error);
    EXPECT_EQ(8u, devices.size());
  });
  EXPECT_TRUE(waitUntil([&] { return listed; }));
}

TEST_F(MieleVdcTest, VdcGoneDuringAnEnumerationIsNotCalledBack)
{
  writeFile("singledevicesettings_miele_WKH130WPS.json", "{\"kVGTIN\":\"1\"}");
  gateway.addFault(R"({"kind": "delay", "seconds": 0.3, "path": "devices/$"})");
  MieleCommPtr comm(&vdc->getMieleComm());
  vdc->setGatewayHostIp(gateway.address());
  ASSERT_TRUE(waitUntil([&] { return gateway.requests()->elementCount() >= 3; }));
  vdc.reset();
  host.reset();
  // the list would arrive now, for a vDC that is gone
  runLoopUntil(loop, [&] { loop.advanceTestClock(20 * MilliSecond); return false; }, Second);
  EXPECT_TRUE(comm->isIdle());
}

// MARK: polling

TEST_F(MieleVdcTest, PollsEachApplianceOncePerPeriodFromTheFirstPeriodOn)
{
  const std::vector<std::string> uids = {washerUid, dishWasherUid, wineFridgeUid, hoodUid};
  const Miele::DeviceType types[] = {Miele::deviceTypeWasher, Miele::deviceTypeDishWasher,
    Miele::deviceTypeWineFridge, Miele::deviceTypeHood};
  for (size_t i = 0; i < uids.size(); i++) {
    ASSERT_TRUE(addAppliance(types[i], uids[i], uids[i])) << uids[i];
  }
  gateway.resetRequests();
  MieleComm& comm = vdc->getMieleComm();
  const MicroSeconds start = MainLoop::now();
  bool initialized = false;
  vdc->initialize([&](ErrorPtr) { initialized = true; }, false);
  ASSERT_TRUE(initialized);
  constexpr MicroSeconds period = 2 * Second;
  for (int pass = 1; pass <= 3; pass++) {
    const MicroSeconds due = start + pass * period;
    // nothing in between: the client is idle up to the moment the pass is due
    loop.advanceTestClock(due - MilliSecond - MainLoop::now());
    EXPECT_TRUE(comm.isIdle()) << "a poll before pass " << pass;
    for (const std::string& uid : uids) EXPECT_EQ(pass - 1, requestsFor(uid + "/state/")) << uid;
    loop.advanceTestClock(MilliSecond);
    ASSERT_TRUE(runLoopOnGatewayClock(loop, [&] { return comm.isIdle(); }, noDeadlineMayPass, answerLimit));
    ASSERT_LT(MainLoop::now(), due + period / 2) << "the gateway answered too slowly for the test to tell passes";
    for (const std::string& uid : uids) EXPECT_EQ(pass, requestsFor(uid + "/state/")) << uid << " in pass " << pass;
  }
}

TEST_F(MieleVdcTest, PassStartedOutOfTurnLeavesOneTimer)
{
  vdc->initialize(StatusCallback(), false);
  vdc->pollState();
  vdc->pollState();
  // the fixture's end finds no timer that would call the vDC once it is gone
}

TEST_F(MieleVdcTest, RemovedAppliancesLeaveNothingInTheQueue)
{
  for (const char* model : {"WKH130WPS", "G7560SCVi", "KWT6322UG", "DA6698W"}) {
    writeFile(std::string("singledevicesettings_miele_") + model + ".json", "{\"kVGTIN\":\"1\"}");
  }
  vdc->setGatewayHostIp(gateway.address());
  ASSERT_TRUE(waitUntil([&] { return vdc->getDevices().size() == 4 && vdc->getMieleComm().isIdle(); }));
  const std::vector<DevicePtr> removed = vdc->getDevices();
  MieleComm& comm = vdc->getMieleComm();

  // the dishwasher's poll under way, the next appliances' polls and a command queued behind it
  gateway.addFault(R"({"kind": "hang", "path": "000149422222/state/$"})");
  gateway.resetRequests();
  vdc->pollState();
  bool commandDone = false;
  ErrorPtr commandError;
  for (const DevicePtr& device : removed) {
    if (static_cast<MieleDevice&>(*device).getDeviceId() != dishWasherUid) continue;
    static_cast<MieleDevice&>(*device).getDeviceActions()->call("std.ActionStart", jsonParams("{}"),
      [&commandDone, &commandError](ErrorPtr error) {
        commandDone = true;
        commandError = error;
      });
  }
  ASSERT_TRUE(waitUntil([&] { return gateway.requests()->elementCount() == 2; }));

  // the gateway now holds only the washer, and the address is written again
  for (const char* uid : {dishWasherUid, wineFridgeUid, hoodUid}) gateway.control("DELETE", std::string("/appliances/") + uid);
  gateway.resetRequests();
  vdc->setGatewayHostIp(gateway.address());
  for (const DevicePtr& device : removed) {
    EXPECT_FALSE(comm.pollPending(static_cast<MieleDevice&>(*device).getStateUrl())) << device->shortDesc();
  }
  ASSERT_TRUE(waitUntil([&] { return vdc->getDevices().size() == 1 && comm.isIdle(); }));
  gateway.clearFaults();

  // nothing of the removed appliances went out, nothing came back to them, and nothing holds them
  JsonObjectPtr requests = gateway.requests();
  for (int i = 0; i < requests->elementCount(); i++) {
    const std::string line = requests->elementAt(i)->get("method")->stringValue() + " " +
      requests->elementAt(i)->get("path")->stringValue();
    EXPECT_EQ(0u, line.find("GET")) << line;
    for (const char* uid : {dishWasherUid, wineFridgeUid, hoodUid}) {
      EXPECT_EQ(std::string::npos, line.find(std::string(uid) + "/state/")) << line;
    }
  }
  // the command's caller got its answer: the appliance went before the gateway confirmed it
  EXPECT_TRUE(commandDone);
  EXPECT_TRUE(Error::notOK(commandError));
  for (const DevicePtr& device : removed) EXPECT_EQ(1, device->currentRefCount()) << device->shortDesc();

  // the washer that stays is polled and follows its appliance
  MieleDevicePtr washer = static_cast<MieleDevice*>(vdc->getDevices()[0].get());
  gateway.setState(washerUid, R"({"Status": 5})");
  vdc->pollState();
  EXPECT_TRUE(waitUntil([&] { return washer->getOperationModeState()->value()->getStringValue() == "ModeRunning"; }));
}

// MARK: settings

TEST_F(MieleVdcTest, SettingsThatCannotBeLoadedLeaveTheVdcRunningOnItsDefaults)
{
  // a store not open (yet): the data directory may appear only after the start
  host->paramStore().finalizeAndDisconnect();
  LogCapture log;
  bool initialized = false;
  ErrorPtr initError;
  host->initialize([&](ErrorPtr error) { initialized = true; initError = error; }, false);
  ASSERT_TRUE(waitUntil([&] { return initialized; }));
  EXPECT_EQ(nullptr, initError) << Error::text(initError);
  EXPECT_EQ(nullptr, vdc->getVdcErr()) << Error::text(vdc->getVdcErr());
  EXPECT_EQ(1, log.count(LOG_ERR_LVL, "Error loading settings")) << log.text();

  // the vDC collects: without a stored address it looks for the gateway by DNS-SD
  bool collected = false;
  ErrorPtr collectError;
  host->collectDevices([&](ErrorPtr error) { collected = true; collectError = error; }, rescanNormal);
  ASSERT_TRUE(waitUntil([&] { return collected; }));
  EXPECT_EQ(nullptr, collectError) << Error::text(collectError);
  EXPECT_EQ(1, log.count("starting avahi discovery")) << log.text();
  // a search by DNS-SD never ends here: an address ends it
  vdc->setGatewayHostIp(gateway.address());
}

} // namespace
