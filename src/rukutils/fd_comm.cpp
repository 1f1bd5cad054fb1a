#include "rukutils/fd_comm.hpp"

#include <cerrno>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ruk {

// ---- FdComm

FdComm::FdComm(MainLoop& mainLoop) : mainLoop(mainLoop) {}

FdComm::~FdComm()
{
  mainLoop.cancelTimer(delimiterCheckTicket);
  setFd(-1);
}

void FdComm::setFd(int fd)
{
  if (fd == dataFd) return;
  if (dataFd >= 0) mainLoop.unwatchFd(dataFd);
  dataFd = fd;
  isSocket = false;
  if (dataFd < 0) return;
  struct stat info;
  isSocket = fstat(dataFd, &info) == 0 && S_ISSOCK(info.st_mode);
  receivePaused = false;
  // text buffered before the descriptor was set must still go out
  int pollFlags = (receiveHandler ? POLLIN : 0) | (transmitHandler || !pendingOutput.empty() ? POLLOUT : 0);
  mainLoop.watchFd(dataFd, pollFlags, [this](int f, int events) { return dataWatchHandler(f, events); });
  descriptorSet();
}

void FdComm::closeFd()
{
  if (dataFd < 0) return;
  mainLoop.unwatchFd(dataFd);
  close(dataFd);
  dataFd = -1;
  isSocket = false;
  // Unsent text and the start of a line belong to the connection just closed: a descriptor set later
  // (a reconnect) must not send or receive them. Complete lines stay to be handed out.
  pendingOutput.clear();
  const size_t lastLineEnd = delimiter ? receiveBuffer.rfind(delimiter) : std::string::npos;
  receiveBuffer.erase(lastLineEnd == std::string::npos ? 0 : lastLineEnd + 1);
}

void FdComm::makeNonBlocking(int fd)
{
  if (fd < 0) fd = dataFd;
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0) flags = 0;
  fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

void FdComm::setReceiveHandler(StatusCallback handler, char lineDelimiter)
{
  const bool had = static_cast<bool>(receiveHandler);
  const bool has = static_cast<bool>(handler);
  if (had != has && dataFd >= 0 && !receivePaused) {
    if (has) mainLoop.updateFdEvents(dataFd, POLLIN, 0);
    else mainLoop.updateFdEvents(dataFd, 0, POLLIN);
  }
  StatusCallback released = std::move(receiveHandler);
  receiveHandler = std::move(handler);
  delimiter = lineDelimiter;
  delimiterPos = -1;
  handlerReadsReady = false;
}

void FdComm::setReadyReceiveHandler(StatusCallback handler)
{
  setReceiveHandler(std::move(handler));
  handlerReadsReady = true;
}

void FdComm::setTransmitHandler(StatusCallback handler)
{
  const bool had = static_cast<bool>(transmitHandler);
  const bool has = static_cast<bool>(handler);
  StatusCallback released = std::move(transmitHandler);
  transmitHandler = std::move(handler);
  if (had != has && dataFd >= 0) {
    if (has) mainLoop.updateFdEvents(dataFd, POLLOUT, 0);
    else mainLoop.updateFdEvents(dataFd, 0, POLLOUT);
  }
}

void FdComm::pauseReceiving(bool pause)
{
  if (pause == receivePaused) return;
  receivePaused = pause;
  if (dataFd < 0 || !receiveHandler) return;
  if (pause) mainLoop.updateFdEvents(dataFd, 0, POLLIN);
  else mainLoop.updateFdEvents(dataFd, POLLIN, 0);
}

void FdComm::clearCallbacks()
{
  receiveHandler = nullptr;
  transmitHandler = nullptr;
}

void FdComm::dataExceptionHandler(int, int) {}

void FdComm::descriptorSet() {}

void FdComm::hangUpPending() {}

size_t FdComm::transmitBytes(size_t numBytes, const uint8_t* bytes, ErrorPtr& err)
{
  if (dataFd < 0) return 0;
  // a peer that went away must give an error, not SIGPIPE
  const ssize_t written = isSocket ? send(dataFd, bytes, numBytes, MSG_NOSIGNAL) : write(dataFd, bytes, numBytes);
  if (written < 0) {
    err = SysError::fromErrno("FdComm::transmitBytes: ");
    return 0;
  }
  return static_cast<size_t>(written);
}

size_t FdComm::receiveBytes(size_t maxBytes, uint8_t* buffer, ErrorPtr& err)
{
  if (dataFd < 0 || maxBytes == 0) return 0;
  const ssize_t got = read(dataFd, buffer, maxBytes);
  if (got < 0) {
    if (errno != EAGAIN) err = SysError::fromErrno("FdComm::receiveBytes: ");
    return 0;
  }
  return static_cast<size_t>(got);
}

bool FdComm::transmitString(const std::string& str)
{
  ErrorPtr err;
  const size_t written = transmitBytes(str.size(), reinterpret_cast<const uint8_t*>(str.data()), err);
  return Error::succeeded(err) && written == str.size();
}

void FdComm::sendString(const std::string& str)
{
  if (!pendingOutput.empty()) {
    pendingOutput += str;   // goes out behind the earlier text
    return;
  }
  if (!transmitHandler && dataFd >= 0) mainLoop.updateFdEvents(dataFd, POLLOUT, 0);
  pendingOutput = str;
  transmitBuffer();
}

bool FdComm::transmitBuffer()
{
  if (pendingOutput.empty()) {
    if (!transmitHandler && dataFd >= 0) mainLoop.updateFdEvents(dataFd, 0, POLLOUT);
    return false;
  }
  ErrorPtr err;
  size_t written = transmitBytes(pendingOutput.size(), reinterpret_cast<const uint8_t*>(pendingOutput.data()), err);
  if (Error::notOK(err)) written = 0;   // retried on the next POLLOUT
  if (written >= pendingOutput.size()) pendingOutput.clear();
  else pendingOutput.erase(0, written);
  return true;
}

bool FdComm::receiveDelimitedString(std::string& line)
{
  if (delimiterPos < 0) return false;
  const size_t end = static_cast<size_t>(delimiterPos);
  size_t length = end;
  if (delimiter == '\n' && length > 0 && receiveBuffer[length - 1] == '\r') length--;
  line.assign(receiveBuffer, 0, length);
  receiveBuffer.erase(0, end + 1);
  delimiterPos = -1;
  // a further complete line triggers the handler again from the loop, not recursively
  if (delimiterCheckTicket == 0) {
    delimiterCheckTicket = mainLoop.scheduleOnce([this](MLTimer&, MicroSeconds) {
      delimiterCheckTicket = 0;
      FdCommPtr keepAlive(this);
      checkDelimiter();
    }, 0, 0);
  }
  return true;
}

void FdComm::checkDelimiter()
{
  if (delimiterPos >= 0 || delimiter == 0) return;
  const size_t pos = receiveBuffer.find(delimiter);
  if (pos == std::string::npos) return;
  delimiterPos = static_cast<ssize_t>(pos);
  if (!receiveHandler) return;
  StatusCallback handler = receiveHandler;   // the handler may replace itself
  handler(ErrorPtr());
}

size_t FdComm::bytesAvailable()
{
  if (dataFd < 0) return 0;
  int available = 0;
  if (ioctl(dataFd, FIONREAD, &available) < 0 || available < 0) return 0;
  return static_cast<size_t>(available);
}

ErrorPtr FdComm::appendReceived(std::string& data, ssize_t maxBytes)
{
  size_t count = bytesAvailable();
  if (maxBytes > 0 && static_cast<size_t>(maxBytes) < count) count = static_cast<size_t>(maxBytes);
  std::vector<uint8_t> buffer(count);
  ErrorPtr err;
  const size_t got = receiveBytes(count, buffer.data(), err);
  if (Error::succeeded(err)) data.append(reinterpret_cast<const char*>(buffer.data()), got);
  return err;
}

void FdComm::appendReady(std::string& data)
{
  if (dataFd < 0) return;
  while (true) {
    uint8_t chunk[readyChunkSize];
    const ssize_t got = read(dataFd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (got <= 0) {
      readyInputEnded = true;
      readyInputErrno = got < 0 ? errno : 0;
      return;
    }
    data.append(reinterpret_cast<const char*>(chunk), static_cast<size_t>(got));
    // a stream read that came back short took everything there was
    if (static_cast<size_t>(got) < sizeof chunk) return;
  }
}

ErrorPtr FdComm::readIntoString(std::string& data, ssize_t maxBytes)
{
  data.clear();
  return appendReceived(data, maxBytes);
}

bool FdComm::dataWatchHandler(int fd, int pollFlags)
{
  FdCommPtr keepAlive(this);   // a handler may drop the last outside reference
  // the peer hung up or the descriptor failed: what it sent before is still read and handled first
  const bool ending = (pollFlags & (POLLHUP | POLLERR)) && receiveHandler;
  size_t leftBefore = 0;
  if (ending) {
    hangUpPending();
    if (dataFd != fd) return true;
    leftBefore = bytesAvailable();
  }
  const bool readable = (pollFlags & POLLIN) || leftBefore > 0;
  if (readable && receiveHandler && !receivePaused && handlerReadsReady) {
    readyInputEnded = false;
    readyInputErrno = 0;
    StatusCallback handler = receiveHandler;
    handler(ErrorPtr());
    if (dataFd != fd) return true;   // closed or replaced by the handler: the rest is not ours
    if (readyInputEnded) {
      // what was read before the end is handled; the end is reported as POLLIN without data was
      dataExceptionHandler(fd, pollFlags);
      return true;
    }
  }
  else if (readable && receiveHandler && !receivePaused) {
    if (bytesAvailable() == 0) {
      dataExceptionHandler(fd, pollFlags);
      return true;
    }
    if (delimiter) {
      appendReceived(receiveBuffer);
      checkDelimiter();
    }
    else {
      StatusCallback handler = receiveHandler;
      handler(ErrorPtr());
    }
    if (dataFd != fd) return true;   // closed or replaced by the handler: the rest is not ours
  }
  if (ending && leftBefore > 0 && receiveHandler && !receivePaused) {
    // a handler that reads in pieces takes the rest on the next passes; the end waits for it as long
    // as each pass takes some
    const size_t left = bytesAvailable();
    if (left > 0 && left < leftBefore) return true;
  }
  if (pollFlags & POLLHUP) {
    dataExceptionHandler(fd, pollFlags);
  }
  else if (pollFlags & POLLOUT) {
    if (!transmitBuffer() && transmitHandler) {
      StatusCallback handler = transmitHandler;
      handler(ErrorPtr());
    }
  }
  else if (pollFlags & POLLERR) {
    dataExceptionHandler(fd, pollFlags);
  }
  return true;
}

// ---- FdStringCollector

FdStringCollector::FdStringCollector(MainLoop& mainLoop) : FdComm(mainLoop)
{
  setReceiveHandler([this](ErrorPtr err) { gotData(err); });
}

void FdStringCollector::gotData(ErrorPtr err)
{
  if (Error::succeeded(err)) appendReceived(collectedData);
  else ended = true;
}

void FdStringCollector::collectToEnd(StatusCallback handler)
{
  endHandler = std::move(handler);
  if (!ended || !endHandler) return;
  StatusCallback callNow = std::move(endHandler);
  endHandler = nullptr;
  callNow(ErrorPtr());
}

void FdStringCollector::clearCallbacks()
{
  endHandler = nullptr;
  FdComm::clearCallbacks();
}

void FdStringCollector::dataExceptionHandler(int, int pollFlags)
{
  if ((pollFlags & (POLLIN | POLLERR | POLLHUP)) == 0) return;
  FdCommPtr keepAlive(this);
  setReceiveHandler(StatusCallback());
  if (ended) return;
  ended = true;
  // emptied before the call: it runs once, and a handler holding this collector is released
  StatusCallback callNow = std::move(endHandler);
  endHandler = nullptr;
  if (callNow) callNow(ErrorPtr());
}

} // namespace ruk
