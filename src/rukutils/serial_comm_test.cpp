/*
 * Runs SerialComm against real endpoints: a pseudo-terminal stands in for a serial device, a
 * symbolic link in a temporary directory lets a test unplug and replug that device, and a loopback
 * listening socket stands in for a network converter. Parameterised tables check how connection
 * texts set path, port and line parameters, and which termios settings reach the line. Time-driven
 * tests step the loop's test clock to check the 5-second first retry and the 15-second interval,
 * and count log lines to show each failure is reported once.
 */
#include "rukutils/serial_comm.hpp"

#include "log_capture.hpp"
#include "pty_pair.hpp"
#include "rukutils/logger.hpp"
#include "temp_dir.hpp"
#include "test_loop.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

using namespace ruk;

namespace {

// Bounds only how long runUntil waits for an event that should come at once, so a failing check
// ends instead of hanging.
constexpr MicroSeconds patience = 5 * Second;   // upper bound only; a pty or loopback answers at once

/// A temporary directory with a device name in it that the test points at a pty line, or at nothing:
/// a serial device that can be unplugged and plugged in again.
class DeviceLink
{
public:
  // No link exists until plugIn, so opening the path fails with "No such file or directory", as
  // for an unplugged device.
  DeviceLink() : path(dir.pathOf("ttyTEST")) {}
  ~DeviceLink() { unplug(); }

  bool plugIn(const PtyPair& pty)
  {
    unplug();
    // Any earlier link is removed first; true when the new link to the pty's line was made.
    return symlink(pty.linePath().c_str(), path.c_str()) == 0;
  }
  // Its result is not checked, so this may be called when nothing is plugged in.
  void unplug() { unlink(path.c_str()); }

  // Declared before path because the constructor builds path from it, and members are set up in
  // declaration order.
  ScopedTempDir dir{"serial_comm_test"};
  std::string path;
};

class SerialCommTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    // Without a pty nothing in this suite can run, so the test stops here.
    ASSERT_TRUE(pty.ready()) << "no pseudo-terminal for the serial line: " << pty.error();
    // Everything the line delivers lands in received, but only for successful reads.
    comm->setReceiveHandler([this](ErrorPtr err) {
      if (Error::succeeded(err)) comm->appendReceived(received);
    });
  }

  // Tests assert its result to tell an event that came from one that ran out of patience.
  bool runUntil(std::function<bool()> done) { return runLoopUntil(*loop, std::move(done), patience); }

  /// Runs the loop until the device end has got `count` bytes.
  std::string deviceReceives(size_t count)
  {
    std::string got;
    runUntil([&] {
      // May gather more than count bytes; the caller compares the whole text.
      pty.collect(got);
      return got.size() >= count;
    });
    return got;
  }

  LogCapture log;
  ScopedTestClock clock;
  MainLoopPtr loop{new MainLoop};
  PtyPair pty;
  // Declared last so it is destroyed first, while the loop and pty it uses still exist.
  SerialCommPtr comm{new SerialComm(*loop)};
  std::string received;   // what the receive handler read from the line
};

} // namespace


// MARK: - connection texts

namespace {

// One connection text and the settings expected after applying it.
struct SpecCase
{
  const char* label;
  const char* earlierSpec;       // applied first (null: none), to show which values are kept
  const char* text;
  const char* defaultParams;
  const char* path;
  int baud;
  int bits;
  bool parity;
  bool even;
  bool twoStopBits;
  bool handshake;
};

void PrintTo(const SpecCase& c, std::ostream* os) { *os << c.label; }

class SerialConnectionTextTest : public SerialCommTest, public ::testing::WithParamInterface<SpecCase> {};

} // namespace

TEST_P(SerialConnectionTextTest, SetsLineParameters)
{
  const SpecCase& c = GetParam();
  // Applied with null defaults so its parameters come only from its own text.
  if (c.earlierSpec) comm->setConnectionSpecification(c.earlierSpec, 0, nullptr);
  comm->setConnectionSpecification(c.text, 0, c.defaultParams);
  EXPECT_EQ(comm->connectionPath(), c.path);
  EXPECT_EQ(comm->baudRate(), c.baud);
  EXPECT_EQ(comm->characterSize(), c.bits);
  EXPECT_EQ(comm->parityEnabled(), c.parity);
  if (c.parity) {
    EXPECT_EQ(comm->evenParityEnabled(), c.even);
  }
  EXPECT_EQ(comm->twoStopBitsEnabled(), c.twoStopBits);
  EXPECT_EQ(comm->hardwareHandshakeEnabled(), c.handshake);
  // Setting a specification never opens the line.
  EXPECT_FALSE(comm->connectionIsOpen());
}

// EmptyFieldsKeepTheirValues traced: the earlier text sets 2400,6,E,2,H; in ",,,1" the three empty
// fields keep 2400, 6 and even parity, '1' clears two stop bits, and the missing fifth field keeps
// the hardware handshake.
INSTANTIATE_TEST_SUITE_P(ConnectionTexts, SerialConnectionTextTest, ::testing::Values(
  SpecCase{"AllFieldsGiven", nullptr, "/dev/ttyS0:19200,7,E,2,H", "9600,8,N,1",
    "/dev/ttyS0", 19200, 7, true, true, true, true},
  SpecCase{"DefaultsWithoutParameters", nullptr, "/dev/ttyS0", "9600,8,N,1",
    "/dev/ttyS0", 9600, 8, false, false, false, false},
  SpecCase{"OddParity", nullptr, "/dev/ttyS0:9600,8,O", nullptr, "/dev/ttyS0", 9600, 8, true, false, false, false},
  SpecCase{"NoDefaultsKeepsEverything", "/dev/ttyS1:2400,6,E,2,H", "/dev/ttyS0", nullptr,
    "/dev/ttyS0", 2400, 6, true, true, true, true},
  SpecCase{"MissingFieldsKeepTheirValues", "/dev/ttyS1:2400,6,E,2,H", "/dev/ttyS0:4800", nullptr,
    "/dev/ttyS0", 4800, 6, true, true, true, true},
  SpecCase{"EmptyFieldsKeepTheirValues", "/dev/ttyS1:2400,6,E,2,H", "/dev/ttyS0:,,,1", nullptr,
    "/dev/ttyS0", 2400, 6, true, true, false, true},
  SpecCase{"UnreadableNumbersKeepTheirValues", "/dev/ttyS1:2400,6", "/dev/ttyS0:fast,x", nullptr,
    "/dev/ttyS0", 2400, 6, false, false, false, false},
  SpecCase{"ParityNoneSwitchesParityOff", "/dev/ttyS1:2400,6,E", "/dev/ttyS0:2400,6,N", nullptr,
    "/dev/ttyS0", 2400, 6, false, false, false, false},
  SpecCase{"SoftwareHandshakeMeansNone", "/dev/ttyS1:2400,8,N,1,H", "/dev/ttyS0:2400,8,N,1,X", nullptr,
    "/dev/ttyS0", 2400, 8, false, false, false, false},
  SpecCase{"EmptySpecificationChangesNothing", "/dev/ttyS1:2400,7", "", "9600,8,N,1",
    "/dev/ttyS1", 2400, 7, false, false, false, false}));

namespace {

struct HostCase
{
  const char* label;
  const char* text;
  const char* host;
  uint16_t port;
};

void PrintTo(const HostCase& c, std::ostream* os) { *os << c.label; }

class SerialHostTextTest : public SerialCommTest, public ::testing::WithParamInterface<HostCase> {};

} // namespace

TEST_P(SerialHostTextTest, NamesTcpConverter)
{
  // Defaults for port and parameters are both given, yet only the port may come from them.
  comm->setConnectionSpecification(GetParam().text, 2000, "9600,8,N,1");
  EXPECT_EQ(comm->connectionPath(), GetParam().host);
  EXPECT_EQ(comm->connectionPort(), GetParam().port);
  // line parameters belong to devices only
  EXPECT_EQ(comm->baudRate(), 9600);
}

// "converter:serial" has a port text that cannot be read, so the default 2000 stays.
INSTANTIATE_TEST_SUITE_P(ConnectionTexts, SerialHostTextTest, ::testing::Values(
  HostCase{"HostAndPort", "converter:2101", "converter", 2101},
  HostCase{"HostOnlyTakesDefaultPort", "converter", "converter", 2000},
  HostCase{"UnreadablePortTakesDefaultPort", "converter:serial", "converter", 2000}));


// MARK: - serial devices

namespace {

// One parameter text and the termios values it must leave on the pty.
struct LineCase
{
  const char* label;
  const char* params;       // behind the device path; null: none, the defaults apply
  speed_t speed;
  bool inputParityCheck;    // INPCK, else IGNPAR
  bool oddParity;
  bool twoStopBits;
  bool handshake;
};

void PrintTo(const LineCase& c, std::ostream* os) { *os << c.label; }

class SerialLineTest : public SerialCommTest, public ::testing::WithParamInterface<LineCase> {};

} // namespace

// A pty keeps 8 bits without parity generation whatever it is told (CSIZE, PARENB); everything else of the
// line settings shows on it.
TEST_P(SerialLineTest, OpensDeviceInRawModeWithItsSettings)
{
  const LineCase& c = GetParam();
  std::string text = pty.linePath();
  if (c.params) text += std::string(":") + c.params;
  // Without parameters in the text, the default "9600,8,N,1" applies.
  comm->setConnectionSpecification(text.c_str(), 0, "9600,8,N,1");
  ASSERT_TRUE(comm->requestConnection()) << log.text();
  EXPECT_TRUE(comm->connectionIsOpen());
  struct termios line;
  ASSERT_TRUE(pty.lineSettings(line));
  EXPECT_EQ(cfgetospeed(&line), c.speed);
  EXPECT_EQ(cfgetispeed(&line), c.speed);
  // Exactly one of INPCK and IGNPAR is set, chosen by whether parity is on.
  EXPECT_EQ((line.c_iflag & INPCK) != 0, c.inputParityCheck);
  EXPECT_EQ((line.c_iflag & IGNPAR) != 0, !c.inputParityCheck);
  EXPECT_EQ((line.c_cflag & PARODD) != 0, c.oddParity);
  EXPECT_EQ((line.c_cflag & CSTOPB) != 0, c.twoStopBits);
  EXPECT_EQ((line.c_cflag & CRTSCTS) != 0, c.handshake);
  EXPECT_NE(line.c_cflag & CLOCAL, 0u);
  EXPECT_NE(line.c_cflag & CREAD, 0u);
  // Raw mode: no canonical input, echo or signal characters, and no output processing.
  EXPECT_EQ(line.c_lflag & (ICANON | ECHO | ISIG), 0u);
  EXPECT_EQ(line.c_oflag & OPOST, 0u);
  EXPECT_EQ(line.c_cc[VMIN], 1);
  EXPECT_EQ(line.c_cc[VTIME], 0);
}

// Even parity shows as INPCK without PARODD; odd parity shows as both.
INSTANTIATE_TEST_SUITE_P(Settings, SerialLineTest, ::testing::Values(
  LineCase{"Defaults9600N1", nullptr, B9600, false, false, false, false},
  LineCase{"Even7BitsTwoStopHardwareHandshake", "19200,7,E,2,H", B19200, true, false, true, true},
  LineCase{"OddParity", "115200,8,O", B115200, true, true, false, false},
  LineCase{"LowestRate", "50,8,N,1", B50, false, false, false, false},
  LineCase{"HighestRate", "230400,8,N,1", B230400, false, false, false, false}));

TEST_F(SerialCommTest, CarriesBytesBothWaysUnchanged)
{
  comm->setConnectionSpecification(pty.linePath().c_str(), 0, "9600,8,N,1");
  ASSERT_TRUE(comm->requestConnection()) << log.text();
  // raw mode: line ends, control characters and NUL pass as they are
  const std::string toDevice("AT\r\n\x03\x00\x7f\xff", 8);
  EXPECT_TRUE(comm->transmitString(toDevice));
  EXPECT_EQ(deviceReceives(toDevice.size()), toDevice);

  const std::string fromDevice("OK\r\n\x11\x00\x04", 7);
  ASSERT_TRUE(pty.send(fromDevice));
  EXPECT_TRUE(runUntil([&] { return received.size() >= fromDevice.size(); }));
  EXPECT_EQ(received, fromDevice);
}

TEST_F(SerialCommTest, ClosingRestoresPreviousLineSettings)
{
  struct termios before;
  ASSERT_TRUE(pty.lineSettings(before));
  // Starting from canonical mode makes the restore visible, since opening switches it off.
  ASSERT_NE(before.c_lflag & ICANON, 0u) << "a fresh pty starts in canonical mode";
  comm->setConnectionSpecification((pty.linePath() + ":19200,8,N,2").c_str(), 0, nullptr);
  ASSERT_TRUE(comm->requestConnection());
  comm->closeConnection();
  EXPECT_FALSE(comm->connectionIsOpen());
  struct termios after;
  ASSERT_TRUE(pty.lineSettings(after));
  EXPECT_EQ(cfgetospeed(&after), cfgetospeed(&before));
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(after.c_iflag, before.c_iflag);
  // The open had asked for two stop bits; after closing, the pty's original stop-bit setting is
  // back.
  EXPECT_EQ(after.c_cflag & CSTOPB, before.c_cflag & CSTOPB);
}

TEST_F(SerialCommTest, NewSpecificationClosesOpenConnection)
{
  comm->setConnectionSpecification(pty.linePath().c_str(), 0, "9600,8,N,1");
  ASSERT_TRUE(comm->requestConnection());
  // Null defaults and only a baud field: just the rate changes, to 38400.
  comm->setConnectionSpecification((pty.linePath() + ":38400").c_str(), 0, nullptr);
  EXPECT_FALSE(comm->connectionIsOpen());
  // the next request opens it with the new settings
  ASSERT_TRUE(comm->requestConnection());
  struct termios line;
  ASSERT_TRUE(pty.lineSettings(line));
  EXPECT_EQ(cfgetospeed(&line), static_cast<speed_t>(B38400));
}

TEST_F(SerialCommTest, UnsupportedBaudRateFailsWithCode2)
{
  // 14400 is missing from the rate table, so the open fails before the device is touched.
  comm->setConnectionSpecification((pty.linePath() + ":14400").c_str(), 0, nullptr);
  ErrorPtr err = comm->establishConnection();
  EXPECT_TRUE(Error::isError(err, SerialCommError::domain(), SerialCommError::UnknownBaudRate)) << Error::text(err);
  EXPECT_FALSE(comm->connectionIsOpen());
}

// A path that opens but is no terminal has no line settings: taking it for a serial line would
// send and receive through whatever it is.
namespace {

// Three kinds of path that all open, of which only the pseudo-terminal has line settings.
enum class LineKind { regularFile, nullDevice, pseudoTerminal };

struct LineKindCase
{
  const char* label;
  LineKind kind;
  bool opens;
};

void PrintTo(const LineKindCase& c, std::ostream* os) { *os << c.label; }

class SerialLineKindTest : public SerialCommTest, public ::testing::WithParamInterface<LineKindCase> {};

size_t openDescriptors()
{
  size_t count = 0;
  // F_GETFD succeeds only on open descriptors; counting 0 to 1023 before and after the attempt
  // shows whether one was left open.
  for (int fd = 0; fd < 1024; fd++) count += fcntl(fd, F_GETFD) != -1;
  return count;
}

} // namespace

TEST_P(SerialLineKindTest, OnlyATerminalOpensAsSerialLine)
{
  const LineKindCase& c = GetParam();
  ScopedTempDir dir("serial_comm_test");
  std::string path;
  switch (c.kind) {
    case LineKind::regularFile: path = dir.writeFile("not-a-tty", "data"); break;
    case LineKind::nullDevice: path = "/dev/null"; break;
    case LineKind::pseudoTerminal: path = pty.linePath(); break;
  }
  comm->setConnectionSpecification(path.c_str(), 0, "9600,8,N,1");
  // Counted after the specification is set, so only the attempt itself can change the count.
  size_t descriptorsBefore = openDescriptors();
  ErrorPtr err = comm->establishConnection();
  EXPECT_EQ(c.opens, comm->connectionIsOpen());
  if (c.opens) {
    EXPECT_TRUE(Error::succeeded(err)) << Error::text(err);
    return;
  }
  // tcgetattr fails with ENOTTY on a file or /dev/null, and that code travels back in the error.
  EXPECT_TRUE(Error::isError(err, SysError::domain(), ENOTTY)) << Error::text(err);
  EXPECT_EQ(descriptorsBefore, openDescriptors()) << "the descriptor of the refused path is closed";
  // The same failure through requestConnection is logged exactly once and starts background
  // retries.
  EXPECT_FALSE(comm->requestConnection());
  EXPECT_EQ(log.count(LOG_ERR_LVL, "SerialComm: requestConnection() could not open connection now: "), 1) << log.text();
}

INSTANTIATE_TEST_SUITE_P(Paths, SerialLineKindTest, ::testing::Values(
  LineKindCase{"RegularFile", LineKind::regularFile, false},
  LineKindCase{"NullDevice", LineKind::nullDevice, false},
  LineKindCase{"PseudoTerminal", LineKind::pseudoTerminal, true}),
  [](const ::testing::TestParamInfo<LineKindCase>& info) { return std::string(info.param.label); });

// MARK: - retrying and reconnecting

TEST_F(SerialCommTest, UnpluggedDeviceIsRetriedUntilItIsBack)
{
  DeviceLink device;
  comm->setConnectionSpecification(device.path.c_str(), 0, "9600,8,N,1");
  EXPECT_FALSE(comm->requestConnection());
  EXPECT_EQ(log.count(LOG_ERR_LVL, "SerialComm: requestConnection() could not open connection now: Cannot open "
                                   "serial port: No such file or directory (System:2) -> entering background retry mode"),
    1) << log.text();
  // asking again while retrying neither logs again nor adds a second retry rhythm
  EXPECT_FALSE(comm->requestConnection());
  EXPECT_EQ(log.count("entering background retry mode"), 1);

  // first retry 5 seconds after the failed request, then every 15 seconds
  loop->advanceTestClock(5 * Second - 1);
  EXPECT_EQ(log.count("re-connect failed"), 0);
  loop->advanceTestClock(1);
  EXPECT_EQ(log.count(LOG_ERR_LVL, "SerialComm: re-connect failed: Cannot open serial port: No such file or "
                                   "directory (System:2) -> retry again later"), 1) << log.text();
  loop->advanceTestClock(15 * Second - 1);
  EXPECT_EQ(log.count("re-connect failed"), 1);
  loop->advanceTestClock(1);
  EXPECT_EQ(log.count("re-connect failed"), 2);

  ASSERT_TRUE(device.plugIn(pty));
  // With the link back, the attempt at 35 s opens it.
  loop->advanceTestClock(15 * Second);
  EXPECT_TRUE(comm->connectionIsOpen());
  EXPECT_TRUE(log.has(LOG_NOTICE_LVL, "SerialComm: successfully reconnected to " + device.path)) << log.text();
  EXPECT_EQ(log.count("re-connect failed"), 2);
  // and stays quiet from then on
  loop->advanceTestClock(60 * Second);
  // Four lines in all: entering retry mode, two failed re-connects and the success.
  EXPECT_EQ(log.count("SerialComm:"), 4) << log.text();

  ASSERT_TRUE(pty.send("up"));
  EXPECT_TRUE(runUntil([&] { return received == "up"; })) << received;
}

TEST_F(SerialCommTest, ClosingEndsRetrying)
{
  // Under a directory that does not exist, the open fails every time.
  comm->setConnectionSpecification("/nonexistent/ttyNONE", 0, "9600,8,N,1");
  EXPECT_FALSE(comm->requestConnection());
  comm->closeConnection();
  loop->advanceTestClock(60 * Second);
  EXPECT_EQ(log.count("re-connect"), 0) << log.text();
}

TEST_F(SerialCommTest, DestroyedWhileRetryingAttemptsNothingMore)
{
  comm->setConnectionSpecification("/nonexistent/ttyNONE", 0, "9600,8,N,1");
  EXPECT_FALSE(comm->requestConnection());
  // Drops the only pointer; the destructor cancels the pending attempt, so no retry runs after it.
  comm.reset();
  loop->advanceTestClock(60 * Second);
  EXPECT_EQ(log.count("re-connect"), 0) << log.text();
}

TEST_F(SerialCommTest, HungUpLineIsReopenedWhenDeviceReturns)
{
  DeviceLink device;
  ASSERT_TRUE(device.plugIn(pty));
  comm->setConnectionSpecification(device.path.c_str(), 0, "9600,8,N,1");
  ASSERT_TRUE(comm->requestConnection());

  pty.hangUp();   // the line end vanishes with it: the immediate re-open fails
  // The hang-up reaches dataExceptionHandler, whose immediate reopen fails and starts the
  // 15-second rhythm.
  EXPECT_TRUE(runUntil([&] { return log.count("re-connect failed") > 0; })) << log.text();
  EXPECT_TRUE(log.has(LOG_ERR_LVL, "SerialComm: serial connection was hung up unexpectely")) << log.text();
  EXPECT_TRUE(log.has(LOG_ERR_LVL,
    "SerialComm: closing and re-opening connection in attempt to re-establish it after error"));
  EXPECT_FALSE(comm->connectionIsOpen());

  PtyPair replacement;
  ASSERT_TRUE(replacement.ready()) << replacement.error();
  ASSERT_TRUE(device.plugIn(replacement));
  // The next attempt after the failed immediate reopen comes 15 s later and finds the replacement
  // line.
  loop->advanceTestClock(15 * Second);
  ASSERT_TRUE(comm->connectionIsOpen()) << log.text();
  EXPECT_TRUE(log.has(LOG_NOTICE_LVL, "SerialComm: successfully reconnected to " + device.path));
  EXPECT_EQ(log.count("hung up unexpectely"), 1);

  // the new line carries data both ways
  ASSERT_TRUE(replacement.send("back"));
  EXPECT_TRUE(runUntil([&] { return received == "back"; })) << received;
  EXPECT_TRUE(comm->transmitString("hello"));
  std::string got;
  EXPECT_TRUE(runUntil([&] {
    replacement.collect(got);
    return got == "hello";
  })) << got;
}


// MARK: - TCP converters

namespace {

/// A listening TCP socket of the test on a free port of 127.0.0.1, standing in for a serial-to-network
/// converter.
class Converter
{
public:
  Converter()
  {
    // The address is zeroed, so its port is 0 and bind lets the kernel pick a free port, which
    // getsockname reads back; port stays 0 on any failure, which the tests check.
    listenFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in address;
    memset(&address, 0, sizeof(address));
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (listenFd < 0 || bind(listenFd, reinterpret_cast<struct sockaddr*>(&address), length) < 0 ||
        listen(listenFd, 4) < 0 || getsockname(listenFd, reinterpret_cast<struct sockaddr*>(&address), &length) < 0) {
      error = strerror(errno);
      return;
    }
    port = ntohs(address.sin_port);
  }
  ~Converter()
  {
    dropConnection();
    if (listenFd >= 0) close(listenFd);
  }

  /// Takes the next pending connection (connects complete in the kernel before they are accepted).
  bool acceptOne()
  {
    dropConnection();
    // Non-blocking, so collect's read loop ends when nothing more is pending instead of blocking
    // the test.
    connectionFd = accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    return connectionFd >= 0;
  }
  void dropConnection()
  {
    if (connectionFd >= 0) close(connectionFd);
    connectionFd = -1;
  }
  void stopListening()
  {
    if (listenFd >= 0) close(listenFd);
    listenFd = -1;
  }
  bool send(const std::string& bytes)
  {
    return write(connectionFd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  }
  void collect(std::string& got)
  {
    char buffer[256];
    ssize_t n;
    while ((n = read(connectionFd, buffer, sizeof(buffer))) > 0) got.append(buffer, static_cast<size_t>(n));
  }

  int listenFd = -1;
  int connectionFd = -1;
  uint16_t port = 0;
  std::string error;
};

} // namespace

TEST_F(SerialCommTest, ConnectsToConverterByTcp)
{
  Converter converter;
  ASSERT_NE(converter.port, 0) << converter.error;
  // Default port 1 shows that the port in the text wins.
  comm->setConnectionSpecification(("127.0.0.1:" + std::to_string(converter.port)).c_str(), 1, "9600,8,N,1");
  ASSERT_TRUE(comm->requestConnection()) << log.text();
  ASSERT_TRUE(converter.acceptOne());

  EXPECT_TRUE(comm->transmitString("ping"));
  std::string got;
  EXPECT_TRUE(runUntil([&] {
    converter.collect(got);
    return got == "ping";
  })) << got;
  ASSERT_TRUE(converter.send("pong"));
  EXPECT_TRUE(runUntil([&] { return received == "pong"; })) << received;
  comm->closeConnection();
  EXPECT_FALSE(comm->connectionIsOpen());
}

TEST_F(SerialCommTest, HostAloneConnectsToDefaultPort)
{
  Converter converter;
  ASSERT_NE(converter.port, 0) << converter.error;
  // The host alone takes the default port, here the converter's own.
  comm->setConnectionSpecification("127.0.0.1", converter.port, nullptr);
  ASSERT_TRUE(comm->requestConnection()) << log.text();
  EXPECT_TRUE(converter.acceptOne());
}

TEST_F(SerialCommTest, ConverterClosingConnectionIsReconnectedAtOnce)
{
  Converter converter;
  ASSERT_NE(converter.port, 0) << converter.error;
  comm->setConnectionSpecification(("127.0.0.1:" + std::to_string(converter.port)).c_str(), 1, nullptr);
  ASSERT_TRUE(comm->requestConnection());
  ASSERT_TRUE(converter.acceptOne());

  // Closing the accepted socket makes the line readable with no data, taken as a broken
  // connection; the immediate reopen succeeds because the listener still listens.
  converter.dropConnection();
  EXPECT_TRUE(runUntil([&] { return log.count("successfully reconnected") > 0; })) << log.text();
  EXPECT_TRUE(log.has(LOG_ERR_LVL,
    "SerialComm: serial connection returns POLLIN with no data: assuming connection broken")) << log.text();
  EXPECT_TRUE(log.has(LOG_NOTICE_LVL, "SerialComm: successfully reconnected to 127.0.0.1"));
  EXPECT_TRUE(comm->connectionIsOpen());
  // The reopen made a new connection, which must be accepted before data can flow.
  ASSERT_TRUE(converter.acceptOne());
  ASSERT_TRUE(converter.send("again"));
  EXPECT_TRUE(runUntil([&] { return received == "again"; })) << received;
}

TEST_F(SerialCommTest, RefusedConverterIsRetried)
{
  Converter converter;
  ASSERT_NE(converter.port, 0) << converter.error;
  const uint16_t port = converter.port;
  // With the listener closed, connects to its port are refused.
  converter.stopListening();
  comm->setConnectionSpecification(("127.0.0.1:" + std::to_string(port)).c_str(), 1, nullptr);
  EXPECT_FALSE(comm->requestConnection());
  EXPECT_TRUE(log.has(LOG_ERR_LVL, "Cannot open socket: Connection refused")) << log.text();
  // The first background attempt 5 s later is refused again and logged once.
  loop->advanceTestClock(5 * Second);
  EXPECT_EQ(log.count("SerialComm: re-connect failed: Cannot open socket: Connection refused"), 1) << log.text();
}

TEST_F(SerialCommTest, UnresolvableHostFailsWithCode1)
{
  // a name with blanks is refused by the resolver itself, without asking any name server
  comm->setConnectionSpecification("no such host:2101", 1, nullptr);
  ErrorPtr err = comm->establishConnection();
  EXPECT_TRUE(Error::isError(err, SerialCommError::domain(), SerialCommError::UnknownHost)) << Error::text(err);
}
