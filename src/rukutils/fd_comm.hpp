#pragma once

#include <cstdint>
#include <string>

#include <sys/types.h>

#include "rukutils/error.hpp"
#include "rukutils/main_loop.hpp"
#include "rukutils/rukobj.hpp"

namespace ruk {

class FdComm;
using FdCommPtr = boost::intrusive_ptr<FdComm>;

/// One file descriptor (socket, pipe, serial device) served by a MainLoop: poll events become calls of a
/// receive and a transmit handler, received bytes can be split into delimited lines, and text the
/// descriptor cannot take at once is buffered. Input never blocks: only the available bytes are read,
/// or, for a non-blocking descriptor whose handler reads with appendReady, what a read finds ready.
///
/// The object takes counted references to itself while it dispatches events, so it must live on the heap
/// behind a counted pointer, or be marked as embedded.
class FdComm : public RukObj
{
public:
  explicit FdComm(MainLoop& mainLoop);
  /// Unregisters the descriptor; does not close it.
  ~FdComm() override;

  FdComm(const FdComm&) = delete;
  FdComm& operator=(const FdComm&) = delete;

  /// Writes up to numBytes; a write error is returned in err with 0.
  virtual size_t transmitBytes(size_t numBytes, const uint8_t* bytes, ErrorPtr& err);
  /// Reads up to maxBytes; "nothing to read now" is 0 without error.
  virtual size_t receiveBytes(size_t maxBytes, uint8_t* buffer, ErrorPtr& err);
  /// Empties the handlers (no change of poll flags); subclasses clear their own first.
  virtual void clearCallbacks();
  /// Hang-up, error, or readable with nothing to read. The base does nothing.
  virtual void dataExceptionHandler(int fd, int pollFlags);

  /// Registers the descriptor with the loop (the old one is unregistered, not closed). Not made
  /// non-blocking here.
  void setFd(int fd);
  int getFd() const { return dataFd; }
  /// Unregisters and closes the descriptor, dropping unsent text and an incomplete received line.
  void closeFd();
  /// -1: the object's own descriptor.
  void makeNonBlocking(int fd = -1);

  /// A non-zero delimiter makes the handler be called once per complete line, to be fetched with
  /// receiveDelimitedString.
  void setReceiveHandler(StatusCallback receiveHandler, char delimiter = 0);
  /// For a non-blocking stream whose handler takes its input with appendReady: on POLLIN the handler is
  /// called at once, without asking first how many bytes are ready, which saves a system call per
  /// input. No line splitting.
  void setReadyReceiveHandler(StatusCallback receiveHandler);
  /// Called when the descriptor can take more bytes and nothing buffered is pending.
  void setTransmitHandler(StatusCallback transmitHandler);
  /// While paused the descriptor is not polled for input and the receive handler is not called: what
  /// arrives waits in the descriptor. A descriptor polled for nothing at all then hears no hang-up
  /// either; one polled for output does. A new descriptor starts unpaused.
  void pauseReceiving(bool pause);
  bool receivingPaused() const { return receivePaused; }

  /// One unbuffered write; true only when all of it went out without error.
  bool transmitString(const std::string& str);
  /// Buffered send: what the descriptor does not take now goes out on later POLLOUT events, in order.
  void sendString(const std::string& str);
  /// Fetches the pending line (without delimiter, and without a CR before an LF delimiter).
  bool receiveDelimitedString(std::string& line);

  /// Appends the available bytes (at most maxBytes when > 0).
  ErrorPtr appendReceived(std::string& data, ssize_t maxBytes = -1);
  ErrorPtr readIntoString(std::string& data, ssize_t maxBytes = -1);
  size_t bytesAvailable();
  /// Appends what a non-blocking descriptor has ready, reading until a read comes back short (all of
  /// it, as appendReceived takes all that is available). The end of input and a read error are not
  /// returned: the handler set by setReadyReceiveHandler is let finish with the bytes read before
  /// them, then they go to dataExceptionHandler as a readable descriptor with nothing to read.
  void appendReady(std::string& data);
  /// Largest single read of appendReady.
  static constexpr size_t readyChunkSize = 4096;

  /// Free for the owner: held as long as this object lives.
  RukObjPtr relatedObject;

protected:
  /// A new descriptor was set: a subclass drops what belonged to an earlier one. The base does nothing.
  virtual void descriptorSet();
  /// The peer hung up or the descriptor failed, and input may still be waiting in it: before the end
  /// goes to dataExceptionHandler, the receive handler is called again for as long as each call takes
  /// some of that input. Called first, so that a subclass that holds input back (paused) takes it in
  /// now. The base does nothing.
  virtual void hangUpPending();
  /// The poll handler given to the loop.
  bool dataWatchHandler(int fd, int pollFlags);
  /// errno of the read error appendReady met in the current dispatch; 0 when none (the end of input
  /// is no error). The socket's pending error is consumed by that read, so this is where it is left.
  int readyReadErrno() const { return readyInputErrno; }
  void checkDelimiter();
  /// Writes what it can of the buffered text; false when nothing was pending.
  bool transmitBuffer();

  StatusCallback receiveHandler;       // empty = not interested in input
  StatusCallback transmitHandler;      // empty = none
  int dataFd = -1;                     // not owned until closeFd; -1 = none
  MainLoop& mainLoop;                  // not owned; outlives this object
  char delimiter = 0;                  // 0 = no line splitting

private:
  std::string receiveBuffer;           // received bytes not yet handed out as lines
  std::string pendingOutput;           // text from sendString not yet taken by the descriptor
  ssize_t delimiterPos = -1;           // unfetched line end in receiveBuffer; -1 = none
  TimerTicket delimiterCheckTicket = 0;  // deferred check for a further line, cancelled with this object
  bool isSocket = false;               // writes use send() with MSG_NOSIGNAL
  bool handlerReadsReady = false;      // set by setReadyReceiveHandler: no FIONREAD before the handler
  bool receivePaused = false;          // input is not polled for
  bool readyInputEnded = false;        // appendReady met the end of input or an error in this dispatch
  int readyInputErrno = 0;             // that error; 0 for the end of input
};

class FdStringCollector;
using FdStringCollectorPtr = boost::intrusive_ptr<FdStringCollector>;

/// Reads a descriptor to its end into collectedData, then calls an end handler once.
class FdStringCollector : public FdComm
{
public:
  explicit FdStringCollector(MainLoop& mainLoop);

  /// The end handler runs once when the input has ended (at once when it already has).
  void collectToEnd(StatusCallback endHandler);

  void clearCallbacks() override;
  void dataExceptionHandler(int fd, int pollFlags) override;

  std::string collectedData;           // read by the owner directly

private:
  void gotData(ErrorPtr err);

  bool ended = false;
  StatusCallback endHandler;
};

} // namespace ruk
