/*
 * Tests FdComm and FdStringCollector against real descriptors, driving a private MainLoop by hand
 * instead of letting it run. Each FdCommTest case puts an FdComm on one end of a local stream
 * socket pair, writes to or shuts down the other end, then serves the loop with zero-timeout polls
 * and due timers. The receive handlers and RecordingComm append to the same events vector, so the
 * order of receive calls and end reports is checked as well as their content. Parameterised suites
 * cover line splitting, ready reads around readyChunkSize and handlers that read in pieces before
 * a hang-up; CollectorTest uses a pipe instead.
 */
#include "rukutils/fd_comm.hpp"

#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "rukutils/main_loop.hpp"
#include "test_loop.hpp"

using namespace ruk;

namespace {

/// Records what reaches the overridable exception handler, in order with the receive handler calls.
class RecordingComm : public FdComm
{
public:
  explicit RecordingComm(MainLoop& loop, std::vector<std::string>& events) : FdComm(loop), events(events) {}
  // Reports "exception+hup" when the poll flags include POLLHUP, so tests can tell a peer that
  // closed from one that only shut down writing.
  void dataExceptionHandler(int, int pollFlags) override
  {
    events.push_back((pollFlags & POLLHUP) ? "exception+hup" : "exception");
    // Setting -1 unregisters without closing, so a hung-up socket is reported once; cases that
    // pump until quiet and compare the whole event list turn this on.
    if (unregisterOnException) setFd(-1);   // as a socket closes: the descriptor is not polled again
  }
  // Shared with the fixture, so exception reports interleave with the handlers' own entries.
  std::vector<std::string>& events;
  bool unregisterOnException = false;
};

/// An FdComm on one end of a local stream socket pair; the test speaks through the other end.
class FdCommTest : public ::testing::Test
{
protected:
  // The descriptor is deliberately not set here: several tests check what changes when handlers
  // are given before or after setFd.
  void SetUp() override
  {
    int sv[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv));
    ours = sv[0];
    peer = sv[1];
    recording = new RecordingComm(*loop, events);
    comm = FdCommPtr(recording);
  }
  // comm goes first so the object unregisters while the descriptor is still open; FdComm does not
  // close it, so both ends are closed here unless a test already closed one and set it to -1.
  void TearDown() override
  {
    comm.reset();
    if (ours >= 0) close(ours);
    if (peer >= 0) close(peer);
  }

  // One write must take the whole text, which holds for the short strings used here.
  void put(const std::string& text) { ASSERT_EQ(static_cast<ssize_t>(text.size()), write(peer, text.data(), text.size())); }

  /// Serves ready descriptors and due timers until nothing is left to do.
  void pump()
  {
    // Each pass polls without waiting and runs due timers; it stops once no descriptor was served
    // and no timer is due now (next is 0 when none is pending). The deferred line check is such a
    // timer, so pump also delivers the later lines. The 1000-pass cap ends a descriptor that stays
    // ready forever.
    for (int i = 0; i < 1000; i++) {
      bool io = loop->pollFileDescriptors(0);
      MicroSeconds next = loop->runDueTimers(100 * MilliSecond);
      if (!io && (next == 0 || next > MainLoop::now())) return;
    }
  }

  // MSG_DONTWAIT makes this stop at the first empty read, returning everything queued so far.
  std::string drainPeer()
  {
    std::string got;
    char buf[4096];
    ssize_t n;
    while ((n = recv(peer, buf, sizeof(buf), MSG_DONTWAIT)) > 0) got.append(buf, static_cast<size_t>(n));
    return got;
  }

  // One loop per test, so its description counts only this test's handlers and timers.
  MainLoopPtr loop{new MainLoop};
  std::vector<std::string> events;
  FdCommPtr comm;
  // Aliases the object comm owns; valid as long as comm holds it.
  RecordingComm* recording = nullptr;   // not owned; comm
  int ours = -1;
  int peer = -1;
};

} // namespace

TEST_F(FdCommTest, ReceiveHandlerSetBeforeDescriptorRegistersInput)
{
  comm->setReceiveHandler([&](ErrorPtr) {
    std::string data;
    comm->readIntoString(data);
    events.push_back("got " + data);
  });
  comm->setFd(ours);
  put("hello");
  pump();
  EXPECT_EQ((std::vector<std::string>{"got hello"}), events);
}

TEST_F(FdCommTest, ReceiveHandlerSwitchesInputOnAndOff)
{
  comm->setFd(ours);
  put("x");
  // "x" is waiting, yet nothing is served: with no receive handler the descriptor is not polled
  // for input.
  EXPECT_FALSE(loop->pollFileDescriptors(0));   // no interest in input yet
  comm->setReceiveHandler([&](ErrorPtr) {
    std::string data;
    comm->readIntoString(data);
    events.push_back(data);
  });
  pump();
  EXPECT_EQ((std::vector<std::string>{"x"}), events);
  // Clearing the handler turns input polling off again; the byte stays in the socket, as
  // bytesAvailable shows.
  comm->setReceiveHandler(StatusCallback());
  put("y");
  EXPECT_FALSE(loop->pollFileDescriptors(0));
  EXPECT_EQ(1u, comm->bytesAvailable());
}

struct LineCase
{
  const char* name;
  char delimiter;
  std::vector<std::string> chunks;   // each written and served separately
  std::vector<std::string> lines;
};

void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

class DelimitedLinesTest : public FdCommTest, public ::testing::WithParamInterface<LineCase> {};

TEST_P(DelimitedLinesTest, SplitsInputIntoLines)
{
  const LineCase& c = GetParam();
  std::vector<std::string> lines;
  // depth goes above 1 only if the handler is entered again from inside itself.
  int depth = 0;
  int maxDepth = 0;
  comm->setFd(ours);
  comm->setReceiveHandler([&](ErrorPtr) {
    maxDepth = std::max(maxDepth, ++depth);
    std::string line;
    // Each call fetches at most one line; the following line is offered on a later call scheduled
    // through the loop.
    if (comm->receiveDelimitedString(line)) lines.push_back(line);
    depth--;
  }, c.delimiter);
  for (const auto& chunk : c.chunks) {
    put(chunk);
    pump();
  }
  EXPECT_EQ(c.lines, lines);
  EXPECT_LE(maxDepth, 1);   // further lines come from the loop, not recursively
}

// CrAndLfInSeparateReads shows the CR is dropped at fetch time, even when the LF arrives in a
// later read; OtherDelimiterKeepsCr shows the CR is dropped only before an LF delimiter;
// IncompleteLineWaits yields no line without a delimiter.
INSTANTIATE_TEST_SUITE_P(Cases, DelimitedLinesTest, ::testing::Values(
  LineCase{"CrLfAndLfInOneRead", '\n', {"a\r\nb\n"}, {"a", "b"}},
  LineCase{"CrAndLfInSeparateReads", '\n', {"a\r", "\n"}, {"a"}},
  LineCase{"LineSplitOverReads", '\n', {"hel", "lo\nwor", "ld\n"}, {"hello", "world"}},
  LineCase{"EmptyLines", '\n', {"\n\n"}, {"", ""}},
  LineCase{"OtherDelimiterKeepsCr", ';', {"x\r;y;"}, {"x\r", "y"}},
  LineCase{"IncompleteLineWaits", '\n', {"no end"}, {}}),
  [](const ::testing::TestParamInfo<LineCase>& info) { return std::string(info.param.name); });

// ---- handlers that read what is ready (no FIONREAD before them)

enum class PeerEnd { staysOpen, shutsDownWriting, closes };

struct ReadyCase
{
  const char* name;
  size_t size;        // bytes the peer sends at once
  PeerEnd end;        // what the peer does after sending
  const char* last;   // the last event expected after the receives; "" for none
};

void PrintTo(const ReadyCase& c, std::ostream* os) { *os << c.name; }

class ReadyReceiveTest : public FdCommTest, public ::testing::WithParamInterface<ReadyCase> {};

TEST_P(ReadyReceiveTest, EveryByteIsHandedOverBeforeTheEndIsReported)
{
  const ReadyCase& c = GetParam();
  std::string sent;
  // A repeating a-z pattern, so lost, doubled or reordered bytes show up in the comparison.
  for (size_t i = 0; i < c.size; i++) sent += static_cast<char>('a' + i % 26);
  std::string received;
  recording->unregisterOnException = true;
  // appendReady reads until a short read, which on a blocking descriptor would wait for more
  // input.
  comm->makeNonBlocking(ours);
  comm->setReadyReceiveHandler([&](ErrorPtr) {
    comm->appendReady(received);
    events.push_back("receive");
  });
  comm->setFd(ours);
  put(sent);
  if (c.end == PeerEnd::shutsDownWriting) shutdown(peer, SHUT_WR);
  if (c.end == PeerEnd::closes) {
    close(peer);
    peer = -1;
  }
  pump();
  EXPECT_EQ(sent, received);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ("receive", events.front());
  std::vector<std::string> ends;
  // Any "receive" after an end report means data reached the handler after the end was reported.
  for (size_t i = 1; i < events.size(); i++) {
    if (events[i] != "receive") ends.push_back(events[i]);
    else EXPECT_TRUE(ends.empty()) << "data handed over after the end";
  }
  if (*c.last) EXPECT_EQ(std::vector<std::string>{c.last}, ends);
  else EXPECT_TRUE(ends.empty());
}

// Sizes straddle readyChunkSize: with an exact multiple, the last full read is followed by one
// that finds nothing ready. Shutting down writing gives the end of input without POLLHUP
// ("exception"); closing the peer adds POLLHUP.
INSTANTIATE_TEST_SUITE_P(Cases, ReadyReceiveTest, ::testing::Values(
  ReadyCase{"OneByte", 1, PeerEnd::staysOpen, ""},
  ReadyCase{"OneShortOfTheChunk", FdComm::readyChunkSize - 1, PeerEnd::staysOpen, ""},
  ReadyCase{"FillsTheChunkExactly", FdComm::readyChunkSize, PeerEnd::staysOpen, ""},
  ReadyCase{"OneMoreThanTheChunk", FdComm::readyChunkSize + 1, PeerEnd::staysOpen, ""},
  ReadyCase{"ThreeChunksExactly", 3 * FdComm::readyChunkSize, PeerEnd::staysOpen, ""},
  ReadyCase{"OneByteThenEndOfInput", 1, PeerEnd::shutsDownWriting, "exception"},
  ReadyCase{"FullChunkThenEndOfInput", FdComm::readyChunkSize, PeerEnd::shutsDownWriting, "exception"},
  ReadyCase{"OneByteThenHangUp", 1, PeerEnd::closes, "exception+hup"},
  ReadyCase{"FullChunkThenHangUp", FdComm::readyChunkSize, PeerEnd::closes, "exception+hup"},
  ReadyCase{"ThreeChunksThenHangUp", 3 * FdComm::readyChunkSize + 7, PeerEnd::closes, "exception+hup"}),
  [](const ::testing::TestParamInfo<ReadyCase>& info) { return std::string(info.param.name); });

// The handler reads "bye", meets the end and unregisters; the end appendReady met is then not
// reported, since the descriptor is gone.
TEST_F(FdCommTest, ReadyHandlerThatClosesTheDescriptorGetsNoEndReport)
{
  comm->makeNonBlocking(ours);
  comm->setReadyReceiveHandler([&](ErrorPtr) {
    std::string data;
    comm->appendReady(data);
    events.push_back("receive " + data);
    comm->setFd(-1);
  });
  comm->setFd(ours);
  put("bye");
  close(peer);
  peer = -1;
  pump();
  EXPECT_EQ((std::vector<std::string>{"receive bye"}), events);
}

// The later setReceiveHandler replaces the ready handler and its mode: the hang-up finds nothing
// to read, so no handler is called and only the end is reported.
TEST_F(FdCommTest, PlainReceiveHandlerReplacesAReadyOne)
{
  recording->unregisterOnException = true;
  comm->makeNonBlocking(ours);
  comm->setReadyReceiveHandler([&](ErrorPtr) { events.push_back("ready"); });
  comm->setReceiveHandler([&](ErrorPtr) { events.push_back("plain"); });
  comm->setFd(ours);
  close(peer);   // readable with nothing to read: a plain handler is not even called
  peer = -1;
  pump();
  EXPECT_EQ((std::vector<std::string>{"exception+hup"}), events);
}

// While a line is unfetched the handler is not called again, even for "c\n". After "a" is fetched,
// "b" is not yet pending: the next pump finds it and calls the handler a second time.
TEST_F(FdCommTest, UnfetchedLineBlocksFurtherHandlerCalls)
{
  int calls = 0;
  comm->setFd(ours);
  comm->setReceiveHandler([&](ErrorPtr) { calls++; }, '\n');
  put("a\nb\n");
  pump();
  put("c\n");
  pump();
  EXPECT_EQ(1, calls);
  std::string line;
  ASSERT_TRUE(comm->receiveDelimitedString(line));
  EXPECT_EQ("a", line);
  EXPECT_FALSE(comm->receiveDelimitedString(line));
  pump();
  EXPECT_EQ(2, calls);
  ASSERT_TRUE(comm->receiveDelimitedString(line));
  EXPECT_EQ("b", line);
}

TEST_F(FdCommTest, BufferedSendDeliversEverythingInOrderThenStopsPolling)
{
  // Small socket buffers make a 300000-byte send certain to be taken only in part.
  int small = 4096;
  setsockopt(ours, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
  setsockopt(peer, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
  comm->setFd(ours);
  comm->makeNonBlocking();
  std::string first(300000, 'a');
  std::string second = "and then the rest";
  comm->sendString(first);
  std::string received = drainPeer();
  EXPECT_LT(received.size(), first.size());   // the socket took only part of it
  comm->sendString(second);
  // Alternates POLLOUT service with draining the peer so the socket keeps accepting; the cap ends
  // a send that stalls.
  for (int i = 0; i < 10000 && received.size() < first.size() + second.size(); i++) {
    loop->pollFileDescriptors(0);
    received += drainPeer();
  }
  EXPECT_EQ(first + second, received);
  // Output is still polled after the last byte went out; with nothing buffered and no transmit
  // handler, that event turns output polling off.
  EXPECT_TRUE(loop->pollFileDescriptors(0));    // one more POLLOUT finds the buffer empty ...
  EXPECT_FALSE(loop->pollFileDescriptors(0));   // ... and switches it off
}

TEST_F(FdCommTest, SendBeforeDescriptorGoesOutOnceItIsSet)
{
  // Buffered with no descriptor; the first POLLOUT after registration sends it.
  comm->sendString("early");
  comm->setFd(ours);
  pump();
  EXPECT_EQ("early", drainPeer());
}

TEST_F(FdCommTest, TransmitHandlerCalledWhenWritableAndBufferEmpty)
{
  int calls = 0;
  comm->setFd(ours);
  comm->setTransmitHandler([&](ErrorPtr) {
    // The socket stays writable, so the handler runs on every pump pass until it removes itself,
    // which also ends output polling.
    if (++calls == 2) comm->setTransmitHandler(StatusCallback());
  });
  pump();
  EXPECT_EQ(2, calls);
  EXPECT_FALSE(loop->pollFileDescriptors(0));
}

TEST_F(FdCommTest, ReadableWithNothingToReadIsAnException)
{
  comm->setFd(ours);
  comm->setReceiveHandler([&](ErrorPtr) { events.push_back("receive"); });
  close(peer);
  peer = -1;
  // One poll only: the closed peer makes the socket readable with nothing to read, which is
  // reported as an exception, and the receive handler is not called.
  EXPECT_TRUE(loop->pollFileDescriptors(0));
  EXPECT_EQ((std::vector<std::string>{"exception+hup"}), events);
}

TEST_F(FdCommTest, DataArrivingWithHangUpIsHandedOutFirst)
{
  comm->setFd(ours);
  comm->setReceiveHandler([&](ErrorPtr) {
    std::string data;
    comm->readIntoString(data);
    events.push_back("receive " + data);
  });
  put("last words");
  shutdown(peer, SHUT_WR);
  // Shutting down both directions gives POLLHUP while "last words" is unread; both must come out
  // of this single poll, data first.
  shutdown(ours, SHUT_WR);   // both directions down: POLLHUP with the data
  EXPECT_TRUE(loop->pollFileDescriptors(0));
  EXPECT_EQ((std::vector<std::string>{"receive last words", "exception+hup"}), events);
}

// A handler that reads in pieces: the hang-up waits until the pieces have taken everything, as long as
// each pass takes some; one that takes nothing gets the end at once rather than being called forever.
struct PiecesCase
{
  const char* name;
  size_t piece;    // bytes the handler reads a call; 0: none
  std::vector<std::string> expected;
};

void PrintTo(const PiecesCase& c, std::ostream* os) { *os << c.name; }

class HangUpAfterPiecesTest : public FdCommTest, public ::testing::WithParamInterface<PiecesCase> {};

// 10 bytes read 3 at a time take four calls (3, 3, 3, 1) before the end; a handler reading 0 bytes
// is called once and then gets the end rather than being called again.
TEST_P(HangUpAfterPiecesTest, EndComesOnceTheInputIsTaken)
{
  const size_t piece = GetParam().piece;
  recording->unregisterOnException = true;
  comm->setFd(ours);
  comm->setReceiveHandler([&](ErrorPtr) {
    std::string data;
    if (piece > 0) comm->readIntoString(data, static_cast<ssize_t>(piece));
    events.push_back("receive " + data);
  });
  put("0123456789");
  close(peer);
  peer = -1;
  pump();
  EXPECT_EQ(GetParam().expected, events);
}

INSTANTIATE_TEST_SUITE_P(Handlers, HangUpAfterPiecesTest, ::testing::Values(
  PiecesCase{ "ThreeBytesAPass", 3, { "receive 012", "receive 345", "receive 678", "receive 9", "exception+hup" } },
  PiecesCase{ "EverythingAtOnce", 64, { "receive 0123456789", "exception+hup" } },
  PiecesCase{ "NothingAtAll", 0, { "receive ", "exception+hup" } }),
  [](const ::testing::TestParamInfo<PiecesCase>& info) { return std::string(info.param.name); });

// While paused, input waits in the descriptor and the handler is not called; a hang-up meanwhile (heard
// while output is polled for) is first offered to the subclass, which may resume and take the input.
TEST_F(FdCommTest, PausedInputWaitsAndAHangUpIsOfferedFirst)
{
  class ResumingComm : public RecordingComm
  {
  public:
    using RecordingComm::RecordingComm;
    // Unpausing here lets the remaining receive calls take the waiting input before the end is
    // reported.
    void hangUpPending() override
    {
      events.push_back("hang-up pending");
      pauseReceiving(false);
    }
  };
  boost::intrusive_ptr<ResumingComm> resuming(new ResumingComm(*loop, events));
  resuming->unregisterOnException = true;
  resuming->setFd(ours);
  resuming->setReceiveHandler([&](ErrorPtr) {
    std::string data;
    resuming->readIntoString(data);
    events.push_back("receive " + data);
  });
  resuming->pauseReceiving(true);
  put("waiting");
  pump();
  // Paused: the 7 bytes of "waiting" stay in the socket and no handler runs.
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(7u, resuming->bytesAvailable());
  // Polling for output lets the paused descriptor hear the hang-up; polled for nothing it would
  // not.
  resuming->setTransmitHandler([&](ErrorPtr) { events.push_back("transmit"); });
  close(peer);
  peer = -1;
  pump();
  EXPECT_EQ((std::vector<std::string>{ "hang-up pending", "receive waiting", "exception+hup" }), events);
  resuming->setFd(-1);
}

TEST_F(FdCommTest, WriteToVanishedPeerFailsWithoutSignal)
{
  comm->setFd(ours);
  close(peer);
  peer = -1;
  // A write to a socket whose peer is gone goes through send with MSG_NOSIGNAL, so it fails with
  // EPIPE instead of raising SIGPIPE.
  EXPECT_FALSE(comm->transmitString("anyone there?"));   // SIGPIPE would end this test program
  ErrorPtr err;
  const uint8_t byte = 1;
  EXPECT_EQ(0u, comm->transmitBytes(1, &byte, err));
  EXPECT_TRUE(Error::isError(err, "System", EPIPE)) << Error::text(err);
}

TEST_F(FdCommTest, OperationsWithoutDescriptorAreHarmless)
{
  EXPECT_FALSE(comm->transmitString("x"));
  EXPECT_EQ(0u, comm->bytesAvailable());
  std::string data = "old";
  // readIntoString replaces the string's contents: "old" becomes empty even when nothing is read.
  EXPECT_TRUE(Error::succeeded(comm->readIntoString(data)));
  EXPECT_EQ("", data);
  comm->closeFd();
  EXPECT_EQ(-1, comm->getFd());
}

TEST_F(FdCommTest, CloseFdClosesAndUnregisters)
{
  comm->setFd(ours);
  comm->closeFd();
  // F_GETFD failing shows the number is closed, and the loop description shows no poll handler
  // left.
  EXPECT_EQ(-1, fcntl(ours, F_GETFD));
  ours = -1;
  EXPECT_NE(std::string::npos, loop->description().find("installed I/O poll handlers   : 0\n"));
}

TEST_F(FdCommTest, CloseFdDropsWhatBelongsToTheClosedConnection)
{
  int small = 4096;
  setsockopt(ours, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
  setsockopt(peer, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
  std::vector<std::string> lines;
  comm->setReceiveHandler([&](ErrorPtr) {
    std::string line;
    if (comm->receiveDelimitedString(line)) lines.push_back(line);
  }, '\n');
  comm->setFd(ours);
  comm->makeNonBlocking();
  // Leaves unsent output buffered and an unfinished "incompl" in the receive buffer when the
  // descriptor is closed.
  comm->sendString(std::string(300000, 'a'));   // more than the socket takes: the rest stays buffered
  put("complete\nincompl");
  pump();
  EXPECT_EQ((std::vector<std::string>{"complete"}), lines);
  comm->closeFd();
  ours = -1;

  // the same object on a new connection, as after a reconnect
  int sv[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv));
  comm->setFd(sv[0]);
  comm->makeNonBlocking();
  // Had the old fragment survived, this would complete "incomplete"; the expected line is just
  // "ete".
  ASSERT_EQ(4, write(sv[1], "ete\n", 4));
  comm->sendString("fresh");
  pump();
  EXPECT_EQ((std::vector<std::string>{"complete", "ete"}), lines);
  char buffer[64];
  // Only "fresh" arrives on the new connection, none of the bytes buffered for the old one.
  const ssize_t got = recv(sv[1], buffer, sizeof(buffer), MSG_DONTWAIT);
  EXPECT_EQ("fresh", std::string(buffer, got > 0 ? static_cast<size_t>(got) : 0));
  comm->closeFd();
  close(sv[1]);
}

TEST_F(FdCommTest, CompleteLinesReceivedBeforeCloseAreStillHandedOut)
{
  std::vector<std::string> lines;
  comm->setReceiveHandler([&](ErrorPtr) {
    std::string line;
    if (comm->receiveDelimitedString(line)) lines.push_back(line);
    if (lines.size() == 1) {
      // After the close, "b", already received, is still handed out; "tail", which has no
      // delimiter, never is.
      comm->closeFd();   // as a socket does on the hang-up that came with the data
      ours = -1;
    }
  }, '\n');
  comm->setFd(ours);
  put("a\nb\ntail");
  pump();
  EXPECT_EQ((std::vector<std::string>{"a", "b"}), lines);
}

TEST_F(FdCommTest, ObjectReleasedWithPendingLineCheckIsNotTouchedAgain)
{
  comm->setFd(ours);
  comm->setReceiveHandler([&](ErrorPtr) {
    std::string line;
    comm->receiveDelimitedString(line);
    // Drops the last outside reference during dispatch; the object survives the call through its
    // own references, and its deferred line check must not remain as a pending timer.
    comm.reset();   // the last outside reference goes while the deferred check is pending
  }, '\n');
  put("a\nb\n");
  pump();
  EXPECT_FALSE(comm);
  EXPECT_NE(std::string::npos, loop->description().find("pending timers right now      : 0\n"));
}

// ---- FdStringCollector

class CollectorTest : public ::testing::Test
{
protected:
  // A pipe gives a plain end of input when the write end closes; the read end is registered at
  // once, before any end handler is given.
  void SetUp() override
  {
    int fds[2];
    ASSERT_EQ(0, pipe2(fds, O_CLOEXEC));
    readFd = fds[0];
    writeFd = fds[1];
    collector = FdStringCollectorPtr(new FdStringCollector(*loop));
    collector->setFd(readFd);
  }
  void TearDown() override
  {
    // closeFd closes readFd as well, so TearDown only closes the write end when a test left it
    // open.
    collector->closeFd();
    collector.reset();
    if (writeFd >= 0) close(writeFd);
  }
  void finishInput(const char* text)
  {
    ASSERT_EQ(static_cast<ssize_t>(strlen(text)), write(writeFd, text, strlen(text)));
    close(writeFd);
    writeFd = -1;
  }
  void serve()
  {
    // Serves until a poll finds nothing ready; the cap ends a descriptor that stays ready.
    for (int i = 0; i < 100 && loop->pollFileDescriptors(0); i++) {}
  }

  MainLoopPtr loop{new MainLoop};
  FdStringCollectorPtr collector;
  int readFd = -1;
  int writeFd = -1;
  int endCalls = 0;
};

TEST_F(CollectorTest, EndHandlerGivenAfterTheEndRunsAtOnceAndOnlyOnce)
{
  finishInput("all of it");
  serve();
  // Input already ended, so the handler runs inside collectToEnd with a success status, and later
  // serving does not call it again.
  collector->collectToEnd([&](ErrorPtr err) {
    EXPECT_TRUE(Error::succeeded(err));
    endCalls++;
  });
  EXPECT_EQ(1, endCalls);
  serve();
  EXPECT_EQ(1, endCalls);
  EXPECT_EQ("all of it", collector->collectedData);
}

TEST_F(CollectorTest, EndHandlerGivenEarlyRunsWhenInputEnds)
{
  collector->collectToEnd([&](ErrorPtr) { endCalls++; });
  ASSERT_EQ(5, write(writeFd, "part ", 5));
  serve();
  // Data alone does not end collection: the handler waits for the write end to close.
  EXPECT_EQ(0, endCalls);
  finishInput("two");
  serve();
  EXPECT_EQ(1, endCalls);
  EXPECT_EQ("part two", collector->collectedData);
}
