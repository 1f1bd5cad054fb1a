/*
 * Runs a socket as a listening server, an outgoing client or a datagram endpoint, all driven by
 * the main loop, and builds on FdComm for the byte stream itself. startServer binds and watches a
 * listening descriptor; acceptHandler asks serverConnectionHandler for one SocketComm per peer,
 * which adopts the accepted descriptor and stays in `clients` until it closes. startConnect
 * resolves `addressList`, tryNextAddress walks it with non-blocking connects, and
 * connectWatchHandler either hands the descriptor to FdComm through connectionReady or moves on to
 * the next address. `connectionFd` holds only the listening or still-connecting descriptor.
 * Closing always ends in doClose, and `isClosing` keeps status from being reported twice.
 */
#include "rukutils/socket_comm.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/un.h>
#include <unistd.h>

#include "rukutils/logger.hpp"

namespace ruk {

// ---- SocketCommError

namespace {

// Protocol numbers used when no protocol is configured; which one is picked follows the socket
// type in startServer.
constexpr int tcpProtocol = 6;
constexpr int udpProtocol = 17;

// How long a server stops accepting after accept() failed for lack of resources.
constexpr MicroSeconds acceptRetryDelay = 100 * MilliSecond;

// A single "/" is not taken as a path, so it goes on to be looked up as a service name;
// "/tmp/x.sock" is a path.
bool isLocalSocketPath(const std::string& service)
{
  return service.size() >= 2 && service[0] == '/';
}

/// A named service or a decimal port in 1..65535; 0 when neither.
int servicePort(const std::string& service)
{
  // With a null protocol, getservbyname matches a service of any protocol. Its port is in network
  // order. The atoi fallback takes the leading digits, so "8080" gives 8080, "80abc" gives 80, and
  // both "70000" and "abc" give 0.
  const struct servent* entry = getservbyname(service.c_str(), nullptr);
  if (entry) return ntohs(static_cast<uint16_t>(entry->s_port));
  const int port = atoi(service.c_str());
  return port > 0 && port <= 0xFFFF ? port : 0;
}

/// The path is cut to what fits, always NUL-terminated.
socklen_t fillLocalAddress(struct sockaddr_storage& storage, const std::string& path)
{
  // Zeroing first matters: strncpy copies at most size - 1 bytes, so the last byte of sun_path
  // keeps its NUL even when the path is cut. The full sockaddr_un size is returned, not one based
  // on the path's length.
  memset(&storage, 0, sizeof(storage));
  struct sockaddr_un* local = reinterpret_cast<struct sockaddr_un*>(&storage);
  local->sun_family = AF_LOCAL;
  strncpy(local->sun_path, path.c_str(), sizeof(local->sun_path) - 1);
  return sizeof(struct sockaddr_un);
}

/// The socket's pending error; null when there is none.
ErrorPtr socketError(int fd)
{
  // SO_ERROR also clears the pending error. A failing getsockopt is itself reported as an error,
  // so callers treat the socket as failed.
  int status = 0;
  socklen_t length = sizeof(status);
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &status, &length) < 0) {
    return SysError::fromErrno("Cant get socket error status: ");
  }
  return SysError::err(status, "Socket Error status: ");
}

/// Whether the descriptor is a TCP connection: other sockets know no TCP_NODELAY nor TCP keepalive.
bool isTcpConnection(int fd)
{
  // A local stream socket fails the family test, and a UDP socket fails the SO_TYPE test.
  struct sockaddr_storage address;
  socklen_t length = sizeof(address);
  if (getsockname(fd, reinterpret_cast<struct sockaddr*>(&address), &length) != 0) return false;
  if (address.ss_family != AF_INET && address.ss_family != AF_INET6) return false;
  int type = 0;
  socklen_t typeLength = sizeof(type);
  return getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &typeLength) == 0 && type == SOCK_STREAM;
}

} // namespace

// ---- construction and configuration

SocketComm::SocketComm(MainLoop& mainLoop) : FdComm(mainLoop) {}

// doClose is skipped when the object is destroyed from inside a close that is already running.
SocketComm::~SocketComm()
{
  if (!isClosing) doClose();
  mainLoop.cancelTimer(acceptResumeTicket);
  // a descriptor still open here would outlive the handler that captured this object
  if (connectionFd >= 0) {
    mainLoop.unwatchFd(connectionFd);
    close(connectionFd);
    connectionFd = -1;
  }
}

// closeConnection acts only on a connected socket. Null strings become empty, and only SOCK_DGRAM
// makes the object connectionless.
void SocketComm::configure(const char* hostNameOrAddress, const char* serviceOrPortOrSocket, int type, int family,
  int proto)
{
  closeConnection();
  hostName = hostNameOrAddress ? hostNameOrAddress : "";
  serviceName = serviceOrPortOrSocket ? serviceOrPortOrSocket : "";
  socketType = type;
  protocolFamily = family;
  protocol = proto;
  connectionLess = type == SOCK_DGRAM;
}

// Clears this class's two handlers before the base class's own handlers.
void SocketComm::clearCallbacks()
{
  connectionStatusHandler = nullptr;
  serverConnectionHandler = nullptr;
  FdComm::clearCallbacks();
}

// ---- server

ErrorPtr SocketComm::startServer(ServerConnectionCallback connectionHandler, int maxConnections)
{
  // A second call while serving succeeds without replacing the handler. An unspecified family
  // becomes PF_LOCAL for a path and PF_INET otherwise, never PF_INET6.
  if (isServing) return ErrorPtr();
  maxServerConnections = maxConnections;
  if (protocolFamily == PF_UNSPEC) protocolFamily = isLocalSocketPath(serviceName) ? PF_LOCAL : PF_INET;
  ErrorPtr err;
  SocketAddress local;
  int proto = protocol;
  if (protocolFamily == PF_INET || protocolFamily == PF_INET6) {
    const int port = servicePort(serviceName);
    // The address is still filled in, but the error stops socket creation below.
    if (port == 0) err = SocketCommError::err(SocketCommError::CannotResolve, "Unknown service/port name");
    memset(&local.address, 0, sizeof(local.address));
    if (protocolFamily == PF_INET) {
      struct sockaddr_in* in = reinterpret_cast<struct sockaddr_in*>(&local.address);
      in->sin_family = AF_INET;
      in->sin_addr.s_addr = htonl(remoteAccess ? INADDR_ANY : INADDR_LOOPBACK);
      in->sin_port = htons(static_cast<uint16_t>(port));
      local.length = sizeof(*in);
    }
    else {
      struct sockaddr_in6* in6 = reinterpret_cast<struct sockaddr_in6*>(&local.address);
      in6->sin6_family = AF_INET6;
      in6->sin6_addr = remoteAccess ? in6addr_any : in6addr_loopback;
      in6->sin6_port = htons(static_cast<uint16_t>(port));
      local.length = sizeof(*in6);
    }
    // With protocol 0, SOCK_STREAM gets TCP and any other type gets UDP.
    if (proto == 0) proto = socketType == SOCK_STREAM ? tcpProtocol : udpProtocol;
  }
  else if (protocolFamily == PF_LOCAL) {
    local.length = fillLocalAddress(local.address, serviceName);
    proto = 0;
  }
  else {
    err = SocketCommError::err(SocketCommError::Unsupported, "Unsupported protocol family");
  }
  int fd = -1;
  // Each stage runs only if all earlier ones succeeded. On any failure the descriptor is closed,
  // so nothing stays half-open.
  if (Error::succeeded(err)) {
    fd = socket(protocolFamily, socketType, proto);
    if (fd < 0) err = SysError::fromErrno("Cannot create server socket: ");
  }
  if (Error::succeeded(err)) {
    const int one = 1;
    // SO_REUSEADDR lets a restarted server bind a port that still has connections in TIME_WAIT.
    // Only stream sockets listen, with maxServerConnections as the backlog; a datagram server is
    // only bound.
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) < 0) {
      err = SysError::fromErrno("Cannot setsockopt(SO_REUSEADDR): ");
    }
    else if (bind(fd, local.sockAddr(), local.length) < 0) {
      err = SysError::fromErrno("Cannot bind socket (server already running?): ");
    }
    else if (socketType == SOCK_STREAM && listen(fd, maxServerConnections) < 0) {
      err = SysError::fromErrno("Cannot listen on socket: ");
    }
  }
  if (Error::notOK(err)) {
    if (fd >= 0) close(fd);
    LOG(LOG_ERR_LVL, "Cannot start server on %s: %s", serviceName.c_str(), err->description().c_str());
    return err;
  }
  // The listening descriptor stays in connectionFd and is not passed to FdComm. Only POLLIN is
  // watched, and each readiness event accepts one connection.
  makeNonBlocking(fd);
  connectionFd = fd;
  isServing = true;
  serverConnectionHandler = std::move(connectionHandler);
  mainLoop.watchFd(fd, POLLIN, [this](int f, int events) { return acceptHandler(f, events); });
  return ErrorPtr();
}

bool SocketComm::acceptHandler(int fd, int pollFlags)
{
  // Error or hang-up flags on the listening socket are ignored here.
  if ((pollFlags & POLLIN) == 0) return true;
  SocketCommPtr keepAlive(this);   // the connection handler may drop the last outside reference
  SocketAddress peer;
  peer.length = sizeof(peer.address);
  const int clientFd = accept(fd, peer.sockAddr(), &peer.length);
  if (clientFd < 0) {
    const int acceptErrno = errno;
    // nothing pending any more, or a connection that failed on its own: the next one may succeed
    if (acceptErrno == EAGAIN || acceptErrno == EWOULDBLOCK || acceptErrno == EINTR ||
        acceptErrno == ECONNABORTED) {
      return true;
    }
    // Other errors, such as running out of descriptors, would make poll report the same pending
    // connection again at once.
    pauseAccepting(acceptErrno);
    return true;
  }
  // Resets the flag so the next series of failures is logged again.
  acceptFailing = false;
  // Numeric names only, so no lookup blocks the loop. They are used for logging and become the
  // client's hostName and serviceName.
  std::string peerHost = "<unknown>";
  std::string peerPort = "<unknown>";
  if (protocolFamily == PF_LOCAL) {
    peerHost = "local";
    peerPort = "local_socket";
  }
  else {
    char hostBuffer[NI_MAXHOST];
    char serviceBuffer[NI_MAXSERV];
    if (getnameinfo(peer.sockAddr(), peer.length, hostBuffer, sizeof(hostBuffer), serviceBuffer,
          sizeof(serviceBuffer), NI_NUMERICHOST | NI_NUMERICSERV) == 0) {
      peerHost = hostBuffer;
      peerPort = serviceBuffer;
    }
  }
  SocketCommPtr client;
  if (serverConnectionHandler) {
    ServerConnectionCallback handler = serverConnectionHandler;   // may replace itself
    client = handler(keepAlive);
  }
  // an object that already has a descriptor cannot take another one
  if (client && (client == keepAlive || client->getFd() >= 0 || client->connectionFd >= 0)) client.reset();
  // A refused peer is shut down and closed, so it sees the connection end rather than hang.
  if (!client) {
    LOG(LOG_NOTICE_LVL, "Connection not accepted from %s:%s - shut down", peerHost.c_str(), peerPort.c_str());
    shutdown(clientFd, SHUT_RDWR);
    close(clientFd);
    return true;
  }
  client->hostName = peerHost;
  client->serviceName = peerPort;
  // Listed before adoption: if the client's status handler closes it at once, doClose finds it in
  // the list and removes it again.
  clients.push_back(client);
  LOG(LOG_DEBUG_LVL, "New client connection accepted from %s:%s (now %lu connections)", peerHost.c_str(),
    peerPort.c_str(), static_cast<unsigned long>(clients.size()));
  client->adoptAcceptedConnection(clientFd, *this);
  return true;
}

// Logs only the first failure of a series. `acceptFailing` is cleared by a successful accept or by
// doClose.
void SocketComm::pauseAccepting(int acceptErrno)
{
  if (!acceptFailing) {
    acceptFailing = true;
    LOG(LOG_ERR_LVL, "Cannot accept connections on %s: %s - retrying every %lld mS", serviceName.c_str(),
      strerror(acceptErrno), acceptRetryDelay / MilliSecond);
  }
  // Stops watching POLLIN because poll would keep reporting the pending connection and spin.
  // replaceTimer keeps a single resume timer however often accept fails.
  mainLoop.updateFdEvents(connectionFd, 0, POLLIN);
  mainLoop.replaceTimer(acceptResumeTicket, [this](MLTimer&, MicroSeconds) {
    acceptResumeTicket = 0;
    // The server may have stopped during the delay, so watching is resumed only while it still
    // serves.
    if (isServing && connectionFd >= 0) mainLoop.updateFdEvents(connectionFd, POLLIN, 0);
  }, acceptRetryDelay);
}

void SocketComm::adoptAcceptedConnection(int fd, SocketComm& acceptingServer)
{
  SocketCommPtr keepAlive(this);
  makeNonBlocking(fd);
  // Each TCP option is on if either the client object or the server asks for it.
  noDelay = noDelay || acceptingServer.noDelay;
  probeSilentPeer = probeSilentPeer || acceptingServer.probeSilentPeer;
  applyTcpOptions(fd);
  // Lets doClose remove this client from the server's list.
  server = &acceptingServer;
  // the handlers installed by the server connection handler take effect at once
  setFd(fd);
  isConnecting = false;
  isConnected = true;
  // A null status tells the handler that the connection is up.
  reportStatus(ErrorPtr());
}

// ---- client

ErrorPtr SocketComm::startConnect()
{
  // Does nothing, and reports no error, while a connect is running, a connection is up, the object
  // serves, or it is a server's client.
  if (isConnected || isConnecting || isServing || server) return ErrorPtr();
  SocketCommPtr keepAlive(this);   // the status handler may drop the last outside reference
  addressList.clear();
  nextAddress = 0;
  if (protocolFamily == PF_UNSPEC && isLocalSocketPath(serviceName)) protocolFamily = PF_LOCAL;
  ErrorPtr err;
  if (protocolFamily == PF_LOCAL) {
    LOG(LOG_DEBUG_LVL, "Initiating local socket %s connection", serviceName.c_str());
    hostName = "local";
    AddressEntry entry;
    entry.family = protocolFamily;
    entry.socketType = socketType;
    entry.protocol = protocol;
    // A local socket has exactly one address to try.
    entry.address.length = fillLocalAddress(entry.address.address, serviceName);
    addressList.push_back(entry);
  }
  else if (hostName.empty()) {
    err = SocketCommError::err(SocketCommError::NoParams, "Missing connection parameters");
  }
  else {
    struct addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    hints.ai_flags = 0;
    hints.ai_family = protocolFamily;
    hints.ai_socktype = socketType;
    hints.ai_protocol = protocol;
    struct addrinfo* found = nullptr;
    const int res = getaddrinfo(hostName.c_str(), serviceName.c_str(), &hints, &found);
    if (res != 0) {
      err = SocketCommError::err(SocketCommError::CannotResolve, "getaddrinfo error %d: %s", res, gai_strerror(res));
      LOG(LOG_DEBUG_LVL, "SocketComm: getaddrinfo failed: %s", err->description().c_str());
    }
    else {
      for (const struct addrinfo* ai = found; ai; ai = ai->ai_next) {
        // Skips entries too large for the storage, so memcpy below stays inside it.
        if (ai->ai_addrlen > sizeof(struct sockaddr_storage)) continue;
        AddressEntry entry;
        entry.family = ai->ai_family;
        entry.socketType = ai->ai_socktype;
        entry.protocol = ai->ai_protocol;
        memcpy(&entry.address.address, ai->ai_addr, ai->ai_addrlen);
        entry.address.length = ai->ai_addrlen;
        addressList.push_back(entry);
      }
      freeaddrinfo(found);
    }
  }
  if (Error::succeeded(err)) {
    LOG(LOG_DEBUG_LVL, "Initiating connection to %s:%s", hostName.c_str(), serviceName.c_str());
    err = tryNextAddress();
  }
  // Every failure goes to the status handler and is also returned to the caller.
  if (Error::notOK(err)) reportStatus(err);
  return err;
}

ErrorPtr SocketComm::tryNextAddress()
{
  // Any connect still in progress is dropped before a new descriptor is made.
  abandonAttempt();
  datagramTarget.length = 0;
  lastDatagramSender.length = 0;
  ErrorPtr err;
  int fd = -1;
  bool started = false;
  // Tries entries in order until one starts. A failed entry's descriptor is closed, and only the
  // last failure's error survives. Example: with two addresses where socket() fails for the first,
  // the second is tried and nextAddress ends at 2.
  while (nextAddress < addressList.size() && !started) {
    err.reset();
    const AddressEntry& entry = addressList[nextAddress];
    err = startAttempt(entry, fd);
    started = Error::succeeded(err);
    if (!started && fd >= 0) {
      close(fd);
      fd = -1;
    }
    nextAddress++;
  }
  // A datagram socket needs no handshake, so it is ready at once.
  if (started && connectionLess) {
    LOG(LOG_DEBUG_LVL, "Connectionless socket ready for address family = %d, protocol = %d", protocolFamily,
      protocol);
    addressList.clear();
    nextAddress = 0;
    connectionReady(fd);
    return ErrorPtr();
  }
  if (started) {
    // Completion of a non-blocking connect shows up as writability, so POLLOUT is watched.
    isConnecting = true;
    connectionFd = fd;
    mainLoop.watchFd(fd, POLLOUT, [this](int f, int events) { return connectWatchHandler(f, events); });
  }
  else {
    // An empty address list leaves no error to report, so a generic one is made up.
    if (Error::succeeded(err)) {
      err = SocketCommError::err(SocketCommError::NoConnection, "No connection could be established");
    }
    LOG(LOG_DEBUG_LVL, "Cannot initiate connection to %s:%s - %s", hostName.c_str(), serviceName.c_str(),
      err->description().c_str());
  }
  // An exhausted list is cleared, so connectWatchHandler sees no further address and gives up.
  if (nextAddress >= addressList.size()) {
    addressList.clear();
    nextAddress = 0;
  }
  return err;
}

// On failure `fd` may still be open; tryNextAddress closes it.
ErrorPtr SocketComm::startAttempt(const AddressEntry& entry, int& fd)
{
  fd = socket(entry.family, entry.socketType, entry.protocol);
  if (fd < 0) return SysError::fromErrno("Cannot create client socket: ");
  makeNonBlocking(fd);
  if (connectionLess) {
    // Binds to the target's port on all addresses, so broadcast replies sent to that port reach
    // this socket. If the port cannot be found, the socket stays unbound.
    if (broadcast) {
      const int one = 1;
      if (setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof(one)) < 0) {
        return SysError::fromErrno("Cannot setsockopt(SO_BROADCAST): ");
      }
      char serviceBuffer[NI_MAXSERV];
      int port = 0;
      if (getnameinfo(entry.address.sockAddr(), entry.address.length, nullptr, 0, serviceBuffer,
            sizeof(serviceBuffer), NI_NUMERICSERV) == 0 && sscanf(serviceBuffer, "%d", &port) == 1) {
        struct sockaddr_in any;
        memset(&any, 0, sizeof(any));
        any.sin_family = AF_INET;
        any.sin_addr.s_addr = htonl(INADDR_ANY);
        any.sin_port = htons(static_cast<uint16_t>(port));
        if (bind(fd, reinterpret_cast<struct sockaddr*>(&any), sizeof(any)) < 0) {
          return SysError::fromErrno("Cannot bind to INADDR_ANY: ");
        }
      }
    }
    datagramTarget = entry.address;
    return ErrorPtr();
  }
  const int res = connect(fd, entry.address.sockAddr(), entry.address.length);
  // errno is saved before LOG can change it.
  const int connectErrno = errno;
  LOG(LOG_DEBUG_LVL, "- Attempting connection with address family = %d, protocol = %d", entry.family,
    entry.protocol);
  // A non-blocking connect normally returns EINPROGRESS; a result of 0 means it finished at once.
  if (res == 0 || connectErrno == EINPROGRESS) return ErrorPtr();
  return SysError::err(connectErrno, "Cannot connect: ");
}

void SocketComm::applyTcpOptions(int fd)
{
  // Skips the address lookups when no option is wanted.
  if ((!noDelay && !probeSilentPeer) || !isTcpConnection(fd)) return;
  const int one = 1;
  if (noDelay && setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one)) != 0) {
    // the connection still works, only small writes may wait for the peer's acknowledgements
    LOG(LOG_WARNING_LVL, "Cannot setsockopt(TCP_NODELAY) for %s:%s: %s", hostName.c_str(), serviceName.c_str(),
      strerror(errno));
  }
  if (!probeSilentPeer) return;
  const int idle = keepAliveIdleSeconds;
  const int interval = keepAliveIntervalSeconds;
  const int probes = keepAliveProbes;
  // The keepalive timings are set before keepalive is switched on. The first failing call stops
  // the rest.
  if (setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof(idle)) != 0 ||
      setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof(interval)) != 0 ||
      setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof(probes)) != 0 ||
      setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof(one)) != 0) {
    // the connection still works, only a peer that vanishes without closing is not noticed
    LOG(LOG_WARNING_LVL, "Cannot enable TCP keepalive for %s:%s: %s", hostName.c_str(), serviceName.c_str(),
      strerror(errno));
  }
}

void SocketComm::connectionReady(int fd)
{
  isConnected = true;
  isConnecting = false;
  // The descriptor now belongs to FdComm through setFd, so it no longer counts as a connect in
  // progress.
  connectionFd = -1;
  applyTcpOptions(fd);
  // registered before the status handler runs, so text sent from inside it goes out
  setFd(fd);
  reportStatus(ErrorPtr());
}

bool SocketComm::connectWatchHandler(int fd, int pollFlags)
{
  SocketCommPtr keepAlive(this);
  ErrorPtr err;
  // Writability is trusted only while a connect is running, and SO_ERROR then tells whether the
  // connect worked.
  if ((pollFlags & POLLOUT) && isConnecting) {
    err = socketError(fd);
  }
  else if (pollFlags & POLLHUP) {
    err = SocketCommError::err(SocketCommError::HungUp, "Connection HUP while opening (= connection rejected)");
  }
  else if (pollFlags & POLLERR) {
    err = socketError(fd);
  }
  else {
    return true;   // nothing that tells how the connect went
  }
  if (Error::succeeded(err)) {
    addressList.clear();
    nextAddress = 0;
    LOG(LOG_DEBUG_LVL, "Connection to %s:%s established", hostName.c_str(), serviceName.c_str());
    connectionReady(fd);
    return true;
  }
  LOG(LOG_DEBUG_LVL, "- Connection attempt failed: %s", err->description().c_str());
  if (nextAddress < addressList.size()) {
    // tryNextAddress gives up this attempt's descriptor before starting the next one.
    err = tryNextAddress();
    if (Error::succeeded(err)) return true;   // the next address is being tried
  }
  else {
    abandonAttempt();   // nothing left to try: the reason of this last attempt is the one to report
  }
  LOG(LOG_WARNING_LVL, "Connection to %s:%s failed: %s", hostName.c_str(), serviceName.c_str(),
    err->description().c_str());
  addressList.clear();
  nextAddress = 0;
  reportStatus(err);
  // the handler may have started a new connect; that one stays
  if (!isConnecting && !isConnected) doClose();
  return true;
}

void SocketComm::abandonAttempt()
{
  // Acts only on a connect still in progress; an established descriptor belongs to FdComm.
  if (!isConnecting || connectionFd < 0) return;
  mainLoop.unwatchFd(connectionFd);
  close(connectionFd);
  connectionFd = -1;
  isConnecting = false;
}

// ---- datagrams

size_t SocketComm::transmitBytes(size_t numBytes, const uint8_t* bytes, ErrorPtr& err)
{
  if (!connectionLess) return FdComm::transmitBytes(numBytes, bytes, err);
  if (dataFd < 0) return 0;
  // MSG_NOSIGNAL keeps a failing send from raising SIGPIPE.
  const ssize_t sent = sendto(dataFd, bytes, numBytes, MSG_NOSIGNAL, datagramTarget.sockAddr(),
    datagramTarget.length);
  if (sent < 0) {
    err = SysError::fromErrno("SocketComm::transmitBytes (connectionless): ");
    return 0;
  }
  return static_cast<size_t>(sent);
}

size_t SocketComm::receiveBytes(size_t maxBytes, uint8_t* buffer, ErrorPtr& err)
{
  if (!connectionLess) return FdComm::receiveBytes(maxBytes, buffer, err);
  // Returns early without calling recvfrom, so no datagram is taken off the socket.
  if (dataFd < 0 || maxBytes == 0) return 0;
  SocketAddress sender;
  sender.length = sizeof(sender.address);
  const ssize_t got = recvfrom(dataFd, buffer, maxBytes, 0, sender.sockAddr(), &sender.length);
  if (got < 0) {
    // EAGAIN only means no datagram is waiting. Any other errno is reported, and the sender stays
    // as it was.
    if (errno != EAGAIN) err = SysError::fromErrno("SocketComm::receiveBytes: ");
    return 0;
  }
  lastDatagramSender = sender;
  return static_cast<size_t>(got);
}

uint16_t SocketComm::boundPort() const
{
  // Reads the port the kernel actually bound; 0 for a non-serving object or a local socket.
  if (connectionFd < 0 || !isServing) return 0;
  struct sockaddr_storage address;
  socklen_t length = sizeof(address);
  if (getsockname(connectionFd, reinterpret_cast<struct sockaddr*>(&address), &length) != 0) return 0;
  if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<struct sockaddr_in*>(&address)->sin_port);
  if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<struct sockaddr_in6*>(&address)->sin6_port);
  return 0;
}


bool SocketComm::datagramSender(std::string& address, std::string& port) const
{
  // Length 0 means no datagram has arrived since the last connect or close.
  if (lastDatagramSender.length == 0) return false;
  char hostBuffer[NI_MAXHOST];
  char serviceBuffer[NI_MAXSERV];
  if (getnameinfo(lastDatagramSender.sockAddr(), lastDatagramSender.length, hostBuffer, sizeof(hostBuffer),
        serviceBuffer, sizeof(serviceBuffer), NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    return false;
  }
  address = hostBuffer;
  port = serviceBuffer;
  return true;
}

void SocketComm::discardEmptyDatagram(int fd)
{
  uint8_t unused;
  SocketAddress sender;
  sender.length = sizeof(sender.address);
  // Reading the empty datagram takes it off the socket; otherwise poll would keep reporting POLLIN
  // for it.
  if (recvfrom(fd, &unused, sizeof(unused), 0, sender.sockAddr(), &sender.length) >= 0) lastDatagramSender = sender;
}

// ---- closing

void SocketComm::dataExceptionHandler(int fd, int pollFlags)
{
  SocketCommPtr keepAlive(this);
  LOG(LOG_DEBUG_LVL, "SocketComm::dataExceptionHandler(fd==%d, pollflags==0x%X)", fd, pollFlags);
  // A close already running reports its own status.
  if (isClosing) return;
  ErrorPtr err;
  if (pollFlags & POLLHUP) {
    err = SocketCommError::err(SocketCommError::HungUp, "Connection closed (HUP)");
  }
  else if (pollFlags & POLLIN) {
    if (connectionLess) {
      // an empty datagram is a datagram, not a hang-up: anyone could otherwise close the endpoint
      discardEmptyDatagram(fd);
      return;
    }
    // A stream that is readable but has no data has reached end of stream or has an error. The
    // pending error wins, and otherwise it counts as a hang-up.
    err = pendingError(fd);
    if (Error::succeeded(err)) {
      err = SocketCommError::err(SocketCommError::HungUp,
        "Connection closed (POLLIN but no data -> interpreted as HUP)");
    }
    LOG(LOG_DEBUG_LVL, "Connection to %s:%s has POLLIN but no data; error: %s", hostName.c_str(),
      serviceName.c_str(), err->description().c_str());
  }
  else if (pollFlags & POLLERR) {
    err = pendingError(fd);
    // the handler must not take a closing socket for a successful one
    if (Error::succeeded(err)) err = SocketCommError::err(SocketCommError::HungUp, "Connection closed (HUP)");
    LOG(LOG_WARNING_LVL, "Connection to %s:%s reported error: %s", hostName.c_str(), serviceName.c_str(),
      err->description().c_str());
  }
  else {
    return;
  }
  // reported as closing, so the handler sees the connection gone and is told only once
  isClosing = true;
  reportStatus(err);
  doClose();
}

ErrorPtr SocketComm::pendingError(int fd)
{
  // a read that met the error has taken it from the socket already
  if (readyReadErrno() != 0) return SysError::err(readyReadErrno(), "Socket Error status: ");
  return socketError(fd);
}

void SocketComm::closeConnection()
{
  // Setting isClosing before reporting means dataExceptionHandler and doClose report nothing more
  // for this close.
  if (!isConnected || isClosing) return;
  SocketCommPtr keepAlive(this);
  isClosing = true;
  LOG(LOG_DEBUG_LVL, "Connection with %s:%s explicitly closing", hostName.c_str(), serviceName.c_str());
  reportStatus(SocketCommError::err(SocketCommError::Closed, "Connection closed"));
  doClose();
}

void SocketComm::doClose()
{
  // Held true for the whole teardown, so handlers called from here do not start another close.
  isClosing = true;
  if (isServing) {
    mainLoop.cancelTimer(acceptResumeTicket);
    acceptFailing = false;
    // Pauses and the retry timer end together with the listening socket.
    if (connectionFd >= 0) {
      mainLoop.unwatchFd(connectionFd);
      close(connectionFd);
      connectionFd = -1;
    }
    isServing = false;
    while (!clients.empty()) {
      // taken off the list first, so an entry that is no longer connected cannot stall the loop
      SocketCommPtr client = clients.front();
      clients.pop_front();
      // Each client is already off the list, so its own doClose finds nothing to remove from it.
      client->closeConnection();
      client->clearCallbacks();
    }
  }
  else if (isConnected || isConnecting) {
    // closeFd releases FdComm's descriptor, and abandonAttempt releases a connect descriptor if
    // one is still pending.
    closeFd();
    abandonAttempt();
    isConnected = false;
    isConnecting = false;
    broadcast = false;
    if (server) {
      SocketComm* self = this;
      server->clients.remove_if([self](const SocketCommPtr& c) { return c.get() == self; });
      LOG(LOG_DEBUG_LVL, "Client connection terminated (now %lu connections)",
        static_cast<unsigned long>(server->clients.size()));
      server.reset();
    }
  }
  datagramTarget.length = 0;
  lastDatagramSender.length = 0;
  if (clearCallbacksOnClose) clearCallbacks();
  // Cleared at the end, so the object can connect and close again later.
  isClosing = false;
}

void SocketComm::reportStatus(ErrorPtr status)
{
  if (!connectionStatusHandler) return;
  // A fresh SocketCommPtr is handed over, and the copy keeps the running handler alive even if it
  // replaces itself.
  SocketCommCallback handler = connectionStatusHandler;   // may replace or clear itself
  handler(SocketCommPtr(this), status);
}

} // namespace ruk
