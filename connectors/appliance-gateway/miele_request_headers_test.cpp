/*
 * Tests the HTTP requests that MieleComm sends for polls and commands to a fake gateway that keeps
 * connections open. The first case checks exactly which header lines each kind of request carries;
 * the second checks that all requests reuse one connection. Each answer goes through answered,
 * which counts it and expects no error, and the cases wait on the creeping test clock until the
 * count is reached. Afterwards the cases compare the fake's record of each request: its headers,
 * body and connection number.
 */
#include "miele_comm.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_gateway.hpp"
#include "miele_test_clock.hpp"
#include "recorded_headers.hpp"
#include "test_loop.hpp"

using namespace ruk;

namespace {

constexpr MicroSeconds answerLimit = 20 * Second;
const char* const washer = "000149411111";
const char* const gatewayMediaType = "appilcation/vnd.miele.v1+json";

/// The gateway client against a fake gateway that keeps connections open, as a real one does; on the
/// test clock, which creeps, so no request's deadline passes however slowly the gateway answers.
class MieleRequestHeadersTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    // "--keep-alive" makes the fake hold connections open, which PollsAndCommandsKeepOneConnection
    // depends on.
    ASSERT_TRUE(gateway.start({"--keep-alive"})) << "the fake gateway (tests/support/fake_gateway.py) did not start";
    gatewayAddress = gateway.address();
    comm = MieleCommPtr(new MieleComm(gatewayAddress));
  }

  std::string stateUrl() const { return gateway.url("/Rest/devices/" + std::string(washer) + "/state/"); }

  void poll()
  {
    // queryState reports whether the poll was started; the case stops here if it was not.
    ASSERT_TRUE(comm->queryState(stateUrl(), [this](JsonObjectPtr, ErrorPtr error) { answered(error); }));
  }

  void command(const char* body)
  {
    comm->sendCommand(stateUrl(), JsonObject::parseText(body), [this](JsonObjectPtr, ErrorPtr error) { answered(error); });
  }

  void answered(ErrorPtr error)
  {
    answers++;
    EXPECT_EQ(nullptr, error) << Error::text(error);
  }

  bool waitForAnswers(int count)
  {
    // noDeadlineMayPass keeps the clock creeping throughout, so no request times out while the
    // fake answers.
    return runLoopOnGatewayClock(loop, [&] { return answers >= count; }, noDeadlineMayPass, answerLimit);
  }

  // The expected Host line carries the address exactly as the fake reported it in SetUp.
  std::string host() const { return "Host: " + gatewayAddress; }

  ScopedTestClock clock;
  MainLoop& loop = MainLoop::forCurrentThread();
  FakeGateway gateway;
  std::string gatewayAddress;
  MieleCommPtr comm;
  int answers = 0;
};

// A poll asks for the gateway's media type; a command names its body's type and asks for nothing.
TEST_F(MieleRequestHeadersTest, PollAndCommandCarryExactlyTheirHeaders)
{
  poll();
  ASSERT_TRUE(waitForAnswers(1));
  command("{\"ProcessAction\":1}");
  ASSERT_TRUE(waitForAnswers(2));
  poll();
  ASSERT_TRUE(waitForAnswers(3));
  JsonObjectPtr requests = gateway.requests();
  ASSERT_TRUE(requests);
  // Exactly three requests are expected: each poll and the command went out once.
  ASSERT_EQ(3, requests->elementCount());
  const std::vector<std::string> pollHeaders = {std::string("Accept: ") + gatewayMediaType, "Content-Length: 0",
    host()};
  EXPECT_EQ(pollHeaders, recordedHeaderLines(requests->elementAt(0)));
  EXPECT_EQ(pollHeaders, recordedHeaderLines(requests->elementAt(2)));
  // 19 is the byte count of {"ProcessAction":1}, the body given to command.
  const std::vector<std::string> commandHeaders = {"Content-Length: 19",
    std::string("Content-Type: ") + gatewayMediaType + "; charset=utf-8", host()};
  EXPECT_EQ(commandHeaders, recordedHeaderLines(requests->elementAt(1)));
  // The body arrives as the very text given, without added spaces.
  EXPECT_EQ("{\"ProcessAction\":1}", requests->elementAt(1)->get("body")->stringValue());
}

TEST_F(MieleRequestHeadersTest, PollsAndCommandsKeepOneConnection)
{
  // Each round starts a poll and a command before waiting, so two requests can be out at once. The
  // count waited for grows by two per round: 2, 4, 6.
  for (int round = 0; round < 3; round++) {
    poll();
    command(round % 2 ? "{\"ProcessAction\":2}" : "{\"ProcessAction\":1}");
    ASSERT_TRUE(waitForAnswers(2 * (round + 1)));
  }
  JsonObjectPtr requests = gateway.requests();
  ASSERT_TRUE(requests);
  ASSERT_EQ(6, requests->elementCount());
  // Each request is compared with the first, so any one on another connection fails with its
  // index.
  for (int i = 1; i < requests->elementCount(); i++) {
    EXPECT_EQ(requests->elementAt(0)->get("connection")->int32Value(),
      requests->elementAt(i)->get("connection")->int32Value()) << "request " << i;
  }
  JsonObjectPtr stats = gateway.control("GET", "/stats");
  ASSERT_TRUE(stats);
  // The fake's own counter confirms that only one connection was opened across all six requests.
  EXPECT_EQ(1, stats->get("connections")->int32Value());
}

} // namespace
