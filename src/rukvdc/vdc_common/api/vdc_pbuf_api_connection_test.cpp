/*
 * Tests the protobuf vDC API connection end to end: a VdcPbufApiServer listens on a reserved
 * loopback port, and each RawPeer plays the far side over a plain socket. Bytes go out as frames
 * with a two-byte big-endian length, the server's loop reads and decodes them, and the fixture's
 * handlers record new connections, closings and dispatched calls in vectors that the tests check.
 * Answers come back the same way and are unpacked with protobuf-c. Each wait runs the thread's
 * MainLoop through runLoopUntil with a time limit, so every test drives the loop itself between
 * sending and checking.
 */
#include "rukvdc/vdc_common/api/vdc_pbuf_api_connection.hpp"

#include <cerrno>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "log_capture.hpp"
#include "loopback_port.hpp"
#include "rukutils/logger.hpp"
#include "rukutils/string_utils.hpp"
#include "rukvdc/vdc_common/api/pbuf_api_value.hpp"
#include "rukvdc/vdc_common/api/vdc_pbuf_api_server.hpp"
#include "test_loop.hpp"

using namespace ruk;

namespace {

constexpr MicroSeconds patience = 5 * Second;   // upper bound only; loopback answers at once

// ---- result code tables

struct InternalToPbufCase
{
  // Internal status given to internalToPbufError.
  ErrorCode status;
  Vdcapi__ResultCode code;
};

// Lets gtest print a case as "status -> code" in failure messages.
void PrintTo(const InternalToPbufCase& c, std::ostream* os)
{
  *os << c.status << " -> " << c.code;
}

class InternalToPbufErrorTest : public ::testing::TestWithParam<InternalToPbufCase> {};

TEST_P(InternalToPbufErrorTest, MapsStatusToResultCode)
{
  // Statuses with no code of their own (400, 413, 500, 1 in the table) are expected to fall back
  // to NOT_IMPLEMENTED, and both 0 and 200 map to OK.
  EXPECT_EQ(VdcPbufApiConnection::internalToPbufError(GetParam().status), GetParam().code);
}

INSTANTIATE_TEST_SUITE_P(Statuses, InternalToPbufErrorTest,
  ::testing::Values(InternalToPbufCase{ 0, VDCAPI__RESULT_CODE__ERR_OK },
    InternalToPbufCase{ 200, VDCAPI__RESULT_CODE__ERR_OK },
    InternalToPbufCase{ 204, VDCAPI__RESULT_CODE__ERR_NO_CONTENT_FOR_ARRAY },
    InternalToPbufCase{ 401, VDCAPI__RESULT_CODE__ERR_NOT_AUTHORIZED },
    InternalToPbufCase{ 403, VDCAPI__RESULT_CODE__ERR_FORBIDDEN },
    InternalToPbufCase{ 404, VDCAPI__RESULT_CODE__ERR_NOT_FOUND },
    InternalToPbufCase{ 405, VDCAPI__RESULT_CODE__ERR_MESSAGE_UNKNOWN },
    InternalToPbufCase{ 410, VDCAPI__RESULT_CODE__ERR_MISSING_DATA },
    InternalToPbufCase{ 415, VDCAPI__RESULT_CODE__ERR_INVALID_VALUE_TYPE },
    InternalToPbufCase{ 501, VDCAPI__RESULT_CODE__ERR_NOT_IMPLEMENTED },
    InternalToPbufCase{ 503, VDCAPI__RESULT_CODE__ERR_SERVICE_NOT_AVAILABLE },
    InternalToPbufCase{ 505, VDCAPI__RESULT_CODE__ERR_INCOMPATIBLE_API },
    InternalToPbufCase{ 507, VDCAPI__RESULT_CODE__ERR_INSUFFICIENT_STORAGE },
    InternalToPbufCase{ 400, VDCAPI__RESULT_CODE__ERR_NOT_IMPLEMENTED },
    InternalToPbufCase{ 413, VDCAPI__RESULT_CODE__ERR_NOT_IMPLEMENTED },
    InternalToPbufCase{ 500, VDCAPI__RESULT_CODE__ERR_NOT_IMPLEMENTED },
    InternalToPbufCase{ 1, VDCAPI__RESULT_CODE__ERR_NOT_IMPLEMENTED }),
  [](const ::testing::TestParamInfo<InternalToPbufCase>& info) {
    // Names each instance after its status, e.g. Status404, so each table row gets a unique name.
    return formatString("Status%d", static_cast<int>(info.param.status));
  });

struct PbufToInternalCase
{
  // An int rather than the enum, so that values outside the enum, such as 99 and -1, can be fed
  // in.
  int code;
  ErrorCode status;
};

void PrintTo(const PbufToInternalCase& c, std::ostream* os)
{
  *os << c.code << " -> " << c.status;
}

class PbufToInternalErrorTest : public ::testing::TestWithParam<PbufToInternalCase> {};

TEST_P(PbufToInternalErrorTest, MapsResultCodeToStatus)
{
  // MISSING_SUBMESSAGE and any code the table does not know are expected to come back as 500.
  EXPECT_EQ(VdcPbufApiConnection::pbufToInternalError(GetParam().code), GetParam().status);
}

INSTANTIATE_TEST_SUITE_P(ResultCodes, PbufToInternalErrorTest,
  ::testing::Values(PbufToInternalCase{ VDCAPI__RESULT_CODE__ERR_OK, 0 },
    PbufToInternalCase{ VDCAPI__RESULT_CODE__ERR_MESSAGE_UNKNOWN, 405 },
    PbufToInternalCase{ VDCAPI__RESULT_CODE__ERR_INCOMPATIBLE_API, 505 },
    PbufToInternalCase{ VDCAPI__RESULT_CODE__ERR_SERVICE_NOT_AVAILABLE, 503 },
    PbufToInternalCase{ VDCAPI__RESULT_CODE__ERR_INSUFFICIENT_STORAGE, 507 },
    PbufToInternalCase{ VDCAPI__RESULT_CODE__ERR_FORBIDDEN, 403 },
    PbufToInternalCase{ VDCAPI__RESULT_CODE__ERR_NOT_IMPLEMENTED, 501 },
    PbufToInternalCase{ VDCAPI__RESULT_CODE__ERR_NO_CONTENT_FOR_ARRAY, 204 },
    PbufToInternalCase{ VDCAPI__RESULT_CODE__ERR_INVALID_VALUE_TYPE, 415 },
    PbufToInternalCase{ VDCAPI__RESULT_CODE__ERR_MISSING_SUBMESSAGE, 500 },
    PbufToInternalCase{ VDCAPI__RESULT_CODE__ERR_MISSING_DATA, 410 },
    PbufToInternalCase{ VDCAPI__RESULT_CODE__ERR_NOT_FOUND, 404 },
    PbufToInternalCase{ VDCAPI__RESULT_CODE__ERR_NOT_AUTHORIZED, 401 },
    PbufToInternalCase{ 99, 500 },
    PbufToInternalCase{ -1, 500 }),
  [](const ::testing::TestParamInfo<PbufToInternalCase>& info) {
    // Names each case after the code's enum name from the protobuf-c descriptor; codes with no
    // name become "Negative" or "Unassigned", which keeps the names of the 99 and -1 rows
    // distinct.
    const ProtobufCEnumValue* value =
      protobuf_c_enum_descriptor_get_value(&vdcapi__result_code__descriptor, info.param.code);
    return std::string(value ? value->name : info.param.code < 0 ? "Negative" : "Unassigned");
  });

// ---- connections over loopback

/// The vkVM side: a plain socket the test writes to and reads from while the loop serves the vDC side.
class RawPeer
{
public:
  // The receive buffer is set before connect so it takes effect for this connection; the connect
  // itself blocks, and only afterwards is the socket made non-blocking for readAvailable.
  RawPeer(int port, int receiveBuffer)
  {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    // A receiveBuffer of 0 or less leaves the system default.
    if (receiveBuffer > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    struct sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected = connect(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address) == 0;
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
  ~RawPeer() { close(fd); }

  /// Bytes sent that the vDC side's socket has not acknowledged yet.
  size_t unacknowledged() const
  {
    int queued = 0;
    // SIOCOUTQ gives the bytes still in this socket's send queue; a failed ioctl counts as 0.
    return ioctl(fd, SIOCOUTQ, &queued) == 0 && queued > 0 ? static_cast<size_t>(queued) : 0;
  }

  void send(const std::string& bytes)
  {
    // A short send fails the test, so callers may assume the whole string went out.
    ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  }
  /// Takes what has arrived; notes the end of the stream.
  void readAvailable()
  {
    char buffer[65536];
    while (true) {
      // Reads until the non-blocking socket returns -1 (nothing more for now) or 0 (the vDC side
      // closed).
      ssize_t n = recv(fd, buffer, sizeof buffer, 0);
      if (n > 0) {
        input.append(buffer, static_cast<size_t>(n));
        continue;
      }
      if (n == 0) ended = true;
      return;
    }
  }
  // Takes one whole frame off the front of input; e.g. input "\x00\x05" plus five bytes yields a
  // five-byte payload and leaves input empty, while fewer than seven bytes leave it untouched and
  // return false.
  bool nextFrame(std::string& payload)
  {
    if (input.size() < 2) return false;
    const size_t length = static_cast<uint8_t>(input[0]) * 256u + static_cast<uint8_t>(input[1]);
    if (input.size() < length + 2) return false;
    payload = input.substr(2, length);
    input.erase(0, length + 2);
    return true;
  }

  // Closed by the destructor, so dropping the peer closes the connection from this side.
  int fd;
  bool connected = false;
  bool ended = false;
  std::string input;     // received, not yet taken as frames
};

// Only the low 16 bits of the size are written, so payloads must stay below 65536 bytes to be
// framed correctly.
std::string framed(const std::string& payload)
{
  return std::string{ static_cast<char>(payload.size() >> 8), static_cast<char>(payload.size() & 0xFF) } + payload;
}

std::string packed(const Vdcapi__Message& message)
{
  // Sized exactly from get_packed_size, so pack fills the whole string.
  std::string bytes(vdcapi__message__get_packed_size(&message), '\0');
  vdcapi__message__pack(&message, reinterpret_cast<uint8_t*>(&bytes[0]));
  return bytes;
}

// A framed generic response as the far side would send it to answer the vDC side's call with that
// id.
std::string genericResponse(uint32_t id, Vdcapi__ResultCode code)
{
  Vdcapi__GenericResponse response = VDCAPI__GENERIC_RESPONSE__INIT;
  response.code = code;
  Vdcapi__Message message = VDCAPI__MESSAGE__INIT;
  message.type = VDCAPI__TYPE__GENERIC_RESPONSE;
  message.has_message_id = 1;
  message.message_id = id;
  // Points at a stack object; valid only until packing is done, which happens before return.
  message.generic_response = &response;
  return framed(packed(message));
}

// type VKVM_SEND_PING, an empty vkvm_send_ping (field 105), no message id
const std::string pingEnvelope("\x08\x08\xca\x06\x00", 5);

// One dispatched call or notification as the request handler saw it; request is empty for
// notifications, which carry no message id.
struct Received
{
  VdcApiRequestPtr request;
  std::string method;
  ApiValuePtr params;
};

// Fixture owning one server per test; its status handler sorts reports into connections (OK
// status) and closings (any error), and gives every new connection a handler that appends to
// received.
class PbufApiConnectionTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    // Fresh for each test, so handlers set by one test never leak into the next.
    server = new VdcPbufApiServer;
    server->setConnectionStatusHandler([this](VdcApiConnectionPtr connection, ErrorPtr& status) {
      if (Error::notOK(status)) {
        closings.push_back(status);
        return;
      }
      connections.push_back(connection);
      connection->setRequestHandler(
        [this](VdcApiConnectionPtr, VdcApiRequestPtr request, const std::string& method, ApiValuePtr params) {
          received.push_back(Received{ request, method, params });
        });
    });
    // Stops SetUp if no free port could be reserved; the problem text says why.
    ASSERT_NE(0, reservedPort.number()) << reservedPort.problem();
    server->configure(nullptr, reservedPort.service().c_str());
    ASSERT_TRUE(Error::succeeded(server->start()));
    port = reservedPort.number();
  }

  void TearDown() override
  {
    // Peers are closed first, then each connection, and the recorded requests are dropped before
    // the connections they may refer to.
    peers.clear();
    for (VdcApiConnectionPtr& connection : connections) connection->closeConnection();
    received.clear();
    connections.clear();
    server->stop();
    server.reset();
  }

  // Connects a new peer and runs the loop until the server has announced one more connection, so
  // connection(index) can be used right away.
  RawPeer& connectPeer(int receiveBuffer = 0)
  {
    const size_t before = connections.size();
    peers.push_back(std::make_unique<RawPeer>(port, receiveBuffer));
    EXPECT_TRUE(peers.back()->connected);
    EXPECT_TRUE(runLoopUntil(loop, [&] { return connections.size() > before; }, patience));
    return *peers.back();
  }

  VdcPbufApiConnection& connection(size_t index = 0)
  {
    // The server hands out VdcApiConnectionPtr; the cast relies on the server making
    // VdcPbufApiConnection objects, which ValuesAreOfTheServersEncoding checks.
    return static_cast<VdcPbufApiConnection&>(*connections.at(index));
  }

  /// Runs the loop until the vDC side has read everything its peer sent it (a busy machine may hand
  /// the bytes over a while after the peer's send).
  void settle(size_t index = 0)
  {
    // Both conditions matter: the peer's queue empties once the vDC kernel has acknowledged the
    // bytes, but the vDC side has read them only when its socket reports nothing available.
    SocketCommPtr socket = connection(index).socketConnection();
    RawPeer& peer = *peers.at(index);
    EXPECT_TRUE(runLoopUntil(loop, [&] { return peer.unacknowledged() == 0 && socket->bytesAvailable() == 0; },
      patience));
  }

  // True once the vDC side has closed the stream; any data sent before the close ends up in
  // peer.input.
  bool waitForEnd(RawPeer& peer)
  {
    return runLoopUntil(loop, [&] {
      peer.readAvailable();
      return peer.ended;
    }, patience);
  }

  /// Sends a hello call with the id and hands back the request made of it.
  VdcApiRequestPtr receiveHello(RawPeer& peer, uint32_t id)
  {
    // An empty hello body with a message id makes it a call, which yields a request object to
    // answer.
    Vdcapi__VkvmRequestHello helloParams = VDCAPI__VKVM__REQUEST_HELLO__INIT;
    Vdcapi__Message hello = VDCAPI__MESSAGE__INIT;
    hello.type = VDCAPI__TYPE__VKVM_REQUEST_HELLO;
    hello.has_message_id = 1;
    hello.message_id = id;
    hello.vkvm_request_hello = &helloParams;
    const size_t before = received.size();
    peer.send(framed(packed(hello)));
    // Returns an empty pointer on timeout so callers can ASSERT on it.
    if (!runLoopUntil(loop, [&] { return received.size() > before; }, patience)) return VdcApiRequestPtr();
    EXPECT_EQ(received.back().method, "hello");
    return received.back().request;
  }

  /// The next message the vDC side sent, unpacked; empty when none came.
  std::unique_ptr<Vdcapi__Message, void (*)(Vdcapi__Message*)> receiveMessage(RawPeer& peer)
  {
    // Frees with protobuf-c's own allocator, matching unpack with a null allocator.
    auto release = [](Vdcapi__Message* m) { vdcapi__message__free_unpacked(m, nullptr); };
    std::string payload;
    runLoopUntil(loop, [&] {
      peer.readAvailable();
      return peer.nextFrame(payload) || peer.ended;
    }, patience);
    // Empty on timeout, on end of stream and on a zero-length frame; unpack itself gives null for
    // bytes it cannot parse.
    return { payload.empty() ? nullptr
                             : vdcapi__message__unpack(nullptr, payload.size(),
                                 reinterpret_cast<const uint8_t*>(payload.data())),
      release };
  }

  /// A notification whose string member makes its packed size about `size` bytes.
  ApiValuePtr bulkyParams(size_t size)
  {
    // Made by the server so the value has the encoding the connection packs.
    ApiValuePtr params = server->newApiValue();
    params->setType(apiValueObject);
    params->add("kVUID", params->newString(std::string(size, 'k')));
    return params;
  }

  // The loop every runLoopUntil call drives; server and connections run their I/O on it.
  MainLoop& loop = MainLoop::forCurrentThread();
  // Captures log output down to debug level so tests can count messages with log.count.
  LogCapture log{ LOG_DEBUG_LVL };
  LoopbackPort reservedPort;
  boost::intrusive_ptr<VdcPbufApiServer> server;
  int port = 0;
  std::vector<VdcApiConnectionPtr> connections;   // as announced by the server
  std::vector<ErrorPtr> closings;                 // statuses of closed connections
  std::vector<Received> received;                 // calls and notifications, in order
  // Filled only by tests that install their own handlers.
  std::vector<std::string> order;                 // what a test's own handlers saw, in order
  std::vector<std::unique_ptr<RawPeer>> peers;
};

// The first piece is the length header alone, the second part of the envelope; settle after each
// makes the vDC side read them as separate reads, and nothing may be dispatched before the last
// piece.
TEST_F(PbufApiConnectionTest, FrameSplitOverThreeReadsIsDispatchedOnceAfterTheLast)
{
  RawPeer& peer = connectPeer();
  const std::string frame = framed(pingEnvelope);
  peer.send(frame.substr(0, 2));
  settle();
  peer.send(frame.substr(2, 2));
  settle();
  EXPECT_TRUE(received.empty());
  peer.send(frame.substr(4));
  ASSERT_TRUE(runLoopUntil(loop, [&] { return !received.empty(); }, patience));
  settle();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].method, "ping");
  // A ping has no message id, so no request is made for it.
  EXPECT_FALSE(received[0].request);
}

TEST_F(PbufApiConnectionTest, ZeroLengthFrameDoesNotHoldUpTheFramesBehindIt)
{
  RawPeer& peer = connectPeer();
  // Two empty frames, each two zero length bytes, sit before and between the pings; both pings
  // must still be dispatched.
  peer.send(framed("") + framed(pingEnvelope) + framed("") + framed(pingEnvelope));
  EXPECT_TRUE(runLoopUntil(loop, [&] { return received.size() == 2; }, patience));
}

TEST_F(PbufApiConnectionTest, FrameTooLongClosesTheConnectionWithoutAnswer)
{
  RawPeer& peer = connectPeer();
  // The length bytes announce 0x40 * 256 + 0x01 = 16385 payload bytes, more than the 16kB limit
  // the log names, and the vDC side closes without reading the ping behind them or sending any
  // reply.
  peer.send(std::string("\x40\x01", 2) + framed(pingEnvelope));
  ASSERT_TRUE(waitForEnd(peer));
  EXPECT_EQ(peer.input, "");
  EXPECT_TRUE(received.empty());
  ASSERT_EQ(closings.size(), 1u);
  EXPECT_EQ(log.count("cannot be re-synced, closing: message exceeds maximum length of 16kB (VdcApi:413)"), 1);
}

TEST_F(PbufApiConnectionTest, FailedSendForgetsItsPendingAnswer)
{
  RawPeer& peer = connectPeer();
  int answers = 0;
  // A 70000-character string cannot fit in a frame, so the send fails with 413 before anything is
  // written.
  ErrorPtr err = connection().sendRequest("identify", bulkyParams(70000),
    [&](VdcApiConnectionPtr, VdcApiRequestPtr, ErrorPtr&, ApiValuePtr) { answers++; });
  EXPECT_TRUE(Error::isError(err, VdcApiError::domain(), 413)) << Error::text(err);
  // Answers id 1, the id the failed send would have used; it must find no pending handler.
  peer.send(genericResponse(1, VDCAPI__RESULT_CODE__ERR_OK));
  settle();
  EXPECT_EQ(answers, 0);
  EXPECT_EQ(log.count("Received response with unknown 'id'=1"), 1);
}

TEST_F(PbufApiConnectionTest, ClosingReleasesWhatUnansweredCallsHold)
{
  // a response handler holding the connection (as an entity holding a waiting request does) must not
  // keep it alive after the peer has gone
  connectPeer();
  int answers = 0;
  VdcApiConnectionPtr held = connections[0];
  ASSERT_TRUE(Error::succeeded(connection().sendRequest("identify", ApiValuePtr(),
    [&answers, held](VdcApiConnectionPtr, VdcApiRequestPtr, ErrorPtr&, ApiValuePtr) { answers++; })));
  // Taken while the handler's captured copy of held is still alive.
  const int32_t countWithHandler = held->currentRefCount();
  // Closing the raw socket makes the vDC side see a hang-up.
  peers.clear();
  ASSERT_TRUE(runLoopUntil(loop, [&] { return !closings.empty(); }, patience));
  EXPECT_EQ(held->currentRefCount(), countWithHandler - 2);   // neither the handler nor the socket holds it
  EXPECT_EQ(answers, 0);
}

TEST_F(PbufApiConnectionTest, PeerThatStopsReadingIsDisconnectedOnceTheSendBufferIsFull)
{
  // The peer never reads, with its receive buffer and the vDC send buffer both at 4096, so queued
  // output can only grow.
  RawPeer& peer = connectPeer(4096);
  int small = 4096;
  setsockopt(connection().socketConnection()->getFd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  ApiValuePtr params = bulkyParams(60000);
  ErrorPtr err;
  int sent = 0;
  while (sent < 200 && Error::succeeded(err = connection().sendRequest("pushNotification", params))) sent++;
  EXPECT_TRUE(Error::notOK(err));
  // At least as many 60000-byte messages as fit in maxTransmitBuffer must be queued before the
  // connection gives up, and it must give up well before 100.
  EXPECT_GE(sent, static_cast<int>(VdcPbufApiConnection::maxTransmitBuffer / 60000));
  EXPECT_LT(sent, 100);
  EXPECT_EQ(closings.size(), 1u);
  EXPECT_EQ(log.count("does not take its data"), 1);
  EXPECT_TRUE(waitForEnd(peer));
}

TEST_F(PbufApiConnectionTest, CloseAfterSendWaitsForTheQueuedOutput)
{
  // Ten frames of about 20000 bytes each exceed the small socket buffers many times over, so most
  // of the output is still queued in the connection when closeAfterSend is called.
  RawPeer& peer = connectPeer(4096);
  int small = 4096;
  setsockopt(connection().socketConnection()->getFd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  for (int i = 0; i < 10; i++) {
    ASSERT_TRUE(Error::succeeded(connection().sendRequest("pushNotification", bulkyParams(20000))));
  }
  connection().closeAfterSend();
  // The close waits for the queue to drain, so the socket stays connected for now.
  EXPECT_TRUE(connection().socketConnection()->connected());
  ASSERT_TRUE(waitForEnd(peer));
  int frames = 0;
  std::string payload;
  while (peer.nextFrame(payload)) {
    Vdcapi__Message* message = vdcapi__message__unpack(nullptr, payload.size(), reinterpret_cast<const uint8_t*>(payload.data()));
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(message->type, VDCAPI__TYPE__VDC_SEND_PUSH_NOTIFICATION);
    vdcapi__message__free_unpacked(message, nullptr);
    frames++;
  }
  EXPECT_EQ(frames, 10);
  // All ten frames arrived whole, with no partial frame left over.
  EXPECT_EQ(peer.input, "");
  EXPECT_EQ(closings.size(), 1u);
}

TEST_F(PbufApiConnectionTest, AnswerIntoAFullSocketBufferIsQueuedNotLost)
{
  RawPeer& peer = connectPeer(4096);
  VdcApiRequestPtr request = receiveHello(peer, 5);
  ASSERT_TRUE(request);
  // the vDC side's socket takes no further byte, while the connection itself has nothing queued
  const int fd = connection().socketConnection()->getFd();
  const std::string filler(4096, '\0');
  size_t fillerBytes = 0;
  ssize_t n;
  // Writes zeros straight into the vDC side's socket until the kernel refuses, bypassing the
  // connection's own queue.
  while ((n = ::send(fd, filler.data(), filler.size(), MSG_NOSIGNAL | MSG_DONTWAIT)) > 0) {
    fillerBytes += static_cast<size_t>(n);
  }
  // Confirms the loop ended because the buffer was full, not because of another error.
  ASSERT_EQ(errno, EAGAIN);
  // Must still succeed: the answer is queued and sent once the peer reads.
  EXPECT_TRUE(Error::succeeded(request->sendResult(ApiValuePtr())));
  ASSERT_TRUE(runLoopUntil(loop, [&] {
    peer.readAvailable();
    return peer.input.size() >= fillerBytes + 2;
  }, patience));
  // The filler is removed before framing, as its zero bytes would otherwise read as zero-length
  // frames.
  peer.input.erase(0, fillerBytes);
  std::unique_ptr<Vdcapi__Message, void (*)(Vdcapi__Message*)> answer = receiveMessage(peer);
  ASSERT_TRUE(answer && answer->generic_response);
  EXPECT_EQ(answer->message_id, 5u);
  EXPECT_EQ(answer->generic_response->code, VDCAPI__RESULT_CODE__ERR_OK);
}

TEST_F(PbufApiConnectionTest, CallWithoutRequestHandlerIsStillAnswered)
{
  RawPeer& peer = connectPeer();
  // With no handler the connection itself answers the call.
  connection().setRequestHandler(nullptr);
  Vdcapi__VkvmRequestHello helloParams = VDCAPI__VKVM__REQUEST_HELLO__INIT;
  Vdcapi__Message hello = VDCAPI__MESSAGE__INIT;
  hello.type = VDCAPI__TYPE__VKVM_REQUEST_HELLO;
  hello.has_message_id = 1;
  hello.message_id = 9;
  hello.vkvm_request_hello = &helloParams;
  peer.send(framed(packed(hello)));
  std::unique_ptr<Vdcapi__Message, void (*)(Vdcapi__Message*)> answer = receiveMessage(peer);
  ASSERT_TRUE(answer && answer->generic_response);
  EXPECT_EQ(answer->message_id, 9u);
  // The refused call gets NOT_IMPLEMENTED, and the connection stays open.
  EXPECT_EQ(answer->generic_response->code, VDCAPI__RESULT_CODE__ERR_NOT_IMPLEMENTED);
  EXPECT_TRUE(received.empty());
  EXPECT_TRUE(connection().socketConnection()->connected());
}

TEST_F(PbufApiConnectionTest, NullResultOfHelloIsAGenericResponse)
{
  RawPeer& peer = connectPeer();
  VdcApiRequestPtr request = receiveHello(peer, 7);
  ASSERT_TRUE(request);
  EXPECT_TRUE(Error::succeeded(request->sendResult(ApiValuePtr())));
  std::unique_ptr<Vdcapi__Message, void (*)(Vdcapi__Message*)> answer = receiveMessage(peer);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->type, VDCAPI__TYPE__GENERIC_RESPONSE);
  EXPECT_EQ(answer->message_id, 7u);
  ASSERT_NE(answer->generic_response, nullptr);
  EXPECT_EQ(answer->generic_response->code, VDCAPI__RESULT_CODE__ERR_OK);
  // A null result gives only a generic OK; no hello response is made up.
  EXPECT_EQ(answer->vdc_response_hello, nullptr);
}

TEST_F(PbufApiConnectionTest, Status400GoesOutAsNotImplementedWithItsMessage)
{
  RawPeer& peer = connectPeer();
  VdcApiRequestPtr request = receiveHello(peer, 8);
  ASSERT_TRUE(request);
  // 400 has no result code of its own and goes out as NOT_IMPLEMENTED, as the mapping table says,
  // but its formatted text still goes out as the description.
  request->sendStatus(VdcApiError::err(400, "Invalid Parameters - missing '%s'", "kVUID"));
  std::unique_ptr<Vdcapi__Message, void (*)(Vdcapi__Message*)> answer = receiveMessage(peer);
  ASSERT_TRUE(answer && answer->generic_response);
  EXPECT_EQ(answer->generic_response->code, VDCAPI__RESULT_CODE__ERR_NOT_IMPLEMENTED);
  EXPECT_STREQ(answer->generic_response->description, "Invalid Parameters - missing 'kVUID'");
  EXPECT_TRUE(answer->generic_response->has_errortype);
  EXPECT_EQ(answer->generic_response->errortype, VDCAPI__ERROR_TYPE__FAILED);
  EXPECT_EQ(answer->generic_response->usermessagetobetranslated, nullptr);
}

TEST_F(PbufApiConnectionTest, AnswerAfterThePeerLeftFailsQuietly)
{
  RawPeer& peer = connectPeer();
  VdcApiRequestPtr request = receiveHello(peer, 1);
  ASSERT_TRUE(request);
  peers.clear();
  ASSERT_TRUE(runLoopUntil(loop, [&] { return !closings.empty(); }, patience));
  // The request outlives its connection; answering after the close must report an error rather
  // than send.
  EXPECT_TRUE(Error::notOK(request->sendResult(ApiValuePtr())));
}

// ---- reading and writing at the socket's limits

/// A hello notification whose frame, length bytes included, is exactly frameSize bytes long
/// (at least 140); its kVUID is that many 'k' as the frame leaves room for.
std::string helloFrameOfSize(size_t frameSize)
{
  // Tries kVUID lengths from frameSize - 20 upward, because the varint length fields make the
  // packed size grow in steps; returns the first frame of exactly frameSize bytes.
  for (size_t length = frameSize - 20; length <= frameSize; length++) {
    std::string kvuid(length, 'k');
    Vdcapi__VkvmRequestHello helloParams = VDCAPI__VKVM__REQUEST_HELLO__INIT;
    helloParams.kvuid = &kvuid[0];
    Vdcapi__Message hello = VDCAPI__MESSAGE__INIT;
    hello.type = VDCAPI__TYPE__VKVM_REQUEST_HELLO;
    hello.vkvm_request_hello = &helloParams;
    std::string frame = framed(packed(hello));
    // No message id, so each such hello is dispatched as a notification.
    if (frame.size() == frameSize) return frame;
  }
  // Reached only if no length in the range hits the size exactly.
  ADD_FAILURE() << "no hello frame of " << frameSize << " bytes";
  return "";
}

std::string getPropertyCall(uint32_t id)
{
  // An empty getProperty call; the test's handlers answer it by message id.
  Vdcapi__VkvmRequestGetProperty params = VDCAPI__VKVM__REQUEST_GET_PROPERTY__INIT;
  Vdcapi__Message call = VDCAPI__MESSAGE__INIT;
  call.type = VDCAPI__TYPE__VKVM_REQUEST_GET_PROPERTY;
  call.has_message_id = 1;
  call.message_id = id;
  call.vkvm_request_get_property = &params;
  return framed(packed(call));
}

/// Frames sent in one piece: "ping" for a ping notification, a number for a hello frame of that size.
struct BatchCase
{
  const char* name;
  std::vector<std::string> frames;
};

void PrintTo(const BatchCase& c, std::ostream* os)
{
  *os << c.name;
}

// Runs the batch cases on the full connection fixture.
class PbufFrameBatchTest : public PbufApiConnectionTest, public ::testing::WithParamInterface<BatchCase> {};

TEST_P(PbufFrameBatchTest, EveryFrameIsDispatchedOnceInOrder)
{
  RawPeer& peer = connectPeer();
  std::string bytes;
  // Each entry is "ping" or "hello " followed by the kVUID length, the same form that got is built
  // in below.
  std::vector<std::string> expected;   // method and kVUID length
  for (const std::string& frame : GetParam().frames) {
    if (frame == "ping") {
      bytes += framed(pingEnvelope);
      expected.push_back("ping");
      continue;
    }
    const std::string hello = helloFrameOfSize(std::stoul(frame));
    bytes += hello;
    // Assumes 11 bytes of length header, envelope and field tags around the kVUID for these frame
    // sizes.
    expected.push_back(formatString("hello %zu", hello.size() - 11));
  }
  peer.send(bytes);
  ASSERT_TRUE(runLoopUntil(loop, [&] { return received.size() >= expected.size(); }, patience));
  settle();
  std::vector<std::string> got;
  for (const Received& r : received) {
    ApiValuePtr kvuid = r.params ? r.params->get("kVUID") : ApiValuePtr();
    // Pings carry no kVUID, so they show as the bare method name.
    got.push_back(kvuid ? formatString("%s %zu", r.method.c_str(), kvuid->stringValue().size()) : r.method);
  }
  EXPECT_EQ(got, expected);
  EXPECT_TRUE(connection().socketConnection()->connected());
}

// The sizes are chosen around the connection's read chunk and around the largest payload it
// accepts: maxReceiveMessageSize payload bytes plus the two length bytes.
INSTANTIATE_TEST_SUITE_P(Batches, PbufFrameBatchTest, ::testing::Values(
  BatchCase{"SeveralSmallFrames", {"ping", "ping", "ping"}},
  BatchCase{"FrameFillsTheReadExactly", {std::to_string(FdComm::readyChunkSize)}},
  BatchCase{"FrameFillsTheReadExactlyThenMore", {std::to_string(FdComm::readyChunkSize), "ping"}},
  BatchCase{"FrameOverTheReadBoundary", {"ping", std::to_string(FdComm::readyChunkSize), "ping"}},
  BatchCase{"LargestFrameAmongSmallOnes",
    {"ping", std::to_string(VdcPbufApiConnection::maxReceiveMessageSize + 2), "ping"}},
  BatchCase{"ManyFramesOverSeveralReads", std::vector<std::string>(1500, "ping")}),
  [](const ::testing::TestParamInfo<BatchCase>& info) { return std::string(info.param.name); });

// Both frames must be dispatched, and the call answered, before the hang-up is reported.
TEST_F(PbufApiConnectionTest, PeerThatClosesAfterSendingIsAnsweredBeforeTheCloseIsReported)
{
  RawPeer& peer = connectPeer();
  // the handlers outlive the test body when it fails: they touch only the fixture
  connection().setRequestHandler(
    [this](VdcApiConnectionPtr, VdcApiRequestPtr request, const std::string& method, ApiValuePtr) {
      order.push_back(method);
      // Only the getProperty call has a request; the ping is a notification.
      if (request) request->sendResult(ApiValuePtr());
    });
  // Replaces the fixture's status handler, so this test's closing lands in order too.
  server->setConnectionStatusHandler([this](VdcApiConnectionPtr, ErrorPtr& status) {
    order.push_back("closed");
    closings.push_back(status);
  });
  peer.send(getPropertyCall(3) + framed(pingEnvelope));
  // Half-closes the peer: the vDC side reads both frames, then end of stream, while the peer can
  // still receive the answer.
  shutdown(peer.fd, SHUT_WR);
  ASSERT_TRUE(waitForEnd(peer));
  EXPECT_EQ(order, (std::vector<std::string>{ "getProperty", "ping", "closed" }));
  ASSERT_EQ(closings.size(), 1u);
  EXPECT_TRUE(Error::isError(closings[0], SocketCommError::domain(), SocketCommError::HungUp))
    << Error::text(closings[0]);
  // The answer sent before the close is still waiting in peer.input.
  std::unique_ptr<Vdcapi__Message, void (*)(Vdcapi__Message*)> answer = receiveMessage(peer);
  ASSERT_TRUE(answer && answer->generic_response);
  EXPECT_EQ(answer->message_id, 3u);
  EXPECT_EQ(answer->generic_response->code, VDCAPI__RESULT_CODE__ERR_OK);
}

TEST_F(PbufApiConnectionTest, AnswerLargerThanTheSocketBufferGoesOutWholeAndInOrder)
{
  RawPeer& peer = connectPeer(4096);
  int small = 4096;
  setsockopt(connection().socketConnection()->getFd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  peer.send(getPropertyCall(1) + getPropertyCall(2));
  ASSERT_TRUE(runLoopUntil(loop, [&] { return received.size() == 2; }, patience));
  ApiValuePtr large = server->newApiValue();
  large->setType(apiValueObject);
  // 300 properties of 200 characters each make an answer of more than 60000 bytes, far beyond the
  // 4096-byte send buffer; the value of property i is the letter 'a' + i % 26.
  for (int i = 0; i < 300; i++) large->add(formatString("p%03d", i), large->newString(std::string(200, 'a' + i % 26)));
  ApiValuePtr last = server->newApiValue();
  last->setType(apiValueObject);
  last->add("name", last->newString("last"));
  // the first answer does not fit: it is queued, the second one goes out behind it
  EXPECT_TRUE(Error::succeeded(received[0].request->sendResult(large)));
  EXPECT_TRUE(Error::succeeded(received[1].request->sendResult(last)));
  for (uint32_t id = 1; id <= 2; id++) {
    std::unique_ptr<Vdcapi__Message, void (*)(Vdcapi__Message*)> answer = receiveMessage(peer);
    ASSERT_TRUE(answer && answer->vdc_response_get_property) << "answer " << id;
    EXPECT_EQ(answer->message_id, id);
    const Vdcapi__VdcResponseGetProperty& properties = *answer->vdc_response_get_property;
    // Answers must arrive in order: id 1 carries the 300 properties and id 2 carries one.
    ASSERT_EQ(properties.n_properties, id == 1 ? 300u : 1u);
    const Vdcapi__PropertyElement& element = *properties.properties[properties.n_properties - 1];
    ASSERT_TRUE(element.value && element.value->v_string);
    // Checks the last element; for i = 299, 299 % 26 = 13, so the string is 200 copies of 'n'.
    EXPECT_STREQ(element.value->v_string, id == 1 ? std::string(200, 'a' + 299 % 26).c_str() : "last");
  }
  EXPECT_EQ(peer.input, "");
  EXPECT_TRUE(connection().socketConnection()->connected());
}

// ---- the server's side of connections

TEST_F(PbufApiConnectionTest, StartOnATakenPortReturnsTheError)
{
  // A second server on the fixture's port, which the first one already listens on.
  boost::intrusive_ptr<VdcPbufApiServer> second(new VdcPbufApiServer);
  second->configure(nullptr, formatString("%d", port).c_str());
  EXPECT_TRUE(Error::notOK(second->start()));
  EXPECT_EQ(log.count("vDC API server cannot listen on port"), 1);
}

TEST_F(PbufApiConnectionTest, PeerCloseIsReportedOnceAndReleasesTheConnection)
{
  connectPeer();
  SocketCommPtr socket = connection().socketConnection();
  // The socket points back to its connection until the close.
  EXPECT_EQ(socket->relatedObject, connections[0]);
  peers.clear();
  ASSERT_TRUE(runLoopUntil(loop, [&] { return !closings.empty(); }, patience));
  // Gives a duplicate close report time to show up.
  runLoopUntil(loop, [] { return false; }, 20 * MilliSecond);   // room for a second report
  ASSERT_EQ(closings.size(), 1u);
  EXPECT_TRUE(closings[0]->inDomain("SocketComm"));
  // Code 5 of the SocketComm domain is the code this test expects for the peer's close.
  EXPECT_EQ(closings[0]->codeValue(), 5);
  // The back link is cleared at the close, so the socket no longer keeps the connection alive.
  EXPECT_FALSE(socket->relatedObject);
}

TEST_F(PbufApiConnectionTest, FourthSimultaneousConnectionIsAccepted)
{
  // Each connectPeer waits for its connection to be announced, so all four are accepted.
  for (int i = 0; i < 4; i++) connectPeer();
  EXPECT_EQ(connections.size(), 4u);
}

TEST_F(PbufApiConnectionTest, ValuesAreOfTheServersEncoding)
{
  connectPeer();
  ApiValuePtr value = connection().newApiValue();
  ASSERT_TRUE(value);
  EXPECT_TRUE(value->isNull());
  EXPECT_NE(dynamic_cast<PbufApiValue*>(value.get()), nullptr);
  // A connection made outside the server has no value factory and gives an empty pointer.
  VdcPbufApiConnectionPtr unaccepted(new VdcPbufApiConnection);
  EXPECT_FALSE(unaccepted->newApiValue());
}

TEST_F(PbufApiConnectionTest, ApiVersionIsAgreedOnce)
{
  connectPeer();
  // The first version set wins; the later 2 is ignored.
  connection().setApiVersion(3);
  connection().setApiVersion(2);
  EXPECT_EQ(connection().getApiVersion(), 3);
  // A request built on the connection reports the connection's version and its message id as a
  // string.
  VdcApiRequestPtr request(new VdcPbufApiRequest(&connection(), 1));
  EXPECT_EQ(request->getApiVersion(), 3);
  EXPECT_EQ(request->requestId(), "1");
}

/// A hello whose kVUID is the bytes, patched into the packed message (protobuf-c packs C strings);
/// with a message id a call, without one a notification.
std::string helloWithKvUidBytes(const std::string& kvuidBytes, bool asCall)
{
  // protobuf-c packs C strings up to their first NUL, so a same-length placeholder is packed first
  // and then overwritten, keeping every length field correct.
  std::string placeholder(kvuidBytes.size(), '@');
  Vdcapi__VkvmRequestHello helloParams = VDCAPI__VKVM__REQUEST_HELLO__INIT;
  helloParams.kvuid = &placeholder[0];
  Vdcapi__Message hello = VDCAPI__MESSAGE__INIT;
  hello.type = VDCAPI__TYPE__VKVM_REQUEST_HELLO;
  // Without a message id the hello goes out as a notification.
  hello.has_message_id = asCall;
  hello.message_id = 4;
  hello.vkvm_request_hello = &helloParams;
  std::string bytes = packed(hello);
  // Replaces the first run of '@' in the packed bytes, which is the kVUID placeholder.
  bytes.replace(bytes.find(placeholder), kvuidBytes.size(), kvuidBytes);
  return framed(bytes);
}

struct BadStringCase
{
  const char* name;
  std::string bytes;
};

void PrintTo(const BadStringCase& c, std::ostream* os)
{
  *os << c.name;
}

class PbufBadStringTest : public PbufApiConnectionTest, public ::testing::WithParamInterface<BadStringCase> {};

TEST_P(PbufBadStringTest, CallIsRefusedWith415AndNeverHandedOn)
{
  RawPeer& peer = connectPeer();
  peer.send(helloWithKvUidBytes(GetParam().bytes, true));
  std::unique_ptr<Vdcapi__Message, void (*)(Vdcapi__Message*)> answer = receiveMessage(peer);
  ASSERT_TRUE(answer && answer->generic_response);
  EXPECT_EQ(answer->message_id, 4u);
  // A malformed string is refused with INVALID_VALUE_TYPE, the handler never sees the call, and
  // the connection stays open.
  EXPECT_EQ(answer->generic_response->code, VDCAPI__RESULT_CODE__ERR_INVALID_VALUE_TYPE);
  EXPECT_TRUE(received.empty());
  EXPECT_TRUE(connection().socketConnection()->connected());
}

TEST_P(PbufBadStringTest, NotificationIsDropped)
{
  RawPeer& peer = connectPeer();
  // The ping after the dropped hello shows the stream goes on past the bad frame.
  peer.send(helloWithKvUidBytes(GetParam().bytes, false) + framed(pingEnvelope));
  ASSERT_TRUE(runLoopUntil(loop, [&] { return !received.empty(); }, patience));
  settle();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].method, "ping");
}

INSTANTIATE_TEST_SUITE_P(Strings, PbufBadStringTest, ::testing::Values(
  BadStringCase{"NulByte", std::string("ab\0cd", 5)},
  BadStringCase{"InvalidUtf8", "ab\xFF\xFE"},
  BadStringCase{"Overlong", "\xC0\xAF"}),
  [](const ::testing::TestParamInfo<BadStringCase>& info) { return std::string(info.param.name); });

TEST_F(PbufApiConnectionTest, CleanTextWithEveryKindOfCharacterIsHandedOn)
{
  RawPeer& peer = connectPeer();
  // Only valid UTF-8 text; it must arrive unchanged.
  const std::string text = "K\xC3\xBC" "che \xE2\x82\xAC \xF0\x9F\x98\x80";
  peer.send(helloWithKvUidBytes(text, true));
  ASSERT_TRUE(runLoopUntil(loop, [&] { return !received.empty(); }, patience));
  EXPECT_EQ(received[0].params->get("kVUID")->stringValue(), text);
}

TEST_F(PbufApiConnectionTest, ErrorTextsGoOutAsCleanUtf8)
{
  RawPeer& peer = connectPeer();
  VdcApiRequestPtr request = receiveHello(peer, 6);
  ASSERT_TRUE(request);
  // The invalid byte in the error text must be replaced by '?' before the description goes out.
  request->sendStatus(VdcApiError::err(404, "unknown property '%s'", "ab\xFF" "cd"));
  std::unique_ptr<Vdcapi__Message, void (*)(Vdcapi__Message*)> answer = receiveMessage(peer);
  ASSERT_TRUE(answer && answer->generic_response);
  EXPECT_STREQ(answer->generic_response->description, "unknown property 'ab?cd'");
}

} // namespace
