#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include <sys/types.h>

#include "rukutils/error.hpp"
#include "rukutils/operation.hpp"

namespace ruk {

/// Failures of serial operations.
class SQError : public ErrorClass<SQError>
{
public:
  enum : ErrorCode {
    notAllSent = 1   // the line took fewer bytes than the operation had to send
  };

  using ErrorClass::ErrorClass;

  static const char* domain() { return "SerialQueue"; }
};

/// Sends the bytes and returns how many were sent.
using SerialOperationTransmitter = std::function<size_t(size_t numBytes, const uint8_t* bytes)>;
/// Reads up to maxBytes into the buffer and returns how many were read.
using SerialOperationReceiver = std::function<size_t(size_t maxBytes, uint8_t* buffer)>;

class SerialOperation;
using SerialOperationPtr = boost::intrusive_ptr<SerialOperation>;

/// An operation of a SerialOperationQueue: it may send through the queue's transmitter, and it is offered
/// every received byte that the operations before it in the queue did not take.
class SerialOperation : public Operation
{
public:
  void setTransmitter(SerialOperationTransmitter newTransmitter) { transmitter = std::move(newTransmitter); }

  /// How many bytes the operation takes from the front of the offered ones; -1 takes none and keeps the
  /// bytes from the operations behind it. The base takes none.
  virtual ssize_t acceptBytes(size_t numBytes, const uint8_t* bytes);

protected:
  SerialOperationTransmitter transmitter;   // given by the queue
};

class SerialOperationSend;
using SerialOperationSendPtr = boost::intrusive_ptr<SerialOperationSend>;

/// Sends a block of bytes when it is initiated; a short write aborts it with SQError::notAllSent.
class SerialOperationSend : public SerialOperation
{
public:
  /// Drops the data; a non-zero size gets a buffer that the caller fills completely (all of it is sent).
  void setDataSize(size_t size);
  /// Copies as much as fits behind the bytes appended so far.
  void appendData(size_t numBytes, const uint8_t* bytes);
  void appendByte(uint8_t byte);
  void clearData();

  bool initiate() override;

private:
  size_t dataSize = 0;
  size_t appendIndex = 0;              // bytes appended so far
  std::unique_ptr<uint8_t[]> data;     // owned; null when there is nothing to send
};

class SerialOperationReceive;
using SerialOperationReceivePtr = boost::intrusive_ptr<SerialOperationReceive>;

/// Waits for an expected number of bytes, at most 3 seconds from its initiation. Bytes offered before
/// it is initiated are left to others. The received bytes stay for whoever handles its completion.
class SerialOperationReceive : public SerialOperation
{
public:
  SerialOperationReceive();

  /// Expects that many bytes, into a new buffer.
  void setExpectedBytes(size_t count);
  void clearData();

  const uint8_t* receivedBytes() const { return data.get(); }
  size_t receivedCount() const { return dataIndex; }

  ssize_t acceptBytes(size_t numBytes, const uint8_t* bytes) override;
  bool hasCompleted() override;
  void abortOperation(ErrorPtr error) override;

private:
  size_t expectedBytes = 0;            // still expected
  std::unique_ptr<uint8_t[]> data;     // owned receive buffer; null when none
  size_t dataIndex = 0;                // bytes received so far
};

} // namespace ruk
