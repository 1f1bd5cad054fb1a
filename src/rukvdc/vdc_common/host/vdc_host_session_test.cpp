// The host's vkVM session and the routing of methods and notifications, on in-process connections.

#include "rukvdc/vdc_common/host/vdc_host.hpp"

#include <algorithm>

#include <gtest/gtest.h>

#include "rukvdc/vdc_common/api/vdc_api_error.hpp"
#include "vdc_host_test_support.hpp"

namespace ruk {
namespace {

const char* const vkvmA = "AA000000000000000000000000000000BB";
const char* const vkvmB = "CC000000000000000000000000000000DD";

class VdcHostSessionTest : public HostFixture
{
protected:
  void SetUp() override
  {
    HostFixture::SetUp();
    // With the host prepared here, each test can add vDCs and devices and open connections without
    // further setup.
    host->prepareForVdcs(false);
  }

  VkvmConnectionPtr openConnection()
  {
    // Creates a bare connection and hands it to the host through connectionOpened as a new
    // incoming link. The returned pointer is what the tests use to call, notify and inspect sent
    // messages and close requests.
    VkvmConnectionPtr connection(new VkvmConnection);
    host->connectionOpened(connection);
    return connection;
  }

  FakeApiRequestPtr hello(VkvmConnection& connection, const char* vkvm, int version = 3)
  {
    // formatString builds the JSON parameters. For example, version 2 with vkvmA gives
    // {"api_version":2,"kVUID":"AA000000000000000000000000000000BB"}. The kVUID goes as a string
    // here, while paramsFor and listParams pass kVUIDs as binaries.
    return connection.call("hello",
      jsonParams(formatString("{\"api_version\":%d,\"kVUID\":\"%s\"}", version, vkvm).c_str()));
  }

  /// A notification to the devices, by a list of their kVUIDs.
  ApiValuePtr listParams(const std::vector<std::string>& binaries)
  {
    ApiValuePtr params = jsonParams("{}");
    ApiValuePtr list = params->newArray();
    // Each entry is added as a binary value exactly as given, so a wrong-length entry such as
    // "short" reaches the host unchanged and its handling can be checked.
    for (const std::string& bytes : binaries) list->appendElement(params->newBinary(bytes));
    params->add("kVUID", list);
    return params;
  }
};

// MARK: hello

struct HelloCase
{
  // Used by the name generator of the instantiation as the test name suffix. A code of 0 with an
  // empty message means the hello is accepted.
  const char* name;
  const char* params;
  uint32_t code;
  const char* message;
};

class HelloTest : public VdcHostSessionTest, public ::testing::WithParamInterface<HelloCase>
{
};

// Each case opens a fresh connection and sends raw parameters, so missing and malformed fields can
// be tested. Afterwards a session exists exactly when the expected code is 0. No case, not even a
// refused one, asks for the connection to be closed.
TEST_P(HelloTest, AcceptsVersionsTwoToThreeFromAnIdentifiedVkvm)
{
  VkvmConnectionPtr connection = openConnection();
  FakeApiRequestPtr answer = connection->call("hello", jsonParams(GetParam().params));
  EXPECT_EQ(1, answer->answered);
  EXPECT_EQ(GetParam().code, answer->errorCode);
  EXPECT_EQ(GetParam().message, answer->errorMessage);
  EXPECT_EQ(GetParam().code == 0, host->hasSession());
  EXPECT_FALSE(connection->closeRequested);
}

// 4294967299 is 2^32 + 3, so reading it into 32 bits would give 3, a valid version. The case
// expects the full value in the message and a refusal. Versions 1 and 4 bracket the accepted range
// 2..3. A kVUID that is absent gives "missing", while one that is short or empty gives "invalid".
INSTANTIATE_TEST_SUITE_P(Versions, HelloTest, ::testing::Values(
  HelloCase{"VersionOne", "{\"api_version\":1,\"kVUID\":\"AA000000000000000000000000000000BB\"}", 505,
    "Incompatible vDC API version - found 1, expected 2..3"},
  HelloCase{"VersionTwo", "{\"api_version\":2,\"kVUID\":\"AA000000000000000000000000000000BB\"}", 0, ""},
  HelloCase{"VersionThree", "{\"api_version\":3,\"kVUID\":\"AA000000000000000000000000000000BB\"}", 0, ""},
  HelloCase{"VersionFour", "{\"api_version\":4,\"kVUID\":\"AA000000000000000000000000000000BB\"}", 505,
    "Incompatible vDC API version - found 4, expected 2..3"},
  HelloCase{"VersionThatWrapsToThree", "{\"api_version\":4294967299,\"kVUID\":\"AA000000000000000000000000000000BB\"}",
    505, "Incompatible vDC API version - found 4294967299, expected 2..3"},
  HelloCase{"NoVersion", "{\"kVUID\":\"AA000000000000000000000000000000BB\"}", 400,
    "Invalid Parameters - missing 'api_version'"},
  HelloCase{"NoKvUid", "{\"api_version\":3}", 400, "Invalid Parameters - missing 'kVUID'"},
  HelloCase{"ShortKvUid", "{\"api_version\":3,\"kVUID\":\"AABB\"}", 400, "Invalid Parameters - invalid 'kVUID'"},
  HelloCase{"EmptyKvUid", "{\"api_version\":3,\"kVUID\":\"\"}", 400, "Invalid Parameters - invalid 'kVUID'"}),
  [](const ::testing::TestParamInfo<HelloCase>& info) { return info.param.name; });

TEST_F(VdcHostSessionTest, HelloAnswersWithTheHostKvUidAndStartsTheSession)
{
  std::vector<HostEvent> events;
  // The monitor is installed before the connection opens, so the session-start event caused by
  // hello is counted.
  host->setEventMonitor([&events](HostEvent event) { events.push_back(event); });
  LogCapture log;
  VkvmConnectionPtr connection = openConnection();
  FakeApiRequestPtr answer = hello(*connection, vkvmA, 2);
  ASSERT_TRUE(answer->answerResult);
  // The answer to hello carries the host's own kVUID. The connection keeps the version that was
  // asked for, 2 here, and becomes the session connection.
  EXPECT_EQ(host->getKvUid(), kvUidOf(answer->answerResult));
  EXPECT_EQ(2, connection->getApiVersion());
  EXPECT_EQ(connection, host->getSessionConnection());
  EXPECT_EQ(1, std::count(events.begin(), events.end(), vkvmSessionStarted));
  EXPECT_EQ(1, log.count(LOG_NOTICE_LVL,
    std::string("=== vkVM ") + vkvmA + " (<unknown>) starts new session with API Version 2"));
}

TEST_F(VdcHostSessionTest, SecondVkvmIsRefusedAndItsConnectionClosedAfterTheAnswer)
{
  // A vDC is added so the session has something to announce. The refused connection must still
  // stay silent.
  TestVdcPtr vdc = addTestVdc(1);
  VkvmConnectionPtr first = openConnection();
  hello(*first, vkvmA);
  VkvmConnectionPtr second = openConnection();
  FakeApiRequestPtr refused = hello(*second, vkvmB);
  // A second vkVM is refused with 503, and the message names the vkVM that holds the session. Its
  // connection is marked for close, while the first connection keeps the session.
  EXPECT_EQ(503u, refused->errorCode);
  EXPECT_EQ(std::string("this vDC already has an active session with vkVM ") + vkvmA, refused->errorMessage);
  EXPECT_TRUE(second->closeRequested);
  EXPECT_FALSE(first->closeRequested);
  EXPECT_EQ(first, host->getSessionConnection());
  // sent holds only requests the host initiated, and answers are kept on the FakeApiRequest. So an
  // empty list means nothing, such as an announcement, went to the refused vkVM.
  EXPECT_TRUE(second->sent.empty());
  // the first session goes on: its calls are served, the second's are not
  EXPECT_EQ(0u, first->call("getProperty", paramsFor(host->getKvUid(), "{\"query\":{\"name\":null}}"))->errorCode);
  EXPECT_EQ(401u, second->call("getProperty", paramsFor(host->getKvUid(), "{\"query\":{\"name\":null}}"))->errorCode);
}

TEST_F(VdcHostSessionTest, SameVkvmAgainRestartsAnnouncingAndKeepsTheFirstVersion)
{
  TestVdcPtr vdc = addTestVdc(1);
  VkvmConnectionPtr connection = openConnection();
  hello(*connection, vkvmA, 3);
  ASSERT_EQ(1u, connection->sent.size());
  // After the first hello the host has sent one request. Answering it with success is what makes
  // the vDC count as announced.
  connection->answer(0);
  EXPECT_TRUE(vdc->isAnnounced());
  // A repeated hello from the same vkVM is accepted but does not change the version: it stays 3
  // although 2 is asked. The vDC is un-announced and a new announcevdc is sent.
  FakeApiRequestPtr again = hello(*connection, vkvmA, 2);
  EXPECT_EQ(0u, again->errorCode);
  EXPECT_EQ(3, connection->getApiVersion());
  EXPECT_FALSE(vdc->isAnnounced());
  ASSERT_EQ(2u, connection->sent.size());
  EXPECT_EQ("announcevdc", connection->sent[1].method);

  // the same vkVM on a new connection takes the session there
  VkvmConnectionPtr moved = openConnection();
  // The session moves to the new connection without closing the old one. Methods on the old
  // connection now get 401.
  hello(*moved, vkvmA, 2);
  EXPECT_EQ(moved, host->getSessionConnection());
  EXPECT_FALSE(connection->closeRequested);
  EXPECT_EQ(401u, connection->call("getProperty", paramsFor(host->getKvUid(), "{\"query\":{}}"))->errorCode);
}

TEST_F(VdcHostSessionTest, MethodsBeforeHelloAreRefusedAndNotificationsIgnored)
{
  TestVdcPtr vdc = addTestVdc(1);
  TestDevicePtr device = addTestDevice(*vdc, "lamp");
  VkvmConnectionPtr connection = openConnection();
  LogCapture log;
  // Before any hello, a method call is answered with 401 and the connection stays open.
  FakeApiRequestPtr refused = connection->call("getProperty", paramsFor(host->getKvUid(), "{\"query\":{}}"));
  EXPECT_EQ(401u, refused->errorCode);
  EXPECT_EQ("no vDC session - cannot call method", refused->errorMessage);
  EXPECT_FALSE(connection->closeRequested);
  // A notification out of session reaches no device and only leaves an info log line.
  connection->notify("identify", paramsFor(device->getKvUid()));
  EXPECT_TRUE(device->notifications.empty());
  EXPECT_EQ(1, log.count(LOG_INFO_LVL, "Received notification 'identify' out of session -> ignored"));
}

TEST_F(VdcHostSessionTest, ByeAnswersEmptyAndTheCloseEndsTheSession)
{
  TestVdcPtr vdc = addTestVdc(1);
  VkvmConnectionPtr connection = openConnection();
  hello(*connection, vkvmA);
  connection->answer(0);
  std::vector<HostEvent> events;
  // The monitor is attached only after hello, so only events from bye onward are counted.
  host->setEventMonitor([&events](HostEvent event) { events.push_back(event); });
  // bye gets a success answer with no result and asks for the connection to be closed. The session
  // itself outlives the answer.
  FakeApiRequestPtr answer = connection->call("bye", ApiValuePtr());
  EXPECT_EQ(1, answer->answered);
  EXPECT_EQ(0u, answer->errorCode);
  EXPECT_FALSE(answer->answerResult);
  EXPECT_TRUE(connection->closeRequested);
  EXPECT_TRUE(host->hasSession());   // until the connection reports its close

  LogCapture log;
  // Reporting the close through connectionClosed is what ends the session. The vDC is
  // un-announced, the end event fires once, and the error's text is logged.
  host->connectionClosed(connection, SocketCommError::err(SocketCommError::Closed, "closed"));
  EXPECT_FALSE(host->hasSession());
  EXPECT_FALSE(vdc->isAnnounced());
  EXPECT_EQ(1, std::count(events.begin(), events.end(), vkvmSessionEnded));
  EXPECT_EQ(1, log.count(LOG_ERR_LVL, "vDC API connection closing, reason: closed"));
  EXPECT_EQ(1, log.count(LOG_NOTICE_LVL, "vDC API session ends because connection closed "));
  EXPECT_EQ(std::string(vkvmA), host->connectedVkvm.getString());   // kept after the session
}

TEST_F(VdcHostSessionTest, ClosingAConnectionOutsideTheSessionLeavesTheSession)
{
  VkvmConnectionPtr session = openConnection();
  hello(*session, vkvmA);
  VkvmConnectionPtr other = openConnection();
  LogCapture log;
  // The closed connection never sent hello, so the session on the other connection is untouched.
  // The host only lets go of the closed connection, which hasRequestHandler shows.
  host->connectionClosed(other, SocketCommError::err(SocketCommError::HungUp, "hung up"));
  EXPECT_EQ(session, host->getSessionConnection());
  EXPECT_FALSE(other->hasRequestHandler());
  EXPECT_EQ(1, log.count(LOG_NOTICE_LVL, "vDC API connection (not yet in session) closed "));
}

// MARK: routing of methods

TEST_F(VdcHostSessionTest, MethodsReachTheHostTheVdcOrTheDevice)
{
  TestVdcPtr vdc = addTestVdc(1);
  TestVdcPtr vdc2 = addTestVdc(2);
  TestDevicePtr device = addTestDevice(*vdc, "lamp");
  VkvmConnectionPtr vkvm = openConnection();
  hello(*vkvm, vkvmA);
  // Null values in a getProperty query ask for those properties to be read.
  const char* query = "{\"query\":{\"type\":null,\"x-ruk-instanceNo\":null}}";

  FakeApiRequestPtr toHost = vkvm->call("getProperty", paramsFor(host->getKvUid(), query));
  ASSERT_TRUE(toHost->answerResult);
  EXPECT_EQ("vDChost", toHost->answerResult->get("type")->stringValue());

  // vdc2 is addressed rather than vdc so that an instance number of 2 proves the call reached that
  // particular vDC.
  FakeApiRequestPtr toVdc = vkvm->call("getProperty", paramsFor(vdc2->getKvUid(), query));
  ASSERT_TRUE(toVdc->answerResult);
  EXPECT_EQ("vDC", toVdc->answerResult->get("type")->stringValue());
  EXPECT_EQ(2, toVdc->answerResult->get("x-ruk-instanceNo")->int32Value());

  FakeApiRequestPtr toDevice = vkvm->call("getProperty", paramsFor(device->getKvUid(), query));
  ASSERT_TRUE(toDevice->answerResult);
  EXPECT_EQ("vkVD", toDevice->answerResult->get("type")->stringValue());

  // setProperty addressed to the host's kVUID changes the host's own name. The call is answered
  // with success.
  FakeApiRequestPtr written = vkvm->call("setProperty", paramsFor(host->getKvUid(), "{\"properties\":{\"name\":\"Hall\"}}"));
  EXPECT_EQ(1, written->answered);
  EXPECT_EQ(0u, written->errorCode);
  EXPECT_EQ("Hall", host->getName());
}

struct TargetCase
{
  const char* name;
  const char* params;   // "kVUID" is an empty binary unless given
  const char* expectedType;   // null: not found
  // A value of 0 skips the checks of the instance number and the implementationId.
  int instance;
};

class TargetTest : public VdcHostSessionTest, public ::testing::WithParamInterface<TargetCase>
{
};

TEST_P(TargetTest, EmptyKvUidAddressesTheHostOrAnItemSpec)
{
  TestVdcPtr one = addTestVdc(1);
  TestVdcPtr two = addTestVdc(2);
  // Two vDCs share Test_Container with instances 1 and 2, and a third of Other_Container also has
  // instance 1. An itemSpec therefore has to match both container and instance to pick one.
  TestVdcPtr other = addTestVdc(1, "Other_Container");
  VkvmConnectionPtr vkvm = openConnection();
  hello(*vkvm, vkvmA);
  ApiValuePtr params = jsonParams(GetParam().params);
  // An empty binary kVUID is the default, so cases that give only an itemSpec or nothing still
  // send a kVUID field.
  if (!params->get("kVUID")) params->add("kVUID", params->newBinary(""));
  params->add("query", jsonParams("{\"type\":null,\"x-ruk-instanceNo\":null,\"implementationId\":null}"));
  LogCapture log;
  FakeApiRequestPtr answer = vkvm->call("getProperty", params);
  if (!GetParam().expectedType) {
    // Every unresolved target, whether an unknown kVUID or a bad itemSpec, gets the same 404 and a
    // warning naming the method.
    EXPECT_EQ(404u, answer->errorCode);
    EXPECT_EQ("unknown target (missing/invalid kVUID or itemSpec)", answer->errorMessage);
    EXPECT_EQ(1, log.count(LOG_WARNING_LVL, "not found for method 'getProperty'"));
    return;
  }
  ASSERT_TRUE(answer->answerResult);
  EXPECT_EQ(GetParam().expectedType, answer->answerResult->get("type")->stringValue());
  if (GetParam().instance) {
    EXPECT_EQ(GetParam().instance, answer->answerResult->get("x-ruk-instanceNo")->int32Value());
    EXPECT_EQ("Test_Container", answer->answerResult->get("implementationId")->stringValue());
  }
}

// "vdc:Test_Container" without a number resolves to instance 1 of Test_Container, not to the
// Other_Container vDC that also has instance 1. A non-numeric instance, different letter case, an
// unknown instance or a prefix other than "vdc:" are all not found.
INSTANTIATE_TEST_SUITE_P(Targets, TargetTest, ::testing::Values(
  TargetCase{"EmptyIsHost", "{}", "vDChost", 0},
  TargetCase{"ItemSpecWithInstance", "{\"x-ruk-itemSpec\":\"vdc:Test_Container:2\"}", "vDC", 2},
  TargetCase{"ItemSpecWithoutInstanceIsOne", "{\"x-ruk-itemSpec\":\"vdc:Test_Container\"}", "vDC", 1},
  TargetCase{"ItemSpecUnknownInstance", "{\"x-ruk-itemSpec\":\"vdc:Test_Container:3\"}", nullptr, 0},
  TargetCase{"ItemSpecNonNumericInstance", "{\"x-ruk-itemSpec\":\"vdc:Test_Container:x\"}", nullptr, 0},
  TargetCase{"ItemSpecCaseMatters", "{\"x-ruk-itemSpec\":\"vdc:test_container\"}", nullptr, 0},
  TargetCase{"ItemSpecOtherThanVdc", "{\"x-ruk-itemSpec\":\"dev:Test_Container\"}", nullptr, 0},
  TargetCase{"UnknownKvUid", "{\"kVUID\":\"0102030405060708095A0B0C0D0E0F1011\"}", nullptr, 0}),
  [](const ::testing::TestParamInfo<TargetCase>& info) { return info.param.name; });

TEST_F(VdcHostSessionTest, MethodWithoutKvUidIsRefused)
{
  VkvmConnectionPtr vkvm = openConnection();
  hello(*vkvm, vkvmA);
  // Leaving kVUID out entirely gives 400. This differs from an empty kVUID, which addresses the
  // host.
  FakeApiRequestPtr answer = vkvm->call("getProperty", jsonParams("{\"query\":{}}"));
  EXPECT_EQ(400u, answer->errorCode);
  EXPECT_EQ("Invalid Parameters - missing 'kVUID'", answer->errorMessage);
}

TEST_F(VdcHostSessionTest, RemoveDisconnectsADeviceOnly)
{
  TestVdcPtr vdc = addTestVdc(1);
  TestDevicePtr removable = addTestDevice(*vdc, "removable");
  TestDevicePtr stubborn = addTestDevice(*vdc, "stubborn");
  // A device with this flag declines to disconnect, so remove must refuse it with 403 and keep it
  // in the host.
  stubborn->refuseDisconnect = true;
  VkvmConnectionPtr vkvm = openConnection();
  hello(*vkvm, vkvmA);

  // A removable device is forgotten once and taken out of the host's device map.
  FakeApiRequestPtr removed = vkvm->call("remove", paramsFor(removable->getKvUid()));
  EXPECT_EQ(1, removed->answered);
  EXPECT_EQ(0u, removed->errorCode);
  EXPECT_EQ(1, removable->forgetCalls);
  EXPECT_EQ(0u, host->getDevices().count(removable->getKvUid()));

  FakeApiRequestPtr refused = vkvm->call("remove", paramsFor(stubborn->getKvUid()));
  EXPECT_EQ(403u, refused->errorCode);
  EXPECT_EQ("Device cannot be removed, is still connected", refused->errorMessage);
  EXPECT_EQ(1u, host->getDevices().count(stubborn->getKvUid()));

  // remove on a vDC or on the host itself is answered with 405 and leaves the vDCs in place.
  EXPECT_EQ(405u, vkvm->call("remove", paramsFor(vdc->getKvUid()))->errorCode);
  EXPECT_EQ(405u, vkvm->call("remove", paramsFor(host->getKvUid()))->errorCode);
  EXPECT_EQ(1u, host->getVdcs().size());
}

// MARK: notifications

TEST_F(VdcHostSessionTest, ListedTargetsGetTheNotificationAndUnknownOnesAreSkipped)
{
  TestVdcPtr vdc = addTestVdc(1);
  TestDevicePtr a = addTestDevice(*vdc, "a");
  TestDevicePtr b = addTestDevice(*vdc, "b");
  VkvmConnectionPtr vkvm = openConnection();
  hello(*vkvm, vkvmA);
  KvUid unknown("0102030405060708095A0B0C0D0E0F1011");
  LogCapture log;
  // Two known devices are listed around an unknown but well-formed kVUID and a too-short binary.
  // Both bad entries are skipped with one info line each, without a processing error. The known
  // devices get exactly one delivery.
  vkvm->notify("identify", listParams({a->getKvUid().getBinary(), unknown.getBinary(), std::string("short"),
    b->getKvUid().getBinary()}));
  EXPECT_EQ((std::vector<std::string>{"identify"}), a->notifications);
  EXPECT_EQ((std::vector<std::string>{"identify"}), b->notifications);
  EXPECT_EQ(2, log.count(LOG_INFO_LVL, "Ignored target for notification 'identify': missing/invalid kVUID"));
  EXPECT_EQ(0, log.count(LOG_WARNING_LVL, "processing error"));
  EXPECT_EQ(1, log.count(LOG_INFO_LVL, "=== Delivering notification 'identify' to 2 devices in vDC "));
}

TEST_F(VdcHostSessionTest, SingleUnknownTargetIsAProcessingError)
{
  VkvmConnectionPtr vkvm = openConnection();
  hello(*vkvm, vkvmA);
  LogCapture log;
  // With only one target, a kVUID that is not found is a processing error rather than a skipped
  // entry.
  vkvm->notify("identify", paramsFor(KvUid("0102030405060708095A0B0C0D0E0F1011")));
  EXPECT_EQ(1, log.count(LOG_WARNING_LVL, "Notification 'identify' processing error: missing/invalid kVUID (VdcApi:404)"));
  // An itemSpec naming no existing vDC is likewise a processing error.
  vkvm->notify("identify", jsonParams("{\"x-ruk-itemSpec\":\"vdc:None\"}"));
  EXPECT_EQ(1, log.count(LOG_WARNING_LVL, "Notification 'identify' processing error: missing/invalid itemSpec"));
  // A zone_id without group is not enough to address devices, and it is refused with its own
  // warning.
  vkvm->notify("identify", jsonParams("{\"zone_id\":1}"));
  EXPECT_EQ(1, log.count(LOG_WARNING_LVL, "notification needs kVUID, itemSpec or zone_id/group parameters"));
  EXPECT_TRUE(vkvm->sent.empty());   // notifications are never answered
}

struct ZoneGroupCase
{
  const char* name;
  const char* params;
  int delivered;   // how many of the three devices (zones 0, 5, 5) get it; -1: refused
};

class ZoneGroupTest : public VdcHostSessionTest, public ::testing::WithParamInterface<ZoneGroupCase>
{
};

TEST_P(ZoneGroupTest, SelectsDevicesByZoneAndGroup)
{
  TestVdcPtr vdc = addTestVdc(1);
  // The zone setup gives device a zone 0, and devices b and c zone 5.
  std::vector<TestDevicePtr> devices = {addTestDevice(*vdc, "a"), addTestDevice(*vdc, "b"), addTestDevice(*vdc, "c")};
  devices[1]->zoneID = 5;
  devices[2]->zoneID = 5;
  VkvmConnectionPtr vkvm = openConnection();
  hello(*vkvm, vkvmA);
  LogCapture log;
  vkvm->notify("callScene", jsonParams(GetParam().params));
  int delivered = 0;
  // Notifications are summed over all three devices, so a refusal shows as 0 delivered.
  for (auto& device : devices) delivered += static_cast<int>(device->notifications.size());
  if (GetParam().delivered < 0) {
    EXPECT_EQ(0, delivered);
    EXPECT_EQ(1, log.count(LOG_WARNING_LVL, "Notification 'callScene' processing error: Invalid Parameters"));
  }
  else {
    EXPECT_EQ(GetParam().delivered, delivered);
  }
}

// zone 0 with group 0 reaches all three devices, and zone 5 reaches two. Group 1 reaches none of
// these devices. 65541 is 65536 + 5, so cutting it to 16 bits would wrongly give zone 5; it is
// refused instead, as is a negative group.
INSTANTIATE_TEST_SUITE_P(Audiences, ZoneGroupTest, ::testing::Values(
  ZoneGroupCase{"EveryDevice", "{\"zone_id\":0,\"group\":0}", 3},
  ZoneGroupCase{"OneZone", "{\"zone_id\":5,\"group\":0}", 2},
  ZoneGroupCase{"EmptyZone", "{\"zone_id\":6,\"group\":0}", 0},
  ZoneGroupCase{"GroupNeedsAnOutput", "{\"zone_id\":0,\"group\":1}", 0},
  ZoneGroupCase{"ZoneBeyondSixteenBits", "{\"zone_id\":65541,\"group\":0}", -1},
  ZoneGroupCase{"NegativeGroup", "{\"zone_id\":0,\"group\":-1}", -1}),
  [](const ::testing::TestParamInfo<ZoneGroupCase>& info) { return info.param.name; });

TEST_F(VdcHostSessionTest, DeliveryIsGroupedByVdcInTheOrderOfTheirFirstDevice)
{
  TestVdcPtr one = addTestVdc(1);
  TestVdcPtr two = addTestVdc(2);
  // The first listed device, a, belongs to vDC two. Its vDC is therefore logged first with a and c
  // (2 devices), and then vDC one with b (1 device).
  TestDevicePtr a = addTestDevice(*two, "a");
  TestDevicePtr b = addTestDevice(*one, "b");
  TestDevicePtr c = addTestDevice(*two, "c");
  VkvmConnectionPtr vkvm = openConnection();
  hello(*vkvm, vkvmA);
  LogCapture log;
  vkvm->notify("identify", listParams({a->getKvUid().getBinary(), b->getKvUid().getBinary(), c->getKvUid().getBinary()}));
  std::vector<std::string> deliveries = log.matching("=== Delivering notification");
  ASSERT_EQ(2u, deliveries.size());
  EXPECT_NE(std::string::npos, deliveries[0].find("to 2 devices in vDC " + two->shortDesc()));
  EXPECT_NE(std::string::npos, deliveries[1].find("to 1 devices in vDC " + one->shortDesc()));
}

TEST_F(VdcHostSessionTest, PingIsAnsweredWithPongInTheTargetsName)
{
  TestVdcPtr vdc = addTestVdc(1);
  TestDevicePtr device = addTestDevice(*vdc, "lamp");
  VkvmConnectionPtr vkvm = openConnection();
  hello(*vkvm, vkvmA);
  // The announcement sent after hello is cleared so the three pongs start at index 0.
  vkvm->sent.clear();
  LogCapture log;
  vkvm->notify("ping", paramsFor(device->getKvUid()));
  vkvm->notify("ping", jsonParams("{\"x-ruk-itemSpec\":\"vdc:Test_Container\"}"));
  // Each ping, whether to a device, a vDC by itemSpec or the host, produces a pong carrying the
  // target's kVUID. No response handler is attached. Only the vDC and the host count as
  // non-devices in the log.
  vkvm->notify("ping", paramsFor(host->getKvUid()));
  ASSERT_EQ(3u, vkvm->sent.size());
  EXPECT_EQ("pong", vkvm->sent[0].method);
  EXPECT_EQ(device->getKvUid(), kvUidOf(vkvm->sent[0].params));
  EXPECT_EQ(vdc->getKvUid(), kvUidOf(vkvm->sent[1].params));
  EXPECT_EQ(host->getKvUid(), kvUidOf(vkvm->sent[2].params));
  EXPECT_FALSE(vkvm->sent[0].responseHandler);
  EXPECT_EQ(2, log.count(LOG_INFO_LVL, "=== Delivering notification 'ping' to 1 non-devices"));
}

// MARK: sending

TEST_F(VdcHostSessionTest, SendingNeedsASessionAndCountsAsActivity)
{
  // Reset so the failed send can be shown to leave the activity time untouched.
  host->lastActivity = 0;
  // Without a session sendApiRequest returns false.
  EXPECT_FALSE(host->sendApiRequest("identify", ApiValuePtr(), VdcApiResponseCallback()));
  EXPECT_EQ(0, host->lastActivity);
  VkvmConnectionPtr vkvm = openConnection();
  hello(*vkvm, vkvmA);
  // Moving the clock forward makes now differ from any time set during hello. Matching it
  // afterwards proves the send itself updated lastActivity.
  loop.advanceTestClock(Second);
  std::vector<HostEvent> events;
  host->setEventMonitor([&events](HostEvent event) { events.push_back(event); });
  EXPECT_TRUE(host->sendApiRequest("identify", ApiValuePtr(), VdcApiResponseCallback()));
  EXPECT_EQ(MainLoop::now(), host->lastActivity);
  // A successful send raises exactly one activitySignal.
  EXPECT_EQ((std::vector<HostEvent>{activitySignal}), events);
}

TEST_F(VdcHostSessionTest, HostGoingAwayDetachesItsConnections)
{
  VkvmConnectionPtr vkvm = openConnection();
  hello(*vkvm, vkvmA);
  EXPECT_TRUE(vkvm->hasRequestHandler());
  // Destroying the host removes its request handler from every connection it still holds.
  host.reset();
  EXPECT_FALSE(vkvm->hasRequestHandler());
  // Gives the fixture a host again after the reset.
  host = newHost();
}

} // namespace
} // namespace ruk
