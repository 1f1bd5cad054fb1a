#pragma once

#include <functional>
#include <list>
#include <string>
#include <vector>

#include <sys/socket.h>

#include "rukutils/error.hpp"
#include "rukutils/fd_comm.hpp"
#include "rukutils/main_loop.hpp"

namespace ruk {

/// Failures of socket set-up and connections; system call failures travel as SysError instead.
class SocketCommError : public ErrorClass<SocketCommError>
{
public:
  enum : ErrorCode {
    NoParams = 1,        // no host to connect to
    Unsupported = 2,     // protocol family not supported
    CannotResolve = 3,   // unknown service/port, or name resolution failed
    NoConnection = 4,    // no address to try
    HungUp = 5,          // peer rejected or closed the connection
    Closed = 6           // closed from this side
  };

  using ErrorClass::ErrorClass;

  static const char* domain() { return "SocketComm"; }
};

class SocketComm;
using SocketCommPtr = boost::intrusive_ptr<SocketComm>;

/// Connection established (no error), failed, or closed (the reason).
using SocketCommCallback = std::function<void(SocketCommPtr socket, ErrorPtr status)>;
/// Supplies the object that will serve a newly accepted connection; null refuses the connection.
using ServerConnectionCallback = std::function<SocketCommPtr(SocketCommPtr serverSocket)>;

/// An FdComm for stream, datagram and local sockets. One object is either a client that connects
/// asynchronously (trying each resolved address in turn), a connectionless datagram endpoint, or a
/// listening server that hands every accepted connection to a SocketComm its owner supplies.
/// Outcomes arrive through one connection status callback on the main loop.
///
/// A server and its accepted clients hold each other by counted references until the client closes.
class SocketComm : public FdComm
{
public:
  explicit SocketComm(MainLoop& mainLoop);
  /// Closes whatever is open (without reporting) unless a close is under way.
  ~SocketComm() override;

  /// Closes a connection first. A service that is an absolute path ("/...") means a local socket
  /// when the family is PF_UNSPEC. Null texts count as "".
  void configure(const char* hostNameOrAddress, const char* serviceOrPortOrSocket, int socketType = SOCK_STREAM,
    int protocolFamily = PF_UNSPEC, int protocol = 0);
  /// A server listens on all interfaces instead of the loopback address only.
  void setRemoteAccess(bool allow) { remoteAccess = allow; }
  void setConnectionStatusHandler(SocketCommCallback handler) { connectionStatusHandler = std::move(handler); }
  /// Closing also clears the callbacks (used for accepted connections, to break reference cycles).
  void setClearCallbacksOnClose() { clearCallbacksOnClose = true; }
  /// TCP connections send every write at once instead of holding a small one back while earlier data
  /// is unacknowledged (Nagle's algorithm), which a peer that delays its acknowledgements would turn
  /// into a wait of tens of milliseconds: for request-and-answer traffic. A server gives it to every
  /// connection it accepts, a client sets it once connected. Local and datagram sockets ignore it.
  void setNoDelay(bool sendAtOnce) { noDelay = sendAtOnce; }
  /// TCP connections probe a peer that has been silent for keepAliveIdleSeconds and are closed (with
  /// an error to the status handler) when keepAliveProbes probes in a row go unanswered: a peer that
  /// vanished without closing (put to sleep, crashed, cut off) no longer holds its connection until
  /// the daemon restarts. A server gives it to every connection it accepts, a client sets it once
  /// connected. Local and datagram sockets ignore it.
  void setKeepAlive(bool probe) { probeSilentPeer = probe; }

  /// Silence before the first probe: long enough that an idle but living peer costs next to nothing
  /// (one small packet a minute), short enough that a vanished one is noticed within minutes.
  static constexpr int keepAliveIdleSeconds = 60;
  /// Between unanswered probes.
  static constexpr int keepAliveIntervalSeconds = 10;
  /// Unanswered probes before the connection counts as dead: a minute of lost packets (a Wi-Fi
  /// hiccup, a switch restarting) is survived; a vanished peer is closed some 2 minutes after it
  /// was last heard.
  static constexpr int keepAliveProbes = 6;

  /// Starts listening (PF_INET, PF_INET6 or PF_LOCAL). maxConnections only sizes the listen backlog;
  /// any number of connections is accepted. A failure is logged and returned; nothing stays open then.
  /// On a socket that already listens it does nothing and returns no error.
  ErrorPtr startServer(ServerConnectionCallback serverConnectionHandler, int maxConnections);
  /// Resolves the host synchronously, then connects without blocking. Null = started (the outcome
  /// follows through the status handler), or already connected or connecting, a listening server or an
  /// accepted client: those are left as they are.
  /// Errors are also given to the status handler.
  ErrorPtr startConnect();
  /// Closes a connected socket and reports SocketCommError::Closed to the status handler. Does not
  /// affect a socket that is only connecting or listening.
  void closeConnection();

  bool connected() const { return isConnected && !isClosing; }
  bool connecting() const { return isConnecting; }
  bool connectable() const { return !hostName.empty(); }
  /// The configured host, or for an accepted connection the peer's numeric address ("local" for a
  /// local socket).
  const char* getHost() const { return hostName.c_str(); }
  /// The configured service, or for an accepted connection the peer's numeric port.
  const char* serviceText() const { return serviceName.c_str(); }
  /// The port a listening server is bound to (also when its service was "0"); 0 when not listening or
  /// for a local socket.
  uint16_t boundPort() const;
  /// The server that accepted this connection; null for other sockets and once closed.
  SocketCommPtr getServer() const { return server; }

  /// Numeric address and port of the last datagram's sender; false when none was received.
  bool datagramSender(std::string& address, std::string& port) const;

  size_t transmitBytes(size_t numBytes, const uint8_t* bytes, ErrorPtr& err) override;
  size_t receiveBytes(size_t maxBytes, uint8_t* buffer, ErrorPtr& err) override;
  void clearCallbacks() override;
  void dataExceptionHandler(int fd, int pollFlags) override;

protected:
  /// A connectionless client enables SO_BROADCAST and binds to the target's port on all IPv4
  /// interfaces. Nothing here sets it; closing resets it.
  bool broadcast = false;

private:
  /// A socket address of any family, with its length; length 0 = none.
  struct SocketAddress
  {
    struct sockaddr_storage address;
    socklen_t length = 0;
    const struct sockaddr* sockAddr() const { return reinterpret_cast<const struct sockaddr*>(&address); }
    struct sockaddr* sockAddr() { return reinterpret_cast<struct sockaddr*>(&address); }
  };
  /// One candidate address of a connect.
  struct AddressEntry
  {
    int family;
    int socketType;
    int protocol;
    SocketAddress address;
  };

  bool acceptHandler(int fd, int pollFlags);
  /// After a failed accept() that may fail again at once (above all: out of descriptors or memory),
  /// the listening socket stays readable: it is not polled for a short while. Only the end of that
  /// while resumes accepting; a descriptor freed meanwhile (a connection closing) does not.
  void pauseAccepting(int acceptErrno);
  void adoptAcceptedConnection(int fd, SocketComm& acceptingServer);
  /// On a TCP connection's descriptor: switches Nagle's algorithm off (noDelay) and probes a silent
  /// peer (probeSilentPeer), as asked.
  void applyTcpOptions(int fd);
  ErrorPtr tryNextAddress();
  ErrorPtr startAttempt(const AddressEntry& entry, int& fd);
  void connectionReady(int fd);
  bool connectWatchHandler(int fd, int pollFlags);
  /// Closes the descriptor of a connect in progress.
  void abandonAttempt();
  void doClose();
  void reportStatus(ErrorPtr status);
  /// The error the socket reports, or the one a read already took from it in this dispatch.
  ErrorPtr pendingError(int fd);
  void discardEmptyDatagram(int fd);

  std::string hostName;                       // to connect to; the peer's address when accepted
  std::string serviceName;                    // service, port or socket path; the peer's port when accepted
  int protocolFamily = PF_UNSPEC;
  int socketType = SOCK_STREAM;
  int protocol = 0;                           // 0 = default for family and type
  bool remoteAccess = false;                  // a server binds to all interfaces
  bool connectionLess = false;                // SOCK_DGRAM
  int connectionFd = -1;                      // owned: listening descriptor, or one with a connect pending
  std::vector<AddressEntry> addressList;      // resolved candidates of a connect
  size_t nextAddress = 0;                     // next untried entry of addressList
  SocketAddress datagramTarget;               // where connectionless sends go
  SocketAddress lastDatagramSender;           // source of the last datagram received
  bool isConnecting = false;
  bool isClosing = false;                     // guards against re-entry while closing and reporting
  bool isConnected = false;
  bool isServing = false;
  bool clearCallbacksOnClose = false;
  bool noDelay = false;                       // TCP_NODELAY on connections; a server passes it on
  bool probeSilentPeer = false;               // TCP keepalive on connections; a server passes it on
  SocketCommCallback connectionStatusHandler;
  int maxServerConnections = 1;               // listen backlog
  ServerConnectionCallback serverConnectionHandler;
  TimerTicket acceptResumeTicket = 0;         // set while accepting pauses after a failure
  bool acceptFailing = false;                 // accept() failed since the last success (logged once)
  std::list<SocketCommPtr> clients;           // owned: accepted connections of a server
  SocketCommPtr server;                       // counted back reference of an accepted client
};

} // namespace ruk
