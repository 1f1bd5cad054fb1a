#include "rukutils/json_comm.hpp"

#include <algorithm>
#include <cerrno>
#include <vector>

#include <json-c/json_tokener.h>

#include "rukutils/json_chars.hpp"
#include "rukutils/logger.hpp"

namespace ruk {

namespace {

/// A write that took nothing because the socket's buffer is full (or was interrupted), not a failure.
bool socketBufferFull(const ErrorPtr& err)
{
  return Error::isError(err, SysError::domain(), EAGAIN) || Error::isError(err, SysError::domain(), EWOULDBLOCK) ||
    Error::isError(err, SysError::domain(), EINTR);
}

/// The number of bytes at the end of the text that begin a UTF-8 sequence without completing it.
size_t incompleteUtf8Tail(const std::string& text)
{
  const size_t size = text.size();
  for (size_t back = 1; back <= 3 && back <= size; back++) {
    const uint8_t byte = static_cast<uint8_t>(text[size - back]);
    if ((byte & 0xC0) == 0x80) continue;   // a continuation byte: look for the sequence's start
    if (byte < 0xC0) return 0;
    const size_t needed = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : 2;
    return back < needed ? back : 0;
  }
  return 0;
}

/// A value that is no object, array or string (a number, true, false, null) only ends at a character
/// behind it.
bool isBareScalarStart(char first)
{
  return first != 0 && first != '{' && first != '[' && first != '"';
}

} // namespace

// MARK: JsonValueEnd

size_t JsonValueEnd::add(const char* text, size_t length)
{
  size_t pos = 0;
  for (; pos < length && !valueEnded; pos++) {
    const char c = text[pos];
    switch (open) {
      case Open::string:
        if (escaped) escaped = false;
        else if (c == '\\') escaped = true;
        else if (c == quote) {
          open = Open::nothing;
          if (depth == 0) valueEnded = true;
        }
        break;
      case Open::comment:
        if (star && c == '/') open = Open::nothing;
        star = c == '*';
        break;
      case Open::lineComment:
        break;
      case Open::word:
        if (!isJsonDelimiter(c)) break;
        open = Open::nothing;
        if (depth == 0) {
          // the delimiter is not the value's
          valueEnded = true;
          return pos;
        }
        between(c);
        break;
      case Open::nothing:
        between(c);
        break;
    }
  }
  return pos;
}

void JsonValueEnd::between(char c)
{
  if (slash) {
    slash = false;
    if (c == '*' || c == '/') {
      open = c == '*' ? Open::comment : Open::lineComment;
      star = false;
      return;
    }
  }
  if (isJsonSpace(c)) return;
  switch (c) {
    case '{': case '[':
      depth++;
      return;
    case '}': case ']':
      // a closing bracket with nothing open is where the parser refuses the text
      if (depth > 0) depth--;
      if (depth == 0) valueEnded = true;
      return;
    case '"': case '\'':
      open = Open::string;
      quote = c;
      escaped = false;
      return;
    case '/':
      slash = true;
      return;
    case ',': case ':':
      // between the values of a container; with none open, where the parser refuses the text
      if (depth == 0) valueEnded = true;
      return;
    default:
      open = Open::word;
      return;
  }
}

void JsonValueEnd::lineEnded()
{
  if (valueEnded) return;
  if (open == Open::word || open == Open::lineComment) open = Open::nothing;
  slash = false;
  // a string or a comment goes on with the next line, as the parser is fed it
  if (depth == 0 && open == Open::nothing) valueEnded = true;
}

// MARK: JsonComm

JsonComm::JsonComm(MainLoop& mainLoop) : inherited(mainLoop)
{
  // a raw this: the handler belongs to this object and goes with it
  setReceiveHandler([this](ErrorPtr status) { gotData(status); });
}

JsonComm::~JsonComm()
{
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

void JsonComm::clearCallbacks()
{
  jsonMessageHandler = nullptr;
  inherited::clearCallbacks();
  // a closed connection may be referred to a while longer (by a request not yet answered): what it
  // was receiving or had still to send goes now
  if (connected()) return;
  resetTokener();
  skipRestOfLine = false;
  lineBytes = 0;
  std::string().swap(textBuffer);
  emptySendBuffer();
  closeWhenSent = false;
}

// MARK: receiving

void JsonComm::gotData(ErrorPtr status)
{
  JsonCommPtr keepAlive(this);
  if (Error::succeeded(status)) {
    // a piece at a time: what the socket holds may be megabytes, and the loop polls again for the rest
    const size_t available = std::min(bytesAvailable(), maxReadBytes);
    if (available == 0) return;
    std::vector<uint8_t> buffer(available);
    const size_t got = receiveBytes(available, buffer.data(), status);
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
  skipRestOfLine = false;
  lineBytes = 0;
  resetTokener();
}

bool JsonComm::processBytes(const uint8_t* bytes, size_t length)
{
  const bool wasConnected = connected();
  size_t pos = 0;
  while (pos < length) {
    std::string scanned;
    bool lineComplete = false;
    while (pos < length) {
      const uint8_t byte = bytes[pos];
      if (byte == '\n') {
        lineComplete = true;
        break;
      }
      // control characters (a CR before the LF, tabs) are neutralised
      scanned += byte < 0x20 ? ' ' : static_cast<char>(byte);
      pos++;
    }
    lineBytes += scanned.size();
    if (lineBytes > maxLineBytes) {
      lineTooLong();
      return false;
    }
    if (passingOver) {
      if (!passOver(scanned.data(), scanned.size())) return false;
    }
    else if (!skipRestOfLine) {
      if (rawMessageHandler) {
        textBuffer += scanned;
        if (lineComplete && !textBuffer.empty()) {
          std::string line;
          line.swap(textBuffer);
          JsonCommRawMessageCallback handler = rawMessageHandler;
          handler(ErrorPtr(), line);
        }
      }
      else {
        // a character split between two reads is fed whole, with the next read
        std::string chunk = utf8Carry + scanned;
        utf8Carry.clear();
        if (!lineComplete) {
          const size_t tail = incompleteUtf8Tail(chunk);
          utf8Carry = chunk.substr(chunk.size() - tail);
          chunk.resize(chunk.size() - tail);
        }
        if (!feedTokener(chunk.data(), chunk.size())) return false;
        // the line's end ends a number or literal still open at it
        if (lineComplete && !skipRestOfLine && !passingOver && valueBytes > 0 && isBareScalarStart(valueStart) &&
            !feedTokener(" ", 1)) {
          return false;
        }
      }
    }
    // a handler that closed the connection: the rest of what was read belongs to nobody
    if (wasConnected && !connected()) return false;
    if (lineComplete) {
      if (passingOver) {
        valueEnd.lineEnded();
        if (valueEnd.ended()) resetTokener();
      }
      skipRestOfLine = false;
      lineBytes = 0;
      // the newline itself, blank lines and stray control characters produce nothing
      while (pos < length && bytes[pos] < 0x20) pos++;
    }
  }
  return true;
}

bool JsonComm::feedTokener(const char* text, size_t length)
{
  if (length == 0) return true;
  if (!tokener) {
    tokener = json_tokener_new();
    if (!tokener) return true;   // out of memory: the bytes are lost, the connection goes on
    // texts from the network are checked to be UTF-8, as every parsed JSON text is
    json_tokener_set_flags(tokener, JSON_TOKENER_VALIDATE_UTF8);
  }
  if (valueStart == 0) {
    for (size_t i = 0; i < length && valueStart == 0; i++) {
      if (text[i] != ' ') valueStart = text[i];
    }
  }
  valueBytes += length;
  if (valueBytes > maxLineBytes) {
    lineTooLong();
    return false;
  }
  // followed and weighed before they are parsed: the tokener never holds more than the bound, and a
  // value refused here is passed over from where these bytes end
  valueEnd.add(text, length);
  valueWeigher.add(text, length);
  ErrorPtr refused = valueWeigher.refusal();
  if (refused) {
    deliverValue(refused, JsonObjectPtr());
    return true;
  }
  struct json_object* value = json_tokener_parse_ex(tokener, text, static_cast<int>(length));
  const enum json_tokener_error tokenerError = json_tokener_get_error(tokener);
  if (tokenerError == json_tokener_continue) return true;   // the value goes on in later bytes
  if (tokenerError != json_tokener_success) {
    deliverValue(JsonError::err(tokenerError, "%s", json_tokener_error_desc(tokenerError)), JsonObjectPtr());
    return true;
  }
  // a literal null completes without a value: JSON null is a null pointer here as everywhere
  deliverValue(ErrorPtr(), value ? JsonObjectPtr(new JsonObject(value)) : JsonObjectPtr());
  return true;
}

void JsonComm::deliverValue(ErrorPtr error, JsonObjectPtr message)
{
  if (Error::notOK(error) && !valueEnd.ended()) {
    // what follows belongs to the refused value, up to its end
    passingOver = true;
  }
  else {
    // whatever follows the value (or the error) on the same line is ignored
    skipRestOfLine = true;
    resetTokener();
  }
  if (jsonMessageHandler) {
    JsonCommMessageCallback handler = jsonMessageHandler;   // may replace itself
    handler(error, message);
  }
}

bool JsonComm::passOver(const char* text, size_t length)
{
  valueBytes += valueEnd.add(text, length);
  if (valueBytes > maxLineBytes) {
    lineTooLong();
    return false;
  }
  if (valueEnd.ended()) {
    resetTokener();
    // as behind a value that ends on its line
    skipRestOfLine = true;
  }
  return true;
}

void JsonComm::setMaxValueWeight(size_t bytes)
{
  valueWeigher.setLimit(bytes);
}

void JsonComm::lineTooLong()
{
  LOG(LOG_WARNING_LVL, "JSON connection with %s:%s: line longer than %zu bytes - closing", getHost(),
    serviceText(), maxLineBytes);
  ErrorPtr error = JsonCommError::err(JsonCommError::LineTooLong, "line longer than %zu bytes", maxLineBytes);
  resetTokener();
  textBuffer.clear();
  lineBytes = 0;
  skipRestOfLine = false;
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

void JsonComm::resetTokener()
{
  if (tokener) json_tokener_reset(tokener);
  valueBytes = 0;
  valueWeigher = JsonWeigher(valueWeigher.limit());
  valueStart = 0;
  utf8Carry.clear();
  valueEnd = JsonValueEnd();
  passingOver = false;
}

// MARK: sending

ErrorPtr JsonComm::sendMessage(JsonObjectPtr message)
{
  std::string text = message ? message->toText(0) : std::string("null");
  text += "\n";
  return sendRaw(text);
}

ErrorPtr JsonComm::sendRaw(const std::string& text)
{
  if (!connected()) return SocketCommError::err(SocketCommError::Closed, "Connection closed, message not sent");
  if (!sendBuffer.empty()) {
    if (sendBuffer.size() - writingBytes + text.size() > maxWaitingBytes) return peerTakesNothing();
    sendBuffer += text;   // goes out behind what is already waiting
    return ErrorPtr();
  }
  ErrorPtr err;
  size_t written = transmitBytes(text.size(), reinterpret_cast<const uint8_t*>(text.data()), err);
  if (Error::notOK(err)) {
    if (!socketBufferFull(err)) return err;
    written = 0;   // taken later, when the socket has room again
  }
  if (written < text.size()) {
    // a single message goes out whatever its size
    sendBuffer.assign(text, written, std::string::npos);
    writingBytes = sendBuffer.size();
    setTransmitHandler([this](ErrorPtr status) { canSendData(status); });
    return ErrorPtr();
  }
  setTransmitHandler(StatusCallback());
  return ErrorPtr();
}

ErrorPtr JsonComm::peerTakesNothing()
{
  LOG(LOG_WARNING_LVL, "JSON connection with %s:%s: peer does not take its data (%zu bytes pending) - closing",
    getHost(), serviceText(), sendBuffer.size());
  JsonCommPtr keepAlive(this);
  emptySendBuffer();
  closeWhenSent = false;
  closeConnection();
  return JsonCommError::err(JsonCommError::SendQueueFull, "send queue full, connection closed");
}

void JsonComm::canSendData(ErrorPtr status)
{
  JsonCommPtr keepAlive(this);
  if (!sendBuffer.empty() && Error::succeeded(status)) {
    ErrorPtr err;
    const size_t written =
      transmitBytes(sendBuffer.size(), reinterpret_cast<const uint8_t*>(sendBuffer.data()), err);
    if (Error::notOK(err)) return;   // the buffer stays; a broken socket ends by its hang-up
    sendBuffer.erase(0, written);
    writingBytes -= std::min(written, writingBytes);
    // what waited behind is written next, and the next messages wait behind it
    if (writingBytes == 0) writingBytes = sendBuffer.size();
  }
  if (sendBuffer.empty()) {
    emptySendBuffer();
    setTransmitHandler(StatusCallback());
  }
  if (closeWhenSent && sendBuffer.empty()) {
    closeWhenSent = false;
    closeConnection();
  }
}

void JsonComm::emptySendBuffer()
{
  // the room a large message took goes with it
  std::string().swap(sendBuffer);
  writingBytes = 0;
}

void JsonComm::closeAfterSend()
{
  if (!sendBuffer.empty()) {
    closeWhenSent = true;
    return;
  }
  JsonCommPtr keepAlive(this);
  closeConnection();
}

} // namespace ruk
