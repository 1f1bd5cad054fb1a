#include "rukutils/serial_operation_queue.hpp"

#include <algorithm>
#include <cstring>
#include <list>

#include "rukutils/logger.hpp"

namespace ruk {

namespace {

constexpr size_t receiveChunkSize = 100;

} // namespace

SerialOperationQueue::SerialOperationQueue(MainLoop& loop) :
  OperationQueue(loop),
  serialComm(new SerialComm(loop))
{
  serialComm->setReceiveHandler([this](ErrorPtr err) { receiveHandler(err); });
  transmitter = [this](size_t numBytes, const uint8_t* bytes) { return standardTransmitter(numBytes, bytes); };
  receiver = [this](size_t maxBytes, uint8_t* buffer) { return standardReceiver(maxBytes, buffer); };
}

SerialOperationQueue::~SerialOperationQueue()
{
  // the connection may be held elsewhere: it must not call back into a queue that is gone
  serialComm->setReceiveHandler(StatusCallback());
  serialComm->closeConnection();
  receiveBuffer.reset();
}

void SerialOperationQueue::setReceiveBufferSize(size_t size)
{
  receiveBuffer.reset();
  bufferedCount = 0;
  receiveBufferSize = size;
  if (size > 0) receiveBuffer.reset(new uint8_t[size]());
}

void SerialOperationQueue::queueSerialOperation(SerialOperationPtr op)
{
  op->setTransmitter(transmitter);
  enqueue(op);
}

ssize_t SerialOperationQueue::acceptExtraBytes(size_t, const uint8_t*)
{
  return 0;
}

// MARK: - receiving

void SerialOperationQueue::receiveHandler(ErrorPtr)
{
  if (!receiver) return;
  uint8_t buffer[receiveChunkSize];
  const size_t got = receiver(sizeof(buffer), buffer);
  if (got > 0) acceptBytes(std::min(got, sizeof(buffer)), buffer);
}

size_t SerialOperationQueue::acceptBytes(size_t numBytes, const uint8_t* bytes)
{
  SerialOperationQueuePtr keepAlive(this);   // a completion callback may drop the queue
  size_t taken = 0;
  // A buffer left full by an earlier distribution is offered once more before new bytes are given up:
  // operations started since then may take its content, else it would stay full for good.
  bool bufferOffered = false;
  while (numBytes > 0) {
    const uint8_t* offered = bytes;
    size_t offeredCount = numBytes;
    if (receiveBufferSize > 0) {
      if (bufferedCount >= receiveBufferSize && bufferOffered) {
        LOG(LOG_DEBUG_LVL, "- %zu received bytes could neither be processed nor buffered -> ignored", numBytes);
        break;
      }
      const size_t fitting = std::min(numBytes, receiveBufferSize - bufferedCount);
      memcpy(receiveBuffer.get() + bufferedCount, bytes, fitting);
      bufferedCount += fitting;
      bytes += fitting;
      numBytes -= fitting;
      offered = receiveBuffer.get();
      offeredCount = bufferedCount;
    }
    else {
      numBytes = 0;
    }
    offerBytes(offered, offeredCount, taken);
    bufferOffered = true;
    if (receiveBufferSize == 0) break;   // what nobody took is dropped
    // what is left stays at the start of the buffer for the next pass
    memmove(receiveBuffer.get(), offered, offeredCount);
    bufferedCount = offeredCount;
  }
  // completed operations finish now rather than on the next loop cycle
  processAll();
  return taken;
}

void SerialOperationQueue::offerBytes(const uint8_t*& offered, size_t& offeredCount, size_t& taken)
{
  // a copy: offering runs no callbacks, but the list must not change under the walk in any case
  const std::list<OperationPtr> operations = queuedOperations();
  for (const OperationPtr& op : operations) {
    if (offeredCount == 0) return;
    SerialOperation* serialOp = dynamic_cast<SerialOperation*>(op.get());
    if (!serialOp) continue;
    const ssize_t took = serialOp->acceptBytes(offeredCount, offered);
    if (took < 0) return;   // kept back from the others, and from acceptExtraBytes
    const size_t count = std::min(static_cast<size_t>(took), offeredCount);
    offered += count;
    offeredCount -= count;
    taken += count;
  }
  while (offeredCount > 0) {
    const ssize_t took = acceptExtraBytes(offeredCount, offered);
    if (took <= 0) return;
    const size_t count = std::min(static_cast<size_t>(took), offeredCount);
    offered += count;
    offeredCount -= count;
    taken += count;
  }
}

// MARK: - standard transmitter and receiver

size_t SerialOperationQueue::standardTransmitter(size_t numBytes, const uint8_t* bytes)
{
  ErrorPtr err = serialComm->establishConnection();
  if (Error::notOK(err)) {
    LOG(LOG_DEBUG_LVL, "SerialOperationQueue::standardTransmitter error - connection could not be established!");
    return 0;
  }
  size_t sent = 0;
  while (sent < numBytes) {
    ErrorPtr writeErr;
    const size_t written = serialComm->transmitBytes(numBytes - sent, bytes + sent, writeErr);
    if (Error::notOK(writeErr) || written == 0) break;
    sent += written;
  }
  return sent;
}

size_t SerialOperationQueue::standardReceiver(size_t maxBytes, uint8_t* buffer)
{
  if (!serialComm->connectionIsOpen()) {
    LOG(LOG_DEBUG_LVL, "SerialOperationQueue::standardReceiver error - connection is not open!");
    return 0;
  }
  ErrorPtr err;
  const size_t got = serialComm->receiveBytes(maxBytes, buffer, err);
  return Error::succeeded(err) ? got : 0;
}

} // namespace ruk
