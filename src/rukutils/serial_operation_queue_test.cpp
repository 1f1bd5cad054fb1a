/*
 * Tests SerialOperationQueue against the line end of a pseudo-terminal pair, on a main loop with a
 * test clock. The fixture points the queue's SerialComm at that line and builds send and receive
 * operations whose completion callbacks fill an Outcome. Tests either talk through the device end
 * or call acceptBytes directly through offer. RecordingQueue records what reaches acceptExtraBytes
 * and HoldingOperation holds bytes back, so the tests can follow how received bytes are split
 * between operations, the receive buffer and the extras.
 */
#include "rukutils/serial_operation_queue.hpp"

#include "log_capture.hpp"
#include "pty_pair.hpp"
#include "rukutils/logger.hpp"
#include "test_loop.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

using namespace ruk;

namespace {

constexpr MicroSeconds patience = 5 * Second;   // upper bound only; a pty answers at once

// Empty when the operation has no buffer, as after an abort or clearData.
std::string bytesOf(const SerialOperationReceivePtr& op)
{
  if (!op->receivedBytes()) return "";
  return std::string(reinterpret_cast<const char*>(op->receivedBytes()), op->receivedCount());
}

/// The end of one operation, as its callback saw it.
struct Outcome
{
  bool ended = false;
  ErrorPtr error;
};

/// A queue that records what nobody else took, and takes it only when told to.
class RecordingQueue : public SerialOperationQueue
{
public:
  using SerialOperationQueue::SerialOperationQueue;

  // Records every offer, refused ones too; taking at most takeExtra bytes per call makes
  // offerBytes call again with the rest.
  ssize_t acceptExtraBytes(size_t numBytes, const uint8_t* bytes) override
  {
    offeredExtra.emplace_back(reinterpret_cast<const char*>(bytes), numBytes);
    // offerBytes treats -1 like 0: it stops offering, because it checks took <= 0.
    if (refuseExtra) return -1;
    if (!takeExtra) return 0;
    const size_t taking = numBytes < takeExtra ? numBytes : takeExtra;
    takenExtra.append(reinterpret_cast<const char*>(bytes), taking);
    return static_cast<ssize_t>(taking);
  }

  size_t takeExtra = 0;                  // at most this many bytes per call
  bool refuseExtra = false;              // answer -1
  std::vector<std::string> offeredExtra;
  std::string takenExtra;
};
using RecordingQueuePtr = boost::intrusive_ptr<RecordingQueue>;

/// Runs alongside the others and keeps every offered byte from the operations behind it while it holds.
class HoldingOperation : public SerialOperation
{
public:
  HoldingOperation() { inSequence = false; }
  ssize_t acceptBytes(size_t, const uint8_t*) override { return holding ? -1 : 0; }
  // Never completes, so it stays queued and sees every received byte before the operations behind
  // it.
  bool hasCompleted() override { return false; }
  bool holding = true;
};

class SerialOperationQueueTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    // A fatal assertion in SetUp skips the test body, so no test runs against an unconfigured
    // line.
    ASSERT_TRUE(pty.ready()) << "no pseudo-terminal for the serial line: " << pty.error();
    queue->serialConnection()->setConnectionSpecification(pty.linePath().c_str(), 0, "9600,8,N,1");
  }

  bool runUntil(std::function<bool()> done) { return runLoopUntil(*loop, std::move(done), patience); }

  SerialOperationSendPtr sendOp(const std::string& bytes, Outcome* outcome = nullptr)
  {
    SerialOperationSendPtr op(new SerialOperationSend);
    op->setDataSize(bytes.size());
    op->appendData(bytes.size(), reinterpret_cast<const uint8_t*>(bytes.data()));
    if (outcome) op->setCompletionCallback(recorder(*outcome));
    return op;
  }

  SerialOperationReceivePtr receiveOp(size_t count, Outcome& outcome)
  {
    SerialOperationReceivePtr op(new SerialOperationReceive);
    op->setExpectedBytes(count);
    op->setCompletionCallback(recorder(outcome));
    return op;
  }

  // Captures the Outcome by reference, so it must outlive the operation's completion.
  static StatusCallback recorder(Outcome& outcome)
  {
    return [&outcome](ErrorPtr err) {
      outcome.ended = true;
      outcome.error = err;
    };
  }

  size_t offer(const std::string& bytes)
  {
    // Skips the line and the receiver, so the queue gets the bytes exactly as given; returns how
    // many the operations and extras took.
    return queue->acceptBytes(bytes.size(), reinterpret_cast<const uint8_t*>(bytes.data()));
  }

  /// Runs the loop until the device end has got `count` bytes.
  std::string deviceReceives(size_t count)
  {
    std::string got;
    runUntil([&] {
      pty.collect(got);
      return got.size() >= count;
    });
    // May hold fewer than count bytes once patience ran out; the caller's comparison then fails.
    return got;
  }

  LogCapture log;
  ScopedTestClock clock;
  MainLoopPtr loop{new MainLoop};
  PtyPair pty;
  // Declared after loop and pty: it is built from *loop, and it is destroyed first, which closes
  // its line before the pty goes.
  RecordingQueuePtr queue{new RecordingQueue(*loop)};
};

} // namespace


// MARK: - exchanges over the line

TEST_F(SerialOperationQueueTest, SendThenReceiveAnswer)
{
  Outcome sent;
  Outcome answered;
  SerialOperationReceivePtr answer = receiveOp(2, answered);
  queue->queueSerialOperation(sendOp("\x01\x02\x03", &sent));
  queue->queueSerialOperation(answer);
  // Initiates the send, whose standardTransmitter opens the line; the receive then waits for its
  // two bytes.
  queue->processAll();
  // the send opened the line itself
  EXPECT_TRUE(queue->serialConnection()->connectionIsOpen()) << log.text();
  EXPECT_EQ(deviceReceives(3), "\x01\x02\x03");
  EXPECT_TRUE(sent.ended);
  EXPECT_TRUE(Error::succeeded(sent.error));
  EXPECT_FALSE(answered.ended);

  // Written on the device end, these bytes reach the operations through the line's receive handler
  // when the loop runs.
  ASSERT_TRUE(pty.send("\xA1\xA2"));
  EXPECT_TRUE(runUntil([&] { return answered.ended; }));
  EXPECT_TRUE(Error::succeeded(answered.error)) << Error::text(answered.error);
  EXPECT_EQ(bytesOf(answer), "\xA1\xA2");
}

TEST_F(SerialOperationQueueTest, AnswerInSingleBytesCompletesWithTheLast)
{
  Outcome answered;
  SerialOperationReceivePtr answer = receiveOp(2, answered);
  queue->queueSerialOperation(sendOp("?"));
  queue->queueSerialOperation(answer);
  queue->processAll();
  ASSERT_EQ(deviceReceives(1), "?");

  ASSERT_TRUE(pty.send("a"));
  // One of two bytes leaves expectedBytes at 1, so hasCompleted is still false.
  EXPECT_TRUE(runUntil([&] { return answer->receivedCount() == 1; }));
  EXPECT_FALSE(answered.ended);
  ASSERT_TRUE(pty.send("b"));
  EXPECT_TRUE(runUntil([&] { return answered.ended; }));
  EXPECT_TRUE(Error::succeeded(answered.error));
  EXPECT_EQ(bytesOf(answer), "ab");
}

TEST_F(SerialOperationQueueTest, UnansweredReceiveTimesOutAfterThreeSeconds)
{
  Outcome answered;
  Outcome next;
  queue->queueSerialOperation(sendOp("?"));
  queue->queueSerialOperation(receiveOp(1, answered));
  queue->queueSerialOperation(sendOp("!", &next));
  queue->processAll();
  ASSERT_EQ(deviceReceives(1), "?");

  // One microsecond short of the three-second receive timeout.
  loop->advanceTestClock(3 * Second - 1);
  EXPECT_FALSE(answered.ended);
  EXPECT_FALSE(next.ended) << "the operation behind a running receive waits";
  loop->advanceTestClock(31 * MilliSecond);   // the queue's next look
  ASSERT_TRUE(answered.ended);
  // The timeout error belongs to the operation queue's domain, not SQError.
  EXPECT_TRUE(Error::isError(answered.error, OQError::domain(), OQError::timedOut)) << Error::text(answered.error);
  loop->advanceTestClock(31 * MilliSecond);
  EXPECT_TRUE(next.ended);
  EXPECT_EQ(deviceReceives(1), "!");
}

TEST_F(SerialOperationQueueTest, DestroyingQueueClosesLine)
{
  queue->queueSerialOperation(sendOp("x"));
  queue->processAll();
  SerialCommPtr line = queue->serialConnection();
  ASSERT_TRUE(line->connectionIsOpen());
  queue.reset();
  EXPECT_FALSE(line->connectionIsOpen());
}

// MARK: - sending failures

TEST_F(SerialOperationQueueTest, ShortWriteAbortsSendWithError1)
{
  // the line takes all but the last byte of longer blocks
  queue->setTransmitter([](size_t numBytes, const uint8_t*) { return numBytes > 1 ? numBytes - 1 : numBytes; });
  Outcome sent;
  Outcome next;
  // For 'abc' the transmitter reports 2 of 3 bytes, a short write; 'd' is one byte and is reported
  // as fully sent.
  queue->queueSerialOperation(sendOp("abc", &sent));
  queue->queueSerialOperation(sendOp("d", &next));
  queue->processAll();
  ASSERT_TRUE(sent.ended);
  EXPECT_TRUE(Error::isError(sent.error, SQError::domain(), SQError::notAllSent)) << Error::text(sent.error);
  // the queue goes on
  EXPECT_TRUE(next.ended);
  EXPECT_TRUE(Error::succeeded(next.error));
}

TEST_F(SerialOperationQueueTest, LineThatCannotOpenAbortsSend)
{
  // Opening fails, standardTransmitter returns 0, and 0 < 3 aborts the send with notAllSent.
  queue->serialConnection()->setConnectionSpecification("/nonexistent/ttyNONE", 0, nullptr);
  Outcome sent;
  queue->queueSerialOperation(sendOp("abc", &sent));
  queue->processAll();
  ASSERT_TRUE(sent.ended);
  EXPECT_TRUE(Error::isError(sent.error, SQError::domain(), SQError::notAllSent)) << Error::text(sent.error);
  EXPECT_TRUE(log.has(LOG_DEBUG_LVL,
    "SerialOperationQueue::standardTransmitter error - connection could not be established!"));
}

TEST_F(SerialOperationQueueTest, ReplacedTransmitterGetsWholeBlock)
{
  std::string framed;
  // Set before queueing, because queueSerialOperation copies the queue's transmitter into the
  // operation at that moment.
  queue->setTransmitter([&framed](size_t numBytes, const uint8_t* bytes) {
    framed.append(reinterpret_cast<const char*>(bytes), numBytes);
    return numBytes;
  });
  SerialOperationSendPtr op(new SerialOperationSend);
  op->setDataSize(4);
  op->appendByte('S');
  // After 'S' appendIndex is 1, so min(5, 4 - 1) = 3 bytes fit and the block becomes 'S123'.
  op->appendData(5, reinterpret_cast<const uint8_t*>("12345"));   // only what fits
  queue->queueSerialOperation(op);
  queue->processAll();
  EXPECT_EQ(framed, "S123");
}

// MARK: - distributing received bytes

TEST_F(SerialOperationQueueTest, BytesBeforeReceiveStartsGoToExtraOrAreDropped)
{
  Outcome answered;
  SerialOperationReceivePtr answer = receiveOp(2, answered);
  answer->setInitiationDelay(100 * MilliSecond);
  queue->queueSerialOperation(answer);
  queue->processAll();
  ASSERT_FALSE(answer->isInitiated());

  // Without a receive buffer the bytes go to acceptExtraBytes, which takes none while takeExtra is
  // 0, and are dropped.
  EXPECT_EQ(offer("early"), 0u);
  ASSERT_EQ(queue->offeredExtra.size(), 1u);
  EXPECT_EQ(queue->offeredExtra[0], "early");

  loop->advanceTestClock(130 * MilliSecond);
  ASSERT_TRUE(answer->isInitiated());
  EXPECT_EQ(offer("ok"), 2u);
  // acceptBytes ends with processAll, so the completion callback has already run.
  EXPECT_TRUE(answered.ended);
  EXPECT_EQ(bytesOf(answer), "ok") << "the early bytes were dropped, not kept";
}

TEST_F(SerialOperationQueueTest, ExtraBytesAreOfferedUntilNothingIsTaken)
{
  queue->takeExtra = 2;
  // Extras are offered 'abcde', 'cde' and 'e', and take 2, 2 and 1 of them.
  EXPECT_EQ(offer("abcde"), 5u);
  EXPECT_EQ(queue->takenExtra, "abcde");
  ASSERT_EQ(queue->offeredExtra.size(), 3u);
  EXPECT_EQ(queue->offeredExtra[2], "e");
}

TEST_F(SerialOperationQueueTest, BufferedBytesWaitForReceive)
{
  queue->setReceiveBufferSize(8);
  Outcome answered;
  SerialOperationReceivePtr answer = receiveOp(3, answered);
  answer->setInitiationDelay(100 * MilliSecond);
  queue->queueSerialOperation(answer);
  queue->processAll();

  // 'ab' is buffered and offered to the uninitiated receive and to the extras; nobody takes it, so
  // it stays.
  EXPECT_EQ(offer("ab"), 0u);
  loop->advanceTestClock(130 * MilliSecond);
  ASSERT_TRUE(answer->isInitiated());
  // the buffered bytes come first
  EXPECT_EQ(offer("cd"), 3u);
  EXPECT_TRUE(answered.ended);
  EXPECT_EQ(bytesOf(answer), "abc");
  // the rest stays buffered: it is offered again with the next bytes
  queue->offeredExtra.clear();
  offer("e");
  ASSERT_EQ(queue->offeredExtra.size(), 1u);
  EXPECT_EQ(queue->offeredExtra[0], "de");
}

TEST_F(SerialOperationQueueTest, BytesBeyondFullBufferAreIgnored)
{
  queue->setReceiveBufferSize(4);
  // '1234' fills the buffer and is offered once; the buffer is then full and already offered, so
  // '56' is logged as 2 ignored bytes.
  EXPECT_EQ(offer("123456"), 0u);
  EXPECT_TRUE(log.has(LOG_DEBUG_LVL, "- 2 received bytes could neither be processed nor buffered -> ignored"))
    << log.text();
  ASSERT_FALSE(queue->offeredExtra.empty());
  EXPECT_EQ(queue->offeredExtra.back(), "1234");
}

// A buffer that filled up while no operation wanted its bytes must not stay full for good: the next bytes
// give the operations a chance at it first.
TEST_F(SerialOperationQueueTest, FullBufferIsOfferedAgainWhenMoreArrives)
{
  queue->setReceiveBufferSize(4);
  offer("1234");
  Outcome answered;
  SerialOperationReceivePtr answer = receiveOp(5, answered);
  queue->queueSerialOperation(answer);
  queue->processAll();
  ASSERT_TRUE(answer->isInitiated());
  // First pass: nothing fits, but the full buffer is offered and the receive takes '1234'; the
  // second pass buffers '5', which completes it.
  EXPECT_EQ(offer("5"), 5u);
  EXPECT_TRUE(answered.ended);
  EXPECT_EQ(bytesOf(answer), "12345");
  EXPECT_FALSE(log.has(LOG_DEBUG_LVL, "could neither be processed nor buffered")) << log.text();
}

TEST_F(SerialOperationQueueTest, HoldingOperationKeepsBytesInBuffer)
{
  queue->setReceiveBufferSize(8);
  boost::intrusive_ptr<HoldingOperation> holder(new HoldingOperation);
  Outcome answered;
  SerialOperationReceivePtr answer = receiveOp(2, answered);
  // Queued first, so its -1 stops the walk before the receive and the extras.
  queue->queueSerialOperation(holder);
  queue->queueSerialOperation(answer);
  queue->processAll();
  ASSERT_TRUE(answer->isInitiated());

  EXPECT_EQ(offer("AB"), 0u);
  EXPECT_FALSE(answered.ended);
  EXPECT_TRUE(queue->offeredExtra.empty()) << "held bytes go nowhere else";

  holder->holding = false;
  // The buffer holds 'ABC': the holder takes none, the receive takes 'AB', and 'C' goes untaken to
  // the extras.
  EXPECT_EQ(offer("C"), 2u);
  EXPECT_TRUE(answered.ended);
  EXPECT_EQ(bytesOf(answer), "AB");
  ASSERT_FALSE(queue->offeredExtra.empty());
  EXPECT_EQ(queue->offeredExtra.back(), "C");
}

TEST_F(SerialOperationQueueTest, ExtraRefusingStopsOfferingWithoutBuffer)
{
  queue->refuseExtra = true;
  // A single offer: -1 ends offerBytes, and without a buffer the rest is dropped.
  EXPECT_EQ(offer("xyz"), 0u);
  EXPECT_EQ(queue->offeredExtra.size(), 1u);
}

TEST_F(SerialOperationQueueTest, ReceiverReadsLineIntoOperations)
{
  // a replaced receiver sees the line's bytes first and may change them
  queue->setReceiver([this](size_t maxBytes, uint8_t* buffer) {
    size_t got = queue->standardReceiver(maxBytes, buffer);
    // XOR with 0x20 swaps the case of ASCII letters, so 'abc' arrives as 'ABC'.
    for (size_t i = 0; i < got; i++) buffer[i] = static_cast<uint8_t>(buffer[i] ^ 0x20);
    return got;
  });
  Outcome answered;
  SerialOperationReceivePtr answer = receiveOp(3, answered);
  queue->queueSerialOperation(sendOp("?"));
  queue->queueSerialOperation(answer);
  queue->processAll();
  ASSERT_EQ(deviceReceives(1), "?");
  ASSERT_TRUE(pty.send("abc"));
  EXPECT_TRUE(runUntil([&] { return answered.ended; }));
  EXPECT_EQ(bytesOf(answer), "ABC");
}
