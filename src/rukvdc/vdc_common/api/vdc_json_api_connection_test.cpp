// The vDC API in its JSON-RPC encoding over real loopback connections: calls and notifications
// reaching the request handler as JSON values, results and errors going back, calls of the vDC
// answered by the peer, and the connection's opening and closing reported to the server's owner.

#include "rukvdc/vdc_common/api/vdc_json_api_connection.hpp"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json_line_peer.hpp"
#include "log_capture.hpp"
#include "loopback_port.hpp"
#include "rukutils/logger.hpp"
#include "rukvdc/vdc_common/api/json_api_value.hpp"
#include "rukvdc/vdc_common/api/pbuf_api_value.hpp"
#include "rukvdc/vdc_common/api/vdc_api_error.hpp"
#include "rukvdc/vdc_common/api/vdc_json_api_server.hpp"
#include "test_loop.hpp"

namespace ruk {
namespace {

// Upper bound of each wait on the loop; loopback traffic normally arrives well before it.
constexpr MicroSeconds patience = 5 * Second;

// One call of the request handler as recorded; request stays empty for a notification.
struct Received
{
  VdcApiRequestPtr request;
  std::string method;
  ApiValuePtr params;
};

// Runs a JSON server on a reserved loopback port and records, through its status handler, each
// accepted connection, each closing status and each request that reaches a connection's handler.
class JsonApiConnectionTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    server = new VdcJsonApiServer;
    // A failed status reports a closing; a successful one announces a new connection.
    server->setConnectionStatusHandler([this](VdcApiConnectionPtr connection, ErrorPtr& status) {
      if (Error::notOK(status)) {
        closings.push_back(status);
        return;
      }
      connections.push_back(connection);
      // A test clears installHandler to see a connection that has no request handler, whose method
      // calls are then answered with error 500.
      if (!installHandler) return;
      connection->setRequestHandler(
        [this](VdcApiConnectionPtr, VdcApiRequestPtr request, const std::string& method, ApiValuePtr params) {
          received.push_back(Received{ request, method, params });
        });
    });
    // A port number of 0 means the reservation failed, and problem() says why.
    ASSERT_NE(0, reservedPort.number()) << reservedPort.problem();
    server->configure(nullptr, reservedPort.service().c_str());
    ASSERT_TRUE(Error::succeeded(server->start()));
    port = reservedPort.number();
  }

  void TearDown() override
  {
    // The peer's end is closed first, then the server's accepted connections, then the listening
    // server.
    peer.reset();
    for (VdcApiConnectionPtr& connection : connections) connection->closeConnection();
    received.clear();
    connections.clear();
    server->stop();
    server.reset();
  }

  JsonLinePeer& connectPeer()
  {
    peer.reset(new JsonLinePeer(loop, port));
    EXPECT_TRUE(peer->connected());
    // Returns only after the server announced the connection, so connections[0] can be used by the
    // caller.
    EXPECT_TRUE(runLoopUntil(loop, [this] { return !connections.empty(); }, patience));
    return *peer;
  }

  /// Sends the line and waits until the request handler was called for it.
  Received& receive(const std::string& line)
  {
    const size_t before = received.size();
    EXPECT_TRUE(peer->sendLine(line));
    EXPECT_TRUE(runLoopUntil(loop, [&] { return received.size() > before; }, patience));
    // On timeout an empty record is appended, so the returned reference stays valid and the
    // caller's checks on it fail.
    if (received.size() == before) received.push_back(Received{});
    return received.back();
  }

  VdcApiResponseCallback recordAnswer()
  {
    return [this](VdcApiConnectionPtr, VdcApiRequestPtr request, ErrorPtr& error, ApiValuePtr result) {
      answered.push_back({ request->requestId(), Error::text(error), result ? result->description() : "<none>" });
    };
  }

  LogCapture log;
  MainLoop& loop = MainLoop::forCurrentThread();
  LoopbackPort reservedPort;
  int port = 0;
  bool installHandler = true;
  boost::intrusive_ptr<VdcJsonApiServer> server;
  std::vector<VdcApiConnectionPtr> connections;
  std::vector<ErrorPtr> closings;
  std::vector<Received> received;
  // One entry per answer that reached the recordAnswer callback, in arrival order.
  std::vector<std::vector<std::string>> answered;   // request id, error text, result description
  std::unique_ptr<JsonLinePeer> peer;
};

TEST_F(JsonApiConnectionTest, MethodCallReachesTheHandlerAsJsonValuesAndIsAnswered)
{
  JsonLinePeer& p = connectPeer();
  Received& call = receive("{\"jsonrpc\":\"2.0\",\"method\":\"getProperty\",\"params\":{\"kVUID\":\"AB\",\"query\":"
                           "{\"name\":null}},\"id\":\"5\"}");
  EXPECT_EQ("getProperty", call.method);
  ASSERT_TRUE(call.request);
  EXPECT_EQ("5", call.request->requestId());
  ASSERT_TRUE(dynamic_cast<JsonApiValue*>(call.params.get()));
  // Keys print unquoted and a JSON null stays null in the value's description.
  EXPECT_EQ("{ kVUID:\"AB\", query:{ name:null } }", call.params->description());
  // values made for the answer are of the request's encoding
  ApiValuePtr result = call.request->newApiValue();
  ASSERT_TRUE(dynamic_cast<JsonApiValue*>(result.get()));
  result->setType(apiValueObject);
  result->add("name", result->newString("lamp"));
  ASSERT_EQ(nullptr, call.request->sendResult(result));
  std::string line;
  ASSERT_TRUE(p.nextLine(line));
  EXPECT_EQ("{\"jsonrpc\":\"2.0\",\"result\":{\"name\":\"lamp\"},\"id\":\"5\"}", line);
  // Counting exact info lines also proves each message is logged once.
  EXPECT_EQ(1, log.count(LOG_INFO_LVL, "vkVM -> vDC (JSON) method call 'getProperty' received: requestid='5'"));
  EXPECT_EQ(1, log.count(LOG_INFO_LVL, "vkVM <- vDC (JSON) result sent: requestid='5', result={ name:\"lamp\" }"));
}

TEST_F(JsonApiConnectionTest, CallWithoutIdIsANotification)
{
  connectPeer();
  Received& notification = receive("{\"jsonrpc\":\"2.0\",\"method\":\"callScene\",\"params\":{\"scene\":5}}");
  EXPECT_EQ("callScene", notification.method);
  // No id in the message, so no request to answer.
  EXPECT_FALSE(notification.request);
  EXPECT_EQ(5, notification.params->get("scene")->int32Value());
  Received& bare = receive("{\"jsonrpc\":\"2.0\",\"method\":\"ping\"}");
  ASSERT_TRUE(bare.params);
  // Without params the handler still gets a value, a null one, not an empty pointer.
  EXPECT_TRUE(bare.params->isNull());
  EXPECT_EQ(1, log.count(LOG_INFO_LVL, "vkVM -> vDC (JSON) notification 'callScene' received: params={ scene:5 }"));
}

// The parameters of a received call are logged; here the values of authData and password must show
// as *** and never in clear text.
TEST_F(JsonApiConnectionTest, SecretParametersAreMaskedInTheLog)
{
  connectPeer();
  receive("{\"jsonrpc\":\"2.0\",\"method\":\"genericRequest\",\"params\":{\"params\":{\"authData\":\"s3cret\","
          "\"password\":\"pw\"}},\"id\":1}");
  const std::string text = log.text();
  EXPECT_EQ(std::string::npos, text.find("s3cret")) << text;
  EXPECT_NE(std::string::npos, text.find("authData:***")) << text;
  EXPECT_NE(std::string::npos, text.find("password:***")) << text;
}

// type and userText decide whether the error data is replaced; withData attaches {a:1}; answer is
// the exact line the peer must read.
struct ErrorCase
{
  const char* name;
  VdcErrorType type;
  const char* userText;
  bool withData;
  const char* message;
  const char* answer;
};

void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }

class JsonApiErrorTest : public JsonApiConnectionTest, public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(JsonApiErrorTest, ErrorDataCarriesTypeAndUserTextWhenSet)
{
  const ErrorCase& c = GetParam();
  JsonLinePeer& p = connectPeer();
  Received& call = receive("{\"jsonrpc\":\"2.0\",\"method\":\"x\",\"id\":8}");
  ApiValuePtr data;
  if (c.withData) {
    data = call.request->newApiValue();
    data->setType(apiValueObject);
    data->add("a", data->newInt64(1));
  }
  ASSERT_EQ(nullptr, call.request->sendError(404, c.message, data, c.type, c.userText));
  std::string line;
  ASSERT_TRUE(p.nextLine(line));
  EXPECT_EQ(c.answer, line);
}

// Four cases through sendError: Failed with no text keeps the data; Overloaded (1) or a user text
// replaces it; an empty message and no data give the code's text and no data member.
INSTANTIATE_TEST_SUITE_P(Errors, JsonApiErrorTest, ::testing::Values(
  ErrorCase{ "PlainErrorKeepsItsData", vdcErrorTypeFailed, "", true, "not here",
    "{\"jsonrpc\":\"2.0\",\"error\":{\"code\":404,\"message\":\"not here\",\"data\":{\"a\":1}},\"id\":\"8\"}" },
  ErrorCase{ "TypeReplacesTheData", vdcErrorTypeOverloaded, "", true, "busy",
    "{\"jsonrpc\":\"2.0\",\"error\":{\"code\":404,\"message\":\"busy\",\"data\":{\"errorType\":1,"
    "\"userFacingMessage\":\"\"}},\"id\":\"8\"}" },
  ErrorCase{ "UserTextReplacesTheData", vdcErrorTypeFailed, "try later", true, "busy",
    "{\"jsonrpc\":\"2.0\",\"error\":{\"code\":404,\"message\":\"busy\",\"data\":{\"errorType\":0,"
    "\"userFacingMessage\":\"try later\"}},\"id\":\"8\"}" },
  ErrorCase{ "EmptyMessageGetsTheCodeText", vdcErrorTypeFailed, "", false, "",
    "{\"jsonrpc\":\"2.0\",\"error\":{\"code\":404,\"message\":\"Error code 404 (0x194)\"},\"id\":\"8\"}" }));

TEST_F(JsonApiConnectionTest, StatusErrorsKeepTheirTypeAndUserText)
{
  JsonLinePeer& p = connectPeer();
  Received& call = receive("{\"jsonrpc\":\"2.0\",\"method\":\"x\",\"id\":\"q\"}");
  // The status error carries its type, Disconnected (2), and user text into the data, and its
  // message is built from code 403.
  ASSERT_EQ(nullptr, call.request->sendStatus(VdcApiError::userFacingErr(403, vdcErrorTypeDisconnected, "abc")));
  std::string line;
  ASSERT_TRUE(p.nextLine(line));
  EXPECT_EQ("{\"jsonrpc\":\"2.0\",\"error\":{\"code\":403,\"message\":\"Error code 403 (0x193)\",\"data\":"
            "{\"errorType\":2,\"userFacingMessage\":\"abc\"}},\"id\":\"q\"}", line);
  Received& second = receive("{\"jsonrpc\":\"2.0\",\"method\":\"y\",\"id\":\"r\"}");
  // A null status is a success and answers with a null result.
  ASSERT_EQ(nullptr, second.request->sendStatus(ErrorPtr()));
  ASSERT_TRUE(p.nextLine(line));
  EXPECT_EQ("{\"jsonrpc\":\"2.0\",\"result\":null,\"id\":\"r\"}", line);
}

// A value of the protobuf encoding is converted into the JSON answer.
TEST_F(JsonApiConnectionTest, ResultOfAnotherEncodingIsConverted)
{
  JsonLinePeer& p = connectPeer();
  Received& call = receive("{\"jsonrpc\":\"2.0\",\"method\":\"x\",\"id\":1}");
  ApiValuePtr result(new PbufApiValue);
  result->setType(apiValueObject);
  result->add("n", result->newUint64(3));
  ASSERT_EQ(nullptr, call.request->sendResult(result));
  std::string line;
  ASSERT_TRUE(p.nextLine(line));
  EXPECT_EQ("{\"jsonrpc\":\"2.0\",\"result\":{\"n\":3},\"id\":\"1\"}", line);
}

// Calls of the vDC are numbered from 1; a repeated answer to an id already answered is only
// logged, not delivered again.
TEST_F(JsonApiConnectionTest, CallOfTheVdcIsAnsweredOnceByItsId)
{
  JsonLinePeer& p = connectPeer();
  ApiValuePtr params = server->newApiValue();
  params->setType(apiValueObject);
  params->add("kVUID", params->newString("0011"));
  ASSERT_EQ(nullptr, connections[0]->sendRequest("announcevdc", params, recordAnswer()));
  std::string line;
  ASSERT_TRUE(p.nextLine(line));
  EXPECT_EQ("{\"jsonrpc\":\"2.0\",\"method\":\"announcevdc\",\"params\":{\"kVUID\":\"0011\"},\"id\":1}", line);
  EXPECT_EQ(1, log.count(LOG_INFO_LVL, "vkVM <- vDC (JSON) method call sent: requestid='1', method='announcevdc'"));
  ASSERT_TRUE(p.sendLine("{\"jsonrpc\":\"2.0\",\"result\":{\"ok\":true},\"id\":1}"));
  ASSERT_TRUE(runLoopUntil(loop, [this] { return !answered.empty(); }, patience));
  EXPECT_EQ((std::vector<std::string>{ "1", "<none>", "{ ok:true }" }), answered[0]);
  // the same answer again finds nobody waiting
  ASSERT_TRUE(p.sendLine("{\"jsonrpc\":\"2.0\",\"result\":{\"ok\":true},\"id\":1}"));
  // The log line is the only visible effect of the unmatched answer, so the wait is on it.
  ASSERT_TRUE(runLoopUntil(loop, [this] { return log.count("unknown 'id'=1") == 1; }, patience));
  EXPECT_EQ(1u, answered.size());
}

TEST_F(JsonApiConnectionTest, ErrorAnswerToACallOfTheVdcReachesItsHandler)
{
  JsonLinePeer& p = connectPeer();
  ASSERT_EQ(nullptr, connections[0]->sendRequest("announcedevice", ApiValuePtr(), recordAnswer()));
  std::string line;
  ASSERT_TRUE(p.nextLine(line));
  EXPECT_EQ("{\"jsonrpc\":\"2.0\",\"method\":\"announcedevice\",\"id\":1}", line);
  ASSERT_TRUE(p.sendLine("{\"jsonrpc\":\"2.0\",\"error\":{\"code\":404,\"message\":\"gone\"},\"id\":1}"));
  ASSERT_TRUE(runLoopUntil(loop, [this] { return !answered.empty(); }, patience));
  // A JSON-RPC error turns into the text "gone (JsonRPC:404)"; without error data the value
  // describes as null.
  EXPECT_EQ((std::vector<std::string>{ "1", "gone (JsonRPC:404)", "null" }), answered[0]);
  EXPECT_EQ(1, log.count(LOG_INFO_LVL, "vkVM -> vDC (JSON) error received: id='1', error=gone (JsonRPC:404)"));
}

// Without a response handler a method name the vDC does not know still goes out, as a notification
// without id.
TEST_F(JsonApiConnectionTest, EveryMethodNameCanBeSentAsNotification)
{
  JsonLinePeer& p = connectPeer();
  ApiValuePtr params = server->newApiValue();
  params->setType(apiValueObject);
  params->add("value", params->newDouble(1.5));
  ASSERT_EQ(nullptr, connections[0]->sendRequest("someNewThing", params));
  std::string line;
  ASSERT_TRUE(p.nextLine(line));
  EXPECT_EQ("{\"jsonrpc\":\"2.0\",\"method\":\"someNewThing\",\"params\":{\"value\":1.5}}", line);
}

// No handler is installed, so the connection itself answers the call with error 500.
TEST_F(JsonApiConnectionTest, MethodCallWithoutHandlerIsStillAnswered)
{
  installHandler = false;
  JsonLinePeer& p = connectPeer();
  ASSERT_TRUE(p.sendLine("{\"jsonrpc\":\"2.0\",\"method\":\"hello\",\"id\":2}"));
  std::string line;
  ASSERT_TRUE(p.nextLine(line));
  EXPECT_EQ("{\"jsonrpc\":\"2.0\",\"error\":{\"code\":500,\"message\":\"no handler for method 'hello'\"},"
            "\"id\":\"2\"}", line);
}

TEST_F(JsonApiConnectionTest, PeerCloseIsReportedOnceAndReleasesTheConnection)
{
  connectPeer();
  SocketCommPtr socket = connections[0]->socketConnection();
  // While open, the accepted socket holds its connection as related object.
  EXPECT_EQ(connections[0].get(), socket->relatedObject.get());
  peer.reset();
  ASSERT_TRUE(runLoopUntil(loop, [this] { return !closings.empty(); }, patience));
  // A further 20 ms on the loop would let a second closing report show up.
  runLoopUntil(loop, [] { return false; }, 20 * MilliSecond);
  ASSERT_EQ(1u, closings.size());
  EXPECT_TRUE(Error::isError(closings[0], SocketCommError::domain(), SocketCommError::HungUp));
  // The closed socket no longer holds the connection.
  EXPECT_FALSE(socket->relatedObject);
}

// The answer queued before closeAfterSend still reaches the peer, and only then the connection
// ends.
TEST_F(JsonApiConnectionTest, CloseAfterSendClosesOnceTheAnswerIsOut)
{
  JsonLinePeer& p = connectPeer();
  Received& call = receive("{\"jsonrpc\":\"2.0\",\"method\":\"bye\",\"id\":3}");
  ASSERT_EQ(nullptr, call.request->sendResult(ApiValuePtr()));
  call.request->connection()->closeAfterSend();
  std::string line;
  ASSERT_TRUE(p.nextLine(line));
  EXPECT_EQ("{\"jsonrpc\":\"2.0\",\"result\":null,\"id\":\"3\"}", line);
  EXPECT_TRUE(p.waitForEnd());
}

} // namespace
} // namespace ruk
