// The JSON-RPC 2.0 peer over real loopback connections: two peers calling each other, and a plain
// line peer that sends what a faulty or hostile peer would, checking answers, ids and what is only
// logged.

#include "rukutils/json_rpc_comm.hpp"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json_line_peer.hpp"
#include "log_capture.hpp"
#include "loopback_port.hpp"
#include "rukutils/logger.hpp"
#include "test_loop.hpp"

using namespace ruk;

namespace {

// The longest any wait on the loop may take before a check fails.
constexpr MicroSeconds patience = 5 * Second;

struct ReceivedRequest
{
  std::string method;
  bool hasId;
  std::string id;
  std::string params;   // JSON text, "none" when absent
};

struct ReceivedAnswer
{
  int32_t id;
  ErrorPtr error;
  std::string result;   // JSON text, "none" when absent
};

// "none" tells an absent value apart from JSON null, which toText writes as "null".
std::string textOf(const JsonObjectPtr& json)
{
  return json ? json->toText() : "none";
}

// Listens on a reserved loopback port and builds a served JsonRpcComm for each accepted
// connection. Tests talk to it either through a second JsonRpcComm (connectClient) or through a
// raw line peer (connectPeer), recording what reaches the handlers.
class JsonRpcCommTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    server = new SocketComm(loop);
    // A port number of 0 means no port could be reserved; problem() says why.
    ASSERT_NE(0, reservedPort.number()) << reservedPort.problem();
    server->configure(nullptr, reservedPort.service().c_str(), SOCK_STREAM, PF_INET);
    // Each accepted connection gets a fresh served peer from newServed.
    ASSERT_TRUE(Error::succeeded(server->startServer([this](SocketCommPtr) { return newServed(); }, 3)));
    port = reservedPort.number();
  }

  // The connections are released before the listening server, whose callbacks are cleared so that
  // its factory, which captures this, cannot run again.
  void TearDown() override
  {
    peer.reset();
    if (client) client->closeConnection();
    client.reset();
    if (served) served->closeConnection();
    served.reset();
    server->clearCallbacks();
    server.reset();
  }

  SocketCommPtr newServed()
  {
    served = new JsonRpcComm(loop);
    // Closing the connection then runs clearCallbacks, which the closed-connection test depends on
    // to drop waiting answers.
    served->setClearCallbacksOnClose();
    served->setConnectionStatusHandler([this](SocketCommPtr, ErrorPtr status) {
      // The connect helpers wait on this flag, so served is in place before a test uses it.
      if (Error::succeeded(status)) accepted = true;
    });
    // Read when the connection is accepted, so a test must set withHandler before it connects.
    if (withHandler) {
      served->setRequestHandler([this](const char* method, const char* id, JsonObjectPtr params) {
        // A null id, as for a notification, is recorded as hasId false with an empty id.
        requests.push_back(ReceivedRequest{ method, id != nullptr, id ? id : "", textOf(params) });
      });
    }
    return served;
  }

  JsonLinePeer& connectPeer()
  {
    peer.reset(new JsonLinePeer(loop, port));
    EXPECT_TRUE(peer->connected());
    // Connecting on the peer's side is not enough: the server must also have accepted, or served
    // would not be set yet.
    EXPECT_TRUE(runLoopUntil(loop, [this] { return accepted; }, patience));
    return *peer;
  }

  /// A second JSON-RPC peer of our own, connected to the served one.
  JsonRpcComm& connectClient()
  {
    client = new JsonRpcComm(loop);
    client->configure("127.0.0.1", std::to_string(port).c_str(), SOCK_STREAM, PF_INET);
    bool up = false;
    // up lives on this stack frame, which is why the handler capturing it is removed before the
    // function returns.
    client->setConnectionStatusHandler([&up](SocketCommPtr, ErrorPtr status) { up = Error::succeeded(status); });
    EXPECT_EQ(nullptr, client->startConnect());
    EXPECT_TRUE(runLoopUntil(loop, [&] { return up && accepted; }, patience));
    client->setConnectionStatusHandler(nullptr);
    return *client;
  }

  JsonRpcResponseCallback recordAnswer()
  {
    return [this](int32_t id, ErrorPtr& error, JsonObjectPtr result) {
      // The error is copied into the record, since the callback only receives it by reference.
      answers.push_back(ReceivedAnswer{ id, error, textOf(result) });
    };
  }

  LogCapture log;
  // Members are destroyed in reverse order, so the loop and its sockets go before the capture.
  MainLoop loop;   // declared after the capture: sockets are gone before either
  LoopbackPort reservedPort;
  int port = 0;
  bool withHandler = true;
  bool accepted = false;
  SocketCommPtr server;
  JsonRpcCommPtr served;
  JsonRpcCommPtr client;
  std::unique_ptr<JsonLinePeer> peer;
  std::vector<ReceivedRequest> requests;
  std::vector<ReceivedAnswer> answers;
};

// MARK: two peers

TEST_F(JsonRpcCommTest, RequestReachesTheOtherPeerAndItsResultComesBack)
{
  JsonRpcComm& c = connectClient();
  JsonObjectPtr params = JsonObject::newJsonObject();
  params->add("a", JsonObject::newInt32(1));
  ASSERT_EQ(nullptr, c.sendRequest("getThing", params, recordAnswer()));
  ASSERT_TRUE(runLoopUntil(loop, [this] { return !requests.empty(); }, patience));
  EXPECT_EQ("getThing", requests[0].method);
  EXPECT_TRUE(requests[0].hasId);
  // The first request of a fresh client takes id 1, which arrives at the served side as the text
  // "1".
  EXPECT_EQ("1", requests[0].id);
  EXPECT_EQ("{\"a\":1}", requests[0].params);
  JsonObjectPtr result = JsonObject::newJsonObject();
  result->add("b", JsonObject::newString("x"));
  // The id goes back as the string "1"; the client reads it with int32Value and finds its callback
  // under 1.
  ASSERT_EQ(nullptr, served->sendResult(requests[0].id.c_str(), result));
  ASSERT_TRUE(runLoopUntil(loop, [this] { return !answers.empty(); }, patience));
  ASSERT_EQ(1u, answers.size());
  EXPECT_EQ(1, answers[0].id);
  EXPECT_EQ(nullptr, answers[0].error);
  EXPECT_EQ("{\"b\":\"x\"}", answers[0].result);
}

TEST_F(JsonRpcCommTest, ErrorAnswerReachesTheCallerAsJsonRpcError)
{
  JsonRpcComm& c = connectClient();
  ASSERT_EQ(nullptr, c.sendRequest("fails", JsonObjectPtr(), recordAnswer()));
  ASSERT_TRUE(runLoopUntil(loop, [this] { return !requests.empty(); }, patience));
  // Null params are left out of the request, so the handler sees none.
  EXPECT_EQ("none", requests[0].params);
  ASSERT_EQ(nullptr, served->sendError(requests[0].id.c_str(), JsonRpcError::withMessage(-5, "went wrong")));
  ASSERT_TRUE(runLoopUntil(loop, [this] { return !answers.empty(); }, patience));
  EXPECT_TRUE(Error::isError(answers[0].error, JsonRpcError::domain(), -5));
  EXPECT_STREQ("went wrong", answers[0].error->messageText());
  // The error carried no data, so the callback's result is absent.
  EXPECT_EQ("none", answers[0].result);
}

TEST_F(JsonRpcCommTest, NotificationsUseUpIdsAndGetNoId)
{
  connectPeer();
  JsonLinePeer& p = *peer;
  // The notification uses id 1 without sending it, so the request that follows carries 2.
  ASSERT_EQ(nullptr, served->sendRequest("tick", JsonObjectPtr()));
  ASSERT_EQ(nullptr, served->sendRequest("ask", JsonObjectPtr(), recordAnswer()));
  EXPECT_EQ(2, served->lastRequestId());
  JsonObjectPtr notification = p.nextJson();
  ASSERT_TRUE(notification);
  // Keys come out in the order they were added: version, method, then id when there is one.
  EXPECT_EQ("{\"jsonrpc\":\"2.0\",\"method\":\"tick\"}", notification->toText());
  JsonObjectPtr call = p.nextJson();
  ASSERT_TRUE(call);
  EXPECT_EQ("{\"jsonrpc\":\"2.0\",\"method\":\"ask\",\"id\":2}", call->toText());
}

// MARK: answers to what a peer sends

struct ProtocolCase
{
  const char* name;
  bool withHandler;
  const char* sent;
  const char* answer;       // the whole answer line; null: nothing is sent back
  const char* logged;       // a level 4 line that must appear; null: none expected
  // The number of times the request handler must have been called.
  int requestsDelivered;
};

// Lets gtest print a case by its name.
void PrintTo(const ProtocolCase& c, std::ostream* os) { *os << c.name; }

/// A request with an id whose params would take more than the connection's bound once parsed.
const char* heavyRequest()
{
  // Built once. Empty objects are added until JsonObject::weigh reports more than the connection's
  // default bound, then the array and object are closed so the text is otherwise valid.
  static const std::string text = [] {
    std::string request = "{\"jsonrpc\":\"2.0\",\"method\":\"x\",\"id\":5,\"params\":[{}";
    while (JsonObject::weigh(request.data(), request.size(), SIZE_MAX - 1) <= JsonComm::defaultMaxValueWeight) {
      request += ",{}";
    }
    return request + "]}";
  }();
  // The static string keeps the pointer valid for the whole test run.
  return text.c_str();
}

/// A line of an array that is too heavy once parsed, and a request with an id on the next line.
const char* requestAfterHeavyLine()
{
  static const std::string text = [] {
    std::string head = "[{}";
    while (JsonObject::weigh(head.data(), head.size(), SIZE_MAX - 1) <= JsonComm::defaultMaxValueWeight) {
      head += ",{}";
    }
    // The first line is left open with a trailing comma, so only its weight can be refused; the
    // second line starts with a complete request of its own, followed by the array's closing
    // bracket.
    return head + ",\n{\"jsonrpc\":\"2.0\",\"id\":\"77\",\"method\":\"x\"}]";
  }();
  return text.c_str();
}

class JsonRpcProtocolTest : public JsonRpcCommTest, public ::testing::WithParamInterface<ProtocolCase> {};

TEST_P(JsonRpcProtocolTest, AnswersOrLogs)
{
  const ProtocolCase& c = GetParam();
  withHandler = c.withHandler;
  JsonLinePeer& p = connectPeer();
  // The probe sent next is answered with an empty-method error, which marks the end of what this
  // line caused.
  ASSERT_TRUE(p.sendLine(c.sent));
  // a probe behind it: once its answer is back, the line before it has been dealt with
  ASSERT_TRUE(p.sendLine("{\"jsonrpc\":\"2.0\",\"method\":\"\",\"id\":\"probe\"}"));
  std::string line;
  // The first line read is either the case's own answer or, when none is expected, already the
  // probe's.
  ASSERT_TRUE(p.nextLine(line));
  if (c.answer) {
    EXPECT_EQ(c.answer, line);
    ASSERT_TRUE(p.nextLine(line));
  }
  EXPECT_EQ("{\"jsonrpc\":\"2.0\",\"error\":{\"code\":-32600,\"message\":\"Invalid Request - empty 'method'\"},"
            "\"id\":\"probe\"}", line);
  // An empty filter counts every warning line, so "none expected" means no warning at all.
  if (c.logged) EXPECT_EQ(1, log.count(LOG_WARNING_LVL, c.logged)) << log.text();
  else EXPECT_EQ(0, log.count(LOG_WARNING_LVL, "")) << log.text();
  EXPECT_EQ(c.requestsDelivered, static_cast<int>(requests.size()));
  // No bad input may cost the connection.
  EXPECT_TRUE(served->connected());
}

// Each case gives what the peer sends, the exact answer line if any, a warning fragment, and how
// many requests reach the handler. Input without an id, or not readable as a request, is only
// logged, never answered.
INSTANTIATE_TEST_SUITE_P(Messages, JsonRpcProtocolTest, ::testing::Values(
  ProtocolCase{ "NumericIdComesBackAsText", true, "{\"jsonrpc\":\"2.0\",\"method\":\"x\",\"id\":7}", nullptr, nullptr, 1 },
  ProtocolCase{ "EmptyMethodWithIdIsAnswered", true, "{\"jsonrpc\":\"2.0\",\"method\":\"\",\"id\":4}",
    "{\"jsonrpc\":\"2.0\",\"error\":{\"code\":-32600,\"message\":\"Invalid Request - empty 'method'\"},\"id\":\"4\"}",
    nullptr, 0 },
  ProtocolCase{ "EmptyMethodWithoutIdIsOnlyLogged", true, "{\"jsonrpc\":\"2.0\",\"method\":\"\"}", nullptr,
    "Code=-32600, Message='Invalid Request - empty 'method'", 0 },
  ProtocolCase{ "NoHandlerAnswersMethodNotFound", false, "{\"jsonrpc\":\"2.0\",\"method\":\"x\",\"id\":9}",
    "{\"jsonrpc\":\"2.0\",\"error\":{\"code\":-32601,\"message\":\"Method not found\"},\"id\":\"9\"}", nullptr, 0 },
  ProtocolCase{ "ScalarParamsAreRefused", true, "{\"jsonrpc\":\"2.0\",\"method\":\"x\",\"params\":5,\"id\":\"abc\"}",
    "{\"jsonrpc\":\"2.0\",\"error\":{\"code\":-32600,\"message\":\"Invalid Request - 'params' must be object or "
    "array\"},\"id\":\"abc\"}", nullptr, 0 },
  ProtocolCase{ "BatchIsOnlyLogged", true, "[{\"jsonrpc\":\"2.0\",\"method\":\"x\",\"id\":1}]", nullptr,
    "Code=-32600, Message='Invalid Request - batch mode not supported", 0 },
  ProtocolCase{ "NonObjectIsOnlyLogged", true, "\"hello\"", nullptr, "request must be JSON object", 0 },
  ProtocolCase{ "MissingVersionIsOnlyLogged", true, "{\"method\":\"x\",\"id\":1}", nullptr, "missing 'jsonrpc'", 0 },
  ProtocolCase{ "WrongVersionIsOnlyLogged", true, "{\"jsonrpc\":\"1.0\",\"method\":\"x\",\"id\":1}", nullptr,
    "wrong version in 'jsonrpc'", 0 },
  ProtocolCase{ "SyntaxErrorIsOnlyLogged", true, "{\"jsonrpc\" 5}", nullptr, "Code=-32700", 0 },
  // refused before its id is read, as a line that does not parse
  ProtocolCase{ "RequestTooHeavyOnceParsedIsOnlyLogged", true, heavyRequest(), nullptr,
    "Code=-32700, Message='more than 4194304 bytes once parsed", 0 },
  // a refused value costs its line: the request on the next line is the peer's own, parsed afresh
  ProtocolCase{ "RequestOnTheLineAfterAHeavyValueIsCarriedOut", true, requestAfterHeavyLine(), nullptr,
    "Code=-32700, Message='more than", 1 },
  ProtocolCase{ "RequestOnTheLineAfterASyntaxErrorIsCarriedOut", true,
    "[{\"jsonrpc\" 5},\n{\"jsonrpc\":\"2.0\",\"id\":\"78\",\"method\":\"x\"}]", nullptr, "Code=-32700", 1 },
  ProtocolCase{ "NullIdCountsAsNotification", true, "{\"jsonrpc\":\"2.0\",\"method\":\"n\",\"id\":null}", nullptr,
    nullptr, 1 },
  ProtocolCase{ "ResponseWithUnknownIdIsDropped", true, "{\"jsonrpc\":\"2.0\",\"result\":1,\"id\":99}", nullptr,
    "Received response with unknown 'id'=99", 0 },
  ProtocolCase{ "ResponseWithoutIdIsLogged", true, "{\"jsonrpc\":\"2.0\",\"result\":1}", nullptr,
    "Received response with no or NULL 'id' that cannot be dispatched", 0 }));

TEST_F(JsonRpcCommTest, IdsTravelAsTextBothWays)
{
  JsonLinePeer& p = connectPeer();
  // A numeric id of 7 reaches the handler as the text "7".
  ASSERT_TRUE(p.sendLine("{\"jsonrpc\":\"2.0\",\"method\":\"x\",\"params\":[1],\"id\":7}"));
  ASSERT_TRUE(runLoopUntil(loop, [this] { return !requests.empty(); }, patience));
  EXPECT_EQ("7", requests[0].id);
  EXPECT_EQ("[1]", requests[0].params);
  // A null result goes out as JSON null, and the id returns as the string "7".
  ASSERT_EQ(nullptr, served->sendResult(requests[0].id.c_str(), JsonObjectPtr()));
  std::string line;
  ASSERT_TRUE(p.nextLine(line));
  EXPECT_EQ("{\"jsonrpc\":\"2.0\",\"result\":null,\"id\":\"7\"}", line);
}

TEST_F(JsonRpcCommTest, ErrorWithoutMessageGetsTheCodeText)
{
  JsonLinePeer& p = connectPeer();
  JsonObjectPtr data = JsonObject::newJsonObject();
  data->add("d", JsonObject::newBool(true));
  // With no id the reply carries "id": null; with no message the code text is made up, -32601
  // showing as 0xFFFF80A7.
  ASSERT_EQ(nullptr, served->sendError(nullptr, -32601, nullptr, data));
  std::string line;
  ASSERT_TRUE(p.nextLine(line));
  EXPECT_EQ("{\"jsonrpc\":\"2.0\",\"error\":{\"code\":-32601,\"message\":\"Error code -32601 (0xFFFF80A7)\","
            "\"data\":{\"d\":true}},\"id\":null}", line);
  // a success is no error to send
  EXPECT_EQ(nullptr, served->sendError("1", Error::ok()));
  // Nothing may arrive within 50 ms after the call that sends nothing.
  EXPECT_TRUE(p.quietFor(50 * MilliSecond));
}

// MARK: answers to our own requests

struct ResponseCase
{
  const char* name;
  const char* response;     // for the request with id 3
  ErrorCode code;           // 0: a result
  const char* message;
  // JSON text of what the callback gets as its result, "none" when absent.
  const char* result;
};

void PrintTo(const ResponseCase& c, std::ostream* os) { *os << c.name; }

class JsonRpcResponseTest : public JsonRpcCommTest, public ::testing::WithParamInterface<ResponseCase> {};

TEST_P(JsonRpcResponseTest, ReachesTheCallbackOfItsId)
{
  const ResponseCase& c = GetParam();
  JsonLinePeer& p = connectPeer();
  // The three requests take ids 1, 2 and 3, and only the answer to 3 is sent.
  for (int i = 0; i < 3; i++) ASSERT_EQ(nullptr, served->sendRequest("call", JsonObjectPtr(), recordAnswer()));
  ASSERT_TRUE(p.sendLine(c.response));
  ASSERT_TRUE(runLoopUntil(loop, [this] { return !answers.empty(); }, patience));
  ASSERT_EQ(1u, answers.size());
  EXPECT_EQ(3, answers[0].id);
  if (c.code == 0) {
    EXPECT_EQ(nullptr, answers[0].error);
  }
  else {
    EXPECT_TRUE(Error::isError(answers[0].error, JsonRpcError::domain(), c.code)) << Error::text(answers[0].error);
    EXPECT_STREQ(c.message, answers[0].error->messageText());
  }
  // For an error with data, the data shows up here as the result.
  EXPECT_EQ(c.result, answers[0].result);
  // answered once only: the same answer again is unknown
  ASSERT_TRUE(p.sendLine(c.response));
  // A repeated answer calls no callback, so the test waits for the unknown-id warning instead.
  ASSERT_TRUE(runLoopUntil(loop, [this] { return log.count("unknown 'id'=3") == 1; }, patience));
  EXPECT_EQ(1u, answers.size());
}

// A text id "3" still matches, since it is read with int32Value. An error's data reaches the
// callback as its result. An error without a code or message falls back to -32603 and "malformed
// Error response".
INSTANTIATE_TEST_SUITE_P(Responses, JsonRpcResponseTest, ::testing::Values(
  ResponseCase{ "Result", "{\"jsonrpc\":\"2.0\",\"result\":{\"r\":1},\"id\":3}", 0, "", "{\"r\":1}" },
  ResponseCase{ "NullResult", "{\"jsonrpc\":\"2.0\",\"result\":null,\"id\":3}", 0, "", "none" },
  ResponseCase{ "IdAsText", "{\"jsonrpc\":\"2.0\",\"result\":2,\"id\":\"3\"}", 0, "", "2" },
  ResponseCase{ "ErrorWithData", "{\"jsonrpc\":\"2.0\",\"error\":{\"code\":-1,\"message\":\"m\",\"data\":{\"x\":1}},"
    "\"id\":3}", -1, "m", "{\"x\":1}" },
  ResponseCase{ "MalformedError", "{\"jsonrpc\":\"2.0\",\"error\":{},\"id\":3}", -32603, "malformed Error response",
    "none" },
  ResponseCase{ "NeitherResultNorError", "{\"jsonrpc\":\"2.0\",\"id\":3}", -32603,
    "Internal JSON-RPC error - response with neither 'result' nor 'error'", "none" }));

TEST_F(JsonRpcCommTest, LoggedResponsesDoNotShowSecrets)
{
  JsonLinePeer& p = connectPeer();
  // The unknown-id warning prints the message through redactedJsonText. Secret-named keys, nested
  // ones included, must show as "***", while ordinary values stay readable.
  ASSERT_TRUE(p.sendLine("{\"jsonrpc\":\"2.0\",\"result\":{\"access_token\":\"tok-123\",\"inner\":{\"password\":"
                         "\"pw-456\"},\"plain\":\"visible\"},\"id\":42}"));
  ASSERT_TRUE(runLoopUntil(loop, [this] { return log.count("unknown 'id'=42") == 1; }, patience));
  const std::string text = log.text();
  EXPECT_EQ(std::string::npos, text.find("tok-123")) << text;
  EXPECT_EQ(std::string::npos, text.find("pw-456")) << text;
  EXPECT_NE(std::string::npos, text.find("\"access_token\":\"***\"")) << text;
  EXPECT_NE(std::string::npos, text.find("visible")) << text;
}

TEST_F(JsonRpcCommTest, ClosedConnectionDropsWaitingAnswersWithoutCallingThem)
{
  connectPeer();
  ASSERT_EQ(nullptr, served->sendRequest("call", JsonObjectPtr(), recordAnswer()));
  // Dropping the line peer closes its end, and the served side sees the connection go.
  peer.reset();   // the peer goes away without answering
  ASSERT_TRUE(runLoopUntil(loop, [this] { return !served->connected(); }, patience));
  // The close ran clearCallbacks, which drops waiting callbacks without calling them.
  EXPECT_TRUE(answers.empty());
}

} // namespace
