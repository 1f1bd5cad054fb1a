/*
 * Tests the enumerator end to end against a fake gateway process that the fixture starts, controls
 * over HTTP and asks for the requests it received. Each test builds an enumerator and runs the
 * main loop on the test clock until its completion is recorded. It then checks the recorded
 * devices, error, gateway requests and log lines. A parameterised suite injects gateway faults per
 * case, from refusals and hangs to hostile paths, and requires exactly one completion each time.
 * The last group runs enumerations through the gateway client's queryDeviceList.
 */
#include "miele_device_enumerator.hpp"

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_gateway.hpp"
#include "log_capture.hpp"
#include "miele_comm.hpp"
#include "miele_gateway_limits.hpp"
#include "miele_test_clock.hpp"
#include "rukutils/http_comm.hpp"
#include "rukutils/logger.hpp"
#include "test_loop.hpp"

using namespace ruk;

namespace {

// The real time a wait may take before it gives up; the gateway-driven clock lets deadlines pass
// well within it.
constexpr MicroSeconds enumerationLimit = 30 * Second;

// The four appliances the fake gateway serves at start, in the order its lists name them.
const char* const washer = "000149411111";
const char* const dishWasher = "000149422222";
const char* const wineFridge = "000149433333";
const char* const hood = "000149444444";

/// What the completion received.
struct Enumeration
{
  // Counted so that tests can tell one completion from none or two.
  int calls = 0;
  MieleDeviceList devices;
  ErrorPtr error;
};
using EnumerationPtr = std::shared_ptr<Enumeration>;

// Each call overwrites devices and error, so after two passes the result holds the second one's.
MieleDeviceEnumeratorCallback recorder(const EnumerationPtr& result)
{
  return [result](MieleDeviceList devices, ErrorPtr error) {
    result->calls++;
    result->devices = std::move(devices);
    result->error = error;
  };
}

std::vector<std::string> deviceIds(const MieleDeviceList& devices)
{
  std::vector<std::string> ids;
  // Ids in list order; the order matters, since duplicates from the two lists are expected.
  for (const MieleDeviceListEntry& entry : devices) ids.push_back(entry.second.deviceId);
  return ids;
}

/// On the test clock, which runs on only while the gateway holds a request back on purpose (it hangs, or
/// trickles its body): a request's deadline passes then, within a second or two of real time, and never
/// while an answer is merely slow, as answers are on a busy machine or with a delay fault. Otherwise the
/// clock creeps, a tenth as fast as real time at most, for the HTTP client's own short waits.
class MieleDeviceEnumeratorTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    // An ASSERT in SetUp skips the test body when the gateway did not start.
    ASSERT_TRUE(gateway.start()) << "the fake gateway (tests/support/fake_gateway.py) did not start";
  }

  /// Runs the loop until `done` holds (true) or `realLimit` of real time has passed (false).
  bool waitFor(std::function<bool()> done, MicroSeconds realLimit = enumerationLimit)
  {
    // The stall predicate tells the test clock when the gateway is holding a request back, the
    // only time it may run on at full pace.
    return runLoopOnGatewayClock(loop, done, [&] { return gatewayStalls(gateway); }, realLimit);
  }

  EnumerationPtr enumerate(const std::string& address)
  {
    EnumerationPtr result = std::make_shared<Enumeration>();
    // The new enumerator is stored before the old one is destroyed, and destroying the old one
    // cancels its pass without a callback.
    enumerator.reset(new MieleDeviceEnumerator(address, recorder(result)));
    enumerator->start();
    // EXPECT rather than ASSERT, so the result is returned even after a timeout and the caller's
    // checks report what did arrive.
    EXPECT_TRUE(waitFor([&] { return result->calls > 0; })) << log.text();
    return result;
  }

  EnumerationPtr enumerate() { return enumerate(gateway.address()); }

  void removeAppliance(const std::string& uid) { gateway.control("DELETE", "/appliances/" + uid); }

  /// The gateway's JSON list names the washer, then `unknown` appliances it does not know, more than
  /// any household has; only the washer remains in its XML list.
  void listTheWasherAndUnknownAppliances(int unknown)
  {
    // Removing these three leaves only the washer in the XML list.
    for (const char* uid : { dishWasher, wineFridge, hood }) removeAppliance(uid);
    JsonObjectPtr list = JsonObject::newJsonObject();
    JsonObjectPtr washerEntry = JsonObject::newJsonObject();
    // The hrefs end in '/', since the enumerator appends the next path directly after them.
    washerEntry->add("href", JsonObject::newString(std::string(washer) + "/"));
    list->add(washer, washerEntry);
    for (int i = 0; i < unknown; i++) {
      JsonObjectPtr entry = JsonObject::newJsonObject();
      entry->add("href", JsonObject::newString("x" + std::to_string(i) + "/"));
      // Keys and hrefs run from x0 upwards; the gateway has no appliance for them, so their path
      // requests yield no device.
      list->add(("x" + std::to_string(i)).c_str(), entry);
    }
    JsonObjectPtr fault = JsonObject::newJsonObject();
    fault->add("kind", JsonObject::newString("body"));
    // Only the JSON list's answer is replaced; the anchored pattern leaves the path documents
    // alone.
    fault->add("path", JsonObject::newString("^/Rest/devices/$"));
    fault->add("body", JsonObject::newString(list->toText()));
    gateway.addFault(fault->toText());
  }

  /// Requests for the path documents of the unknown appliances, since the gateway's start.
  size_t unknownPathRequests()
  {
    size_t count = 0;
    JsonObjectPtr requests = gateway.requests();
    for (int i = 0; i < requests->elementCount(); i++) {
      // A prefix test: rfind from position 0 can match only at the start.
      if (requests->elementAt(i)->get("path")->stringValue().rfind("/Rest/devices/x", 0) == 0) count++;
    }
    return count;
  }

  ScopedTestClock clock;
  MainLoop& loop = MainLoop::forCurrentThread();
  LogCapture log;
  FakeGateway gateway;
  std::unique_ptr<MieleDeviceEnumerator> enumerator;
};


TEST_F(MieleDeviceEnumeratorTest, FindsEveryApplianceOfBothLists)
{
  EnumerationPtr result = enumerate();
  ASSERT_EQ(1, result->calls);
  EXPECT_EQ(nullptr, result->error) << Error::text(result->error);
  // the JSON list first, then the XML list: each appliance twice, the vDC drops the second
  const std::vector<std::string> expectedIds = { washer, dishWasher, wineFridge, hood, washer, dishWasher, wineFridge,
    hood };
  ASSERT_EQ(expectedIds, deviceIds(result->devices));
  const std::vector<int> expectedTypes = { 1, 7, 33, 18, 1, 7, 33, 18 };
  std::vector<int> types;
  for (const MieleDeviceListEntry& entry : result->devices) types.push_back(entry.first);
  EXPECT_EQ(expectedTypes, types);
  const MieleDeviceProperties& first = result->devices[0].second;
  EXPECT_EQ(gateway.url("/Rest/devices/000149411111/state/"), first.stateUrl);
  EXPECT_EQ("WKH 130 WPS", first.techType);
  EXPECT_EQ("1.0.0", first.releaseVersion);
  EXPECT_EQ(gateway.url("/Rest/devices/000149444444/state/"), result->devices[7].second.stateUrl);
  EXPECT_EQ("XGW3000 fake gateway 1.0", enumerator->getGatewayInfo());

  JsonObjectPtr requests = gateway.requests();
  // 3 + 8 * 2 = 19: the root, the XML list and the JSON list, then one path document and one
  // identification per appliance. State documents are never requested.
  ASSERT_EQ(3 + 8 * 2, requests->elementCount());
  EXPECT_EQ("/Rest/", requests->elementAt(0)->get("path")->stringValue());
  EXPECT_EQ("/homebus/devices", requests->elementAt(1)->get("path")->stringValue());
  EXPECT_EQ("/Rest/devices/", requests->elementAt(2)->get("path")->stringValue());
  EXPECT_EQ("/Rest/devices/000149411111/", requests->elementAt(3)->get("path")->stringValue());
  EXPECT_EQ("/Rest/devices/000149411111/ident/", requests->elementAt(4)->get("path")->stringValue());
  for (int i = 0; i < requests->elementCount(); i++) {
    // The Accept header set for the root document is on every later request, the XML list
    // included.
    EXPECT_EQ("application/vnd.miele.v1+json", requests->elementAt(i)->get("headers")->get("Accept")->stringValue());
  }
  // Exactly once, because one pass reads the XML list once, although the wine fridge ends up twice
  // in the result.
  EXPECT_EQ(1, log.count(LOG_INFO_LVL, "Found device '000149433333' in /homebus/devices"));
}


TEST_F(MieleDeviceEnumeratorTest, EmptyListsCompleteWithoutError)
{
  // With all four removed, both lists are empty, which counts as success, not as an error.
  for (const char* uid : { washer, dishWasher, wineFridge, hood }) removeAppliance(uid);
  EnumerationPtr result = enumerate();
  EXPECT_EQ(nullptr, result->error) << Error::text(result->error);
  EXPECT_TRUE(result->devices.empty());
}


TEST_F(MieleDeviceEnumeratorTest, UidsArePercentEncodedAndUnsafeOnesSkipped)
{
  for (const char* uid : { washer, dishWasher, wineFridge, hood }) removeAppliance(uid);
  // inJson false puts an appliance only in the XML list; the colons come out percent-encoded in
  // its href and id.
  gateway.control("POST", "/appliances", "{\"uid\": \"hdm:ZigBee:001D\", \"type\": \"dishwasher\", \"inJson\": false}");
  // The uids ".." and "" give unsafe hrefs; each is skipped with its own warning and no request.
  gateway.control("POST", "/appliances", "{\"uid\": \"..\", \"type\": \"washer\", \"inJson\": false}");
  gateway.control("POST", "/appliances", "{\"uid\": \"\", \"type\": \"washer\", \"inJson\": false}");
  EnumerationPtr result = enumerate();
  EXPECT_EQ(nullptr, result->error) << Error::text(result->error);
  ASSERT_EQ(std::vector<std::string>{ "hdm%3AZigBee%3A001D" }, deviceIds(result->devices));
  EXPECT_EQ(gateway.url("/Rest/devices/hdm%3AZigBee%3A001D/state/"), result->devices[0].second.stateUrl);
  EXPECT_EQ(1, log.count(LOG_WARNING_LVL, "Miele device '..' in /homebus/devices skipped")) << log.text();
  EXPECT_EQ(1, log.count(LOG_WARNING_LVL, "Miele device '' in /homebus/devices skipped")) << log.text();
}

TEST_F(MieleDeviceEnumeratorTest, OnePassAsksForAtMostItsShareOfAppliances)
{
  // With a limit of 256, the washer and 255 unknown appliances are asked for; the 257th href
  // triggers the warning, and the last 45 are never requested.
  listTheWasherAndUnknownAppliances(300);
  EnumerationPtr result = enumerate();
  EXPECT_EQ(nullptr, result->error) << Error::text(result->error);
  EXPECT_EQ(std::vector<std::string>{ washer }, deviceIds(result->devices));
  // maxAppliances - 1 unknown requests, as the washer takes the first place of the share.
  EXPECT_EQ(MieleGatewayLimits::maxAppliances - 1, unknownPathRequests());
  EXPECT_EQ(1, log.count(LOG_WARNING_LVL, "Miele gateway lists more than 256 appliances: the rest are left out"))
    << log.text();
}

// The gateway announced again (a reboot, its other address family) starts another pass of the same
// enumerator: that pass has the whole share again, not what the earlier one left of it.
TEST_F(MieleDeviceEnumeratorTest, EachPassAsksForItsWholeShareOfAppliances)
{
  listTheWasherAndUnknownAppliances(300);
  EnumerationPtr result = enumerate();
  ASSERT_EQ(1, result->calls);
  ASSERT_EQ(MieleGatewayLimits::maxAppliances - 1, unknownPathRequests());

  // The same enumerator reuses its configured address; its count restarts when the second JSON
  // list arrives.
  enumerator->start();
  ASSERT_TRUE(waitFor([&] { return result->calls == 2; })) << log.text();
  EXPECT_EQ(nullptr, result->error) << Error::text(result->error);
  // the enumerator's list only grows: the washer of each pass
  EXPECT_EQ((std::vector<std::string>{ washer, washer }), deviceIds(result->devices));
  // Each pass asks for all 255 unknown appliances, 510 in all.
  EXPECT_EQ(2 * (MieleGatewayLimits::maxAppliances - 1), unknownPathRequests());
  EXPECT_EQ(2, log.count(LOG_WARNING_LVL, "Miele gateway lists more than 256 appliances: the rest are left out"))
    << log.text();
}

// One misbehaviour of the gateway, and the outcome the enumerator must reach despite it.
struct HostileCase
{
  const char* name;
  const char* faults;                  // JSON list of faults
  std::vector<std::string> deviceIds;  // found, in order
  const char* errorDomain;             // null: success
  // Compared only when errorDomain is set.
  int errorCode;
  // Used only together with logged.
  int logLevel;
  const char* logged;                  // a line of that level contains it; null: nothing looked for
};

// Runs the fixture once per HostileCase; each test is named after its case.
class MieleHostileGatewayTest : public MieleDeviceEnumeratorTest, public ::testing::WithParamInterface<HostileCase> {};

TEST_P(MieleHostileGatewayTest, NeitherCrashesNorStalls)
{
  const HostileCase& c = GetParam();
  // Each case hands the gateway its fault text unchanged, as one JSON list.
  gateway.addFault(c.faults);
  EnumerationPtr result = enumerate();
  // Exactly one completion in every case: no fault may stall the pass or end it twice.
  ASSERT_EQ(1, result->calls);
  EXPECT_EQ(c.deviceIds, deviceIds(result->devices));
  if (c.errorDomain) {
    EXPECT_TRUE(Error::isError(result->error, c.errorDomain, c.errorCode)) << Error::text(result->error);
  }
  else {
    EXPECT_EQ(nullptr, result->error) << Error::text(result->error);
  }
  if (c.logged) {
    EXPECT_TRUE(log.has(c.logLevel, c.logged)) << log.text();
  }
}

// Both lists in full: the JSON list's four, then the XML list's four.
const std::vector<std::string> allIds = { washer, dishWasher, wineFridge, hood, washer, dishWasher, wineFridge, hood };
// One list's four, for cases where the other list yields nothing usable.
const std::vector<std::string> jsonListIds = { washer, dishWasher, wineFridge, hood };
// The washer's path-document or identification fault hits it in both lists, so it is missing
// twice.
const std::vector<std::string> withoutWasher = { dishWasher, wineFridge, hood, dishWasher, wineFridge, hood };

// The path patterns pick what each fault hits: "^/Rest/$" the root, "homebus" the XML list,
// "devices/$" the JSON list, an id followed by "/$" a path document. A failing root ends the pass
// with no devices, and hangs and trickles end with the deadline's timeout. In
// JsonListHrefsLeaveTheInterface only member d passes, so the wine fridge comes before the XML
// list's four.
INSTANTIATE_TEST_SUITE_P(Faults, MieleHostileGatewayTest, ::testing::Values(
  HostileCase{"RootRefused", "[{\"kind\": \"status\", \"status\": 500, \"path\": \"^/Rest/$\"}]", {}, "WebError", 500,
    LOG_WARNING_LVL, "Cannot initiate connection to Miele gateway : "},
  HostileCase{"RootDropped", "[{\"kind\": \"drop\", \"path\": \"^/Rest/$\"}]", {}, "HttpComm", 20000,
    LOG_WARNING_LVL, "Cannot initiate connection to Miele gateway"},
  HostileCase{"RootHangs", "[{\"kind\": \"hang\", \"path\": \"^/Rest/$\"}]", {}, "OperationQueue", 2,
    LOG_WARNING_LVL, "Cannot initiate connection to Miele gateway"},
  HostileCase{"RootTrickles", "[{\"kind\": \"trickle\", \"seconds\": 0.5, \"path\": \"^/Rest/$\"}]", {},
    "OperationQueue", 2, LOG_WARNING_LVL, "Cannot initiate connection to Miele gateway"},
  HostileCase{"RootNotJson", "[{\"kind\": \"badjson\", \"path\": \"^/Rest/$\"}]", {}, "JsonObject",
    json_tokener_error_parse_unexpected, LOG_WARNING_LVL, "Cannot initiate connection"},
  HostileCase{"RootWithoutDevices", "[{\"kind\": \"missing\", \"members\": [\"Devices\"], \"path\": \"^/Rest/$\"}]",
    {}, "TextError", 1, 0, nullptr},
  HostileCase{"RootOfNulls", "[{\"kind\": \"nulls\", \"path\": \"^/Rest/$\"}]", {}, "TextError", 1, 0, nullptr},
  HostileCase{"RootEmpty", "[{\"kind\": \"body\", \"body\": \"\", \"path\": \"^/Rest/$\"}]", {}, "TextError", 1, 0,
    nullptr},
  HostileCase{"DevicesPathLeavesTheHost",
    "[{\"kind\": \"body\", \"path\": \"^/Rest/$\", \"body\": \"{\\\"Devices\\\": {\\\"href\\\": \\\"@evil.example/\\\"}}\"}]",
    {}, "TextError", 1, LOG_WARNING_LVL, "Miele gateway's devices path '@evil.example/' is no safe path"},
  HostileCase{"XmlListInvalid", "[{\"kind\": \"badxml\", \"path\": \"homebus\"}]", jsonListIds, nullptr, 0,
    LOG_ERR_LVL, "Received not valid XML: 'expected > at offset 36'"},
  HostileCase{"XmlListTooDeep", "[{\"kind\": \"body\", \"path\": \"homebus\", \"body\": \"<DEVICES><a><a><a><a><a><a><a>"
    "<a><a><a><a><a><a><a><a><a><a><a><a><a><a><a><a><a><a><a><a><a><a><a><a><a><a></DEVICES>\"}]", jsonListIds,
    nullptr, 0, LOG_ERR_LVL, "Received not valid XML: 'elements nest deeper than 32 levels"},
  HostileCase{"XmlListRefused", "[{\"kind\": \"status\", \"status\": 404, \"path\": \"homebus\"}]", jsonListIds, nullptr, 0,
    0, nullptr},
  HostileCase{"XmlListHangs", "[{\"kind\": \"hang\", \"path\": \"homebus\"}]", jsonListIds, nullptr, 0, 0, nullptr},
  HostileCase{"JsonListHangs", "[{\"kind\": \"hang\", \"path\": \"devices/$\"}]", {}, "OperationQueue", 2,
    LOG_WARNING_LVL, "Cannot query Miele devices : "},
  HostileCase{"PathDocumentHangs", "[{\"kind\": \"hang\", \"path\": \"000149411111/$\"}]", withoutWasher, nullptr,
    0, LOG_WARNING_LVL, "Cannot access Miele device path: 000149411111/"},
  HostileCase{"JsonListRefused", "[{\"kind\": \"status\", \"status\": 500, \"path\": \"devices/$\"}]", {}, "WebError", 500,
    LOG_WARNING_LVL, "Cannot query Miele devices : "},
  HostileCase{"JsonListNotAnObject", "[{\"kind\": \"body\", \"body\": \"[1, 2]\", \"path\": \"devices/$\"}]",
    jsonListIds, nullptr, 0, 0, nullptr},
  HostileCase{"JsonListOfNulls", "[{\"kind\": \"nulls\", \"path\": \"devices/$\"}]", jsonListIds, nullptr, 0,
    LOG_WARNING_LVL, "Cannot get href to Miele device: 000149422222"},
  HostileCase{"JsonListHrefsLeaveTheInterface", "[{\"kind\": \"body\", \"path\": \"devices/$\", \"body\": "
    "\"{\\\"a\\\": {\\\"href\\\": \\\"../../admin/\\\"}, \\\"b\\\": {\\\"href\\\": \\\"/Rest/devices/000149411111/\\\"}, "
    "\\\"c\\\": {\\\"href\\\": \\\"000149422222/?x\\\"}, \\\"d\\\": {\\\"href\\\": \\\"000149433333/\\\"}}\"}]",
    { wineFridge, washer, dishWasher, wineFridge, hood }, nullptr, 0, LOG_WARNING_LVL,
    "Miele device 'b' skipped: its path '/Rest/devices/000149411111/' is no safe path"},
  HostileCase{"PathDocumentRefused", "[{\"kind\": \"status\", \"status\": 404, \"path\": \"000149411111/$\"}]",
    withoutWasher, nullptr, 0, LOG_WARNING_LVL, "Cannot access Miele device path: 000149411111/"},
  HostileCase{"PathDocumentWithoutState",
    "[{\"kind\": \"missing\", \"members\": [\"State\"], \"path\": \"000149411111/$\"}]", withoutWasher, nullptr, 0,
    LOG_WARNING_LVL, "Cannot access Miele device ident or state: 000149411111/"},
  HostileCase{"PathDocumentShortArrays", "[{\"kind\": \"short\", \"path\": \"/$\"}]", allIds, nullptr, 0, 0, nullptr},
  HostileCase{"IdentPathLeavesTheInterface", "[{\"kind\": \"body\", \"path\": \"000149411111/$\", \"body\": "
    "\"{\\\"Ident\\\": {\\\"href\\\": \\\"../../../x/\\\"}, \\\"State\\\": {\\\"href\\\": \\\"state/\\\"}}\"}]",
    withoutWasher, nullptr, 0, LOG_WARNING_LVL, "ident path '../../../x/'"},
  HostileCase{"IdentRefused", "[{\"kind\": \"status\", \"status\": 500, \"path\": \"000149411111/ident/$\"}]",
    withoutWasher, nullptr, 0, LOG_WARNING_LVL, "Cannot access identification information for device : "},
  HostileCase{"IdentHangs", "[{\"kind\": \"hang\", \"path\": \"000149411111/ident/$\"}]", withoutWasher, nullptr, 0,
    LOG_WARNING_LVL, "Cannot access identification information for device"},
  HostileCase{"IdentWithoutTechType",
    "[{\"kind\": \"missing\", \"members\": [\"DeviceIdentLabel.TechType\"], \"path\": \"000149411111/ident/$\"}]",
    withoutWasher, nullptr, 0, LOG_WARNING_LVL, "Cannot read Miele device type or tech name"},
  HostileCase{"IdentOfNulls", "[{\"kind\": \"nulls\", \"path\": \"ident/$\"}]", {}, nullptr, 0, LOG_WARNING_LVL,
    "Cannot read Miele device type or tech name"},
  HostileCase{"IdentNotJson", "[{\"kind\": \"badjson\", \"path\": \"ident/$\"}]", {}, nullptr, 0, 0, nullptr},
  HostileCase{"EverythingSlow", "[{\"kind\": \"delay\", \"seconds\": 0.05}]", allIds, nullptr, 0, 0, nullptr}),
  [](const ::testing::TestParamInfo<HostileCase>& info) { return std::string(info.param.name); });


// The address is taken while the gateway is still online; once it is offline, the root request
// cannot connect, and the pass ends with that error.
TEST_F(MieleDeviceEnumeratorTest, UnreachableGatewayEndsThePassWithTheError)
{
  const std::string address = gateway.address();
  gateway.setOnline(false);
  EnumerationPtr result = enumerate(address);
  EXPECT_TRUE(Error::isError(result->error, HttpCommError::domain(), HttpCommError::noConnection))
    << Error::text(result->error);
  EXPECT_TRUE(result->devices.empty());
}


TEST_F(MieleDeviceEnumeratorTest, DestroyingItCancelsWithoutACallback)
{
  // Every identification request hangs, so the pass stops at the washer's.
  gateway.addFault("{\"kind\": \"hang\", \"path\": \"ident/$\"}");
  EnumerationPtr result = std::make_shared<Enumeration>();
  enumerator.reset(new MieleDeviceEnumerator(gateway.address(), recorder(result)));
  enumerator->start();
  // Five requests (the root, the XML list, the JSON list, and the washer's path document and
  // identification), the last of them in flight.
  ASSERT_TRUE(waitFor([&] { return gateway.control("GET", "/stats")->get("inFlight")->int32Value() == 1 &&
    gateway.requests()->elementCount() == 5; }));
  enumerator.reset();
  // A wait that never succeeds just runs the loop for 300 ms, so that any late callback would
  // arrive.
  waitFor([] { return false; }, 300 * MilliSecond);
  EXPECT_EQ(0, result->calls);
}

// MARK: through the gateway client

class MieleCommEnumerationTest : public MieleDeviceEnumeratorTest
{
protected:
  void SetUp() override
  {
    MieleDeviceEnumeratorTest::SetUp();
    gatewayHostIp = gateway.address();
    // Each test gets a fresh gateway client aimed at the fake gateway.
    comm = MieleCommPtr(new MieleComm(gatewayHostIp));
  }

  std::string gatewayHostIp;
  MieleCommPtr comm;
};


TEST_F(MieleCommEnumerationTest, KeepsTheGatewayInfoOfTheLastEnumeration)
{
  EnumerationPtr result = std::make_shared<Enumeration>();
  std::string infoDuringCallback;
  comm->queryDeviceList([&](MieleDeviceList devices, ErrorPtr error) {
    // Read inside the completion, to check that this enumeration's info is already available
    // there.
    infoDuringCallback = comm->getGatewayInfo();
    recorder(result)(std::move(devices), error);
  });
  // Empty before any root document has been read.
  EXPECT_EQ("", comm->getGatewayInfo());
  ASSERT_TRUE(waitFor([&] { return result->calls > 0; }));
  EXPECT_EQ(8u, result->devices.size());
  EXPECT_EQ("XGW3000 fake gateway 1.0", infoDuringCallback);

  // With the gateway's info cleared, the next enumeration must replace the earlier text, not keep
  // it.
  gateway.control("POST", "/info", "{\"info\": null}");
  result = std::make_shared<Enumeration>();
  comm->queryDeviceList(recorder(result));
  ASSERT_TRUE(waitFor([&] { return result->calls > 0; }));
  EXPECT_EQ("", comm->getGatewayInfo());
}


TEST_F(MieleCommEnumerationTest, ANewEnumerationReplacesTheRunningOne)
{
  // The first root answer is held back half a second, once, so the second query arrives while the
  // first enumeration is in flight.
  gateway.addFault("{\"kind\": \"delay\", \"seconds\": 0.5, \"path\": \"^/Rest/$\", \"count\": 1}");
  EnumerationPtr first = std::make_shared<Enumeration>();
  EnumerationPtr second = std::make_shared<Enumeration>();
  comm->queryDeviceList(recorder(first));
  comm->queryDeviceList(recorder(second));
  ASSERT_TRUE(waitFor([&] { return second->calls > 0; }));
  // Waits past the held-back answer, so a late completion of the first enumeration would show up.
  waitFor([] { return false; }, 700 * MilliSecond);
  EXPECT_EQ(0, first->calls);
  EXPECT_EQ(8u, second->devices.size()) << Error::text(second->error);
}


TEST_F(MieleCommEnumerationTest, CompletionMayStartTheNextEnumeration)
{
  EnumerationPtr second = std::make_shared<Enumeration>();
  int firstCalls = 0;
  comm->queryDeviceList([&](MieleDeviceList devices, ErrorPtr) {
    firstCalls++;
    // The next enumeration starts inside the completion, and the list handed over must survive
    // that.
    comm->queryDeviceList(recorder(second));
    // the list handed over stays valid after its enumerator is gone
    EXPECT_EQ(8u, devices.size());
    EXPECT_EQ(washer, devices.at(0).second.deviceId);
  });
  ASSERT_TRUE(waitFor([&] { return second->calls > 0; }));
  EXPECT_EQ(1, firstCalls);
  EXPECT_EQ(nullptr, second->error);
}


TEST_F(MieleCommEnumerationTest, EnumerationResumesWhenTheGatewayReturns)
{
  // While the gateway is offline, the first enumeration ends with an error.
  gateway.setOnline(false);
  EnumerationPtr result = std::make_shared<Enumeration>();
  comm->queryDeviceList(recorder(result));
  ASSERT_TRUE(waitFor([&] { return result->calls > 0; }));
  EXPECT_TRUE(Error::notOK(result->error));

  // Back online, a new query succeeds with all eight entries.
  gateway.setOnline(true);
  result = std::make_shared<Enumeration>();
  comm->queryDeviceList(recorder(result));
  ASSERT_TRUE(waitFor([&] { return result->calls > 0; }));
  EXPECT_EQ(nullptr, result->error);
  EXPECT_EQ(8u, result->devices.size());
}

} // namespace
