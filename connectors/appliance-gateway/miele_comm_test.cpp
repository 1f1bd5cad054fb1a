/*
 * Tests MieleComm against a fake gateway on a test clock: polls and commands are queued, each
 * result callback appends an Outcome, and a case runs the loop until enough outcomes have arrived,
 * then checks what the callbacks got and which requests the gateway recorded. Faults added to the
 * gateway before a request shape its answer: delays, hangs, trickles, drops, bad or oversized
 * bodies and status codes. The cases cover headers, command and poll outcomes, queue order, one
 * pending poll per URL, answer bounds, deadlines, cancelling, a gateway going offline and coming
 * back, destruction and a client that refuses a request.
 */
#include "miele_comm.hpp"

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_gateway.hpp"
#include "largest_taken.hpp"
#include "miele_gateway_limits.hpp"
#include "miele_test_clock.hpp"
#include "rukutils/http_comm.hpp"
#include "rukutils/logger.hpp"
#include "rukutils/operation_queue.hpp"
#include "test_loop.hpp"

using namespace ruk;

namespace {

// Real time a wait may take before it counts as failed; it bounds waiting on the host and does not
// move the test clock.
constexpr MicroSeconds answerLimit = 20 * Second;

// Appliance uids the fake gateway answers for; stateUrl turns each into its state resource, e.g.
// washer into /Rest/devices/000149411111/state/.
const char* const washer = "000149411111";
const char* const dishWasher = "000149422222";
const char* const wineFridge = "000149433333";
const char* const hood = "000149444444";

/// What a result callback received, in the order the callbacks ran.
struct Outcome
{
  std::string label;
  JsonObjectPtr data;
  ErrorPtr error;
  // Lets the deadline cases check when the abort happened, not only that it did.
  MicroSeconds at;            // on the loop's clock
};

/// On the test clock, which only the cases move far: a request passes its deadline when a case means it
/// to, never because the gateway answers slowly on a busy machine.
class MieleCommTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    // Each case gets its own fixture, so a fresh gateway and a fresh MieleComm aimed at it; faults
    // and queued requests never carry over to the next case.
    ASSERT_TRUE(gateway.start()) << "the fake gateway (tests/support/fake_gateway.py) did not start";
    gatewayAddress = gateway.address();
    comm = MieleCommPtr(new MieleComm(gatewayAddress));
  }

  std::string stateUrl(const std::string& uid) const { return gateway.url("/Rest/devices/" + uid + "/state/"); }

  MieleApiOperationResultCallback recorder(const std::string& label)
  {
    // The recorder only records, so that cases can assert on the order of callbacks and on
    // callbacks that must not run at all.
    return [this, label](JsonObjectPtr data, ErrorPtr error) {
      outcomes.push_back({ label, data, error, MainLoop::now() });
    };
  }

  // Returns queryState's result: false when a poll of that uid is already queued or running, in
  // which case nothing is queued and the recorder is never called.
  bool poll(const std::string& uid, const std::string& label) { return comm->queryState(stateUrl(uid), recorder(label)); }

  void command(const std::string& uid, const char* body, const std::string& label)
  {
    // The body is parsed here, so the cases compare the outcome's data with the reparsed text
    // rather than the literal, whose spacing differs.
    comm->sendCommand(stateUrl(uid), JsonObject::parseText(body), recorder(label));
  }

  /// Runs the loop until the condition holds, the test clock creeping meanwhile: within the real-time
  /// limit it cannot carry a request from its start to its deadline.
  bool runUntil(std::function<bool()> done, MicroSeconds realLimit = answerLimit)
  {
    return runLoopOnGatewayClock(loop, done, noDeadlineMayPass, realLimit);
  }

  // At least, not exactly: a case that must rule out extra callbacks checks the size itself
  // afterwards.
  bool waitForOutcomes(size_t count) { return runUntil([&] { return outcomes.size() >= count; }); }

  std::vector<std::string> labels() const
  {
    std::vector<std::string> result;
    for (const Outcome& o : outcomes) result.push_back(o.label);
    return result;
  }

  /// "METHOD path" of every request the gateway received.
  std::vector<std::string> requestLines()
  {
    std::vector<std::string> lines;
    JsonObjectPtr requests = gateway.requests();
    // A null request log gives no lines instead of failing.
    for (int i = 0; requests && i < requests->elementCount(); i++) {
      JsonObjectPtr r = requests->elementAt(i);
      lines.push_back(r->get("method")->stringValue() + " " + r->get("path")->stringValue());
    }
    return lines;
  }

  ScopedTestClock clock;
  MainLoop& loop = MainLoop::forCurrentThread();
  FakeGateway gateway;
  std::string gatewayAddress;
  MieleCommPtr comm;
  std::vector<Outcome> outcomes;
};


TEST_F(MieleCommTest, PollAndCommandCarryTheirOwnHeaders)
{
  // The second washer poll is queued only after the first one has answered, since queryState
  // refuses a URL whose poll is still pending.
  ASSERT_TRUE(poll(washer, "poll"));
  command(washer, "{\"ProcessAction\": 1}", "start");
  ASSERT_TRUE(waitForOutcomes(2));
  ASSERT_TRUE(poll(washer, "poll again"));
  ASSERT_TRUE(waitForOutcomes(3));

  // Status 3 before the start command and 5 in the poll after it show the command reached the
  // washer between the two polls.
  EXPECT_EQ(3, outcomes[0].data->get("Status")->int32Value());
  EXPECT_EQ(nullptr, outcomes[0].error);
  EXPECT_EQ("{\"ProcessAction\":1}", outcomes[1].data->toText());   // the command's own body
  EXPECT_EQ(nullptr, outcomes[1].error) << Error::text(outcomes[1].error);
  EXPECT_EQ(5, outcomes[2].data->get("Status")->int32Value());

  JsonObjectPtr requests = gateway.requests();
  ASSERT_EQ(3, requests->elementCount());
  JsonObjectPtr pollRequest = requests->elementAt(0);
  EXPECT_EQ("GET", pollRequest->get("method")->stringValue());
  EXPECT_EQ("appilcation/vnd.miele.v1+json", pollRequest->get("headers")->get("Accept")->stringValue());
  JsonObjectPtr commandRequest = requests->elementAt(1);
  EXPECT_EQ("PUT", commandRequest->get("method")->stringValue());
  EXPECT_EQ("/Rest/devices/000149411111/state/", commandRequest->get("path")->stringValue());
  EXPECT_EQ("appilcation/vnd.miele.v1+json; charset=utf-8",
    commandRequest->get("headers")->get("Content-Type")->stringValue());
  JsonObjectPtr commandAccept = commandRequest->get("headers")->get("Accept");
  // A command may send no Accept header or another one, but not the poll's.
  EXPECT_TRUE(!commandAccept || commandAccept->stringValue() != "appilcation/vnd.miele.v1+json");
  EXPECT_EQ(1, JsonObject::parseText(commandRequest->get("body")->stringValue().c_str())->get("ProcessAction")->int32Value());
}

struct CommandCase
{
  const char* name;
  const char* fault;          // JSON of a fault for the command's request; null: none
  const char* uid;
  const char* body;
  bool offline;
  const char* errorDomain;    // null: the command was taken
  int errorCode;
  const char* message;        // the error's message begins with it
};

class MieleCommandOutcomeTest : public MieleCommTest, public ::testing::WithParamInterface<CommandCase> {};

TEST_P(MieleCommandOutcomeTest, ReachesTheCaller)
{
  const CommandCase& c = GetParam();
  if (c.fault) gateway.addFault(c.fault);
  if (c.offline) gateway.setOnline(false);
  command(c.uid, c.body, "command");
  ASSERT_TRUE(waitForOutcomes(1));
  ASSERT_EQ(1u, outcomes.size());
  const Outcome& outcome = outcomes[0];
  // Every case, failed or not, hands the command's own body back as data, so the caller can tell
  // which request the answer belongs to.
  ASSERT_TRUE(outcome.data);
  EXPECT_EQ(JsonObject::parseText(c.body)->toText(), outcome.data->toText());
  if (!c.errorDomain) {
    EXPECT_TRUE(Error::succeeded(outcome.error)) << Error::text(outcome.error);
    return;
  }
  ASSERT_TRUE(Error::isError(outcome.error, c.errorDomain, c.errorCode)) << Error::text(outcome.error);
  // find returning 0 means the message begins with c.message; the transport cases give an empty
  // prefix, which every message begins with.
  EXPECT_EQ(0u, outcome.error->message().find(c.message)) << outcome.error->message();
}

// EmptyAnswer, NullFailure and AnswerNotJson all count as taken: an answer without a failure text
// does not fail a command, and only a refusal text, a non-ok status or a failed delivery does.
INSTANTIATE_TEST_SUITE_P(Answers, MieleCommandOutcomeTest, ::testing::Values(
  CommandCase{"Taken", nullptr, washer, "{\"ProcessAction\": 1}", false, nullptr, 0, ""},
  CommandCase{"EmptyAnswer", "{\"kind\": \"body\", \"body\": \"\"}", washer, "{\"ProcessAction\": 1}", false,
    nullptr, 0, ""},
  CommandCase{"NullFailure", "{\"kind\": \"body\", \"body\": \"{\\\"Failure\\\": null}\"}", washer, "{\"Light\": 1}",
    false, nullptr, 0, ""},
  CommandCase{"AnswerNotJson", "{\"kind\": \"badjson\"}", washer, "{\"ProcessAction\": 1}", false, nullptr, 0, ""},
  CommandCase{"Refused", nullptr, washer, "{\"Light\": 1}", false, "TextError", 1, "Failure: Command Light not supported"},
  CommandCase{"RefusedInThisState", nullptr, dishWasher, "{\"ProcessAction\": 2}", false, "TextError", 1,
    "Failure: Stop not possible in state 3"},
  CommandCase{"ServerError", "{\"kind\": \"status\", \"status\": 500}", hood, "{\"Light\": 1}", false, "WebError", 500,
    "HTTP non-ok status"},
  CommandCase{"UnknownAppliance", nullptr, "0000", "{\"Light\": 1}", false, "TextError", 1, "Failure: Not found"},
  CommandCase{"NotDelivered", "{\"kind\": \"drop\"}", wineFridge, "{\"Light\": 1}", false, "HttpComm", 20000, ""},
  CommandCase{"GatewayOffline", nullptr, wineFridge, "{\"Light\": 2}", true, "HttpComm", 20000, ""}),
  [](const ::testing::TestParamInfo<CommandCase>& info) { return std::string(info.param.name); });

struct PollCase
{
  const char* name;
  const char* fault;
  bool offline;
  const char* answer;         // JSON text of the data; null: none
  const char* errorDomain;    // null: success
  int errorCode;
};

class MieleCommPollOutcomeTest : public MieleCommTest, public ::testing::WithParamInterface<PollCase> {};

TEST_P(MieleCommPollOutcomeTest, ReachesTheCaller)
{
  const PollCase& c = GetParam();
  if (c.fault) gateway.addFault(c.fault);
  if (c.offline) gateway.setOnline(false);
  ASSERT_TRUE(poll(hood, "poll"));
  ASSERT_TRUE(waitForOutcomes(1));
  const Outcome& outcome = outcomes[0];
  if (c.answer) {
    ASSERT_TRUE(outcome.data);
    EXPECT_EQ(JsonObject::parseText(c.answer)->toText(), outcome.data->toText());
  }
  else {
    // No data is expected here, so data arriving is reported with its text.
    EXPECT_FALSE(outcome.data) << outcome.data->toText();
  }
  if (c.errorDomain) {
    EXPECT_TRUE(Error::isError(outcome.error, c.errorDomain, c.errorCode)) << Error::text(outcome.error);
  }
  else {
    EXPECT_EQ(nullptr, outcome.error) << Error::text(outcome.error);
  }
  // Every outcome, success or error, frees the URL, so the appliance can be polled again.
  EXPECT_FALSE(comm->pollPending(stateUrl(hood)));
}

// Nulls, ShortArrays and Missing come back unchanged as data, since the poll does not check a
// document's shape; CutOff gives neither data nor error.
INSTANTIATE_TEST_SUITE_P(Answers, MieleCommPollOutcomeTest, ::testing::Values(
  PollCase{"State", nullptr, false, "{\"Status\": 5, \"RemoteEnable\": [15, 0, 0], \"ProgramID\": 1, "
    "\"RemainingTime\": [0, 0], \"Light\": 2, \"HoodPower\": 2, \"SignalFailure\": false}", nullptr, 0},
  PollCase{"Nulls", "{\"kind\": \"nulls\", \"members\": [\"Status\", \"RemoteEnable\"]}", false,
    "{\"Status\": null, \"RemoteEnable\": null, \"ProgramID\": 1, \"RemainingTime\": [0, 0], \"Light\": 2, "
    "\"HoodPower\": 2, \"SignalFailure\": false}", nullptr, 0},
  PollCase{"ShortArrays", "{\"kind\": \"short\"}", false, "{\"Status\": 5, \"RemoteEnable\": [], \"ProgramID\": 1, "
    "\"RemainingTime\": [], \"Light\": 2, \"HoodPower\": 2, \"SignalFailure\": false}", nullptr, 0},
  PollCase{"Missing", "{\"kind\": \"missing\", \"members\": [\"Status\", \"Light\", \"RemainingTime\"]}", false,
    "{\"RemoteEnable\": [15, 0, 0], \"ProgramID\": 1, \"HoodPower\": 2, \"SignalFailure\": false}", nullptr, 0},
  PollCase{"NotJson", "{\"kind\": \"badjson\"}", false, nullptr, "JsonObject", json_tokener_error_parse_unexpected},
  PollCase{"CutOff", "{\"kind\": \"body\", \"body\": \"{\\\"Status\\\": 5, \\\"Rem\"}", false, nullptr, nullptr, 0},
  PollCase{"NotFound", "{\"kind\": \"status\", \"status\": 404}", false, nullptr, "WebError", 404},
  PollCase{"Dropped", "{\"kind\": \"drop\"}", false, nullptr, "HttpComm", 20000},
  // answers no gateway sends, which would cost tens of MiB parsed: a wide array within the body
  // limit, and a body over it
  PollCase{"TooManyValues", "{\"kind\": \"wide\", \"elements\": 16384}", false, nullptr, "JsonObject",
    json_tokener_error_size},
  PollCase{"TooLarge", "{\"kind\": \"wide\", \"elements\": 140000}", false, nullptr, "HttpComm", 10002},
  PollCase{"Offline", nullptr, true, nullptr, "HttpComm", 20000}),
  [](const ::testing::TestParamInfo<PollCase>& info) { return std::string(info.param.name); });


struct ShapeCase
{
  const char* name;
  const char* element;    // JSON text of each element of the answer's array
};

class MieleCommAnswerBoundTest : public MieleCommTest, public ::testing::WithParamInterface<ShapeCase>
{
protected:
  // Builds count copies joined by commas, e.g. arrayOf("0", 3) is "[0,0,0]" and a count of 0 gives
  // "[]".
  static std::string arrayOf(const std::string& element, size_t count)
  {
    std::string text = "[";
    for (size_t i = 0; i < count; i++) text += (i ? "," : "") + element;
    return text + "]";
  }

  /// The most elements of that shape an answer may hold within the gateway's weight bound.
  static size_t mostElementsTaken(const std::string& element)
  {
    // The predicate holds while the array's weight stays at or under maxAnswerWeight, so the
    // result is the last count that the gateway client would still take.
    return largestTaken([&](size_t count) {
      const std::string text = arrayOf(element, count);
      return JsonObject::weigh(text.data(), text.size(), MieleGatewayLimits::maxAnswerWeight) <=
        MieleGatewayLimits::maxAnswerWeight;
    });
  }

  static std::string wideFault(const char* element, size_t count)
  {
    // Asks the fake gateway for an answer that is an array of `count` copies of `element`, used
    // for one request.
    JsonObjectPtr fault = JsonObject::newJsonObject();
    fault->add("kind", JsonObject::newString("wide"));
    fault->add("element", JsonObject::newString(element));
    fault->add("elements", JsonObject::newInt64(static_cast<int64_t>(count)));
    fault->add("count", JsonObject::newInt32(1));
    return fault->toText();
  }
};

TEST_P(MieleCommAnswerBoundTest, AnswerAtTheBoundIsTakenAndOneOverItEndsOnlyItsPoll)
{
  const ShapeCase& c = GetParam();
  const size_t most = mostElementsTaken(c.element);
  // Without at least one element the at-the-bound poll would be an empty array and the one-over
  // poll would test a single element.
  ASSERT_GT(most, 0u);
  // the body bound is the other way past: an answer larger than any document
  gateway.addFault("{\"kind\": \"wide\", \"elements\": 140000, \"count\": 1}");
  // Faults are used by the polls in the order added: the first poll gets the oversized body, the
  // second one element over the bound, the third exactly the most, and the fourth the normal
  // state.
  gateway.addFault(wideFault(c.element, most + 1));
  gateway.addFault(wideFault(c.element, most));
  // Each poll waits for its own outcome first, since all four poll the hood's URL and a second
  // poll would be refused while the first is pending.
  for (const char* label : {"too large", "too heavy", "at the bound", "normal"}) {
    ASSERT_TRUE(poll(hood, label));
    ASSERT_TRUE(waitForOutcomes(outcomes.size() + 1)) << label;
  }
  // A body over the size limit fails while reading, before any parse, so it ends in a transport
  // error rather than a JSON one.
  EXPECT_TRUE(Error::isError(outcomes[0].error, HttpCommError::domain(), HttpCommError::readError))
    << Error::text(outcomes[0].error);
  // One element too many gives no data at all, not a partial array.
  EXPECT_FALSE(outcomes[1].data);
  ASSERT_TRUE(Error::isError(outcomes[1].error, JsonError::domain(), json_tokener_error_size))
    << Error::text(outcomes[1].error);
  EXPECT_EQ("at offset 0: more than 1048576 bytes once parsed", outcomes[1].error->message());
  EXPECT_EQ(nullptr, outcomes[2].error) << Error::text(outcomes[2].error);
  ASSERT_TRUE(outcomes[2].data);
  // The count at the bound parses in full, with every element present.
  EXPECT_EQ(static_cast<int>(most), outcomes[2].data->elementCount());
  EXPECT_EQ(nullptr, outcomes[3].error) << Error::text(outcomes[3].error);
  ASSERT_TRUE(outcomes[3].data);
  // The failed polls leave no trace: the next poll of the same URL gets the normal state.
  EXPECT_EQ(5, outcomes[3].data->get("Status")->int32Value());
}

// empty objects and arrays take the most parsed for their text; zeros are the most values a text holds
INSTANTIATE_TEST_SUITE_P(Shapes, MieleCommAnswerBoundTest, ::testing::Values(
  ShapeCase{"EmptyObjects", "{}"},
  ShapeCase{"EmptyArrays", "[]"},
  ShapeCase{"Zeros", "0"},
  ShapeCase{"NestedAtTheDepthLimit", "[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]"},
  ShapeCase{"ObjectsOfMembers", "{\"a\":{},\"b\":{},\"c\":[],\"d\":\"\",\"e\":0,\"f\":{},\"g\":{}}"}),
  [](const ::testing::TestParamInfo<ShapeCase>& info) { return std::string(info.param.name); });


TEST_F(MieleCommTest, RunsItsRequestsInQueueOrderOneAtATime)
{
  // The delay on answers keeps each request running long enough for all the others to queue up
  // behind it.
  gateway.addFault("{\"kind\": \"delay\", \"seconds\": 0.2}");
  ASSERT_TRUE(poll(washer, "poll washer"));
  command(dishWasher, "{\"StartTime\": [1, 30]}", "delay dishwasher");
  ASSERT_TRUE(poll(dishWasher, "poll dishwasher"));
  command(hood, "{\"Light\": 1}", "light hood");
  ASSERT_TRUE(poll(hood, "poll hood"));
  ASSERT_TRUE(waitForOutcomes(5));

  const std::vector<std::string> expected = { "poll washer", "delay dishwasher", "poll dishwasher", "light hood",
    "poll hood" };
  // Outcomes arrive in enqueue order, polls and commands interleaved as queued, not grouped by
  // kind.
  EXPECT_EQ(expected, labels());
  const std::vector<std::string> expectedRequests = { "GET /Rest/devices/000149411111/state/",
    "PUT /Rest/devices/000149422222/state/", "GET /Rest/devices/000149422222/state/",
    "PUT /Rest/devices/000149444444/state/", "GET /Rest/devices/000149444444/state/" };
  EXPECT_EQ(expectedRequests, requestLines());
  // The gateway never saw more than one request at once, although five were queued together.
  EXPECT_EQ(1, gateway.control("GET", "/stats")->get("maxInFlight")->int32Value());
  // each poll saw the commands queued before it
  EXPECT_EQ(4, outcomes[2].data->get("Status")->int32Value());
  EXPECT_EQ(1, outcomes[4].data->get("Light")->int32Value());
}


TEST_F(MieleCommTest, SlowGatewayHoldsAtMostOnePollPerAppliance)
{
  // Adds a fifth appliance, a washer, through the fake gateway's control interface.
  gateway.control("POST", "/appliances", "{\"uid\": \"000149455555\", \"type\": \"washer\"}");
  const std::vector<std::string> appliances = { washer, dishWasher, wineFridge, hood, "000149455555" };
  gateway.addFault("{\"kind\": \"delay\", \"seconds\": 0.1}");
  // three polling passes while the first answers are still outstanding
  for (int pass = 0; pass < 3; pass++) {
    for (const std::string& uid : appliances) {
      // Only the first pass queues anything; the second and third passes are refused because each
      // URL's poll is still pending, which pollPending confirms.
      EXPECT_EQ(pass == 0, poll(uid, "poll " + uid)) << "pass " << pass << " " << uid;
      EXPECT_TRUE(comm->pollPending(stateUrl(uid)));
    }
  }
  // Commands have no per-URL limit, so this one is queued although a washer poll is pending.
  command(washer, "{\"ProcessAction\": 1}", "start");   // commands are never held back
  ASSERT_TRUE(waitForOutcomes(6));
  std::vector<std::string> expected;
  for (const std::string& uid : appliances) expected.push_back("poll " + uid);
  expected.push_back("start");
  EXPECT_EQ(expected, labels());
  // Five polls and one command reached the gateway: the ten refused polls were never sent.
  EXPECT_EQ(6u, requestLines().size());
  for (const std::string& uid : appliances) EXPECT_FALSE(comm->pollPending(stateUrl(uid)));

  // once answered, an appliance is polled again
  ASSERT_TRUE(poll(washer, "next poll"));
  ASSERT_TRUE(waitForOutcomes(7));
  // Status 5 because the start command ran before this poll.
  EXPECT_EQ(5, outcomes[6].data->get("Status")->int32Value());
}


struct DeadlineCase
{
  const char* name;
  const char* fault;          // for the first request, to the washer's state resource
  bool command;               // the first request is a command, else a poll
  MicroSeconds deadline;      // from its start
};

/// A request's deadline passes as the test moves the clock on.
class MieleCommDeadlineTest : public MieleCommTest, public ::testing::WithParamInterface<DeadlineCase> {};

TEST_P(MieleCommDeadlineTest, EndsTheRequestWithAnErrorAndTheQueueGoesOn)
{
  const DeadlineCase& c = GetParam();
  gateway.addFault(c.fault);
  // Behind the stalled request come a hood command and a dishwasher poll.
  if (c.command) command(washer, "{\"ProcessAction\": 1}", "stalled");
  else ASSERT_TRUE(poll(washer, "stalled"));
  command(hood, "{\"Light\": 1}", "light");
  ASSERT_TRUE(poll(dishWasher, "poll behind"));
  // A second washer poll is accepted only when the first request was a command; after a stalled
  // poll the washer's URL is still pending.
  EXPECT_EQ(c.command, poll(washer, "while the first stalls"));
  // the gateway has the request; a trickled answer is under way
  const MicroSeconds started = MainLoop::now();
  ASSERT_TRUE(runUntil([&] { return gateway.requests()->elementCount() == 1; }));
  // Gives the hang or trickle real time to get under way on the gateway's side while the creeping
  // clock stays short of the deadline.
  runLoopUntil(loop, [] { return false; }, 300 * MilliSecond);
  // Jumps the clock to one millisecond before the deadline, e.g. a poll started at t moves to t +
  // 4 s - 1 ms; nothing may have ended by then.
  loop.advanceTestClock(started + c.deadline - MilliSecond - MainLoop::now());
  runLoopUntil(loop, [] { return false; }, 100 * MilliSecond);
  EXPECT_TRUE(outcomes.empty()) << outcomes.size() << " ended before the deadline";

  // The last millisecond reaches the deadline, and the queue aborts the stalled request.
  loop.advanceTestClock(MilliSecond);
  // Four outcomes when a command stalled (it, the light command, the dishwasher poll and the
  // second washer poll), three when a poll stalled and the second washer poll was refused.
  const size_t expected = c.command ? 4 : 3;
  ASSERT_TRUE(waitForOutcomes(expected));
  ASSERT_EQ("stalled", outcomes[0].label);
  EXPECT_TRUE(Error::isError(outcomes[0].error, OQError::domain(), OQError::timedOut)) << Error::text(outcomes[0].error);
  // at its deadline, not at a later one that the creeping clock reached meanwhile
  EXPECT_LT(outcomes[0].at, started + c.deadline + 500 * MilliSecond);
  EXPECT_FALSE(outcomes[0].data);
  // The requests queued behind the stalled one all succeed: the abort ended only its own request.
  for (size_t i = 1; i < expected; i++) EXPECT_EQ(nullptr, outcomes[i].error) << outcomes[i].label;

  // the appliance whose request stalled is polled again, and answered
  ASSERT_TRUE(poll(washer, "poll again"));
  ASSERT_TRUE(waitForOutcomes(expected + 1));
  ASSERT_TRUE(outcomes.back().data) << Error::text(outcomes.back().error);
}

// a poll ends well within two polling passes; a command may take longer
INSTANTIATE_TEST_SUITE_P(Stalls, MieleCommDeadlineTest, ::testing::Values(
  DeadlineCase{"PollNeverAnswered", "{\"kind\": \"hang\", \"path\": \"000149411111/state/$\", \"count\": 1}",
    false, 4 * Second},
  DeadlineCase{"PollTrickled", "{\"kind\": \"trickle\", \"seconds\": 0.2, \"path\": \"000149411111/state/$\", "
    "\"count\": 1}", false, 4 * Second},
  DeadlineCase{"CommandNeverAnswered", "{\"kind\": \"hang\", \"path\": \"000149411111/state/$\", \"count\": 1}",
    true, 10 * Second},
  DeadlineCase{"CommandTrickled", "{\"kind\": \"trickle\", \"seconds\": 5, \"path\": \"000149411111/state/$\", "
    "\"count\": 1}", true, 10 * Second}),
  [](const ::testing::TestParamInfo<DeadlineCase>& info) { return std::string(info.param.name); });


TEST_F(MieleCommTest, CancelledRequestsAreNotSentAndOnlyCommandsAreAnswered)
{
  // The washer's state never answers, so its poll stays running while the other three wait in the
  // queue.
  gateway.addFault("{\"kind\": \"hang\", \"path\": \"000149411111/state/$\"}");
  ASSERT_TRUE(poll(washer, "running washer poll"));
  command(hood, "{\"Light\": 1}", "queued hood command");
  ASSERT_TRUE(poll(dishWasher, "dishwasher poll"));
  ASSERT_TRUE(poll(hood, "queued hood poll"));
  ASSERT_TRUE(runUntil([&] { return gateway.requests()->elementCount() == 1; }));

  // Cancels the running washer poll and both of the hood's queued requests; the dishwasher poll is
  // left to run.
  comm->cancelRequestsFor({stateUrl(washer), stateUrl(hood)});
  // The cancelled polls free their URLs at once, before the queue's next pass.
  EXPECT_FALSE(comm->pollPending(stateUrl(washer)));
  EXPECT_FALSE(comm->pollPending(stateUrl(hood)));
  // isIdle needs the running count back at zero: cancelRequestsFor took the polls' counts itself,
  // and the command's count goes when its error callback runs.
  ASSERT_TRUE(runUntil([&] { return comm->isIdle(); }));
  // the command still answers its caller, with an error; the polls end silently
  EXPECT_EQ((std::vector<std::string>{"queued hood command", "dishwasher poll"}), labels());
  EXPECT_TRUE(Error::notOK(outcomes[0].error));
  EXPECT_EQ(nullptr, outcomes[1].error);
  // Only the washer poll, already running, and the dishwasher poll reached the gateway; the hood's
  // command and poll were never sent.
  EXPECT_EQ((std::vector<std::string>{"GET /Rest/devices/000149411111/state/", "GET /Rest/devices/000149422222/state/"}),
    requestLines());
  // the given-up request's connection went: the gateway's hanging answer ended
  EXPECT_TRUE(runUntil([&] { return gateway.control("GET", "/stats")->get("inFlight")->int32Value() == 0; }));
}


TEST_F(MieleCommTest, ResumesWhenTheGatewayReturns)
{
  gateway.setOnline(false);
  ASSERT_TRUE(poll(washer, "while offline"));
  command(washer, "{\"ProcessAction\": 1}", "start while offline");
  ASSERT_TRUE(waitForOutcomes(2));
  // Both the poll and the command fail with noConnection while offline, and neither leaves its URL
  // pending.
  EXPECT_TRUE(Error::isError(outcomes[0].error, HttpCommError::domain(), HttpCommError::noConnection));
  EXPECT_TRUE(Error::isError(outcomes[1].error, HttpCommError::domain(), HttpCommError::noConnection));

  gateway.setOnline(true);
  // Nothing has to be reset: once the gateway is back, the next requests reach it.
  command(washer, "{\"ProcessAction\": 1}", "start");
  ASSERT_TRUE(poll(washer, "back"));
  ASSERT_TRUE(waitForOutcomes(4));
  EXPECT_EQ(nullptr, outcomes[2].error) << Error::text(outcomes[2].error);
  ASSERT_TRUE(outcomes[3].data);
  EXPECT_EQ(5, outcomes[3].data->get("Status")->int32Value());
}


TEST_F(MieleCommTest, DestructionEndsQueuedOperationsWithoutError)
{
  // A hang without a path or count holds every request, so the first poll stays running and the
  // rest stay queued.
  gateway.addFault("{\"kind\": \"hang\"}");
  ASSERT_TRUE(poll(washer, "running"));
  command(hood, "{\"Light\": 1}", "queued command");
  ASSERT_TRUE(poll(hood, "queued poll"));
  ASSERT_TRUE(runUntil([&] { return gateway.requests()->elementCount() == 1; }));
  // Resetting the pointer destroys MieleComm here, whose destructor terminates the queue: the
  // running poll and both queued requests get their callbacks at once, in queue order.
  comm.reset();
  EXPECT_EQ((std::vector<std::string>{ "running", "queued command", "queued poll" }), labels());
  for (const Outcome& outcome : outcomes) {
    // Termination hands null data and no error to each callback, so callers can tell it from a
    // failed request.
    EXPECT_FALSE(outcome.data);
    EXPECT_EQ(nullptr, outcome.error);
  }
  gateway.clearFaults();
  // nothing arrives later
  runLoopUntil(loop, [] { return false; }, 300 * MilliSecond);
  // Still three: the hanging request's connection did not answer later, once faults were cleared.
  EXPECT_EQ(3u, outcomes.size());
}


TEST_F(MieleCommTest, RequestTheClientRefusesCompletesWithAnError)
{
  // a client still busy with another request refuses the operation's own
  JsonWebClientPtr busyClient(new JsonWebClient(loop));
  gateway.addFault("{\"kind\": \"hang\", \"path\": \"ident/$\"}");
  // The busy client's own request hangs on the ident resource, so the client refuses any other
  // request until that one is cancelled.
  ASSERT_TRUE(busyClient->requestJson(gateway.url("/Rest/devices/000149411111/ident/").c_str(),
    [](JsonObjectPtr, ErrorPtr) {}, "GET", JsonObjectPtr()));
  OperationQueuePtr queue(new OperationQueue(loop));
  queue->enqueue(OperationPtr(new MieleApiPollingOperation(busyClient.get(), stateUrl(washer), recorder("refused poll"))));
  queue->enqueue(OperationPtr(new MieleApiOperation(busyClient.get(), stateUrl(washer),
    JsonObject::parseText("{\"Light\": 1}"), recorder("refused command"))));
  queue->processAll();
  // Both refusals complete within processAll, without running the loop, each with a TextError, and
  // the queue passes on from the first to the second.
  ASSERT_EQ(2u, outcomes.size());
  EXPECT_TRUE(Error::isError(outcomes[0].error, TextError::domain(), 1)) << Error::text(outcomes[0].error);
  EXPECT_TRUE(Error::isError(outcomes[1].error, TextError::domain(), 1)) << Error::text(outcomes[1].error);

  // Once its request is cancelled, the same client takes the next operation and the poll succeeds.
  busyClient->cancelRequest();
  gateway.clearFaults();
  queue->enqueue(OperationPtr(new MieleApiPollingOperation(busyClient.get(), stateUrl(washer), recorder("poll"))));
  queue->processAll();
  ASSERT_TRUE(waitForOutcomes(3));
  EXPECT_EQ(nullptr, outcomes[2].error) << Error::text(outcomes[2].error);
  queue->terminate();
}

} // namespace
