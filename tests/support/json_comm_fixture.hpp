#pragma once

// A JsonComm served by a real loopback server (TCP, or a local socket), with plain peers that send exact
// bytes: what each served connection's handler was given, and its connection statuses.

#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "json_line_peer.hpp"
#include "log_capture.hpp"
#include "loopback_port.hpp"
#include "rukutils/json_comm.hpp"
#include "temp_dir.hpp"
#include "test_loop.hpp"

namespace ruk {

/// What a served connection's handler was given: the value's JSON text ("null" for JSON null),
/// "ERR <domain> <code>" for an error, or a raw line.
inline std::string receivedText(ErrorPtr error, JsonObjectPtr message)
{
  if (Error::notOK(error)) return std::string("ERR ") + error->domainName() + " " + std::to_string(error->codeValue());
  return message ? message->toText() : "null";
}

class JsonCommTest : public ::testing::Test
{
public:
  /// One accepted connection and what reached it.
  struct Served
  {
    JsonCommPtr comm;
    std::vector<std::string> messages;
    std::vector<ErrorPtr> statuses;
  };

protected:
  static constexpr MicroSeconds patience = 5 * Second;

  void SetUp() override
  {
    server = new SocketComm(loop);
    ASSERT_NE(0, reservedPort.number()) << reservedPort.problem();
    server->configure(nullptr, reservedPort.service().c_str(), SOCK_STREAM, PF_INET);
    ASSERT_TRUE(Error::succeeded(server->startServer([this](SocketCommPtr) { return newServed(); }, 8)));
    port = reservedPort.number();
  }

  void TearDown() override
  {
    peers.clear();
    for (const std::shared_ptr<Served>& s : servedAll) {
      if (s->comm) s->comm->closeConnection();
    }
    servedAll.clear();
    served.reset();
    for (const SocketCommPtr& s : { server, localServer }) {
      if (s) s->clearCallbacks();
    }
    server.reset();
    localServer.reset();
  }

  /// Serves local stream sockets too, at localPath.
  void serveLocalSocket()
  {
    localServer = new SocketComm(loop);
    localPath = localDir.pathOf("json.sock");
    localServer->configure(nullptr, localPath.c_str(), SOCK_STREAM, PF_LOCAL);
    ASSERT_TRUE(Error::succeeded(localServer->startServer([this](SocketCommPtr) { return newServed(); }, 8)));
  }

  SocketCommPtr newServed()
  {
    std::shared_ptr<Served> s = std::make_shared<Served>();
    servedAll.push_back(s);
    s->comm = new JsonComm(loop);
    s->comm->setClearCallbacksOnClose();
    if (budget) s->comm->setReceiveBudget(budget);
    Served* record = s.get();
    s->comm->setConnectionStatusHandler([record](SocketCommPtr, ErrorPtr status) { record->statuses.push_back(status); });
    if (rawMode) {
      s->comm->setRawMessageHandler([record](ErrorPtr error, const std::string& line) {
        record->messages.push_back(Error::notOK(error) ? receivedText(error, JsonObjectPtr()) : line);
      });
    }
    else {
      s->comm->setMessageHandler(
        [record](ErrorPtr error, JsonObjectPtr message) { record->messages.push_back(receivedText(error, message)); });
    }
    served = s->comm;
    return s->comm;
  }

  /// A peer whose connection the server has accepted; the served side is `served` (and `current()`).
  JsonLinePeer& connect(int receiveBuffer = 0)
  {
    const size_t before = servedAll.size();
    peers.emplace_back(new JsonLinePeer(loop, port, receiveBuffer));
    return accepted(before);
  }

  JsonLinePeer& connectLocal()
  {
    const size_t before = servedAll.size();
    peers.emplace_back(new JsonLinePeer(loop, localPath));
    return accepted(before);
  }

  Served& current() { return *servedAll.back(); }
  std::vector<std::string>& messages() { return current().messages; }
  std::vector<ErrorPtr>& statuses() { return current().statuses; }
  JsonLinePeer& peer() { return *peers.back(); }

  /// Waits, without serving the loop, until the served socket holds that many bytes unread (loopback TCP
  /// may hand them over a moment after the peer's send returned); true when it does.
  bool heldUnread(size_t bytes)
  {
    for (int i = 0; i < 500 && served->bytesAvailable() < bytes; i++) usleep(10 * 1000);
    return served->bytesAvailable() == bytes;
  }

  /// Sends the bytes as one write and lets the served connection read them all (a busy machine may hand
  /// them over a while after the send).
  void sendWrite(const std::string& bytes) { sendWrite(peer(), served, bytes); }
  void sendWrite(JsonLinePeer& from, JsonCommPtr to, const std::string& bytes)
  {
    ASSERT_TRUE(from.send(bytes));
    EXPECT_TRUE(runLoopUntil(loop, [&from, to] {
      return !to->connected() || (from.unacknowledged() == 0 && to->bytesAvailable() == 0);
    }, patience));
  }

  LogCapture log;
  MainLoop loop;   // declared after the capture: sockets are gone before either
  LoopbackPort reservedPort;
  ScopedTempDir localDir{"jsoncomm"};
  std::string localPath;
  int port = 0;
  SocketCommPtr server;
  SocketCommPtr localServer;
  JsonReceiveBudgetPtr budget;   // given to each connection accepted from then on
  bool rawMode = false;
  std::vector<std::shared_ptr<Served>> servedAll;
  JsonCommPtr served;            // the last accepted
  std::vector<std::unique_ptr<JsonLinePeer>> peers;

private:
  JsonLinePeer& accepted(size_t before)
  {
    EXPECT_TRUE(peers.back()->connected());
    EXPECT_TRUE(runLoopUntil(loop, [this, before] {
      return servedAll.size() > before && servedAll.back()->statuses.size() == 1;
    }, patience));
    return *peers.back();
  }
};

} // namespace ruk
