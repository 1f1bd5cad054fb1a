// Newline-framed JSON over a real loopback connection: values split and merged across reads and
// lines, syntax errors, refused values passed over, raw lines, the bounds on buffered input and on the
// weight of values, and queued sending.

#include "rukutils/json_comm.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "heap_meter.hpp"
#include "json_line_peer.hpp"
#include "log_capture.hpp"
#include "loopback_port.hpp"
#include "rukutils/logger.hpp"
#include "temp_dir.hpp"
#include "test_loop.hpp"

using namespace ruk;

namespace {

constexpr MicroSeconds patience = 5 * Second;

/// What the served connection's handler was given: the value's JSON text ("null" for JSON null),
/// "ERR <domain> <code>" for an error, or a raw line.
std::string received(ErrorPtr error, JsonObjectPtr message)
{
  if (Error::notOK(error)) return std::string("ERR ") + error->domainName() + " " + std::to_string(error->codeValue());
  return message ? message->toText() : "null";
}

class JsonCommTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    server = new SocketComm(loop);
    ASSERT_NE(0, reservedPort.number()) << reservedPort.problem();
    server->configure(nullptr, reservedPort.service().c_str(), SOCK_STREAM, PF_INET);
    ASSERT_TRUE(Error::succeeded(server->startServer([this](SocketCommPtr) { return newServed(); }, 3)));
    port = reservedPort.number();
  }

  void TearDown() override
  {
    peer.reset();
    if (served) served->closeConnection();
    served.reset();
    server->clearCallbacks();
    server.reset();
  }

  SocketCommPtr newServed()
  {
    served = new JsonComm(loop);
    served->setClearCallbacksOnClose();
    served->setConnectionStatusHandler([this](SocketCommPtr, ErrorPtr status) { statuses.push_back(status); });
    if (rawMode) {
      served->setRawMessageHandler([this](ErrorPtr error, const std::string& line) {
        messages.push_back(Error::notOK(error) ? received(error, JsonObjectPtr()) : line);
      });
    }
    else {
      served->setMessageHandler(
        [this](ErrorPtr error, JsonObjectPtr message) { messages.push_back(received(error, message)); });
    }
    return served;
  }

  /// A peer whose connection the server has accepted.
  JsonLinePeer& connect(int receiveBuffer = 0)
  {
    peer.reset(new JsonLinePeer(loop, port, receiveBuffer));
    EXPECT_TRUE(peer->connected());
    EXPECT_TRUE(runLoopUntil(loop, [this] { return served && statuses.size() == 1; }, patience));
    return *peer;
  }

  /// Sends the bytes as one write and lets the served connection read them all.
  void sendWrite(const std::string& bytes)
  {
    ASSERT_TRUE(peer->send(bytes));
    EXPECT_TRUE(runLoopUntil(loop, [this] { return !served->connected() || served->bytesAvailable() == 0; },
      patience));
  }

  LogCapture log;
  MainLoop loop;   // declared after the capture: sockets are gone before either
  LoopbackPort reservedPort;
  int port = 0;
  SocketCommPtr server;
  JsonCommPtr served;
  bool rawMode = false;
  std::unique_ptr<JsonLinePeer> peer;
  std::vector<ErrorPtr> statuses;
  std::vector<std::string> messages;
};

// MARK: framing

struct FramingCase
{
  const char* name;
  std::vector<std::string> writes;         // each sent as one write, read on its own
  std::vector<size_t> deliveredAfterWrite; // number of messages after each write
  std::vector<std::string> expected;
  size_t maxValueWeight = 0;               // 0: the default bound
};

void PrintTo(const FramingCase& c, std::ostream* os) { *os << c.name; }

class JsonFramingTest : public JsonCommTest, public ::testing::WithParamInterface<FramingCase> {};

TEST_P(JsonFramingTest, DeliversValuesAsTheyComplete)
{
  const FramingCase& c = GetParam();
  connect();
  if (c.maxValueWeight) served->setMaxValueWeight(c.maxValueWeight);
  for (size_t i = 0; i < c.writes.size(); i++) {
    sendWrite(c.writes[i]);
    EXPECT_EQ(c.deliveredAfterWrite.at(i), messages.size()) << "after write " << i;
  }
  EXPECT_EQ(c.expected, messages);
  EXPECT_TRUE(served->connected());
}

INSTANTIATE_TEST_SUITE_P(Lines, JsonFramingTest, ::testing::Values(
  FramingCase{ "SecondValueOnALineIsIgnored", { "{\"a\":1} {\"b\":2}\n" }, { 1 }, { "{\"a\":1}" } },
  FramingCase{ "ValueSplitOverThreeReads", { "{\"a\":", "[1,2", "]}", "\n" }, { 0, 0, 1, 1 },
    { "{\"a\":[1,2]}" } },
  FramingCase{ "NewlineDoesNotEndAnOpenValue", { "{\n", "\"a\":1}\n" }, { 0, 1 }, { "{\"a\":1}" } },
  FramingCase{ "TwoLinesInOneRead", { "{\"a\":1}\n{\"b\":2}\n" }, { 2 }, { "{\"a\":1}", "{\"b\":2}" } },
  FramingCase{ "SyntaxErrorSkipsOnlyItsLine", { "{bad} {\"x\":1}\n{\"ok\":true}\n" }, { 2 },
    { "ERR JsonObject 9", "{\"ok\":true}" } },
  FramingCase{ "CarriageReturnsAndBlankLinesDeliverNothing", { "{\"a\":1}\r\n\r\n\n\n{\"b\":2}\r\n" }, { 2 },
    { "{\"a\":1}", "{\"b\":2}" } },
  FramingCase{ "ControlCharactersBecomeBlanks", { std::string("{\t\"a\":\x01 1}\n") }, { 1 }, { "{\"a\":1}" } },
  FramingCase{ "MultiByteCharacterSplitAcrossReads", { "{\"t\":\"\xc3", "\xa4\"}\n" }, { 0, 1 },
    { "{\"t\":\"\xc3\xa4\"}" } },
  FramingCase{ "InvalidUtf8IsASyntaxError", { "{\"t\":\"\xff\"}\n" }, { 1 }, { "ERR JsonObject 14" } },
  FramingCase{ "LiteralNullIsDeliveredAsNull", { "null\n" }, { 1 }, { "null" } },
  FramingCase{ "LineOfBlanksDeliversNothing", { "   \n{\"a\":1}\n" }, { 1 }, { "{\"a\":1}" } },
  FramingCase{ "NumberEndsWithItsLine", { "42\n{\"a\":1}\n" }, { 2 }, { "42", "{\"a\":1}" } },
  FramingCase{ "LiteralCutByTheLineEndIsAnError", { "tru\ntrue\n" }, { 2 }, { "ERR JsonObject 6", "true" } },
  FramingCase{ "NumberSplitAcrossReadsIsNotCut", { "12", "34\n" }, { 0, 1 }, { "1234" } }));

// A refused value that goes on past its line is passed over to its end: nothing within it is a value
// of its own, and the line after the one where it ends is parsed afresh.
INSTANTIATE_TEST_SUITE_P(RefusedValues, JsonFramingTest, ::testing::Values(
  FramingCase{ "HeavyValueGoesOnOverLines", { "[{},{},{},{},{},{},{},{},{},{},{},{},\n{\"a\":1},\n{\"b\":2}]\n7\n" },
    { 2 }, { "ERR JsonObject 15", "7" }, 8000 },
  FramingCase{ "SyntaxErrorInAValueThatGoesOn", { "[{x},\n{\"a\":1}\n]\n7\n" }, { 2 }, { "ERR JsonObject 9", "7" } },
  FramingCase{ "RestOfTheLineWhereItEndsIsSkipped", { "[{x},\n1] {\"a\":1}\n7\n" }, { 2 },
    { "ERR JsonObject 9", "7" } },
  FramingCase{ "BracketsInStringsAreText", { "[{x}, \"]}\", \"\\\"]\",\n{\"a\":1}]\n7\n" }, { 2 },
    { "ERR JsonObject 9", "7" } },
  FramingCase{ "BrokenStringGoesOnToItsQuote", { "\"a\\q\nbc\" {\"a\":1}\n7\n" }, { 2 }, { "ERR JsonObject 12", "7" } },
  FramingCase{ "CommentHidesAQuote", { "[1,/*\"*/\n{\"a\":1}]\n7\n" }, { 2 }, { "ERR JsonObject 4", "7" } },
  FramingCase{ "LineCommentEndsWithItsLine", { "[1, // \"\n{\"a\":1}]\n7\n" }, { 2 }, { "ERR JsonObject 4", "7" } },
  FramingCase{ "StringInSingleQuotes", { "['\"',\n{\"a\":1}]\n7\n" }, { 2 }, { "ERR JsonObject 4", "7" } },
  FramingCase{ "PassedOverAcrossReads", { "[{x},\n{\"a\"", ":1}\n", "]\n7\n" }, { 1, 1, 2 },
    { "ERR JsonObject 9", "7" } },
  FramingCase{ "StrayClosingBracketIsTheWholeValue", { "] [\n{\"a\":1}]\n" }, { 2 },
    { "ERR JsonObject 4", "{\"a\":1}" } },
  FramingCase{ "StrayCommaEndsItsLine", { ",{\n7\n" }, { 2 }, { "ERR JsonObject 4", "7" } }));

TEST_F(JsonCommTest, RawLineInTwoReadsIsDeliveredOnceWhole)
{
  rawMode = true;
  connect();
  sendWrite("hello wo");
  EXPECT_TRUE(messages.empty());
  sendWrite("rld\r\nsecond\n\n");
  // the CR is neutralised like every control character
  EXPECT_EQ((std::vector<std::string>{ "hello world ", "second" }), messages);
}

// MARK: bounded input

struct OversizeCase
{
  const char* name;
  bool raw;
  std::string head;     // sent first, then filler until the bound is passed
  std::string filler;
  std::vector<std::string> expected;
};

void PrintTo(const OversizeCase& c, std::ostream* os) { *os << c.name; }

class JsonOversizeTest : public JsonCommTest, public ::testing::WithParamInterface<OversizeCase> {};

TEST_P(JsonOversizeTest, EndlessInputEndsTheConnection)
{
  const OversizeCase& c = GetParam();
  rawMode = c.raw;
  JsonLinePeer& p = connect();
  std::string bytes = c.head;
  while (bytes.size() <= 2 * JsonComm::maxLineBytes) bytes += c.filler;
  // the connection closes partway: the rest of the bytes may find no reader
  p.send(bytes);
  EXPECT_TRUE(p.waitForEnd(4 * patience));
  EXPECT_EQ(c.expected, messages);
  ASSERT_EQ(2u, statuses.size());
  EXPECT_TRUE(Error::isError(statuses[1], SocketCommError::domain(), SocketCommError::Closed));
  EXPECT_EQ(1, log.count(LOG_WARNING_LVL, "bytes - closing"));
}

INSTANTIATE_TEST_SUITE_P(Input, JsonOversizeTest, ::testing::Values(
  OversizeCase{ "LongString", false, "{\"a\":\"", "xxxxxxxxxxxxxxxx", { "ERR JsonComm 1" } },
  // texts, light once parsed: the value outgrows the line bound long before the weight bound
  OversizeCase{ "ValueSpreadOverManyLines", false, "[", "\"abcdefghijklmn\",\n", { "ERR JsonComm 1" } },
  OversizeCase{ "RestOfLineAfterAValue", false, "{}", "                ", { "{}", "ERR JsonComm 1" } },
  // passed over, it counts as the value it is refused as
  OversizeCase{ "RefusedValueThatNeverEnds", false, "[{x},\n", "{\"a\":1},\n",
    { "ERR JsonObject 9", "ERR JsonComm 1" } },
  OversizeCase{ "RawLine", true, "", "yyyyyyyyyyyyyyyy", { "ERR JsonComm 1" } }));

TEST_F(JsonCommTest, LineJustBelowTheBoundIsDelivered)
{
  connect();
  const std::string value(JsonComm::maxLineBytes - 16, 'v');
  sendWrite("{\"v\":\"" + value + "\"}\n");
  ASSERT_EQ(1u, messages.size());
  EXPECT_EQ("{\"v\":\"" + value + "\"}", messages[0]);
  EXPECT_TRUE(served->connected());
}

// MARK: bounded weight

/// A line of count empty objects in an array: little text, much heap once parsed.
std::string emptyObjects(size_t count)
{
  std::string line = "[";
  for (size_t i = 0; i < count; i++) line += i ? ",{}" : "{}";
  return line + "]";
}

size_t weightOf(const std::string& text)
{
  return JsonObject::weigh(text.data(), text.size(), SIZE_MAX - 1);
}

TEST_F(JsonCommTest, CostlyLineIsRefusedAndTheNextLineIsHandled)
{
  connect();
  const std::string costly = emptyObjects((JsonComm::maxLineBytes - 2) / 3);
  ASSERT_LT(costly.size(), JsonComm::maxLineBytes);
  // parsed, it would take some 70 MB
  ASSERT_GT(weightOf(costly), 15 * JsonComm::defaultMaxValueWeight);
  // each value is weighed afresh, the first as the ones behind it
  ASSERT_TRUE(peer->send("{}\n" + costly + "\n{\"next\":1}\n"));
  EXPECT_TRUE(runLoopUntil(loop, [this] { return messages.size() >= 3; }, patience));
  EXPECT_EQ((std::vector<std::string>{ "{}", "ERR JsonObject 15", "{\"next\":1}" }), messages);
  EXPECT_TRUE(served->connected());
}

TEST_F(JsonCommTest, CostlyLineIsRefusedUnparsed)
{
  if (!HeapMeter::available) GTEST_SKIP() << HeapMeter::unavailableReason;
  connect();
  const std::string costly = emptyObjects((JsonComm::maxLineBytes - 2) / 3);
  ASSERT_TRUE(HeapMeter::start()) << "AddressSanitizer took no allocator hooks";
  ASSERT_TRUE(peer->send(costly + "\n"));
  EXPECT_TRUE(runLoopUntil(loop, [this] { return !messages.empty(); }, patience));
  HeapMeter::stop();
  EXPECT_EQ((std::vector<std::string>{ "ERR JsonObject 15" }), messages);
  // the bytes read and the line's copies, and nothing of its value
  EXPECT_LT(HeapMeter::peak(), JsonComm::defaultMaxValueWeight / 2);
}

struct WeightBoundCase
{
  const char* name;
  std::string line;        // sent as one write, with a light line behind it
  bool bySpare;            // the bound is the line's weight (true) or one byte less
  std::vector<std::string> expected;
};

void PrintTo(const WeightBoundCase& c, std::ostream* os) { *os << c.name; }

class JsonWeightBoundTest : public JsonCommTest, public ::testing::WithParamInterface<WeightBoundCase> {};

TEST_P(JsonWeightBoundTest, ValueAtTheBoundIsTakenAndOneByteMoreIsRefused)
{
  const WeightBoundCase& c = GetParam();
  connect();
  // the value's lines as the parser is fed them; what follows the value is not parsed and weighs nothing
  std::string fed = c.line;
  fed.erase(std::remove(fed.begin(), fed.end(), '\n'), fed.end());
  const size_t weight = weightOf(fed);
  served->setMaxValueWeight(c.bySpare ? weight : weight - 1);
  // a line lighter than any of the bounds
  sendWrite(c.line + "\n7\n");
  EXPECT_EQ(c.expected, messages);
  EXPECT_TRUE(served->connected());
}

INSTANTIATE_TEST_SUITE_P(Lines, JsonWeightBoundTest, ::testing::Values(
  WeightBoundCase{ "EmptyObjectsAtTheBound", emptyObjects(200), true, { emptyObjects(200), "7" } },
  WeightBoundCase{ "EmptyObjectsOverTheBound", emptyObjects(200), false, { "ERR JsonObject 15", "7" } },
  WeightBoundCase{ "NumberAtTheBound", "12345", true, { "12345", "7" } },
  WeightBoundCase{ "NumberOverTheBound", "12345", false, { "ERR JsonObject 15", "7" } },
  WeightBoundCase{ "TrailingValueWeighsNothing", "{} " + emptyObjects(200), true, { "{}", "7" } },
  // the rest of the line on which the value passes the bound is skipped; the lines behind it are
  // values of their own
  WeightBoundCase{ "ValueOverLinesRefusedWhereItPassesTheBound", "[{},{},\n{},{}]\n[]", false,
    { "ERR JsonObject 15", "[]", "7" } }));

// The bound set while a value arrives holds the whole value: where it was raised, the weight goes on
// being counted past the old bound.
struct BoundChangeCase
{
  const char* name;
  size_t firstBound;    // while the value's first line arrives
  size_t secondBound;   // then, before its second line
  std::vector<std::string> expected;
};

void PrintTo(const BoundChangeCase& c, std::ostream* os) { *os << c.name; }

class JsonBoundChangeTest : public JsonCommTest, public ::testing::WithParamInterface<BoundChangeCase> {};

TEST_P(JsonBoundChangeTest, BoundSetDuringAValueHoldsTheWholeValue)
{
  const BoundChangeCase& c = GetParam();
  connect();
  served->setMaxValueWeight(c.firstBound);
  sendWrite("[{},{},\n");
  EXPECT_TRUE(messages.empty());
  served->setMaxValueWeight(c.secondBound);
  // some 40 KB once parsed
  sendWrite(emptyObjects(50).substr(1) + "\n7\n");
  EXPECT_EQ(c.expected, messages);
}

INSTANTIATE_TEST_SUITE_P(Bounds, JsonBoundChangeTest, ::testing::Values(
  BoundChangeCase{ "RaisedBelowTheValue", 8000, 20000, { "ERR JsonObject 15", "7" } },
  BoundChangeCase{ "LoweredBelowTheValue", 100000, 20000, { "ERR JsonObject 15", "7" } },
  BoundChangeCase{ "RaisedAboveTheValue", 8000, 100000, { emptyObjects(52), "7" } }));

TEST_F(JsonCommTest, RefusalNamesTheBoundAndCommentsAreNoPlainJson)
{
  std::vector<ErrorPtr> errors;
  connect();
  served->setMessageHandler([&](ErrorPtr error, JsonObjectPtr) { errors.push_back(error); });
  served->setMaxValueWeight(10000);
  sendWrite(emptyObjects(100) + "\n[1,/*\"*/2]\n");
  ASSERT_EQ(2u, errors.size());
  ASSERT_TRUE(Error::isError(errors[0], JsonError::domain(), json_tokener_error_size)) << Error::text(errors[0]);
  EXPECT_EQ("more than 10000 bytes once parsed", errors[0]->message());
  // a double quote in a comment could hide what follows from the weight
  EXPECT_TRUE(Error::isError(errors[1], JsonError::domain(), json_tokener_error_parse_unexpected))
    << Error::text(errors[1]);
}

// MARK: sending

// A peer's stack may hold back a small segment while data it sent earlier is unacknowledged (Nagle's
// algorithm): a message split over two writes could wait there for a round trip. Over a local socket
// of packets each write arrives as one packet, so the packets show the writes.
TEST(JsonCommWritesTest, EachMessageLeavesInOneWrite)
{
  LogCapture log;
  MainLoop loop;
  ScopedTempDir dir("jsoncomm");
  const std::string path = dir.pathOf("packets");
  const int listener = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0) << "no local socket of packets: " << strerror(errno);
  struct sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof(address.sun_path));
  std::strcpy(address.sun_path, path.c_str());
  ASSERT_EQ(0, bind(listener, reinterpret_cast<struct sockaddr*>(&address), sizeof(address))) << strerror(errno);
  ASSERT_EQ(0, listen(listener, 1)) << strerror(errno);
  JsonCommPtr comm(new JsonComm(loop));
  comm->configure(nullptr, path.c_str(), SOCK_SEQPACKET, PF_LOCAL);
  ASSERT_EQ(nullptr, comm->startConnect());
  EXPECT_TRUE(runLoopUntil(loop, [&] { return comm->connected(); }, patience));
  const int accepted = accept(listener, nullptr, nullptr);
  ASSERT_GE(accepted, 0) << strerror(errno);
  JsonObjectPtr small = JsonObject::newJsonObject();
  small->add("n", JsonObject::newInt32(1));
  JsonObjectPtr larger = JsonObject::newJsonObject();
  larger->add("text", JsonObject::newString(std::string(40000, 't')));
  ASSERT_EQ(nullptr, comm->sendMessage(small));
  ASSERT_EQ(nullptr, comm->sendMessage(larger));
  ASSERT_EQ(nullptr, comm->sendMessage(small));
  std::vector<std::string> packets;
  std::vector<char> buffer(256 * 1024);
  for (int i = 0; i < 3; i++) {
    const ssize_t got = recv(accepted, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (got <= 0) break;
    packets.emplace_back(buffer.data(), static_cast<size_t>(got));
  }
  EXPECT_EQ((std::vector<std::string>{ small->toText() + "\n", larger->toText() + "\n", small->toText() + "\n" }),
    packets);
  comm->closeConnection();
  close(accepted);
  close(listener);
}

TEST_F(JsonCommTest, MessagesBeyondWhatTheSocketTakesGoOutInOrder)
{
  JsonLinePeer& p = connect(4096);
  JsonObjectPtr big = JsonObject::newJsonObject();
  big->add("blob", JsonObject::newString(std::string(8 * 1024 * 1024, 'b')));
  ASSERT_EQ(nullptr, served->sendMessage(big));
  JsonObjectPtr small = JsonObject::newJsonObject();
  small->add("n", JsonObject::newInt32(2));
  ASSERT_EQ(nullptr, served->sendMessage(small));
  JsonObjectPtr first = p.nextJson();
  ASSERT_TRUE(first);
  EXPECT_EQ(8u * 1024 * 1024, first->get("blob")->stringLength());
  JsonObjectPtr second = p.nextJson();
  ASSERT_TRUE(second);
  EXPECT_EQ("{\"n\":2}", second->toText());
}

TEST_F(JsonCommTest, LargeMessageLeavesNoRoomHeldOnceOut)
{
  if (!HeapMeter::available) GTEST_SKIP() << HeapMeter::unavailableReason;
  JsonLinePeer& p = connect(4096);
  ASSERT_TRUE(HeapMeter::start()) << "AddressSanitizer took no allocator hooks";
  ASSERT_EQ(nullptr, served->sendRaw(std::string(4 * 1024 * 1024, 'b') + "\n"));
  std::string line;
  ASSERT_TRUE(p.nextLine(line));
  EXPECT_TRUE(runLoopUntil(loop, [this] { return served->bytesAvailable() == 0; }, patience));
  // what the peer took in, to see what the connection holds
  std::string().swap(line);
  std::string().swap(p.input);
  HeapMeter::stop();
  EXPECT_LT(HeapMeter::current(), 64u * 1024);
}

// A closed connection that is still referred to (by a request not yet answered, say) holds nothing of
// the value it was receiving.
TEST_F(JsonCommTest, ClosedConnectionLetsGoOfTheValueUnderWay)
{
  if (!HeapMeter::available) GTEST_SKIP() << HeapMeter::unavailableReason;
  connect();
  ASSERT_TRUE(HeapMeter::start()) << "AddressSanitizer took no allocator hooks";
  std::string unfinished = "[";
  for (int i = 0; i < 4000; i++) unfinished += "{},";   // some 3 MB once parsed, within the bound
  sendWrite(unfinished + "\n");
  EXPECT_GT(HeapMeter::current(), 256u * 1024) << "the value under way was not parsed";
  peer.reset();
  EXPECT_TRUE(runLoopUntil(loop, [this] { return statuses.size() == 2; }, patience));
  HeapMeter::stop();
  EXPECT_TRUE(messages.empty());
  EXPECT_LT(HeapMeter::current(), 64u * 1024);
}

// However much has arrived, one read takes a bounded piece of it: the rest waits in the socket for
// the next pass of the loop.
TEST_F(JsonCommTest, ReadsTakeBoundedPiecesOfWhatHasArrived)
{
  if (!HeapMeter::available) GTEST_SKIP() << HeapMeter::unavailableReason;
  connect();
  const int large = 1024 * 1024;
  ASSERT_EQ(0, setsockopt(served->getFd(), SOL_SOCKET, SO_RCVBUF, &large, sizeof large));
  const std::string arrived = std::string(160 * 1024, '\n') + "{\"last\":1}\n";   // blank lines deliver nothing
  ASSERT_TRUE(peer->send(arrived));
  ASSERT_EQ(arrived.size(), served->bytesAvailable()) << "the served socket could not hold the bytes unread";
  ASSERT_TRUE(HeapMeter::start()) << "AddressSanitizer took no allocator hooks";
  EXPECT_TRUE(runLoopUntil(loop, [this] { return !messages.empty(); }, patience));
  HeapMeter::stop();
  EXPECT_EQ((std::vector<std::string>{ "{\"last\":1}" }), messages);
  EXPECT_LT(HeapMeter::peak(), 100u * 1024);
}

// A message goes out whatever its size; behind the one being written at most maxWaitingBytes wait, and
// once it is out, what waited behind it is written and as much may wait behind that.
TEST_F(JsonCommTest, WhatWaitsBehindTheMessageBeingWrittenIsBounded)
{
  JsonLinePeer& p = connect(4096);
  const int small = 4096;
  ASSERT_EQ(0, setsockopt(served->getFd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small));
  const std::string first(2 * JsonComm::maxWaitingBytes, 'a');
  const std::string waiting(JsonComm::maxWaitingBytes - 1, 'w');
  ASSERT_EQ(nullptr, served->sendRaw(first + "\n"));
  ASSERT_EQ(nullptr, served->sendRaw(waiting + "\n"));
  std::string line;
  ASSERT_TRUE(p.nextLine(line));
  EXPECT_EQ(first, line);
  ASSERT_EQ(nullptr, served->sendRaw(waiting + "\n"));
  EXPECT_TRUE(served->connected());
  const ErrorPtr refused = served->sendRaw("x\n");
  EXPECT_TRUE(Error::isError(refused, JsonCommError::domain(), JsonCommError::SendQueueFull)) << Error::text(refused);
  EXPECT_FALSE(served->connected());
  EXPECT_EQ(1, log.count(LOG_WARNING_LVL, "peer does not take its data"));
  ASSERT_EQ(2u, statuses.size());
  EXPECT_TRUE(Error::isError(statuses[1], SocketCommError::domain(), SocketCommError::Closed));
  // what was written before the close still arrives
  EXPECT_TRUE(p.waitForEnd());
}

TEST_F(JsonCommTest, CloseAfterSendWaitsForTheQueueToDrain)
{
  JsonLinePeer& p = connect(4096);
  JsonObjectPtr big = JsonObject::newJsonObject();
  big->add("blob", JsonObject::newString(std::string(4 * 1024 * 1024, 'c')));
  ASSERT_EQ(nullptr, served->sendMessage(big));
  served->closeAfterSend();
  EXPECT_TRUE(served->connected());
  std::string line;
  ASSERT_TRUE(p.nextLine(line));
  EXPECT_EQ(4u * 1024 * 1024 + 11, line.size());
  EXPECT_TRUE(p.waitForEnd());
  EXPECT_FALSE(served->connected());
}

TEST_F(JsonCommTest, CloseAfterSendWithNothingQueuedClosesAtOnce)
{
  JsonLinePeer& p = connect();
  served->closeAfterSend();
  EXPECT_FALSE(served->connected());
  EXPECT_TRUE(p.waitForEnd());
}

TEST_F(JsonCommTest, SendingOnAClosedConnectionFails)
{
  connect();
  served->closeConnection();
  EXPECT_TRUE(Error::isError(served->sendRaw("x\n"), SocketCommError::domain(), SocketCommError::Closed));
}

} // namespace
