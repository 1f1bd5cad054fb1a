/*
 * Opens and keeps a byte-stream connection to either a local terminal device, switched to raw mode
 * through termios, or a TCP host, and hands the open descriptor to FdComm for polling.
 * setConnectionSpecification turns a text into path, port and line parameters and closes any open
 * connection; requestConnection or establishConnection then opens it with those settings. A failed
 * request, a hang-up or a line error sets the reconnecting flag, and a single timer held in
 * reconnectTicket drives reconnectHandler until an attempt succeeds or closeConnection ends
 * retrying. The terminal settings taken at open are put back at close.
 */
#include "rukutils/serial_comm.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "rukutils/logger.hpp"
#include "rukutils/string_utils.hpp"

namespace ruk {

namespace {

// Only the first background attempt after a failed request waits this long; every later attempt,
// including those after a failed immediate reopen, waits retryInterval.
constexpr MicroSeconds firstRetryDelay = 5 * Second;
constexpr MicroSeconds retryInterval = 15 * Second;

struct BaudRate
{
  int baud;
  speed_t speed;
};

// Only these rates can open a device; any other value, such as 14400, fails in openSerialDevice
// before the path is opened.
const BaudRate baudRates[] = {
  { 50, B50 }, { 75, B75 }, { 110, B110 }, { 134, B134 }, { 150, B150 }, { 200, B200 }, { 300, B300 },
  { 600, B600 }, { 1200, B1200 }, { 1800, B1800 }, { 2400, B2400 }, { 4800, B4800 }, { 9600, B9600 },
  { 19200, B19200 }, { 38400, B38400 }, { 57600, B57600 }, { 115200, B115200 }, { 230400, B230400 }
};

bool speedForBaudRate(int baud, speed_t& speed)
{
  for (const BaudRate& entry : baudRates) {
    if (entry.baud == baud) {
      speed = entry.speed;
      return true;
    }
  }
  return false;
}

// Any size other than 5, 6 or 7, such as an unusual value like 9, falls back to 8 bits.
tcflag_t characterSizeFlag(int bits)
{
  switch (bits) {
    case 5: return CS5;
    case 6: return CS6;
    case 7: return CS7;
    default: return CS8;
  }
}

} // namespace

SerialComm::SerialComm(MainLoop& mainLoop) : FdComm(mainLoop)
{
  memset(&oldTermIO, 0, sizeof(oldTermIO));
}

SerialComm::~SerialComm()
{
  closeConnection();
}

// MARK: - configuration

void SerialComm::setConnectionSpecification(const char* connectionSpec, uint16_t defaultPort,
  const char* defaultCommParams)
{
  // Null or empty text leaves every setting as it is, but the connection is still closed below.
  if (connectionSpec && *connectionSpec) {
    if (connectionSpec[0] == '/') {
      // The first ':' splits path from parameters: "/dev/ttyS0:19200,7,E,2,H" gives path
      // "/dev/ttyS0" and parameters "19200,7,E,2,H".
      const char* colon = strchr(connectionSpec, ':');
      if (colon) {
        path.assign(connectionSpec, static_cast<size_t>(colon - connectionSpec));
        parseCommParams(colon + 1);
      }
      else {
        path = connectionSpec;
        if (defaultCommParams) parseCommParams(defaultCommParams);
      }
    }
    else {
      // Preset so that a text without a port, or with one parseHostPort cannot read, ends on
      // defaultPort; line parameters are not touched for hosts.
      port = defaultPort;
      parseHostPort(connectionSpec, &path, &port);
    }
  }
  // Closing in every case means an open line never runs with settings other than the stored ones.
  closeConnection();
}

void SerialComm::parseCommParams(const char* params)
{
  // Fields are taken in fixed order from the comma-separated text; a missing field, or one sscanf
  // cannot read, keeps its current value, so "4800" changes only the baud rate.
  const char* cursor = params;
  std::string field;
  int number;
  // baud rate
  if (nextToken(cursor, field, ',', false) && sscanf(field.c_str(), "%d", &number) == 1) baud = number;
  // character size
  if (nextToken(cursor, field, ',', false) && sscanf(field.c_str(), "%d", &number) == 1) charSize = number;
  // parity: E(ven), O(dd), anything else none
  if (nextToken(cursor, field, ',', false) && !field.empty()) {
    // Any non-empty third field turns parity off first, and only 'E' or 'O' turns it back on, so
    // "N" or "X" both mean none.
    parity = false;
    if (field[0] == 'E') {
      parity = true;
      evenParity = true;
    }
    else if (field[0] == 'O') {
      parity = true;
      evenParity = false;
    }
  }
  // stop bits
  if (nextToken(cursor, field, ',', false) && !field.empty()) twoStopBits = field[0] == '2';
  // handshake: H(ardware) or none
  if (nextToken(cursor, field, ',', false) && !field.empty()) hardwareHandshake = field[0] == 'H';
}

// MARK: - opening and closing

bool SerialComm::requestConnection()
{
  ErrorPtr err = establishConnection();
  if (Error::succeeded(err)) return true;
  // reconnecting is already set while background retries run, so repeated failing requests neither
  // log again nor start a second timer.
  if (!reconnecting) {
    LOG(LOG_ERR_LVL, "SerialComm: requestConnection() could not open connection now: %s -> entering background retry mode",
      err->description().c_str());
    reconnecting = true;
    scheduleReconnect(firstRetryDelay);
  }
  return false;
}

ErrorPtr SerialComm::establishConnection()
{
  // An open connection counts as success untouched; settings changed since it opened apply only
  // after closeConnection.
  if (connectionOpen) return ErrorPtr();
  // Decided at each open from the current path, so line control and closeConnection know whether
  // termios applies.
  serialDevice = !path.empty() && path[0] == '/';
  ErrorPtr err = serialDevice ? openSerialDevice() : openTcpConnection();
  if (Error::notOK(err)) return err;
  connectionOpen = true;
  // polls for input as soon as a receive handler is set
  setFd(connectionFd);
  // Success ends retry mode and cancels any pending attempt, whether this open came from a request
  // or from the timer.
  reconnecting = false;
  mainLoop.cancelTimer(reconnectTicket);
  return ErrorPtr();
}

ErrorPtr SerialComm::openSerialDevice()
{
  speed_t speed;
  // Checked before open so an unsupported rate never touches the device.
  if (!speedForBaudRate(baud, speed)) return SerialCommError::err(SerialCommError::UnknownBaudRate);
  const int fd = open(path.c_str(), O_RDWR | O_NOCTTY);
  if (fd < 0) return SysError::fromErrno("Cannot open serial port: ");
  // a path that is no terminal (a file, /dev/null) has no line settings to take or restore
  if (tcgetattr(fd, &oldTermIO) != 0) return closedAfterFailure(fd, "Cannot configure serial port: ");
  // raw mode: no line editing, no echo, no translation; a read returns as soon as one byte is there
  struct termios newTermIO;
  memset(&newTermIO, 0, sizeof(newTermIO));
  // CLOCAL ignores the modem status lines and CREAD enables the receiver.
  newTermIO.c_cflag = characterSizeFlag(charSize) | CREAD | CLOCAL;
  if (twoStopBits) newTermIO.c_cflag |= CSTOPB;
  if (parity) {
    newTermIO.c_cflag |= PARENB;
    if (!evenParity) newTermIO.c_cflag |= PARODD;
  }
  if (hardwareHandshake) newTermIO.c_cflag |= CRTSCTS;
  // With parity on, INPCK checks incoming parity; without it, IGNPAR ignores bytes with framing or
  // parity errors.
  newTermIO.c_iflag = parity ? INPCK : IGNPAR;
  newTermIO.c_oflag = 0;
  newTermIO.c_lflag = 0;
  newTermIO.c_cc[VTIME] = 0;
  newTermIO.c_cc[VMIN] = 1;
  cfsetspeed(&newTermIO, speed);
  // Discards bytes received but not yet read, so reading starts under the new settings.
  tcflush(fd, TCIFLUSH);
  if (tcsetattr(fd, TCSANOW, &newTermIO) != 0) return closedAfterFailure(fd, "Cannot configure serial port: ");
  // Stored only after both termios calls succeeded; every failure path has closed the descriptor.
  connectionFd = fd;
  return ErrorPtr();
}

ErrorPtr SerialComm::closedAfterFailure(int fd, const char* context)
{
  int code = errno;   // before close can change it
  close(fd);
  // never a success: the caller would take the closed descriptor for an open line
  return SysError::err(code != 0 ? code : EIO, context);
}

ErrorPtr SerialComm::openTcpConnection()
{
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return SysError::fromErrno("Cannot create socket: ");
  struct addrinfo hints;
  memset(&hints, 0, sizeof(hints));
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo* found = nullptr;
  // Asks only for IPv4 stream addresses to match the AF_INET socket; the first result is used.
  if (getaddrinfo(path.c_str(), nullptr, &hints, &found) != 0 || !found) {
    if (found) freeaddrinfo(found);
    close(fd);
    return SerialCommError::err(SerialCommError::UnknownHost);
  }
  struct sockaddr_in address;
  memcpy(&address, found->ai_addr, sizeof(address));
  freeaddrinfo(found);
  // No service was given to getaddrinfo, so the port from the specification is filled in here in
  // network byte order.
  address.sin_port = htons(port);
  // blocks the loop until the converter answers or refuses
  if (connect(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof(address)) < 0) {
    ErrorPtr err = SysError::fromErrno("Cannot open socket: ");
    close(fd);
    return err;
  }
  connectionFd = fd;
  return ErrorPtr();
}

void SerialComm::closeConnection()
{
  // Retry mode and its timer end even when nothing is open; this is how closing stops background
  // retries after a failed request.
  reconnecting = false;
  mainLoop.cancelTimer(reconnectTicket);
  if (!connectionOpen) return;
  // Only a device had settings taken at open; a socket has none.
  if (serialDevice) tcsetattr(connectionFd, TCSANOW, &oldTermIO);
  // unregisters and closes; output still buffered for the old line is dropped with it
  closeFd();
  connectionFd = -1;
  connectionOpen = false;
}

// MARK: - line control

void SerialComm::sendBreak()
{
  // Does nothing on a closed line or a TCP connection, which has no modem lines.
  if (!connectionOpen || !serialDevice) return;
  tcsendbreak(connectionFd, 0);
}

void SerialComm::setDTR(bool active)
{
  if (!connectionOpen || !serialDevice) return;
  int bits = TIOCM_DTR;
  // TIOCMBIS sets and TIOCMBIC clears only the bits given, leaving the other modem lines as they
  // are.
  ioctl(connectionFd, active ? TIOCMBIS : TIOCMBIC, &bits);
}

void SerialComm::setRTS(bool active)
{
  if (!connectionOpen || !serialDevice) return;
  int bits = TIOCM_RTS;
  ioctl(connectionFd, active ? TIOCMBIS : TIOCMBIC, &bits);
}

// MARK: - line failures and reconnecting

void SerialComm::dataExceptionHandler(int fd, int pollFlags)
{
  // Holds a count of its own so this object outlives the handler even if a call made here releases
  // the last other pointer.
  SerialCommPtr keepAlive(this);
  LOG(LOG_DEBUG_LVL, "SerialComm::dataExceptionHandler(fd==%d, pollflags==0x%X)", fd, pollFlags);
  // Hang-up is checked first; readable with no data is taken as the peer having closed, as when a
  // TCP converter drops the connection; events with none of the three flags are ignored.
  if (pollFlags & POLLHUP) {
    LOG(LOG_ERR_LVL, "SerialComm: serial connection was hung up unexpectely");
  }
  else if (pollFlags & POLLIN) {
    LOG(LOG_ERR_LVL, "SerialComm: serial connection returns POLLIN with no data: assuming connection broken");
  }
  else if (pollFlags & POLLERR) {
    LOG(LOG_ERR_LVL, "SerialComm: error on serial connection: assuming connection broken");
  }
  else {
    return;
  }
  // While retrying, the timer already owns recovery, and reopening here would start a second
  // rhythm.
  if (reconnecting) return;
  LOG(LOG_ERR_LVL, "SerialComm: closing and re-opening connection in attempt to re-establish it after error");
  closeConnection();
  reconnecting = true;
  // An immediate attempt; if it fails, reconnectHandler schedules the next one 15 seconds later,
  // so recovery after a hang-up has no 5-second first delay.
  reconnectHandler();
}

void SerialComm::scheduleReconnect(MicroSeconds delay)
{
  // replaceTimer on the single ticket keeps at most one attempt pending; the destructor's
  // closeConnection cancels it, so the captured pointer is not used after destruction.
  mainLoop.replaceTimer(reconnectTicket, [this](MLTimer&, MicroSeconds) {
    // The timer has fired, so the ticket no longer names a pending timer.
    reconnectTicket = 0;
    SerialCommPtr keepAlive(this);
    reconnectHandler();
  }, delay);
}

void SerialComm::reconnectHandler()
{
  // Calls after retrying has ended do nothing.
  if (!reconnecting) return;
  ErrorPtr err = establishConnection();
  if (Error::notOK(err)) {
    LOG(LOG_ERR_LVL, "SerialComm: re-connect failed: %s -> retry again later", err->description().c_str());
    scheduleReconnect(retryInterval);
    return;
  }
  LOG(LOG_NOTICE_LVL, "SerialComm: successfully reconnected to %s", path.c_str());
}

} // namespace ruk
