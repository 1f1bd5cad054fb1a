#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "rukvdc/pbuf/vdcapi.pb-c.h"

#include "rukutils/error.hpp"
#include "rukutils/socket_comm.hpp"
#include "rukvdc/vdc_common/api/api_value.hpp"
#include "rukvdc/vdc_common/api/block_recycler.hpp"
#include "rukvdc/vdc_common/api/pbuf_reverse_writer.hpp"
#include "rukvdc/vdc_common/api/vdc_api_connection.hpp"

namespace ruk {

class VdcPbufApiConnection;
using VdcPbufApiConnectionPtr = boost::intrusive_ptr<VdcPbufApiConnection>;

/// A vkVM connection in the protobuf encoding: frames of a 2-byte big-endian length and one packed
/// Message, in both directions.
class VdcPbufApiConnection : public VdcApiConnection
{
public:
  /// Received frames longer than this end the connection.
  static constexpr size_t maxReceiveMessageSize = 16384;
  /// What the 2-byte length can carry; a longer outgoing message is refused, never sent cut.
  static constexpr size_t maxSendMessageSize = 65535;
  /// Output queued for a peer that does not read; beyond it the connection is closed.
  static constexpr size_t maxTransmitBuffer = 1024 * 1024;
  /// Receive buffer capacity kept between frames; a larger one is given back once emptied.
  static constexpr size_t keptReceiveCapacity = 4096;

  /// Creates its own unconnected socket on the calling thread's loop.
  VdcPbufApiConnection();
  ~VdcPbufApiConnection() override;

  SocketCommPtr socketConnection() override { return socket; }
  ApiValuePtr newApiValue() override;
  ErrorPtr sendRequest(const std::string& method, ApiValuePtr params,
    VdcApiResponseCallback responseHandler = VdcApiResponseCallback()) override;
  void closeAfterSend() override;
  void connectionEnded() override;

  /// Frames the bytes and processes every complete message. An error (a frame too long, one that does
  /// not unpack) ends the parsing at once; the connection cannot be re-synced after it.
  ErrorPtr processReceivedData(const uint8_t* bytes, size_t length);
  /// Unpacks one message and hands it to the request handler or to the waiting response handler.
  /// Only a message that does not unpack is an error. The bytes are not read any more once the
  /// handler is called.
  ErrorPtr processMessage(const uint8_t* bytes, size_t length);
  /// Frames and sends (or queues) one message; 413 when it is longer than a frame can carry.
  ErrorPtr sendMessage(const Vdcapi__Message& message);
  /// The same for a message whose writer holds nothing but the content of the envelope's sub-message
  /// in the field given (written back to front): puts the envelope and the frame's length in front of
  /// it and sends it.
  ErrorPtr sendWrittenMessage(PbufReverseWriter& writer, Vdcapi__Type type, uint32_t messageId,
    const ProtobufCFieldDescriptor& subMessageField);

  /// A received ResultCode, given as its number: the wire may carry numbers outside the enumeration.
  static ErrorCode pbufToInternalError(int resultCode);
  static Vdcapi__ResultCode internalToPbufError(ErrorCode code);

private:
  /// The socket's receive handler.
  void gotData(ErrorPtr status);
  /// The socket's transmit handler while output is queued.
  void canSendData(ErrorPtr status);
  /// Processes the complete frames in receiveBuffer and removes them.
  ErrorPtr processBufferedFrames();
  void processResponse(const Vdcapi__Message& message);
  /// Sends a complete frame in one write, or queues what the socket does not take now.
  ErrorPtr sendFrame(const uint8_t* frame, size_t size);
  ErrorPtr queueForSending(const uint8_t* bytes, size_t size);
  static ErrorPtr frameTooLong(size_t size);

  SocketCommPtr socket;                     // owned; holds this connection as related object while open
  size_t expectedLength = 0;                // of the message being collected; 0 = no length read yet
  std::string receiveBuffer;                // received, not yet consumed; frames are handled in place
  bool dispatchingFrames = false;           // processBufferedFrames runs (a handler may receive meanwhile)
  std::string transmitBuffer;               // framed, not yet taken by the socket
  bool closeWhenSent = false;
  int lastMessageId = 0;                    // of the last outgoing method call
  std::map<int, VdcApiResponseCallback> pendingAnswers;   // by message id, calls sent and not answered
};

/// A method call received over a protobuf connection, answered with the message type its method
/// defines.
class VdcPbufApiRequest : public VdcApiRequest
{
public:
  VdcPbufApiRequest(VdcPbufApiConnectionPtr connection, uint32_t messageId);

  // one for every method call received
  static void* operator new(size_t size) { return BlockRecycler<VdcPbufApiRequest>::take(size); }
  static void operator delete(void* block, size_t size) { BlockRecycler<VdcPbufApiRequest>::give(block, size); }

  std::string requestId() override;
  VdcApiConnectionPtr connection() override;
  ErrorPtr sendResult(ApiValuePtr result) override;
  ErrorPtr sendError(uint32_t errorCode, std::string errorMessage, ApiValuePtr errorData,
    VdcErrorType errorType, std::string userFacingMessage) override;
  using VdcApiRequest::sendError;

  /// Envelope type of a successful answer with content; GENERIC_RESPONSE answers without content.
  Vdcapi__Type responseType = VDCAPI__TYPE__GENERIC_RESPONSE;

private:
  uint32_t messageId;                       // of the received call
  VdcPbufApiConnectionPtr apiConnection;    // held while the request is
};

} // namespace ruk
