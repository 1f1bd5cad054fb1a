// Newline-framed JSON connections as peers use them over time: what waits to be sent and how a peer
// that does not read is held back, what a peer sent before it hung up, values that take too long, and
// the budget that a server's connections share.

#include "rukutils/json_comm.hpp"

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "heap_meter.hpp"
#include "json_comm_fixture.hpp"
#include "rukutils/logger.hpp"

using namespace ruk;

namespace {

constexpr MicroSeconds patience = 5 * Second;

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
  peers.clear();
  EXPECT_TRUE(runLoopUntil(loop, [this] { return statuses().size() == 2; }, patience));
  HeapMeter::stop();
  EXPECT_TRUE(messages().empty());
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
  ASSERT_TRUE(peer().send(arrived));
  ASSERT_TRUE(heldUnread(arrived.size())) << "the served socket could not hold the bytes unread";
  ASSERT_TRUE(HeapMeter::start()) << "AddressSanitizer took no allocator hooks";
  EXPECT_TRUE(runLoopUntil(loop, [this] { return !messages().empty(); }, patience));
  HeapMeter::stop();
  EXPECT_EQ((std::vector<std::string>{ "{\"last\":1}" }), messages());
  EXPECT_LT(HeapMeter::peak(), 100u * 1024);
}

// MARK: a peer that reads slowly, and one that does not read

/// Makes the served side answer each value with a line of `answerBytes` bytes, and record the values.
void answerEachWith(JsonCommTest::Served& s, size_t answerBytes, std::vector<ErrorPtr>* sendResults = nullptr)
{
  JsonComm* comm = s.comm.get();
  JsonCommTest::Served* record = &s;
  s.comm->setMessageHandler([comm, record, answerBytes, sendResults](ErrorPtr error, JsonObjectPtr message) {
    record->messages.push_back(receivedText(error, message));
    const ErrorPtr sent = comm->sendRaw(std::string(answerBytes, 'a') + "\n");
    if (sendResults) sendResults->push_back(sent);
  });
}

TEST_F(JsonCommTest, PeerThatReadsSlowlyGetsEveryAnswerWhole)
{
  JsonLinePeer& p = connect(4096);
  const int small = 4096;
  ASSERT_EQ(0, setsockopt(served->getFd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small));
  answerEachWith(current(), 2 * 1000 * 1000);
  ASSERT_TRUE(p.send("1\n2\n3\n4\n"));
  for (int i = 0; i < 4; i++) {
    std::string line;
    ASSERT_TRUE(p.nextLine(line, 4 * patience)) << "answer " << i;
    EXPECT_EQ(2u * 1000 * 1000, line.size()) << "answer " << i;
  }
  EXPECT_EQ((std::vector<std::string>{ "1", "2", "3", "4" }), messages());
  EXPECT_TRUE(served->connected());
  EXPECT_EQ(0, log.count("closing"));
}

/// Fills the socket towards a peer that does not read, so that what is sent next waits; returns what
/// waits then.
size_t fillTheSocket(JsonComm& comm)
{
  const int small = 4096;
  setsockopt(comm.getFd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  comm.sendRaw(std::string(256 * 1024, 'f') + "\n");
  return comm.waitingBytes();
}

// Behind one MiB waiting to be sent, the peer's next line waits in the socket until it has read.
TEST_F(JsonCommTest, NoLineIsTakenWhileMoreThanOneMebibyteWaits)
{
  // a local socket: what it holds for a peer that does not read stays as it is
  serveLocalSocket();
  JsonLinePeer& p = connectLocal();
  const size_t filled = fillTheSocket(*served);
  ASSERT_GT(filled, 0u) << "the socket took everything";
  ASSERT_LT(filled, 1024u * 1024);
  ASSERT_EQ(nullptr, served->sendRaw(std::string(1024 * 1024 - filled - 1, 'w') + "\n"));
  ASSERT_EQ(1024u * 1024, served->waitingBytes());
  sendWrite("1\n");
  EXPECT_EQ((std::vector<std::string>{ "1" }), messages());
  ASSERT_EQ(nullptr, served->sendRaw("\n"));
  ASSERT_EQ(1024u * 1024 + 1, served->waitingBytes());
  ASSERT_TRUE(p.send("2\n"));
  EXPECT_TRUE(runLoopUntil(loop, [this] { return served->receivingPaused(); }, patience));
  EXPECT_EQ(2u, served->bytesAvailable()) << "the line was read";
  EXPECT_EQ((std::vector<std::string>{ "1" }), messages());
  // once the peer reads, the line is taken
  std::string line;
  for (int i = 0; i < 3; i++) ASSERT_TRUE(p.nextLine(line)) << "line " << i;
  EXPECT_TRUE(runLoopUntil(loop, [this] { return messages().size() == 2; }, patience));
  EXPECT_EQ((std::vector<std::string>{ "1", "2" }), messages());
  EXPECT_TRUE(served->connected());
}

// Lines already read when the answers pile up wait in memory, as few as one read brings, and are taken
// in order once the peer reads.
TEST_F(JsonCommTest, LinesReadBeforeAnswersPiledUpAreTakenInOrderLater)
{
  JsonLinePeer& p = connect(4096);
  answerEachWith(current(), 600 * 1000);
  fillTheSocket(*served);
  sendWrite("1\n2\n3\n4\n5\n");
  EXPECT_EQ((std::vector<std::string>{ "1", "2" }), messages());
  std::string line;
  ASSERT_TRUE(p.nextLine(line));
  for (int i = 0; i < 5; i++) ASSERT_TRUE(p.nextLine(line)) << "answer " << i;
  EXPECT_EQ((std::vector<std::string>{ "1", "2", "3", "4", "5" }), messages());
}

// What this side sends unasked is bounded by 4 MiB waiting, answers not counted: past that the peer is
// not reading, and the connection ends.
TEST_F(JsonCommTest, UnaskedMessagesPastFourMebibytesWaitingEndTheConnection)
{
  serveLocalSocket();
  JsonLinePeer& p = connectLocal();
  ASSERT_GT(fillTheSocket(*served), 0u);
  ASSERT_EQ(nullptr, served->sendRaw(std::string(3 * 1024 * 1024, 'a') + "\n"));
  ASSERT_EQ(nullptr, served->sendRaw(std::string(4 * 1024 * 1024 - 1, 'u') + "\n", JsonComm::Sent::unasked));
  EXPECT_TRUE(served->connected());
  const ErrorPtr refused = served->sendRaw("\n", JsonComm::Sent::unasked);
  EXPECT_TRUE(Error::isError(refused, JsonCommError::domain(), JsonCommError::SendQueueFull)) << Error::text(refused);
  EXPECT_FALSE(served->connected());
  EXPECT_EQ(1, log.count(LOG_WARNING_LVL, "peer does not read what is sent to it"));
  ASSERT_EQ(2u, statuses().size());
  EXPECT_TRUE(Error::isError(statuses()[1], SocketCommError::domain(), SocketCommError::Closed));
  EXPECT_TRUE(p.waitForEnd());
}

// Only what waits counts: a peer that reads takes any number of unasked messages.
TEST_F(JsonCommTest, UnaskedMessagesToAReadingPeerNeverEndTheConnection)
{
  JsonLinePeer& p = connect(4096);
  ASSERT_GT(fillTheSocket(*served), 0u);
  std::string line;
  ASSERT_TRUE(p.nextLine(line));
  const std::string unasked(3 * 1024 * 1024, 'u');
  for (int i = 0; i < 3; i++) {
    ASSERT_EQ(nullptr, served->sendRaw(unasked + "\n", JsonComm::Sent::unasked)) << "message " << i;
    ASSERT_TRUE(p.nextLine(line, 4 * patience)) << "message " << i;
  }
  EXPECT_TRUE(served->connected());
}

// MARK: hang-ups

struct HangUpCase
{
  const char* name;
  bool local;   // a local stream socket, else TCP
  bool reset;   // TCP: closed with a reset
};

void PrintTo(const HangUpCase& c, std::ostream* os) { *os << c.name; }

class JsonHangUpTest : public JsonCommTest, public ::testing::WithParamInterface<HangUpCase>
{
protected:
  JsonLinePeer& connectAsCase()
  {
    if (!GetParam().local) return connect();
    serveLocalSocket();
    return connectLocal();
  }
};

// Everything the peer sent before it hung up is handled, however much the socket still holds.
TEST_P(JsonHangUpTest, EverythingSentBeforeTheHangUpIsDelivered)
{
  JsonLinePeer& p = connectAsCase();
  const int large = 1024 * 1024;
  setsockopt(served->getFd(), SOL_SOCKET, SO_RCVBUF, &large, sizeof large);
  setsockopt(p.socketFd(), SOL_SOCKET, SO_SNDBUF, &large, sizeof large);
  std::string lines;
  for (int i = 0; i < 2060; i++) lines += "{\"n\":" + std::to_string(i) + ",\"pad\":\"" + std::string(80, 'p') + "\"}\n";
  ASSERT_TRUE(p.send(lines));
  ASSERT_TRUE(heldUnread(lines.size())) << "the served socket could not hold the lines unread";
  p.hangUp(GetParam().reset);
  EXPECT_TRUE(runLoopUntil(loop, [this] { return statuses().size() == 2; }, 4 * patience));
  ASSERT_EQ(2060u, messages().size());
  EXPECT_EQ("{\"n\":2059,\"pad\":\"" + std::string(80, 'p') + "\"}", messages().back());
  EXPECT_FALSE(served->connected());
}

// A peer that hung up without reading its answers: its lines held back are taken all the same, and what
// would be sent to it is dropped.
TEST_P(JsonHangUpTest, LinesHeldBackForAnUnreadPeerAreDeliveredWhenItHangsUp)
{
  JsonLinePeer& p = connectAsCase();
  std::vector<ErrorPtr> sendResults;
  answerEachWith(current(), 600 * 1000, &sendResults);
  fillTheSocket(*served);
  sendWrite("1\n2\n3\n4\n5\n");
  ASSERT_EQ(2u, messages().size());
  p.hangUp(GetParam().reset);
  EXPECT_TRUE(runLoopUntil(loop, [this] { return statuses().size() == 2; }, patience));
  EXPECT_EQ((std::vector<std::string>{ "1", "2", "3", "4", "5" }), messages());
  ASSERT_EQ(5u, sendResults.size());
  EXPECT_TRUE(Error::isError(sendResults.back(), JsonCommError::domain(), JsonCommError::PeerGone))
    << Error::text(sendResults.back());
}

INSTANTIATE_TEST_SUITE_P(Peers, JsonHangUpTest, ::testing::Values(
  HangUpCase{ "LocalSocket", true, false },
  HangUpCase{ "TcpClosed", false, false },
  HangUpCase{ "TcpReset", false, true }),
  [](const ::testing::TestParamInfo<HangUpCase>& info) { return std::string(info.param.name); });

// A closed connection that is still referred to holds nothing of what it had to send.
TEST_F(JsonCommTest, ClosedConnectionLetsGoOfWhatItHadToSend)
{
  if (!HeapMeter::available) GTEST_SKIP() << HeapMeter::unavailableReason;
  for (bool peerHangsUp : { true, false }) {
    SCOPED_TRACE(peerHangsUp ? "the peer hangs up" : "closed from this side");
    JsonLinePeer& p = connect(4096);
    ASSERT_TRUE(HeapMeter::start()) << "AddressSanitizer took no allocator hooks";
    fillTheSocket(*served);
    ASSERT_EQ(nullptr, served->sendRaw(std::string(3 * 1024 * 1024, 'w') + "\n"));
    EXPECT_GT(HeapMeter::current(), 3u * 1024 * 1024);
    if (peerHangsUp) p.hangUp(true);
    else served->closeConnection();
    EXPECT_TRUE(runLoopUntil(loop, [this] { return statuses().size() == 2; }, patience));
    HeapMeter::stop();
    EXPECT_LT(HeapMeter::current(), 64u * 1024);
  }
}

// MARK: values that take too long

struct SlowValueCase
{
  const char* name;
  std::string start;      // sent, then nothing for the time limit
  std::string rest;       // sent after the refusal
  std::vector<std::string> expected;
};

void PrintTo(const SlowValueCase& c, std::ostream* os) { *os << c.name; }

class JsonSlowValueTest : public JsonCommTest, public ::testing::WithParamInterface<SlowValueCase> {};

// A value not complete 30 s after its first byte is refused, and what it held goes back to the budget:
// the rest of a line under way is skipped, and the next line parsed afresh.
TEST_P(JsonSlowValueTest, ValueNotCompleteInThirtySecondsIsRefused)
{
  const SlowValueCase& c = GetParam();
  ScopedTestClock clock;
  budget = new JsonReceiveBudget(JsonComm::defaultReceiveBudget);
  connect();
  sendWrite(c.start);
  EXPECT_GT(budget->held(), 0u);
  loop.advanceTestClock(30 * Second - 1);
  runLoopUntil(loop, [] { return false; }, 10 * MilliSecond);
  EXPECT_TRUE(messages().empty());
  loop.advanceTestClock(1);
  EXPECT_TRUE(runLoopUntil(loop, [this] { return !messages().empty(); }, patience));
  EXPECT_EQ(0u, budget->held());
  sendWrite(c.rest);
  EXPECT_EQ(c.expected, messages());
  EXPECT_TRUE(served->connected());
  EXPECT_EQ(1, log.count(LOG_WARNING_LVL, "value not complete within 30 seconds"));
}

INSTANTIATE_TEST_SUITE_P(Values, JsonSlowValueTest, ::testing::Values(
  SlowValueCase{ "WithinALine", "[1,2,", "3]\n{\"b\":1}\n", { "ERR JsonComm 3", "{\"b\":1}" } },
  SlowValueCase{ "OverLines", "[1,2,\n", "{\"b\":1}\n", { "ERR JsonComm 3", "{\"b\":1}" } },
  SlowValueCase{ "StartedByBlanks", "   \n  {\"a\":", "1}\n7\n", { "ERR JsonComm 3", "7" } }));

TEST_F(JsonCommTest, BlankLinesStartNoValue)
{
  ScopedTestClock clock;
  connect();
  sendWrite("  \n\n   ");
  loop.advanceTestClock(60 * Second);
  runLoopUntil(loop, [] { return false; }, 10 * MilliSecond);
  sendWrite("7\n");
  EXPECT_EQ((std::vector<std::string>{ "7" }), messages());
}

// MARK: the budget shared by a server's connections

TEST_F(JsonCommTest, ValuesUnderWayShareTheServersBudget)
{
  budget = new JsonReceiveBudget(100 * 1000);
  JsonLinePeer& first = connect();
  Served& a = current();
  JsonLinePeer& second = connect();
  Served& b = current();
  // some 60 KB once parsed, still open
  std::string objects;
  for (int i = 0; i < 70; i++) objects += "{},";
  sendWrite(first, a.comm, "[" + objects + "\n");
  const size_t heldByFirst = budget->held();
  EXPECT_GT(heldByFirst, 50u * 1000);
  // the same again on the other connection passes the budget: refused as too heavy, its line only
  sendWrite(second, b.comm, "[" + objects + "{}]\n[1]\n");
  EXPECT_EQ((std::vector<std::string>{ "ERR JsonObject 15", "[1]" }), b.messages);
  EXPECT_EQ(heldByFirst, budget->held());
  // once the first value is complete, its share is free again
  sendWrite(first, a.comm, "{}]\n");
  ASSERT_EQ(1u, a.messages.size());
  EXPECT_EQ(0u, budget->held());
  sendWrite(second, b.comm, "[" + objects + "{}]\n");
  EXPECT_EQ(3u, b.messages.size());
  EXPECT_EQ("[{},{}", b.messages.back().substr(0, 6));
  // a connection that closes with a value under way gives its share back
  sendWrite(first, a.comm, "[" + objects + "\n");
  EXPECT_GT(budget->held(), 50u * 1000);
  first.hangUp();
  EXPECT_TRUE(runLoopUntil(loop, [&a] { return a.statuses.size() == 2; }, patience));
  EXPECT_EQ(0u, budget->held());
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
