#pragma once

#include <cstdint>
#include <memory>

#include <sys/types.h>

#include "rukutils/main_loop.hpp"
#include "rukutils/operation_queue.hpp"
#include "rukutils/serial_comm.hpp"
#include "rukutils/serial_operation.hpp"

namespace ruk {

class SerialOperationQueue;
using SerialOperationQueuePtr = boost::intrusive_ptr<SerialOperationQueue>;

/// An operation queue for byte-level request/answer exchanges over its own SerialComm: operations send
/// through the queue's transmitter, and every received byte is offered to the queued operations in queue
/// order, optionally buffered while nobody takes it. Transmitter and receiver can be replaced to put
/// framing in between. The owner configures the connection (setConnectionSpecification).
class SerialOperationQueue : public OperationQueue
{
public:
  explicit SerialOperationQueue(MainLoop& loop);
  /// Closes the serial connection.
  ~SerialOperationQueue() override;

  void setTransmitter(SerialOperationTransmitter newTransmitter) { transmitter = std::move(newTransmitter); }
  void setReceiver(SerialOperationReceiver newReceiver) { receiver = std::move(newReceiver); }
  /// Drops the buffered bytes; 0 means received bytes that nobody takes are dropped at once.
  void setReceiveBufferSize(size_t size);

  /// Gives the operation the queue's transmitter and appends it.
  void queueSerialOperation(SerialOperationPtr op);

  /// Received bytes that no operation took; returns how many it takes (-1 or 0: none). Base: none.
  virtual ssize_t acceptExtraBytes(size_t numBytes, const uint8_t* bytes);
  /// Offers new bytes to the queued operations (through the buffer, when there is one), the rest to
  /// acceptExtraBytes, then processes the queue; returns how many were taken.
  virtual size_t acceptBytes(size_t numBytes, const uint8_t* bytes);

  /// Writes all bytes on the connection, opening it when needed; returns how many went out.
  size_t standardTransmitter(size_t numBytes, const uint8_t* bytes);
  /// One read from the open connection; 0 when it is not open or on errors.
  size_t standardReceiver(size_t maxBytes, uint8_t* buffer);

  const SerialCommPtr& serialConnection() const { return serialComm; }

private:
  void receiveHandler(ErrorPtr err);
  /// Hands the offered bytes to the operations, then to acceptExtraBytes; moves the pointer and count
  /// past what was taken and adds it to `taken`.
  void offerBytes(const uint8_t*& offered, size_t& offeredCount, size_t& taken);

  SerialOperationTransmitter transmitter;
  SerialOperationReceiver receiver;
  size_t receiveBufferSize = 0;                // 0 = no buffering
  size_t bufferedCount = 0;
  std::unique_ptr<uint8_t[]> receiveBuffer;    // owned; null without buffering
  SerialCommPtr serialComm;                    // owned; its receive handler points back here
};

} // namespace ruk
