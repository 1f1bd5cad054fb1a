/*
 * Implements the serial operations. A send operation fills an owned buffer, hands all of it to the
 * transmitter when it is initiated, and then drops it. A receive operation copies offered bytes
 * into a buffer sized to the expected count. It has completed once no bytes are still expected.
 */
#include "rukutils/serial_operation.hpp"

#include <algorithm>
#include <cstring>

namespace ruk {

// MARK: - SerialOperation

ssize_t SerialOperation::acceptBytes(size_t, const uint8_t*)
{
  // Returns 0, not -1, so the bytes go on to the operations behind this one.
  return 0;
}

// MARK: - SerialOperationSend

void SerialOperationSend::setDataSize(size_t size)
{
  clearData();
  if (size == 0) return;
  data.reset(new uint8_t[size]());
  dataSize = size;
}

void SerialOperationSend::appendData(size_t numBytes, const uint8_t* bytes)
{
  if (!data || !bytes) return;
  // appendIndex never exceeds dataSize; with size 4 and 'S' appended, five more bytes fit as
  // min(5, 3) = 3.
  const size_t fitting = std::min(numBytes, dataSize - appendIndex);
  if (fitting == 0) return;
  memcpy(data.get() + appendIndex, bytes, fitting);
  appendIndex += fitting;
}

void SerialOperationSend::appendByte(uint8_t byte)
{
  appendData(1, &byte);
}

void SerialOperationSend::clearData()
{
  data.reset();
  dataSize = 0;
  appendIndex = 0;
}

bool SerialOperationSend::initiate()
{
  if (!canInitiate()) return false;
  if (data && transmitter) {
    const size_t sent = transmitter(dataSize, data.get());
    if (sent < dataSize) abortOperation(SQError::err(SQError::notAllSent));
  }
  // Dropped even after a short write, so a repeated initiation finds nothing to send.
  clearData();
  return SerialOperation::initiate();
}

// MARK: - SerialOperationReceive

namespace {

constexpr MicroSeconds receiveTimeout = 3 * Second;

} // namespace

SerialOperationReceive::SerialOperationReceive()
{
  setTimeout(receiveTimeout);
}

void SerialOperationReceive::setExpectedBytes(size_t count)
{
  data.reset(new uint8_t[count > 0 ? count : 1]());
  expectedBytes = count;
  dataIndex = 0;
}

void SerialOperationReceive::clearData()
{
  data.reset();
  expectedBytes = 0;
  dataIndex = 0;
}

ssize_t SerialOperationReceive::acceptBytes(size_t numBytes, const uint8_t* bytes)
{
  // an aborted operation has no buffer any more
  if (!initiated || !data) return 0;
  // dataIndex plus expectedBytes stays at the count given to setExpectedBytes, so the copy stays
  // inside the buffer; expecting 3 and offered 5 takes 3.
  const size_t taking = std::min(numBytes, expectedBytes);
  if (taking == 0) return 0;
  memcpy(data.get() + dataIndex, bytes, taking);
  dataIndex += taking;
  expectedBytes -= taking;
  if (expectedBytes == 0) notifyQueue();
  return static_cast<ssize_t>(taking);
}

bool SerialOperationReceive::hasCompleted()
{
  return expectedBytes == 0;
}

void SerialOperationReceive::abortOperation(ErrorPtr error)
{
  data.reset();
  dataIndex = 0;
  SerialOperation::abortOperation(error);
}

} // namespace ruk
