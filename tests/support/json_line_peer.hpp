#pragma once

// A plain TCP peer on the loopback address (or a local socket's) for tests of line-based JSON servers:
// it sends exactly the bytes a test gives (so framing can be split at will) and reads the answers line by
// line, serving the test's main loop whenever it has to wait.

#include <cerrno>
#include <cstring>
#include <string>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "rukutils/json_object.hpp"
#include "rukutils/main_loop.hpp"
#include "test_loop.hpp"

namespace ruk {

class JsonLinePeer
{
public:
  static constexpr MicroSeconds patience = 5 * Second;   // upper bound only; loopback answers at once

  /// Connects at once; a receive buffer size > 0 makes the peer's socket buffer small.
  JsonLinePeer(MainLoop& loop, int port, int receiveBuffer = 0) : loop(loop)
  {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return;
    if (receiveBuffer > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof(receiveBuffer));
    struct sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    isConnected = ::connect(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof(address)) == 0;
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
  /// Connects to the local stream socket at the path.
  JsonLinePeer(MainLoop& loop, const std::string& localPath) : loop(loop)
  {
    fd = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    if (fd < 0 || localPath.size() >= sizeof(address.sun_path)) return;
    std::strcpy(address.sun_path, localPath.c_str());
    isConnected = ::connect(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof(address)) == 0;
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
  ~JsonLinePeer()
  {
    if (fd >= 0) close(fd);
  }
  JsonLinePeer(const JsonLinePeer&) = delete;
  JsonLinePeer& operator=(const JsonLinePeer&) = delete;

  bool connected() const { return isConnected; }
  int socketFd() const { return fd; }

  /// Closes the connection: with a reset (TCP's RST, what it had still to send dropped) or in order.
  void hangUp(bool reset = false)
  {
    if (fd < 0) return;
    if (reset) {
      struct linger abort = {1, 0};
      setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof(abort));
    }
    close(fd);
    fd = -1;
  }

  /// Sends all bytes, serving the loop while the socket is full; false when the connection broke.
  bool send(const std::string& bytes)
  {
    size_t done = 0;
    int waits = 0;   // of about a millisecond each, counted: the test clock may stand still
    while (done < bytes.size()) {
      const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n > 0) {
        done += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
      if (++waits > patience / MilliSecond) return false;
      loop.pollFileDescriptors(MilliSecond);
    }
    return true;
  }
  bool sendLine(const std::string& text) { return send(text + "\n"); }

  /// Bytes sent that the other side has not taken yet: over TCP not yet acknowledged, over a local
  /// socket not yet read. 0 once everything sent is in the other side's hands.
  size_t unacknowledged() const
  {
    int queued = 0;
    if (fd < 0 || ioctl(fd, SIOCOUTQ, &queued) != 0 || queued < 0) return 0;
    return static_cast<size_t>(queued);
  }

  /// Takes in whatever has arrived; notes the peer's close.
  void readAvailable()
  {
    char buffer[65536];
    while (true) {
      const ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
      if (n > 0) {
        input.append(buffer, static_cast<size_t>(n));
        continue;
      }
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) ended = true;
      return;
    }
  }

  /// The next complete line (without its newline), serving the loop until it comes; false when none did.
  bool nextLine(std::string& line, MicroSeconds wait = patience)
  {
    const bool got = runLoopUntil(loop, [this] {
      readAvailable();
      return input.find('\n') != std::string::npos || ended;
    }, wait);
    const size_t end = input.find('\n');
    if (!got || end == std::string::npos) return false;
    line = input.substr(0, end);
    input.erase(0, end + 1);
    return true;
  }

  /// The next line parsed as JSON; null when no line came or it does not parse.
  JsonObjectPtr nextJson(MicroSeconds wait = patience)
  {
    std::string line;
    if (!nextLine(line, wait)) return JsonObjectPtr();
    return JsonObject::parseText(line.c_str(), static_cast<ssize_t>(line.size()));
  }

  /// True when nothing arrives within the time (the loop is served meanwhile).
  bool quietFor(MicroSeconds wait)
  {
    runLoopUntil(loop, [this] {
      readAvailable();
      return !input.empty();
    }, wait);
    return input.empty();
  }

  /// Serves the loop until the other side has closed the connection.
  bool waitForEnd(MicroSeconds wait = patience)
  {
    return runLoopUntil(loop, [this] {
      readAvailable();
      return ended;
    }, wait);
  }

  std::string input;     // received, not yet taken as lines
  bool ended = false;    // the other side closed

private:
  MainLoop& loop;
  int fd = -1;
  bool isConnected = false;
};

} // namespace ruk
