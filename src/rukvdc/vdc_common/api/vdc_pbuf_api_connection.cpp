#include "rukvdc/vdc_common/api/vdc_pbuf_api_connection.hpp"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>

#include "rukutils/logger.hpp"
#include "rukutils/main_loop.hpp"
#include "rukutils/string_utils.hpp"
#include "rukvdc/vdc_common/api/pbuf_api_value.hpp"
#include "rukvdc/vdc_common/api/pbuf_arena.hpp"
#include "rukvdc/vdc_common/api/pbuf_string_check.hpp"
#include "rukvdc/vdc_common/api/plain_get_property.hpp"

namespace ruk {

namespace {

constexpr ErrorCode notImplemented = 500;
constexpr ErrorCode badRequest = 400;
constexpr ErrorCode messageTooLong = 413;
constexpr ErrorCode invalidValueType = 415;
constexpr ErrorCode sendBufferFull = 500;   // the peer does not read what it is sent
// Error texts are cut to this so that an error answer always fits into a frame.
constexpr size_t maxErrorTextLength = 16384;

// Response type of requests answered by a plain GenericResponse whatever they return.
constexpr Vdcapi__Type noResponseMessage = static_cast<Vdcapi__Type>(0);

/// An enumeration field of a received message as the number that was on the wire: protobuf-c stores any
/// number, also one outside the enumeration, so the field must not be read as the enumeration type.
template <class E> int wireNumber(const E& field)
{
  static_assert(sizeof(E) == sizeof(int), "protobuf-c enumerations are int sized");
  int number;
  std::memcpy(&number, &field, sizeof number);
  return number;
}

/// The envelope field of a sub-message, by its name in the schema; the names in this file all exist.
const ProtobufCFieldDescriptor& envelopeField(const char* fieldName)
{
  return *protobuf_c_message_descriptor_get_field_by_name(&vdcapi__message__descriptor, fieldName);
}

/// Where the envelope keeps the pointer to the sub-message of that field.
ProtobufCMessage* const& subMessageSlot(const Vdcapi__Message& envelope, const ProtobufCFieldDescriptor& field)
{
  return *reinterpret_cast<ProtobufCMessage* const*>(reinterpret_cast<const char*>(&envelope) + field.offset);
}

/// A sub-message allocated the way the protobuf-c library frees unpacked messages, attached to an
/// envelope by field name, and freed with everything the mapping wrote into it.
class OwnedSubMessage
{
public:
  OwnedSubMessage(Vdcapi__Message& envelope, const char* fieldName)
  {
    const ProtobufCFieldDescriptor& field = envelopeField(fieldName);
    const auto* descriptor = static_cast<const ProtobufCMessageDescriptor*>(field.descriptor);
    message = static_cast<ProtobufCMessage*>(std::malloc(descriptor->sizeof_message));
    if (!message) std::abort();
    descriptor->message_init(message);
    const_cast<ProtobufCMessage*&>(subMessageSlot(envelope, field)) = message;
  }
  ~OwnedSubMessage() { protobuf_c_message_free_unpacked(message, nullptr); }
  OwnedSubMessage(const OwnedSubMessage&) = delete;
  OwnedSubMessage& operator=(const OwnedSubMessage&) = delete;

  ProtobufCMessage& operator*() { return *message; }

private:
  ProtobufCMessage* message;   // owned
};

/// The calls and notifications the vkVM can send: the name the host knows them by, the envelope
/// field of their sub-message (null: they carry no parameters), whether only the sub-message's
/// "kVUID" becomes a parameter, and the envelope type of a successful answer with content.
struct IncomingMethodRow
{
  Vdcapi__Type type;
  const char* name;
  const char* field;
  bool kvuidOnly;
  Vdcapi__Type responseType;
};

const IncomingMethodRow incomingMethods[] = {
  { VDCAPI__TYPE__VKVM_REQUEST_HELLO, "hello", "vkvm_request_hello", false, VDCAPI__TYPE__VDC_RESPONSE_HELLO },
  { VDCAPI__TYPE__VKVM_REQUEST_GET_PROPERTY, "getProperty", "vkvm_request_get_property", false,
    VDCAPI__TYPE__VDC_RESPONSE_GET_PROPERTY },
  { VDCAPI__TYPE__VKVM_REQUEST_SET_PROPERTY, "setProperty", "vkvm_request_set_property", false,
    VDCAPI__TYPE__GENERIC_RESPONSE },
  { VDCAPI__TYPE__VKVM_SEND_PING, "ping", "vkvm_send_ping", true, noResponseMessage },
  { VDCAPI__TYPE__VKVM_SEND_REMOVE, "remove", "vkvm_send_remove", true, VDCAPI__TYPE__GENERIC_RESPONSE },
  { VDCAPI__TYPE__VKVM_SEND_BYE, "bye", nullptr, false, VDCAPI__TYPE__GENERIC_RESPONSE },
  { VDCAPI__TYPE__VKVM_NOTIFICATION_CALL_SCENE, "callScene", "vkvm_send_call_scene", false, noResponseMessage },
  { VDCAPI__TYPE__VKVM_NOTIFICATION_SAVE_SCENE, "saveScene", "vkvm_send_save_scene", false, noResponseMessage },
  { VDCAPI__TYPE__VKVM_NOTIFICATION_UNDO_SCENE, "undoScene", "vkvm_send_undo_scene", false, noResponseMessage },
  { VDCAPI__TYPE__VKVM_NOTIFICATION_SET_LOCAL_PRIO, "setLocalPriority", "vkvm_send_set_local_prio", false,
    noResponseMessage },
  { VDCAPI__TYPE__VKVM_NOTIFICATION_CALL_MIN_SCENE, "callSceneMin", "vkvm_send_call_min_scene", false,
    noResponseMessage },
  { VDCAPI__TYPE__VKVM_NOTIFICATION_IDENTIFY, "identify", "vkvm_send_identify", false, noResponseMessage },
  { VDCAPI__TYPE__VKVM_NOTIFICATION_SET_CONTROL_VALUE, "setControlValue", "vkvm_send_set_control_value", false,
    noResponseMessage },
  { VDCAPI__TYPE__VKVM_NOTIFICATION_DIM_CHANNEL, "dimChannel", "vkvm_send_dim_channel", false, noResponseMessage },
  { VDCAPI__TYPE__VKVM_NOTIFICATION_SET_OUTPUT_CHANNEL_VALUE, "setOutputChannelValue",
    "vkvm_send_output_channel_value", false, noResponseMessage },
  { VDCAPI__TYPE__VKVM_REQUEST_GENERIC_REQUEST, "genericRequest", "vkvm_request_generic_request", false,
    VDCAPI__TYPE__GENERIC_RESPONSE },
};

/// How a received message is presented to the host.
struct IncomingMethod
{
  std::string name;
  const ProtobufCMessage* params = nullptr;   // the sub-message; null = no parameters
  bool subMessageMissing = false;             // the type needs a sub-message the envelope lacks
  bool kvuidOnly = false;                     // only the "kVUID" field becomes a parameter
  Vdcapi__Type responseType = VDCAPI__TYPE__GENERIC_RESPONSE;
};

/// The envelope field of each row of incomingMethods (null for none), looked up by name once.
const ProtobufCFieldDescriptor* const* incomingMethodFields()
{
  static const auto fields = [] {
    std::array<const ProtobufCFieldDescriptor*, std::size(incomingMethods)> found{};
    for (size_t i = 0; i < found.size(); i++) {
      if (incomingMethods[i].field) found[i] = &envelopeField(incomingMethods[i].field);
    }
    return found;
  }();
  return fields.data();
}

IncomingMethod incomingMethod(const Vdcapi__Message& m)
{
  IncomingMethod method;
  const int type = wireNumber(m.type);
  for (size_t i = 0; i < std::size(incomingMethods); i++) {
    const IncomingMethodRow& row = incomingMethods[i];
    if (row.type != type) continue;
    method.name = row.name;
    method.kvuidOnly = row.kvuidOnly;
    method.responseType = row.responseType;
    if (const ProtobufCFieldDescriptor* field = incomingMethodFields()[i]) {
      method.params = subMessageSlot(m, *field);
      method.subMessageMissing = method.params == nullptr;
    }
    return method;
  }
  method.name = formatString("unknownMethod_%d", type);
  return method;
}

/// API statuses and the wire's result codes, read both ways. Where a result code stands twice, the
/// first row is the status it is received as.
struct ResultCodeRow
{
  ErrorCode status;
  Vdcapi__ResultCode resultCode;
};

const ResultCodeRow resultCodes[] = {
  { 0, VDCAPI__RESULT_CODE__ERR_OK },
  { 200, VDCAPI__RESULT_CODE__ERR_OK },
  { 204, VDCAPI__RESULT_CODE__ERR_NO_CONTENT_FOR_ARRAY },
  { 401, VDCAPI__RESULT_CODE__ERR_NOT_AUTHORIZED },
  { 403, VDCAPI__RESULT_CODE__ERR_FORBIDDEN },
  { 404, VDCAPI__RESULT_CODE__ERR_NOT_FOUND },
  { 405, VDCAPI__RESULT_CODE__ERR_MESSAGE_UNKNOWN },
  { 410, VDCAPI__RESULT_CODE__ERR_MISSING_DATA },
  { 415, VDCAPI__RESULT_CODE__ERR_INVALID_VALUE_TYPE },
  { 501, VDCAPI__RESULT_CODE__ERR_NOT_IMPLEMENTED },
  { 503, VDCAPI__RESULT_CODE__ERR_SERVICE_NOT_AVAILABLE },
  { 505, VDCAPI__RESULT_CODE__ERR_INCOMPATIBLE_API },
  { 507, VDCAPI__RESULT_CODE__ERR_INSUFFICIENT_STORAGE },
};
// what a status without a row is sent as (400 and 500 among them), and what a received result code
// without a row (ERR_MISSING_SUBMESSAGE, numbers outside the enumeration) is taken for
constexpr Vdcapi__ResultCode unlistedStatusResultCode = VDCAPI__RESULT_CODE__ERR_NOT_IMPLEMENTED;
constexpr ErrorCode unlistedResultCodeStatus = 500;

/// The calls and notifications the vDC can send, with their envelope type and sub-message.
struct OutgoingMethod
{
  const char* name;
  Vdcapi__Type type;
  const char* field;
};

const OutgoingMethod outgoingMethods[] = {
  { "pong", VDCAPI__TYPE__VDC_SEND_PONG, "vdc_send_pong" },
  { "announcedevice", VDCAPI__TYPE__VDC_SEND_ANNOUNCE_DEVICE, "vdc_send_announce_device" },
  { "announcevdc", VDCAPI__TYPE__VDC_SEND_ANNOUNCE_VDC, "vdc_send_announce_vdc" },
  { "vanish", VDCAPI__TYPE__VDC_SEND_VANISH, "vdc_send_vanish" },
  { "pushNotification", VDCAPI__TYPE__VDC_SEND_PUSH_NOTIFICATION, "vdc_send_push_notification" },
  { "identify", VDCAPI__TYPE__VDC_SEND_IDENTIFY, "vdc_send_identify" },
};

const OutgoingMethod* outgoingMethod(const std::string& name)
{
  for (const OutgoingMethod& m : outgoingMethods) {
    if (name == m.name) return &m;
  }
  return nullptr;
}

std::string describe(const ApiValuePtr& value)
{
  return value ? value->description() : std::string("<none>");
}

ErrorPtr notImplementedInPbuf()
{
  return VdcApiError::err(notImplemented, "Error: Method is not implemented in the pbuf API");
}

/// A write that took nothing because the socket's buffer is full (or was interrupted), not a failure.
bool socketBufferFull(const ErrorPtr& err)
{
  return Error::isError(err, SysError::domain(), EAGAIN) || Error::isError(err, SysError::domain(), EWOULDBLOCK) ||
    Error::isError(err, SysError::domain(), EINTR);
}

char* optionalText(const std::string& text)
{
  return text.empty() ? nullptr : const_cast<char*>(text.c_str());
}

} // namespace

// ---- VdcPbufApiConnection

VdcPbufApiConnection::VdcPbufApiConnection() : socket(new SocketComm(MainLoop::forCurrentThread()))
{
  // a raw this: the socket is owned by this connection, and the destructor clears the handlers
  socket->setReadyReceiveHandler([this](ErrorPtr status) { gotData(status); });
}

VdcPbufApiConnection::~VdcPbufApiConnection()
{
  socket->clearCallbacks();
}

ApiValuePtr VdcPbufApiConnection::newApiValue()
{
  // only a connection that a server accepted, and that has not closed, speaks for the API
  if (!socket->getServer()) return ApiValuePtr();
  return ApiValuePtr(new PbufApiValue);
}

void VdcPbufApiConnection::gotData(ErrorPtr status)
{
  VdcPbufApiConnectionPtr keepAlive(this);
  if (Error::succeeded(status)) {
    socket->appendReady(receiveBuffer);
    status = processBufferedFrames();
  }
  if (Error::notOK(status)) {
    LOG(LOG_WARNING_LVL, "Error occurred on protobuf connection - cannot be re-synced, closing: %s",
      status->description().c_str());
    closeConnection();
  }
}

ErrorPtr VdcPbufApiConnection::processReceivedData(const uint8_t* bytes, size_t length)
{
  receiveBuffer.append(reinterpret_cast<const char*>(bytes), length);
  return processBufferedFrames();
}

ErrorPtr VdcPbufApiConnection::processBufferedFrames()
{
  // Bytes that arrive while a message is being handled (the handler runs the loop) are only appended:
  // the loop below reaches them in order, and the offsets it holds stay valid.
  if (dispatchingFrames) return ErrorPtr();
  VdcPbufApiConnectionPtr keepAlive(this);
  dispatchingFrames = true;
  const bool wasConnected = socket->connected();
  size_t consumed = 0;
  ErrorPtr err;
  while (true) {
    if (expectedLength == 0) {
      if (receiveBuffer.size() - consumed < 2) break;
      expectedLength = static_cast<uint8_t>(receiveBuffer[consumed]) * 256u +
        static_cast<uint8_t>(receiveBuffer[consumed + 1]);
      consumed += 2;
      if (expectedLength > maxReceiveMessageSize) {
        err = VdcApiError::err(messageTooLong, "message exceeds maximum length of 16kB");
        break;
      }
      // an empty frame carries nothing, but the frames behind it still count
      if (expectedLength == 0) continue;
    }
    if (receiveBuffer.size() - consumed < expectedLength) break;
    const size_t messageStart = consumed;
    const size_t messageLength = expectedLength;
    consumed += expectedLength;
    expectedLength = 0;
    // in place: the bytes are read only until the handler is called
    err = processMessage(reinterpret_cast<const uint8_t*>(receiveBuffer.data()) + messageStart, messageLength);
    if (Error::notOK(err)) break;
    // closed by the handler (a "bye", a refused peer): the rest is not looked at
    if (wasConnected && !socket->connected()) break;
  }
  dispatchingFrames = false;
  if (Error::notOK(err)) {
    receiveBuffer.clear();
    expectedLength = 0;
  }
  else {
    receiveBuffer.erase(0, consumed);
  }
  // a large frame's room is not kept for the small ones that follow
  if (receiveBuffer.capacity() > keptReceiveCapacity && receiveBuffer.size() <= keptReceiveCapacity) {
    receiveBuffer.shrink_to_fit();
  }
  return err;
}

ErrorPtr VdcPbufApiConnection::processMessage(const uint8_t* bytes, size_t length)
{
  // the unpacked message lives in the arena and goes with it
  PbufArena arena;
  // the vkVM's most frequent call is read straight from its bytes, its strings checked on the way
  const Vdcapi__Message* message = unpackPlainGetProperty(arena, bytes, length);
  const bool stringsChecked = message != nullptr;
  if (!message) message = vdcapi__message__unpack(arena.allocator(), length, bytes);
  if (!message) return VdcApiError::err(badRequest, "error unpacking incoming message");
  if (wireNumber(message->type) == VDCAPI__TYPE__GENERIC_RESPONSE) {
    processResponse(*message);
    return ErrorPtr();
  }
  const IncomingMethod method = incomingMethod(*message);
  PbufApiValuePtr params(new PbufApiValue);
  ErrorPtr status;
  if (method.subMessageMissing) {
    status = VdcApiError::err(badRequest, "message type and contents do not match");
  }
  else if (!stringsChecked && !pbufStringsAreClean(vdcapi__message__descriptor, bytes, length)) {
    // protobuf-c would cut a string at a NUL and pass on bytes that are no text; neither may be
    // stored, nor echoed to a peer that checks its strings
    status = VdcApiError::err(invalidValueType, "string value with a NUL byte or invalid UTF-8");
  }
  else if (method.params) {
    status = method.kvuidOnly ? params->getObjectFieldFromMessage(*method.params, "kVUID")
                              : params->getObjectFromMessageFields(*method.params);
  }
  boost::intrusive_ptr<VdcPbufApiRequest> request;
  if (message->has_message_id) {
    request = new VdcPbufApiRequest(this, message->message_id);
    request->responseType = method.responseType;
    LOG(LOG_INFO_LVL, "vkVM -> vDC (pbuf) method call received: requestid='%d', method='%s', params=%s",
      static_cast<int>(message->message_id), method.name.c_str(), describe(params).c_str());
  }
  else {
    LOG(LOG_INFO_LVL, "vkVM -> vDC (pbuf) notification received: method='%s', params=%s", method.name.c_str(),
      describe(params).c_str());
  }
  message = nullptr;   // the parameters are copies: nothing the handler gets points into the arena
  if (Error::notOK(status)) {
    if (request) {
      request->sendError(status);
    }
    else {
      LOG(LOG_ERR_LVL, "Ill-formed notification: %s -> ignored", status->description().c_str());
    }
    return ErrorPtr();
  }
  if (apiRequestHandler) {
    // handed over, not copied: a copy of a counted pointer would count up and down again for nothing
    apiRequestHandler(VdcApiConnectionPtr(this), std::move(request), method.name, std::move(params));
  }
  else if (request) {
    // nothing serves this connection, but a method call still gets its answer
    request->sendError(VdcApiError::err(notImplemented, "no handler for method '%s'", method.name.c_str()));
  }
  return ErrorPtr();
}

void VdcPbufApiConnection::processResponse(const Vdcapi__Message& message)
{
  const int id = message.has_message_id ? static_cast<int>(message.message_id) : 0;
  const Vdcapi__GenericResponse* response = message.generic_response;
  if (!response) {
    LOG(LOG_WARNING_LVL, "vkVM -> vDC (pbuf) error: Received response without content, 'id'=%d -> ignored", id);
    return;
  }
  ErrorPtr status;
  const int code = wireNumber(response->code);
  if (code != VDCAPI__RESULT_CODE__ERR_OK) {
    status = VdcApiError::err(pbufToInternalError(code), "%s",
      response->description ? response->description : "");
  }
  auto pending = pendingAnswers.find(id);
  if (pending == pendingAnswers.end()) {
    LOG(LOG_WARNING_LVL, "vkVM -> vDC (pbuf) error: Received response with unknown 'id'=%d, error=%s", id,
      Error::text(status).c_str());
    return;
  }
  VdcApiResponseCallback handler = std::move(pending->second);
  pendingAnswers.erase(pending);
  VdcApiRequestPtr request(new VdcPbufApiRequest(this, static_cast<uint32_t>(id)));
  ApiValuePtr params(new PbufApiValue);   // responses carry no data
  if (Error::notOK(status)) {
    LOG(LOG_INFO_LVL, "vkVM -> vDC (pbuf) error received: id='%s', error=%s, errordata=%s",
      request->requestId().c_str(), status->description().c_str(), describe(params).c_str());
  }
  else {
    LOG(LOG_INFO_LVL, "vkVM -> vDC (pbuf) result received: id='%s', result=%s", request->requestId().c_str(),
      describe(params).c_str());
  }
  if (handler) handler(VdcApiConnectionPtr(this), request, status, params);
}

ErrorPtr VdcPbufApiConnection::sendRequest(const std::string& method, ApiValuePtr params,
  VdcApiResponseCallback responseHandler)
{
  const OutgoingMethod* outgoing = outgoingMethod(method);
  if (!outgoing) {
    LOG(LOG_INFO_LVL,
      "vkVM <- vDC (pbuf) method '%s' cannot be sent because no message is implemented for it at the pbuf level",
      method.c_str());
    return notImplementedInPbuf();
  }
  VdcPbufApiConnectionPtr keepAlive(this);
  Vdcapi__Message envelope = VDCAPI__MESSAGE__INIT;
  envelope.type = outgoing->type;
  OwnedSubMessage subMessage(envelope, outgoing->field);
  ErrorPtr err;
  if (params) {
    err = PbufApiValue::pbufValueOf(params)->putObjectIntoMessageFields(*subMessage);
    if (Error::notOK(err)) return err;
  }
  int messageId = 0;
  if (responseHandler) {
    messageId = ++lastMessageId;
    envelope.has_message_id = 1;
    envelope.message_id = static_cast<uint32_t>(messageId);
    pendingAnswers[messageId] = std::move(responseHandler);
  }
  err = sendMessage(envelope);
  if (Error::notOK(err)) {
    // nothing will answer a call that did not go out
    if (messageId) pendingAnswers.erase(messageId);
    return err;
  }
  if (messageId) {
    LOG(LOG_INFO_LVL, "vkVM <- vDC (pbuf) method call sent: requestid='%d', method='%s', params=%s", messageId,
      method.c_str(), describe(params).c_str());
  }
  else {
    LOG(LOG_INFO_LVL, "vkVM <- vDC (pbuf) notification sent: method='%s', params=%s", method.c_str(),
      describe(params).c_str());
  }
  return err;
}

ErrorPtr VdcPbufApiConnection::sendMessage(const Vdcapi__Message& message)
{
  const size_t size = vdcapi__message__get_packed_size(&message);
  if (size > maxSendMessageSize) return frameTooLong(size);
  // a frame of the usual size is packed on the stack
  uint8_t stackFrame[512];
  std::unique_ptr<uint8_t[]> heapFrame;
  uint8_t* frame = stackFrame;
  if (size + 2 > sizeof stackFrame) {
    heapFrame.reset(new uint8_t[size + 2]);
    frame = heapFrame.get();
  }
  frame[0] = static_cast<uint8_t>(size >> 8);
  frame[1] = static_cast<uint8_t>(size & 0xFF);
  vdcapi__message__pack(&message, frame + 2);
  return sendFrame(frame, size + 2);
}

ErrorPtr VdcPbufApiConnection::sendWrittenMessage(PbufReverseWriter& writer, Vdcapi__Type type, uint32_t messageId,
  const ProtobufCFieldDescriptor& subMessageField)
{
  static const uint32_t typeField = envelopeField("type").id;
  static const uint32_t messageIdField = envelopeField("message_id").id;
  // the envelope's fields in descending number, in front of the sub-message's content
  writer.closeLengthDelimited(subMessageField.id, 0);
  writer.putVarint(messageId);
  writer.putKey(messageIdField, PbufReverseWriter::varint);
  // an enumeration goes out as an int32 varint
  writer.putVarint(static_cast<uint64_t>(static_cast<int64_t>(type)));
  writer.putKey(typeField, PbufReverseWriter::varint);
  const size_t size = writer.size();
  if (size > maxSendMessageSize) return frameTooLong(size);
  const uint8_t length[2] = { static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size & 0xFF) };
  writer.putBytes(length, sizeof length);
  return sendFrame(writer.data(), writer.size());
}

ErrorPtr VdcPbufApiConnection::frameTooLong(size_t size)
{
  return VdcApiError::err(messageTooLong, "message of %zu bytes exceeds maximum length of 64kB", size);
}

ErrorPtr VdcPbufApiConnection::sendFrame(const uint8_t* frame, size_t size)
{
  if (!socket->connected()) {
    return SocketCommError::err(SocketCommError::Closed, "Connection closed, message not sent");
  }
  VdcPbufApiConnectionPtr keepAlive(this);
  if (!transmitBuffer.empty()) return queueForSending(frame, size);
  // length and message in one write
  ErrorPtr err;
  size_t written = socket->transmitBytes(size, frame, err);
  if (Error::notOK(err)) {
    if (!socketBufferFull(err)) return err;
    written = 0;   // taken later, when the socket has room again
  }
  if (written < size) {
    err = queueForSending(frame + written, size - written);
    if (Error::succeeded(err)) socket->setTransmitHandler([this](ErrorPtr status) { canSendData(status); });
    return err;
  }
  socket->setTransmitHandler(StatusCallback());
  return ErrorPtr();
}

ErrorPtr VdcPbufApiConnection::queueForSending(const uint8_t* bytes, size_t size)
{
  if (transmitBuffer.size() + size > maxTransmitBuffer) {
    LOG(LOG_WARNING_LVL, "vDC API peer does not take its data (%zu bytes pending) - closing connection",
      transmitBuffer.size());
    transmitBuffer.clear();
    closeConnection();
    return VdcApiError::err(sendBufferFull, "send buffer full, connection closed");
  }
  transmitBuffer.append(reinterpret_cast<const char*>(bytes), size);
  return ErrorPtr();
}

void VdcPbufApiConnection::canSendData(ErrorPtr status)
{
  VdcPbufApiConnectionPtr keepAlive(this);
  if (!transmitBuffer.empty() && Error::succeeded(status)) {
    ErrorPtr err;
    const size_t written =
      socket->transmitBytes(transmitBuffer.size(), reinterpret_cast<const uint8_t*>(transmitBuffer.data()), err);
    if (Error::succeeded(err)) transmitBuffer.erase(0, written);
  }
  if (transmitBuffer.empty()) socket->setTransmitHandler(StatusCallback());
  if (closeWhenSent && transmitBuffer.empty()) {
    closeWhenSent = false;
    LOG(LOG_NOTICE_LVL, "vDC API request demands ending connection now");
    closeConnection();
  }
}

void VdcPbufApiConnection::connectionEnded()
{
  // handlers may hold entities that hold this connection: moved out, they are released after the
  // map is consistent again
  std::map<int, VdcApiResponseCallback> unanswered;
  unanswered.swap(pendingAnswers);
  transmitBuffer.clear();
  closeWhenSent = false;
}

void VdcPbufApiConnection::closeAfterSend()
{
  if (!transmitBuffer.empty()) {
    closeWhenSent = true;
    return;
  }
  VdcPbufApiConnectionPtr keepAlive(this);
  LOG(LOG_NOTICE_LVL, "vDC API request demands ending connection now");
  closeConnection();
}

ErrorCode VdcPbufApiConnection::pbufToInternalError(int resultCode)
{
  for (const ResultCodeRow& row : resultCodes) {
    if (row.resultCode == resultCode) return row.status;
  }
  return unlistedResultCodeStatus;
}

Vdcapi__ResultCode VdcPbufApiConnection::internalToPbufError(ErrorCode code)
{
  for (const ResultCodeRow& row : resultCodes) {
    if (row.status == code) return row.resultCode;
  }
  return unlistedStatusResultCode;
}

// ---- VdcPbufApiRequest

VdcPbufApiRequest::VdcPbufApiRequest(VdcPbufApiConnectionPtr connection, uint32_t id) :
  messageId(id),
  apiConnection(std::move(connection))
{
}

std::string VdcPbufApiRequest::requestId()
{
  return formatString("%d", static_cast<int>(messageId));
}

VdcApiConnectionPtr VdcPbufApiRequest::connection()
{
  return apiConnection;
}

ErrorPtr VdcPbufApiRequest::sendResult(ApiValuePtr result)
{
  if (!result || result->isNull()) {
    ErrorPtr err = sendError(0, "", ApiValuePtr(), vdcErrorTypeFailed, "");
    LOG(LOG_INFO_LVL, "vkVM <- vDC (pbuf) result sent: requestid='%d', result=NULL", static_cast<int>(messageId));
    return err;
  }
  if (responseType != VDCAPI__TYPE__VDC_RESPONSE_HELLO && responseType != VDCAPI__TYPE__VDC_RESPONSE_GET_PROPERTY) {
    // the answer of these methods has no place for data: it still says "done"
    ErrorPtr err = sendError(0, "", ApiValuePtr(), vdcErrorTypeFailed, "");
    LOG(LOG_INFO_LVL, "vkVM <- vDC (pbuf) result sent as generic response: requestid='%d', result=%s",
      static_cast<int>(messageId), describe(result).c_str());
    return err;
  }
  Vdcapi__Message envelope = VDCAPI__MESSAGE__INIT;
  envelope.type = responseType;
  envelope.has_message_id = 1;
  envelope.message_id = messageId;
  PbufApiValuePtr value = PbufApiValue::pbufValueOf(result);
  ErrorPtr err;
  {
    if (responseType == VDCAPI__TYPE__VDC_RESPONSE_HELLO) {
      OwnedSubMessage answer(envelope, "vdc_response_hello");
      err = value->putObjectFieldIntoMessage(*answer, "kVUID");
      if (Error::succeeded(err)) err = apiConnection->sendMessage(envelope);
    }
    else {
      // written straight into the frame, with the bytes putValueIntoField and packing would give
      static const ProtobufCFieldDescriptor& answerField = envelopeField("vdc_response_get_property");
      static const uint32_t propertiesField =
        protobuf_c_message_descriptor_get_field_by_name(&vdcapi__vdc__response_get_property__descriptor,
          "properties")->id;
      PbufReverseWriter writer;
      err = value->writePropertyElements(writer, propertiesField);
      if (Error::succeeded(err)) err = apiConnection->sendWrittenMessage(writer, responseType, messageId, answerField);
    }
  }
  if (Error::notOK(err)) {
    // a result that cannot go out (too long for a frame, too deep) still gets an answer: the error
    sendError(err);
    return err;
  }
  LOG(LOG_INFO_LVL, "vkVM <- vDC (pbuf) result sent: requestid='%d', result=%s", static_cast<int>(messageId),
    describe(result).c_str());
  return err;
}

ErrorPtr VdcPbufApiRequest::sendError(uint32_t errorCode, std::string errorMessage, ApiValuePtr errorData,
  VdcErrorType errorType, std::string userFacingMessage)
{
  (void)errorData;   // no place for it in the answer
  if (errorMessage.size() > maxErrorTextLength) errorMessage.resize(maxErrorTextLength);
  if (userFacingMessage.size() > maxErrorTextLength) userFacingMessage.resize(maxErrorTextLength);
  // an error text may quote what the peer sent, and a cut may split a character: a strict peer
  // would refuse the whole answer
  errorMessage = cleanUtf8(errorMessage);
  userFacingMessage = cleanUtf8(userFacingMessage);
  Vdcapi__GenericResponse response = VDCAPI__GENERIC_RESPONSE__INIT;
  response.code = VdcPbufApiConnection::internalToPbufError(static_cast<ErrorCode>(errorCode));
  response.description = optionalText(errorMessage);
  response.has_errortype = 1;
  response.errortype = static_cast<Vdcapi__ErrorType>(errorType);
  response.usermessagetobetranslated = optionalText(userFacingMessage);
  Vdcapi__Message envelope = VDCAPI__MESSAGE__INIT;
  envelope.type = VDCAPI__TYPE__GENERIC_RESPONSE;
  envelope.has_message_id = 1;
  envelope.message_id = messageId;
  envelope.generic_response = &response;
  ErrorPtr err = apiConnection->sendMessage(envelope);
  if (errorCode != 0) {
    LOG(LOG_INFO_LVL, "vkVM <- vDC (pbuf) error sent: requestid='%d', error=%d (%s) - type=%d (%s)",
      static_cast<int>(messageId), static_cast<int>(errorCode), errorMessage.c_str(), static_cast<int>(errorType),
      userFacingMessage.c_str());
  }
  return err;
}

} // namespace ruk
