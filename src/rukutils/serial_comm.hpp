#pragma once

#include <cstdint>
#include <string>

#include <termios.h>

#include "rukutils/error.hpp"
#include "rukutils/fd_comm.hpp"
#include "rukutils/main_loop.hpp"

namespace ruk {

/// Failures of opening a serial connection; system call failures travel as SysError instead.
class SerialCommError : public ErrorClass<SerialCommError>
{
public:
  enum : ErrorCode {
    UnknownHost = 1,      // the TCP host name cannot be resolved
    UnknownBaudRate = 2   // the baud rate has no termios speed
  };

  using ErrorClass::ErrorClass;

  static const char* domain() { return "SerialComm"; }
};

class SerialComm;
using SerialCommPtr = boost::intrusive_ptr<SerialComm>;

/// A byte-stream peer on a local serial device (a path beginning with '/', set to raw mode through
/// termios) or on a TCP server (a serial line behind a network converter). It opens on request, keeps
/// retrying in the background when that fails, and re-opens by itself after a hang-up or line error.
///
/// Must live behind counted pointers (it dispatches poll events on itself).
class SerialComm : public FdComm
{
public:
  explicit SerialComm(MainLoop& mainLoop);
  /// Closes the connection; a pending reconnect attempt is cancelled.
  ~SerialComm() override;

  /// "/dev/ttyX[:baud,bits,parity,stopbits,handshake]" or "host[:port]". A device path without
  /// parameters takes defaultCommParams (null: keeps the current ones). Each parameter field that is
  /// missing or unreadable keeps its current value. Null or empty changes nothing. Closes the
  /// connection in any case; the next request opens it with the new settings.
  void setConnectionSpecification(const char* connectionSpec, uint16_t defaultPort, const char* defaultCommParams);

  /// Opens the connection unless it is open; true when open. A failure is logged once and starts
  /// background retries (first after 5 seconds, then every 15 seconds).
  bool requestConnection();
  /// Opens the connection unless it is open; no retries.
  ErrorPtr establishConnection();
  /// Ends retrying; closes an open connection, restoring a device's previous terminal settings.
  void closeConnection();
  bool connectionIsOpen() const { return connectionOpen; }

  /// Device lines only.
  void sendBreak();
  void setDTR(bool active);
  void setRTS(bool active);

  /// Hang-up or error on the line: closes and re-opens it at once (then retries in the background).
  void dataExceptionHandler(int fd, int pollFlags) override;

  // the settings as given by the last connection text
  const std::string& connectionPath() const { return path; }
  uint16_t connectionPort() const { return port; }
  int baudRate() const { return baud; }
  int characterSize() const { return charSize; }
  bool parityEnabled() const { return parity; }
  bool evenParityEnabled() const { return evenParity; }
  bool twoStopBitsEnabled() const { return twoStopBits; }
  bool hardwareHandshakeEnabled() const { return hardwareHandshake; }

private:
  void parseCommParams(const char* params);
  ErrorPtr openSerialDevice();
  /// Closes a device that cannot serve as serial line; the error of the failed call (errno).
  ErrorPtr closedAfterFailure(int fd, const char* context);
  ErrorPtr openTcpConnection();
  void reconnectHandler();
  void scheduleReconnect(MicroSeconds delay);

  std::string path;                  // device path, or host name for TCP
  uint16_t port = 0;                 // TCP port
  int baud = 9600;
  int charSize = 8;                  // 5, 6, 7 or 8 bits
  bool parity = false;
  bool evenParity = false;           // odd when parity is enabled and this is false
  bool twoStopBits = false;
  bool hardwareHandshake = false;    // RTS/CTS
  bool connectionOpen = false;
  int connectionFd = -1;             // owned while open
  struct termios oldTermIO;          // the device's settings before opening, restored at close
  bool serialDevice = false;         // the path begins with '/'
  bool reconnecting = false;         // background retry mode
  TimerTicket reconnectTicket = 0;   // next retry; cancelled with this object
};

} // namespace ruk
