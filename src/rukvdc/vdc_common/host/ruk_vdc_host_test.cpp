// The configuration API of the host over a real loopback connection: vDC API methods and
// notifications as a configuration client sends them, learning and identifying with their timeouts on
// the test clock, the log level, the masking of secrets in what is logged, and the connections
// themselves: any number at a time, each sending every answer at once and probing a silent client.

#include "rukvdc/vdc_common/host/ruk_vdc_host.hpp"

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "json_line_peer.hpp"
#include "log_capture.hpp"
#include "loopback_port.hpp"
#include "rukutils/logger.hpp"
#include "rukutils/string_utils.hpp"
#include "rukvdc/vdc_common/api/json_api_value.hpp"
#include "tcp_options.hpp"
#include "test_device.hpp"
#include "test_loop.hpp"
#include "vdc_host_test_support.hpp"

namespace ruk {
namespace {

// Upper bound on serving the loop for a condition in runLoopUntil and identifyWaits; the learn and
// identify timeouts under test run on the test clock and move only with advanceTestClock.
constexpr MicroSeconds patience = 5 * Second;

/// This process's descriptors of the connections accepted on the loopback port: bound to the port and
/// with a peer (the listening socket and the port's reservation have none; the peers' own sockets
/// are bound to other ports).
std::vector<int> acceptedDescriptors(int port)
{
  std::vector<int> found;
  // Every open descriptor of the process is listed under /proc/self/fd; if the directory cannot be
  // read, the list comes back empty and the count assertions fail instead of the test crashing.
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return found;
  while (struct dirent* entry = readdir(dir)) {
    // Skips the "." and ".." entries.
    if (entry->d_name[0] == '.') continue;
    const int fd = atoi(entry->d_name);
    struct sockaddr_in own = {};
    struct sockaddr_in peer = {};
    socklen_t ownLength = sizeof(own);
    socklen_t peerLength = sizeof(peer);
    // Descriptors that are not sockets, including the one of the directory stream itself, fail
    // getsockname and are skipped.
    if (getsockname(fd, reinterpret_cast<struct sockaddr*>(&own), &ownLength) != 0) continue;
    // Only IPv4 sockets bound to the port are kept; the port is compared in host byte order.
    if (own.sin_family != AF_INET || ntohs(own.sin_port) != port) continue;
    // The listening socket and the port's reservation have no peer, so getpeername fails for them
    // and they are left out.
    if (getpeername(fd, reinterpret_cast<struct sockaddr*>(&peer), &peerLength) != 0) continue;
    found.push_back(fd);
  }
  closedir(dir);
  return found;
}

/// A configuration host whose listening socket the tests can see.
class TestRukHost : public RukVdcHost
{
public:
  using RukVdcHost::configApiServer;
  using VdcHost::mac;
  using VdcHost::userActionMonitor;
};
using TestRukHostPtr = boost::intrusive_ptr<TestRukHost>;

// Each test gets a host with one TestVdc and one device, its config API on a reserved loopback
// port, and a log capture; peers are created through connect and live until TearDown.
class RukVdcHostTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    host = new TestRukHost;
    host->mac = 0x0011223344AAULL;
    // Settings go to a temporary directory owned by the fixture, so nothing stored by one test is
    // seen by the next.
    host->setDataDirectory(dir.path().c_str());
    host->prepareForVdcs(false);
    vdc = new TestVdc(*host, 1);
    // Vdc::addVdcToVdcHost derives the vDC's kvUid from its class id and instance number before
    // registering it with the host.
    vdc->addVdcToVdcHost();
    // The port number is 0 when no port could be reserved; problem() says why.
    ASSERT_NE(0, reservedPort.number()) << reservedPort.problem();
    port = reservedPort.number();
    host->enableConfigApi(reservedPort.service().c_str(), false);
    bool initialized = false;
    host->initialize([&initialized](ErrorPtr) { initialized = true; }, false);
    // initialize completes through its callback, so the loop is served until the callback has run.
    ASSERT_TRUE(runLoopUntil(loop, [&initialized] { return initialized; }, patience));
    // The server must listen on exactly the reserved port, since every peer connects to that
    // number.
    ASSERT_EQ(port, host->configApiServer->boundPort());
    device = new TestDevice(*vdc, "lamp");
    // The device is registered with the host and also appended to the vDC's own list, so it can be
    // found both by kVUID and through the vDC.
    ASSERT_TRUE(host->addDevice(device));
    vdc->appendDevice(device);
  }

  void TearDown() override
  {
    // Peers are closed first, so their connections end while the host still exists.
    peers.clear();
    // Runs the timers due within a second, flushing what closing the peers scheduled.
    loop.runDueTimers(Second);
    device.reset();
    vdc.reset();
    host.reset();
    // The condition is never true, so the loop is simply served for the full 20 ms, letting the
    // handlers for the closed host connections run.
    runLoopUntil(loop, [] { return false; }, 20 * MilliSecond);
    // After that no timer may be left: a non-zero count means something the host or vDC scheduled
    // survived their destruction.
    EXPECT_EQ(0, loop.runDueTimers(Second)) << "a timer outlived the host";
  }

  JsonLinePeer& connect()
  {
    // The vector holds unique_ptrs, so the returned reference stays valid when later connects make
    // the vector grow.
    peers.emplace_back(new JsonLinePeer(loop, port));
    EXPECT_TRUE(peers.back()->connected());
    return *peers.back();
  }

  /// Sends one request line and gives back the answer line, parsed.
  JsonObjectPtr ask(JsonLinePeer& peer, const std::string& request)
  {
    EXPECT_TRUE(peer.sendLine(request));
    JsonObjectPtr answer = peer.nextJson();
    EXPECT_TRUE(answer) << "no answer to " << request;
    // Without an answer an empty object is returned, so callers can call get on it; the failed
    // expectation already reports the problem.
    return answer ? answer : JsonObject::newJsonObject();
  }

  /// The answer's error code, or 0 for a result.
  static int errorCode(JsonObjectPtr answer)
  {
    JsonObjectPtr code = answer->get("error");
    // An answer without an "error" member counts as a result and gives 0.
    return code ? code->int32Value() : 0;
  }

  std::string vdcRequest(const std::string& dataMembers)
  {
    // For example "\"method\":\"x\"" becomes {"uri":"vdc","data":{"method":"x"}}.
    return "{\"uri\":\"vdc\",\"data\":{" + dataMembers + "}}";
  }

  std::string hostKvUid() const { return host->getKvUid().getString(); }

  /// Serves the loop until the host watches for user actions (an identify request was taken in).
  bool identifyWaits()
  {
    // userActionMonitor is set only while an identify request waits.
    return runLoopUntil(loop, [this] { return static_cast<bool>(host->userActionMonitor); }, patience);
  }

  // Members are destroyed in reverse order: peers first, then device, vDC and host, then the port
  // and temporary directory, and the test clock and log capture last.
  LogCapture log;
  ScopedTestClock testClock;
  MainLoop& loop = MainLoop::forCurrentThread();
  ScopedTempDir dir;
  LoopbackPort reservedPort;
  int port = 0;
  TestRukHostPtr host;
  TestVdcPtr vdc;
  TestDevicePtr device;
  std::vector<std::unique_ptr<JsonLinePeer>> peers;
};

// MARK: request routing

struct RefusalCase
{
  // Shown by PrintTo as the name of the parameterized case.
  const char* name;
  const char* request;
  // Expected value of the answer's "error" member.
  int code;
  const char* domain;
  const char* message;
};

// gtest prints a case by its name in test names and failure messages instead of dumping the
// struct's bytes.
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class RukVdcRefusalTest : public RukVdcHostTest, public ::testing::WithParamInterface<RefusalCase> {};

// Each refused request must be answered on the same connection, and a following logLevel request
// must still get a result.
TEST_P(RukVdcRefusalTest, IsAnsweredWithTheErrorAndTheConnectionStays)
{
  const RefusalCase& c = GetParam();
  JsonLinePeer& peer = connect();
  JsonObjectPtr answer = ask(peer, c.request);
  EXPECT_EQ(c.code, errorCode(answer)) << answer->toText();
  EXPECT_STREQ(c.domain, answer->getCString("errordomain"));
  EXPECT_STREQ(c.message, answer->getCString("errormessage"));
  // still served
  EXPECT_EQ(0, errorCode(ask(peer, "{\"uri\":\"ruk\",\"data\":{\"method\":\"logLevel\"}}")));
}

// A top-level array is treated like a missing data member. A JSON syntax error is answered with
// code 10 in the JsonObject domain. The last case is 4294967301 = 2^32 + 5: cut to 32 bits it
// would become the valid level 5, so it has to be refused as the full number.
INSTANTIATE_TEST_SUITE_P(Requests, RukVdcRefusalTest, ::testing::Values(
  RefusalCase{ "NoData", "{\"uri\":\"vdc\"}", 415, "rukvdc", "empty request" },
  RefusalCase{ "NullData", "{\"uri\":\"vdc\",\"data\":null}", 415, "rukvdc", "empty request" },
  RefusalCase{ "NotAnObject", "[1,2]", 415, "rukvdc", "empty request" },
  RefusalCase{ "UnknownApi", "{\"uri\":\"other\",\"data\":{}}", 400, "rukvdc", "invalid URI, unknown API" },
  RefusalCase{ "NoUri", "{\"data\":{}}", 400, "rukvdc", "invalid URI, unknown API" },
  RefusalCase{ "NeitherMethodNorNotification", "{\"uri\":\"vdc\",\"data\":{\"x\":1}}", 400, "rukvdc",
    "invalid request, must specify 'method' or 'notification'" },
  RefusalCase{ "MethodWithoutTarget", "{\"uri\":\"vdc\",\"data\":{\"method\":\"getProperty\"}}", 400, "VdcApi",
    "Invalid Parameters - missing 'kVUID'" },
  RefusalCase{ "NotificationWithoutTarget", "{\"uri\":\"vdc\",\"data\":{\"notification\":\"callScene\"}}", 400,
    "VdcApi", "notification needs kVUID, itemSpec or zone_id/group parameters" },
  RefusalCase{ "RukWithoutMethod", "{\"uri\":\"ruk\",\"data\":{}}", 400, "rukvdc", "missing 'method'" },
  RefusalCase{ "RukUnknownMethod", "{\"uri\":\"ruk\",\"data\":{\"method\":\"reboot\"}}", 400, "rukvdc",
    "unknown method" },
  RefusalCase{ "SyntaxError", "{\"uri\" \"vdc\"}", 10, "JsonObject", "object property name separator ':' expected" },
  RefusalCase{ "LogLevelAboveSeven", "{\"uri\":\"ruk\",\"data\":{\"method\":\"logLevel\",\"value\":8}}", 400,
    "rukvdc", "invalid log level 8, must be 0..7" },
  RefusalCase{ "LogLevelBelowZero", "{\"uri\":\"ruk\",\"data\":{\"method\":\"logLevel\",\"value\":-1}}", 400,
    "rukvdc", "invalid log level -1, must be 0..7" },
  RefusalCase{ "LogLevelThatWouldWrap", "{\"uri\":\"ruk\",\"data\":{\"method\":\"logLevel\",\"value\":4294967301}}",
    400, "rukvdc", "invalid log level 4294967301, must be 0..7" }));

TEST_F(RukVdcHostTest, PropertyShortFormReadsAnElement)
{
  JsonLinePeer& peer = connect();
  // The name is padded with spaces and still matches, and index 0 selects the first element, which
  // the answer nests as result → x-ruk-vdcs → "0".
  JsonObjectPtr answer = ask(peer, vdcRequest("\"method\":\"getProperty\",\"kVUID\":\"" + hostKvUid() +
    "\",\"name\":\" x-ruk-vdcs \",\"index\":0"));
  JsonObjectPtr result = answer->get("result");
  ASSERT_TRUE(result) << answer->toText();
  JsonObjectPtr vdcs = result->get("x-ruk-vdcs");
  ASSERT_TRUE(vdcs) << answer->toText();
  JsonObjectPtr first = vdcs->get("0");
  ASSERT_TRUE(first) << answer->toText();
  EXPECT_EQ(vdc->getKvUid().getString(), first->get("kVUID")->stringValue());
  // The sent result must be logged exactly once at debug level.
  EXPECT_EQ(1, log.count(LOG_DEBUG_LVL, "cfg <- kelpd (JSON) result sent: result={ x-ruk-vdcs:{ 0:{ "));
}

TEST_F(RukVdcHostTest, PropertyShortFormWithoutIndexReadsTheWholeProperty)
{
  JsonLinePeer& peer = connect();
  // the parameters may also come as "uri_params"
  JsonObjectPtr answer = ask(peer, "{\"uri\":\"vdc\",\"uri_params\":{\"method\":\"getProperty\",\"kVUID\":\"" +
    hostKvUid() + "\",\"name\":\"name\"}}");
  JsonObjectPtr result = answer->get("result");
  ASSERT_TRUE(result) << answer->toText();
  JsonObjectPtr name;
  EXPECT_TRUE(result->get("name", name)) << answer->toText();
}

TEST_F(RukVdcHostTest, UnknownTargetAnswersTheApiErrorWithTypeAndUserText)
{
  JsonLinePeer& peer = connect();
  // A kVUID that no entity has; the query asks for the name property of that unknown target.
  JsonObjectPtr answer = ask(peer, vdcRequest("\"method\":\"getProperty\",\"kVUID\":\"" +
    std::string(34, 'C') + "\",\"query\":{\"name\":null}"));
  EXPECT_EQ(404, errorCode(answer));
  EXPECT_STREQ("VdcApi", answer->getCString("errordomain"));
  EXPECT_STREQ("unknown target (missing/invalid kVUID or itemSpec)", answer->getCString("errormessage"));
  ASSERT_TRUE(answer->get("errortype"));
  // Beyond code, domain and message, an API error also carries errortype 0 and an empty
  // userfacingmessage.
  EXPECT_EQ(0, answer->get("errortype")->int32Value());
  EXPECT_STREQ("", answer->getCString("userfacingmessage"));
}

TEST_F(RukVdcHostTest, AcceptedNotificationIsAnsweredAtOnceAndReachesTheDevice)
{
  JsonLinePeer& peer = connect();
  JsonObjectPtr answer = ask(peer, vdcRequest("\"notification\":\"callScene\",\"kVUID\":\"" +
    device->getKvUid().getString() + "\",\"scene\":5"));
  // A notification gets the empty result at once, without waiting for the device.
  EXPECT_EQ("{\"result\":null}", answer->toText());
  // The device must have recorded exactly one notification, callScene.
  EXPECT_EQ((std::vector<std::string>{ "callScene" }), device->notifications);
}

TEST_F(RukVdcHostTest, ConfigurationConnectionTakesNoRequests)
{
  // A request made without a JsonComm, as used for configuration API requests.
  VdcApiRequestPtr request(new RukJsonApiRequest(JsonCommPtr()));
  VdcApiConnectionPtr connection = request->connection();
  // Each call to connection() makes a new object, so two calls never compare equal.
  EXPECT_NE(connection, request->connection());   // a new one each time
  EXPECT_EQ(3, connection->getApiVersion());
  EXPECT_FALSE(connection->socketConnection());
  EXPECT_TRUE(dynamic_cast<JsonApiValue*>(connection->newApiValue().get()));
  // The connection cannot send requests; it refuses with TextError code 1.
  ErrorPtr err = connection->sendRequest("identify", ApiValuePtr());
  ASSERT_TRUE(Error::isError(err, TextError::domain(), 1));
  EXPECT_STREQ("cant send request to config API", err->messageText());
  // Such a request has no request id.
  EXPECT_EQ("", request->requestId());
}

// MARK: log level

TEST_F(RukVdcHostTest, LogLevelIsReadAndChanged)
{
  JsonLinePeer& peer = connect();
  // The level is set directly on the logger first, so the value read back is known.
  theLogger.setLogLevel(6);
  EXPECT_EQ("{\"result\":6}", ask(peer, "{\"uri\":\"ruk\",\"data\":{\"method\":\"logLevel\"}}")->toText());
  EXPECT_EQ(6, theLogger.getLogLevel());
  EXPECT_EQ("{\"result\":7}",
    ask(peer, "{\"uri\":\"ruk\",\"data\":{\"method\":\"logLevel\",\"value\":7}}")->toText());
  EXPECT_EQ(7, theLogger.getLogLevel());
  // The change is logged exactly once as a warning naming the old and new levels.
  EXPECT_EQ(1, log.count(LOG_WARNING_LVL, "========== changed log level from 6 to 7 ==============="));
  // refused values change nothing
  EXPECT_EQ(400, errorCode(ask(peer, "{\"uri\":\"ruk\",\"data\":{\"method\":\"logLevel\",\"value\":12}}")));
  EXPECT_EQ(7, theLogger.getLogLevel());
}

// MARK: learning

TEST_F(RukVdcHostTest, LearnEventAnswersTheWaitingRequest)
{
  JsonLinePeer& peer = connect();
  // sendLine instead of ask, because the learn request is answered only when a learn event comes
  // or its time runs out.
  ASSERT_TRUE(peer.sendLine("{\"uri\":\"ruk\",\"data\":{\"method\":\"learn\",\"disableProximityCheck\":true}}"));
  ASSERT_TRUE(runLoopUntil(loop, [this] { return host->isLearning(); }, patience));
  ASSERT_FALSE(vdc->learnModeCalls.empty());
  EXPECT_TRUE(vdc->learnModeCalls.back().enableLearning);
  EXPECT_TRUE(vdc->learnModeCalls.back().disableProximityCheck);
  // The learn event answers the waiting request with true and ends the learning, which the vDC
  // sees as a learn mode call with enableLearning false.
  host->reportLearnEvent(true, ErrorPtr());
  JsonObjectPtr answer = peer.nextJson();
  ASSERT_TRUE(answer);
  EXPECT_EQ("{\"result\":true}", answer->toText());
  EXPECT_FALSE(host->isLearning());
  EXPECT_FALSE(vdc->learnModeCalls.back().enableLearning);
  // the timeout is gone with the wait
  loop.advanceTestClock(31 * Second);
  // quietFor serves the loop for 50 ms of real time and holds only if nothing arrives.
  EXPECT_TRUE(peer.quietFor(50 * MilliSecond));
}

TEST_F(RukVdcHostTest, LearnTimesOutAfterItsSeconds)
{
  JsonLinePeer& peer = connect();
  // A learn request that waits for 5 seconds.
  ASSERT_TRUE(peer.sendLine("{\"uri\":\"ruk\",\"data\":{\"method\":\"learn\",\"seconds\":5}}"));
  ASSERT_TRUE(runLoopUntil(loop, [this] { return host->isLearning(); }, patience));
  // At 4 of the 5 seconds there must still be no answer.
  loop.advanceTestClock(4 * Second);
  EXPECT_TRUE(peer.quietFor(20 * MilliSecond));
  // The fifth second completes the time: the timeout answer 408 arrives now, and learning is
  // stopped with it.
  loop.advanceTestClock(1 * Second);
  JsonObjectPtr answer = peer.nextJson();
  ASSERT_TRUE(answer);
  EXPECT_EQ(408, errorCode(answer));
  EXPECT_STREQ("learn timeout", answer->getCString("errormessage"));
  EXPECT_FALSE(host->isLearning());
}

TEST_F(RukVdcHostTest, StopRequestClosesAnotherWaitingConnection)
{
  JsonLinePeer& waiting = connect();
  ASSERT_TRUE(waiting.sendLine("{\"uri\":\"ruk\",\"data\":{\"method\":\"learn\"}}"));
  ASSERT_TRUE(runLoopUntil(loop, [this] { return host->isLearning(); }, patience));
  JsonLinePeer& stopper = connect();
  // "seconds":0 is a stop request: it is answered with the empty result, and the connection that
  // was waiting is closed without an answer.
  EXPECT_EQ("{\"result\":null}", ask(stopper, "{\"uri\":\"ruk\",\"data\":{\"method\":\"learn\",\"seconds\":0}}")->toText());
  EXPECT_FALSE(host->isLearning());
  EXPECT_TRUE(waiting.waitForEnd());
  EXPECT_TRUE(waiting.input.empty());
  // The stopped wait left no timeout behind that could answer anything later.
  loop.advanceTestClock(31 * Second);
  EXPECT_TRUE(stopper.quietFor(20 * MilliSecond));
}

TEST_F(RukVdcHostTest, StopRequestOnTheWaitingConnectionAnswersBoth)
{
  JsonLinePeer& peer = connect();
  // Both lines are sent before anything is read: the identify wait, then a stop on the same
  // connection.
  ASSERT_TRUE(peer.sendLine("{\"uri\":\"ruk\",\"data\":{\"method\":\"identify\"}}"));
  ASSERT_TRUE(peer.sendLine("{\"uri\":\"ruk\",\"data\":{\"method\":\"identify\",\"seconds\":0}}"));
  JsonObjectPtr first = peer.nextJson();
  ASSERT_TRUE(first);
  // The stop supersedes the waiting identify, which is answered 409 first; then the stop gets its
  // own empty result, and the connection stays open.
  EXPECT_EQ(409, errorCode(first));
  JsonObjectPtr second = peer.nextJson();
  ASSERT_TRUE(second);
  EXPECT_EQ("{\"result\":null}", second->toText());
  EXPECT_FALSE(peer.ended);
  // false: no monitor takes the user action any more.
  EXPECT_FALSE(host->signalDeviceUserAction(*device, true));   // no monitor left
}

TEST_F(RukVdcHostTest, NewWaitAnswersTheEarlierOneFirst)
{
  JsonLinePeer& earlier = connect();
  ASSERT_TRUE(earlier.sendLine("{\"uri\":\"ruk\",\"data\":{\"method\":\"learn\",\"seconds\":10}}"));
  ASSERT_TRUE(runLoopUntil(loop, [this] { return host->isLearning(); }, patience));
  // Halfway through the earlier request's 10 seconds.
  loop.advanceTestClock(5 * Second);
  JsonLinePeer& later = connect();
  ASSERT_TRUE(later.sendLine("{\"uri\":\"ruk\",\"data\":{\"method\":\"identify\",\"seconds\":10}}"));
  // The identify wait replaces the learn wait, so the earlier connection gets its 409 answer.
  ASSERT_TRUE(identifyWaits());
  JsonObjectPtr superseded = earlier.nextJson();
  ASSERT_TRUE(superseded);
  EXPECT_EQ(409, errorCode(superseded));
  EXPECT_STREQ("superseded by a newer learn or identify request", superseded->getCString("errormessage"));
  // the earlier wait's learning and timeout ended with it
  EXPECT_FALSE(host->isLearning());
  // 6 more seconds make 11 since the learn started, past its 10, but only 6 into the identify's
  // 10: neither timeout may answer.
  loop.advanceTestClock(6 * Second);
  EXPECT_TRUE(later.quietFor(20 * MilliSecond));
  // Returns true because the identify monitor took the user action; false is passed here, and the
  // device is identified all the same.
  EXPECT_TRUE(host->signalDeviceUserAction(*device, false));
  JsonObjectPtr identified = later.nextJson();
  ASSERT_TRUE(identified);
  // The identify answer's result is the kVUID of the device that signalled.
  EXPECT_EQ("{\"result\":\"" + device->getKvUid().getString() + "\"}", identified->toText());
  EXPECT_TRUE(earlier.quietFor(20 * MilliSecond));
}

// MARK: identifying

TEST_F(RukVdcHostTest, IdentifyTimesOutAfterThirtySeconds)
{
  JsonLinePeer& peer = connect();
  ASSERT_TRUE(peer.sendLine("{\"uri\":\"ruk\",\"data\":{\"method\":\"identify\"}}"));
  ASSERT_TRUE(identifyWaits());
  // At 29 of the default 30 seconds there is no answer yet.
  loop.advanceTestClock(29 * Second);
  EXPECT_TRUE(peer.quietFor(20 * MilliSecond));
  // The thirtieth second gives the 408 timeout in the rukvdc domain.
  loop.advanceTestClock(1 * Second);
  JsonObjectPtr answer = peer.nextJson();
  ASSERT_TRUE(answer);
  EXPECT_EQ(408, errorCode(answer));
  EXPECT_STREQ("identify timeout", answer->getCString("errormessage"));
  EXPECT_STREQ("rukvdc", answer->getCString("errordomain"));
  // After the timeout no monitor is left, so the action is not taken.
  EXPECT_FALSE(host->signalDeviceUserAction(*device, true));
}

TEST_F(RukVdcHostTest, UserActionIdentifiesTheDeviceOnce)
{
  JsonLinePeer& peer = connect();
  ASSERT_TRUE(peer.sendLine("{\"uri\":\"ruk\",\"data\":{\"method\":\"identify\",\"seconds\":60}}"));
  ASSERT_TRUE(identifyWaits());
  // true: the waiting identify took the action.
  EXPECT_TRUE(host->signalDeviceUserAction(*device, true));
  JsonObjectPtr answer = peer.nextJson();
  ASSERT_TRUE(answer);
  EXPECT_EQ("{\"result\":\"" + device->getKvUid().getString() + "\"}", answer->toText());
  // the monitor is gone: a regular action is the device's own again
  EXPECT_FALSE(host->signalDeviceUserAction(*device, true));
  // 61 seconds is past the request's 60, and no timeout answer may follow the one already sent.
  loop.advanceTestClock(61 * Second);
  EXPECT_TRUE(peer.quietFor(20 * MilliSecond));
}

// MARK: logging

TEST_F(RukVdcHostTest, LoggedRequestsAndAnswersDoNotShowSecrets)
{
  JsonLinePeer& peer = connect();
  // A genericRequest whose params carry secret values; only what gets logged is checked, not the
  // answer.
  ask(peer, vdcRequest("\"method\":\"genericRequest\",\"kVUID\":\"" + hostKvUid() + "\",\"methodname\":\"x\","
    "\"params\":{\"authData\":\"auth-1\",\"password\":\"pw-2\",\"client_secret\":\"cs-3\"}"));
  JsonObjectPtr answer = JsonObject::newJsonObject();
  answer->add("refresh_token", JsonObject::newString("rt-4"));
  answer->add("city", JsonObject::newString("Bern"));
  // Sending with a null JsonComm still logs the response, wrapped as {"result":…}.
  RukVdcHost::sendCfgApiResponse(JsonCommPtr(), answer, ErrorPtr());
  EXPECT_EQ(1, log.count(LOG_DEBUG_LVL, "cfg -> kelpd (JSON) request received: "));
  // refresh_token is masked as "***", while a harmless member such as city keeps its value.
  EXPECT_EQ(1, log.count(LOG_DEBUG_LVL, "Config API response: {\"result\":{\"refresh_token\":\"***\",\"city\":\"Bern\"}}"));
  const std::string text = log.text();
  // None of the four secret values may appear anywhere in the captured log, neither from the
  // request nor from the response.
  for (const char* secret : { "auth-1", "pw-2", "cs-3", "rt-4" }) {
    EXPECT_EQ(std::string::npos, text.find(secret)) << secret << " in\n" << text;
  }
  // Masking keeps the key and replaces only the value.
  EXPECT_NE(std::string::npos, text.find("\"password\":\"***\"")) << text;
}

// MARK: host texts and lifecycle

TEST_F(RukVdcHostTest, ConfigUrlNamesTheWebInterfaceWhenThereIsOne)
{
  // Without a web UI port there is no configuration URL.
  EXPECT_EQ("", host->configURL());
  host->setWebUiPort(8080);
  EXPECT_EQ(formatString("http://%s:8080", formatIpv4(host->getIpV4Address()).c_str()), host->configURL());
}

TEST_F(RukVdcHostTest, SelfTestIsNotIncluded)
{
  ErrorPtr result;
  // The callback runs before selfTest returns, since the result is checked without serving the
  // loop.
  host->selfTest([&result](ErrorPtr err) { result = err; });
  ASSERT_TRUE(Error::isError(result, TextError::domain(), 1));
  EXPECT_STREQ("Fatal: Testing is not included in this build", result->messageText());
}

// MARK: connections

TEST_F(RukVdcHostTest, EveryConnectionSendsEachAnswerAtOnceAndProbesASilentClient)
{
  const std::string logLevel = "{\"uri\":\"ruk\",\"data\":{\"method\":\"logLevel\"}}";
  // more than one: the options belong to every connection, not only to the first
  for (int i = 0; i < 2; i++) EXPECT_EQ(0, errorCode(ask(connect(), logLevel))) << "connection " << i;
  // These are the host's side of the two connections; each peer's own socket is bound to another
  // port.
  const std::vector<int> accepted = acceptedDescriptors(port);
  ASSERT_EQ(accepted.size(), 2u);
  for (int fd : accepted) {
    // tcpOptionsOf gives the set options as bits; every accepted connection must have both of
    // them.
    EXPECT_EQ(sendAtOnce | probeSilentPeer, tcpOptionsOf(fd)) << "descriptor " << fd;
  }
  // Any log line naming either option counts as a failure here.
  EXPECT_EQ(log.count("TCP_NODELAY"), 0) << log.text();
  EXPECT_EQ(log.count("keepalive"), 0) << log.text();
}

TEST_F(RukVdcHostTest, AFourthSimultaneousConnectionIsServedLikeTheFirstThree)
{
  const std::string logLevel = "{\"uri\":\"ruk\",\"data\":{\"method\":\"logLevel\"}}";
  // three clients that connect and then say nothing
  for (int i = 0; i < 3; i++) connect();
  // All three are accepted before the fourth connects, so four connections really are open at the
  // same time.
  ASSERT_TRUE(runLoopUntil(loop, [this] { return acceptedDescriptors(port).size() == 3; }, patience));
  JsonLinePeer& fourth = connect();
  JsonObjectPtr answer = ask(fourth, logLevel);
  EXPECT_EQ(0, errorCode(answer)) << answer->toText();
  // The fourth connection is accepted and answered like the others.
  EXPECT_EQ(acceptedDescriptors(port).size(), 4u);
  // and the silent ones are still served
  for (size_t i = 0; i < 3; i++) EXPECT_EQ(0, errorCode(ask(*peers[i], logLevel))) << "connection " << i;
}

TEST_F(RukVdcHostTest, HostGoingAwayClosesItsConfigurationConnections)
{
  JsonLinePeer& peer = connect();
  // An identify wait with its own timer and monitor is pending while the host goes away.
  ASSERT_TRUE(peer.sendLine("{\"uri\":\"ruk\",\"data\":{\"method\":\"identify\",\"seconds\":5}}"));
  ASSERT_TRUE(identifyWaits());
  device.reset();
  vdc.reset();
  // Dropping the fixture's last references destroys the host; TearDown then finds these pointers
  // already reset.
  host.reset();
  // The peer must see its connection closed by the host going away.
  EXPECT_TRUE(peer.waitForEnd());
}

} // namespace
} // namespace ruk
