#include "rukutils/json_comm.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include <json-c/json_tokener.h>

#include "rukutils/logger.hpp"

namespace ruk {

namespace {

/// A write that took nothing because the socket's buffer is full (or was interrupted), not a failure.
bool socketBufferFull(const ErrorPtr& err)
{
  return Error::isError(err, SysError::domain(), EAGAIN) || Error::isError(err, SysError::domain(), EWOULDBLOCK) ||
    Error::isError(err, SysError::domain(), EINTR);
}

/// A value that is no object, array or string (a number, true, false, null) only ends at a character
/// behind it.
bool isBareWordStart(char first)
{
  return first != 0 && first != '{' && first != '[' && first != '"';
}

/// A buffer that once held a long line keeps no more room than a usual one needs.
void letGoOf(std::string& buffer)
{
  constexpr size_t usualRoom = 4096;
  if (buffer.capacity() > usualRoom) std::string().swap(buffer);
  else buffer.clear();
}

} // namespace

// MARK: JsonReceiveBudget

bool JsonReceiveBudget::take(size_t bytes)
{
  if (bytes > limit - heldBytes) return false;
  heldBytes += bytes;
  return true;
}

void JsonReceiveBudget::giveBack(size_t bytes)
{
  heldBytes -= std::min(bytes, heldBytes);
}

// MARK: JsonComm

JsonComm::JsonComm(MainLoop& mainLoop) : inherited(mainLoop)
{
  // a raw this: the handler belongs to this object and goes with it
  setReceiveHandler([this](ErrorPtr status) { gotData(status); });
}

JsonComm::~JsonComm()
{
  mainLoop.cancelTimer(valueDeadlineTicket);
  if (receiveBudget) receiveBudget->giveBack(budgetHeld);
  if (tokener) json_tokener_free(tokener);
}

void JsonComm::setMessageHandler(JsonCommMessageCallback handler)
{
  rawMessageHandler = nullptr;
  jsonMessageHandler = std::move(handler);
}

void JsonComm::setRawMessageHandler(JsonCommRawMessageCallback handler)
{
  jsonMessageHandler = nullptr;
  rawMessageHandler = std::move(handler);
}

void JsonComm::setMaxValueWeight(size_t bytes)
{
  valueWeigher.setLimit(bytes);
}

void JsonComm::setReceiveBudget(JsonReceiveBudgetPtr budget)
{
  if (receiveBudget) receiveBudget->giveBack(budgetHeld);
  budgetHeld = 0;
  receiveBudget = std::move(budget);
  holdInBudget();
}

void JsonComm::clearCallbacks()
{
  jsonMessageHandler = nullptr;
  inherited::clearCallbacks();
  // a closed connection may be referred to a while longer (by a request not yet answered): what it
  // was receiving or had still to send goes now
  if (connected()) return;
  resetValue();
  resetLine();
  afterLineEnd = false;
  std::string().swap(lineBuffer);
  std::string().swap(heldInput);
  emptySendBuffer();
  closeWhenSent = false;
}

// MARK: receiving

void JsonComm::gotData(ErrorPtr status)
{
  JsonCommPtr keepAlive(this);
  if (Error::succeeded(status)) {
    if (holdingInput()) {
      // the peer's further requests wait in the socket until it has read enough
      pauseReceiving(true);
      return;
    }
    // a piece at a time: what the socket holds may be megabytes, and the loop polls again for the rest
    const size_t available = std::min(bytesAvailable(), maxReadBytes);
    if (available == 0) return;
    std::vector<char> buffer(available);
    const size_t got = receiveBytes(available, reinterpret_cast<uint8_t*>(buffer.data()), status);
    if (Error::succeeded(status)) {
      processBytes(buffer.data(), got);
      return;
    }
  }
  if (jsonMessageHandler) {
    JsonCommMessageCallback handler = jsonMessageHandler;   // may replace itself
    handler(status, JsonObjectPtr());
  }
  else if (rawMessageHandler) {
    JsonCommRawMessageCallback handler = rawMessageHandler;
    handler(status, std::string());
  }
  resetValue();
  resetLine();
  letGoOf(lineBuffer);
}

bool JsonComm::holdingInput() const
{
  if (waitingBytes() <= maxWaitingBytes || peerGone) return false;
  // a line under way is finished first: the peer sent it whole, and half of it would hold the budget
  return lineBytes == 0 && valueStart == 0 && !skipRestOfLine;
}

bool JsonComm::processBytes(const char* bytes, size_t length)
{
  const bool wasConnected = connected();
  size_t pos = 0;
  while (pos < length) {
    if (holdingInput()) {
      heldInput.assign(bytes + pos, length - pos);
      pauseReceiving(true);
      return true;
    }
    if (afterLineEnd) {
      // the newline itself, blank lines and stray control characters produce nothing
      while (pos < length && static_cast<uint8_t>(bytes[pos]) < 0x20) pos++;
      if (pos == length) break;
      afterLineEnd = false;
    }
    const char* newline = static_cast<const char*>(std::memchr(bytes + pos, '\n', length - pos));
    const size_t partEnd = newline ? static_cast<size_t>(newline - bytes) : length;
    const size_t partLength = partEnd - pos;
    lineBytes += partLength;
    if (lineBytes > maxLineBytes) {
      lineTooLong();
      return false;
    }
    if (!skipRestOfLine && !takeLinePart(bytes + pos, partLength)) return false;
    pos = partEnd;
    if (newline) {
      if (!skipRestOfLine) lineEnded();
      resetLine();
      afterLineEnd = true;
    }
    // a handler that closed the connection: the rest of what was read belongs to nobody
    if (wasConnected && !connected()) return false;
  }
  return true;
}

bool JsonComm::processHeldInput()
{
  // taken out first: taking it may hold input back again
  std::string input;
  input.swap(heldInput);
  return processBytes(input.data(), input.size());
}

bool JsonComm::takeLinePart(const char* text, size_t length)
{
  if (length == 0) return true;
  const size_t offset = lineBuffer.size();
  lineBuffer.append(text, length);
  // control characters (a CR before the LF, tabs) are neutralised
  for (size_t i = offset; i < lineBuffer.size(); i++) {
    if (static_cast<uint8_t>(lineBuffer[i]) < 0x20) lineBuffer[i] = ' ';
  }
  if (rawMessageHandler) {
    if (offset == 0) valueStarted();
    if (!holdInBudget()) {
      deliverError(JsonError::err(json_tokener_error_size, "more than the connections may hold together"));
    }
    return true;
  }
  if (valueStart == 0) {
    const size_t first = lineBuffer.find_first_not_of(' ', offset);
    if (first == std::string::npos) {
      // blanks only: nothing under way
      lineBuffer.clear();
      return true;
    }
    valueStart = lineBuffer[first];
    valueStarted();
  }
  valueBytes += length;
  if (valueBytes > maxLineBytes) {
    lineTooLong();
    return false;
  }
  // weighed before it is parsed: the tokener never holds more than the bound
  const size_t weighed = valueWeigher.add(lineBuffer.data() + offset, lineBuffer.size() - offset);
  ErrorPtr refused = valueWeigher.refusal();
  if (refused) {
    deliverValue(refused, JsonObjectPtr());
    return true;
  }
  if (!holdInBudget()) {
    deliverValue(JsonError::err(json_tokener_error_size, "more than the connections may hold together"),
      JsonObjectPtr());
    return true;
  }
  if (valueWeigher.valueEnded()) {
    // the parser is fed the value and nothing behind it on its line
    parse(lineBuffer.data(), offset + weighed, isBareWordStart(valueStart));
  }
  return true;
}

void JsonComm::lineEnded()
{
  if (rawMessageHandler) {
    if (!lineBuffer.empty()) deliverRawLine();
    return;
  }
  if (valueStart == 0) return;
  // the line end ends a number or literal, which only then weighs what it is; anything else goes on
  // over the next line
  const bool wordEnds = isBareWordStart(valueStart);
  if (wordEnds) {
    valueWeigher.weightAtEnd();
    ErrorPtr refused = valueWeigher.refusal();
    if (refused) {
      deliverValue(refused, JsonObjectPtr());
      return;
    }
  }
  if (!lineBuffer.empty() || wordEnds) parse(lineBuffer.data(), lineBuffer.size(), wordEnds);
  if (valueStart == 0) return;   // complete or refused
  // the tokener holds the line now
  letGoOf(lineBuffer);
  holdInBudget();
}

void JsonComm::parse(const char* text, size_t length, bool wordEnds)
{
  if (!tokener) {
    tokener = json_tokener_new();
    if (!tokener) {
      // out of memory: the value is lost, the connection goes on
      deliverValue(JsonError::err(json_tokener_error_size, "no memory for the parser"), JsonObjectPtr());
      return;
    }
    // texts from the network are checked to be UTF-8, as every parsed JSON text is
    json_tokener_set_flags(tokener, JSON_TOKENER_VALIDATE_UTF8);
  }
  parserFed = true;
  struct json_object* value = json_tokener_parse_ex(tokener, text, static_cast<int>(length));
  enum json_tokener_error tokenerError = json_tokener_get_error(tokener);
  if (tokenerError == json_tokener_continue && wordEnds) {
    value = json_tokener_parse_ex(tokener, " ", 1);
    tokenerError = json_tokener_get_error(tokener);
  }
  if (tokenerError == json_tokener_continue) {
    // the weigher saw the value end where the parser did not: what it was fed is all there is
    if (valueWeigher.valueEnded()) {
      deliverValue(JsonError::err(json_tokener_error_parse_eof, "%s", json_tokener_error_desc(json_tokener_error_parse_eof)),
        JsonObjectPtr());
    }
    return;   // otherwise the value goes on over the next line
  }
  if (tokenerError != json_tokener_success) {
    deliverValue(JsonError::err(tokenerError, "%s", json_tokener_error_desc(tokenerError)), JsonObjectPtr());
    return;
  }
  // a literal null completes without a value: JSON null is a null pointer here as everywhere
  deliverValue(ErrorPtr(), value ? JsonObjectPtr(new JsonObject(value)) : JsonObjectPtr());
}

void JsonComm::deliverValue(ErrorPtr error, JsonObjectPtr message)
{
  // whatever follows the value (or the error) on the same line is ignored
  skipRestOfLine = true;
  resetValue();
  letGoOf(lineBuffer);
  if (jsonMessageHandler) {
    JsonCommMessageCallback handler = jsonMessageHandler;   // may replace itself
    handler(error, message);
  }
}

void JsonComm::deliverRawLine()
{
  std::string line;
  line.swap(lineBuffer);
  resetValue();
  if (rawMessageHandler) {
    JsonCommRawMessageCallback handler = rawMessageHandler;
    handler(ErrorPtr(), line);
  }
}

void JsonComm::deliverError(ErrorPtr error)
{
  if (!rawMessageHandler) {
    deliverValue(error, JsonObjectPtr());
    return;
  }
  skipRestOfLine = true;
  resetValue();
  letGoOf(lineBuffer);
  JsonCommRawMessageCallback handler = rawMessageHandler;
  handler(error, std::string());
}

bool JsonComm::holdInBudget()
{
  size_t holds = lineBuffer.size();
  if (valueStart != 0 && !rawMessageHandler) holds += valueWeigher.weight();
  if (!receiveBudget) {
    budgetHeld = holds;
    return true;
  }
  if (holds <= budgetHeld) {
    receiveBudget->giveBack(budgetHeld - holds);
    budgetHeld = holds;
    return true;
  }
  if (!receiveBudget->take(holds - budgetHeld)) return false;
  budgetHeld = holds;
  return true;
}

void JsonComm::valueStarted()
{
  mainLoop.replaceTimer(valueDeadlineTicket, [this](MLTimer&, MicroSeconds) {
    valueDeadlineTicket = 0;
    valueTooSlow();
  }, valueTimeLimit);
}

void JsonComm::valueTooSlow()
{
  JsonCommPtr keepAlive(this);
  LOG(LOG_WARNING_LVL, "JSON connection with %s:%s: value not complete within %lld seconds - refused", getHost(),
    serviceText(), static_cast<long long>(valueTimeLimit / Second));
  const bool midLine = lineBytes > 0;
  deliverError(JsonCommError::err(JsonCommError::ValueTooSlow, "value not complete within %lld seconds",
    static_cast<long long>(valueTimeLimit / Second)));
  // the rest of a line under way is skipped; a value that went on over lines ends with the last one
  skipRestOfLine = midLine;
}

void JsonComm::lineTooLong()
{
  LOG(LOG_WARNING_LVL, "JSON connection with %s:%s: line longer than %zu bytes - closing", getHost(),
    serviceText(), maxLineBytes);
  ErrorPtr error = JsonCommError::err(JsonCommError::LineTooLong, "line longer than %zu bytes", maxLineBytes);
  resetValue();
  resetLine();
  letGoOf(lineBuffer);
  if (jsonMessageHandler) {
    JsonCommMessageCallback handler = jsonMessageHandler;
    handler(error, JsonObjectPtr());
  }
  else if (rawMessageHandler) {
    JsonCommRawMessageCallback handler = rawMessageHandler;
    handler(error, std::string());
  }
  closeConnection();
}

void JsonComm::resetValue()
{
  if (tokener && parserFed) json_tokener_reset(tokener);
  parserFed = false;
  valueBytes = 0;
  valueWeigher = JsonWeigher(valueWeigher.limit());
  valueStart = 0;
  mainLoop.cancelTimer(valueDeadlineTicket);
  if (receiveBudget) receiveBudget->giveBack(budgetHeld);
  budgetHeld = 0;
}

void JsonComm::resetLine()
{
  lineBytes = 0;
  skipRestOfLine = false;
  if (rawMessageHandler) {
    letGoOf(lineBuffer);
    resetValue();
  }
}

void JsonComm::descriptorSet()
{
  // a new connection: nothing of an earlier one is sent or taken
  peerGone = false;
  closeWhenSent = false;
  emptySendBuffer();
  resetValue();
  resetLine();
  afterLineEnd = false;
  letGoOf(lineBuffer);
  std::string().swap(heldInput);
}

void JsonComm::hangUpPending()
{
  JsonCommPtr keepAlive(this);
  if (!peerGone) {
    peerGone = true;
    // nothing more reaches the peer: what waits for it goes, and it holds back nothing
    if (sendQueueDone()) return;
  }
  resumeInput();
}

// MARK: sending

ErrorPtr JsonComm::sendMessage(JsonObjectPtr message, Sent kind)
{
  std::string text = message ? message->toText(0) : std::string("null");
  text += "\n";
  return sendRaw(text, kind);
}

ErrorPtr JsonComm::sendRaw(const std::string& text, Sent kind)
{
  if (!connected()) return SocketCommError::err(SocketCommError::Closed, "Connection closed, message not sent");
  if (peerGone) return JsonCommError::err(JsonCommError::PeerGone, "peer hung up, message not sent");
  // a message that can be written at once goes, whatever its size; behind others, what this side sends
  // unasked is bounded
  if (kind == Sent::unasked && waitingBytes() > 0 && unaskedWaiting + text.size() > maxUnaskedWaitingBytes) {
    return peerTakesNothing();
  }
  size_t written = 0;
  if (waitingBytes() == 0) {
    ErrorPtr err;
    written = transmitBytes(text.size(), reinterpret_cast<const uint8_t*>(text.data()), err);
    if (Error::notOK(err)) {
      if (!socketBufferFull(err)) return err;
      written = 0;   // taken later, when the socket has room again
    }
    if (written == text.size()) return ErrorPtr();
    setTransmitHandler([this](ErrorPtr status) { canSendData(status); });
  }
  // goes out behind what is already waiting
  sendBuffer.append(text, written, std::string::npos);
  queuedMessages.emplace_back(text.size() - written, kind);
  if (kind == Sent::unasked) unaskedWaiting += text.size() - written;
  return ErrorPtr();
}

ErrorPtr JsonComm::peerTakesNothing()
{
  LOG(LOG_WARNING_LVL,
    "JSON connection with %s:%s: peer does not read what is sent to it (%zu bytes pending, %zu of them unasked) - "
    "closing", getHost(), serviceText(), waitingBytes(), unaskedWaiting);
  JsonCommPtr keepAlive(this);
  emptySendBuffer();
  closeWhenSent = false;
  closeConnection();
  return JsonCommError::err(JsonCommError::SendQueueFull, "send queue full, connection closed");
}

void JsonComm::canSendData(ErrorPtr status)
{
  JsonCommPtr keepAlive(this);
  if (waitingBytes() > 0 && Error::succeeded(status)) {
    ErrorPtr err;
    const size_t written =
      transmitBytes(waitingBytes(), reinterpret_cast<const uint8_t*>(sendBuffer.data() + sentBytes), err);
    if (Error::notOK(err)) return;   // the buffer stays; a broken socket ends by its hang-up
    sent(written);
  }
  if (waitingBytes() == 0 && sendQueueDone()) return;
  resumeInput();
}

bool JsonComm::sendQueueDone()
{
  emptySendBuffer();
  setTransmitHandler(StatusCallback());
  if (!closeWhenSent) return false;
  closeWhenSent = false;
  closeConnection();
  return true;
}

void JsonComm::sent(size_t bytes)
{
  sentBytes += bytes;
  while (bytes > 0 && !queuedMessages.empty()) {
    std::pair<size_t, Sent>& front = queuedMessages.front();
    const size_t part = std::min(bytes, front.first);
    front.first -= part;
    bytes -= part;
    if (front.second == Sent::unasked) unaskedWaiting -= part;
    if (front.first == 0) queuedMessages.pop_front();
  }
  // written bytes leave the buffer once they are many, not with every write
  if (sentBytes >= maxReadBytes && sentBytes * 2 >= sendBuffer.size()) {
    sendBuffer.erase(0, sentBytes);
    sentBytes = 0;
  }
}

void JsonComm::resumeInput()
{
  if (!receivingPaused() || holdingInput()) return;
  if (!heldInput.empty() && !processHeldInput()) return;
  // held back again, or closed, while taking what was held
  if (!connected() || holdingInput()) return;
  pauseReceiving(false);
}

void JsonComm::emptySendBuffer()
{
  // the room a large message took goes with it
  std::string().swap(sendBuffer);
  sentBytes = 0;
  queuedMessages.clear();
  unaskedWaiting = 0;
}

void JsonComm::closeAfterSend()
{
  if (waitingBytes() > 0) {
    closeWhenSent = true;
    return;
  }
  JsonCommPtr keepAlive(this);
  closeConnection();
}

} // namespace ruk
