#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "rukutils/error.hpp"
#include "rukutils/json_object.hpp"
#include "rukutils/json_weigher.hpp"
#include "rukutils/main_loop.hpp"
#include "rukutils/socket_comm.hpp"

struct json_tokener;

namespace ruk {

/// Failures of the line framing itself (JSON syntax errors travel as JsonError).
class JsonCommError : public ErrorClass<JsonCommError>
{
public:
  enum : ErrorCode {
    LineTooLong = 1,    // a line, or a value spread over lines, outgrew the receive buffer
    SendQueueFull = 2   // the peer does not take what is sent to it
  };

  using ErrorClass::ErrorClass;

  static const char* domain() { return "JsonComm"; }
};

/// Follows a JSON value's text far enough to tell where it ends, building nothing: brackets, strings
/// and the comments the parser takes, in a few counters whatever the text's length or depth. It stops
/// at the end of the first value, as the parser does.
class JsonValueEnd
{
public:
  /// Follows the next bytes of the value; returns how many of them belong to it (all, until it ends).
  size_t add(const char* text, size_t length);
  /// The end of a line, which the parser is never fed: a number, a literal or a comment open at it
  /// ends there.
  void lineEnded();
  bool ended() const { return valueEnded; }

private:
  enum class Open { nothing, string, comment, lineComment, word };

  /// A byte outside any string, comment or word.
  void between(char c);

  size_t depth = 0;            // containers open
  Open open = Open::nothing;
  char quote = 0;              // of the open string: '"', or '\'' as the parser also takes
  bool escaped = false;        // the open string's last character was an unpaired backslash
  bool slash = false;          // the last character was a slash, which may begin a comment
  bool star = false;           // the open comment's last character was a star
  bool valueEnded = false;
};

class JsonComm;
using JsonCommPtr = boost::intrusive_ptr<JsonComm>;

/// A received JSON value (null message for JSON null), or an error with a null message.
using JsonCommMessageCallback = std::function<void(ErrorPtr error, JsonObjectPtr message)>;
/// A received text line (raw mode), or an error with an empty line.
using JsonCommRawMessageCallback = std::function<void(ErrorPtr error, const std::string& line)>;

/// A socket connection that exchanges JSON values framed by newlines: one value and "\n" per message.
/// Incoming lines are parsed incrementally, so a value may be split over several reads (and an
/// object or array even over several lines; a number or literal ends with its line); outgoing messages
/// are queued while the socket cannot take them. In raw mode whole text lines are delivered instead of
/// JSON.
///
/// What a peer can make it buffer is bounded: a line, or a value spread over lines, longer than
/// maxLineBytes is reported as JsonCommError::LineTooLong and ends the connection. So is the heap a
/// value can take once parsed: each value is weighed as its bytes arrive (JsonWeigher), and one that
/// would take more than the bound of setMaxValueWeight is refused before the bytes that carry it past
/// the bound are parsed, as a JsonError (json_tokener_error_size) in place of the value. A comment or a
/// string in single quotes, whose weight cannot be told, is refused as json_tokener_error_parse_unexpected.
/// Either way the rest of the line is skipped, as after a syntax error, and the connection goes on with
/// the next line. A refused value (too heavy, or with a syntax error) that goes on past its line is
/// passed over to its end without being parsed, so that nothing within it is taken for a value of its
/// own; the rest of the line where it ends is skipped. Its bytes count as the value's: one that does not
/// end within maxLineBytes ends the connection as any value that long does.
///
/// What is queued for sending is bounded too: a message goes out whatever its size, and behind the
/// message being written (or the messages that waited behind the one before, written together) at most
/// maxWaitingBytes wait. A message that would make more wait ends the connection, and its send fails
/// with JsonCommError::SendQueueFull: the peer does not read what it is sent.
class JsonComm : public SocketComm
{
  typedef SocketComm inherited;

public:
  static constexpr size_t maxLineBytes = 256 * 1024;
  /// Sixteen times the longest line. Requests of the APIs carried take some KiB. A line of the longest
  /// length full of ordinary records is taken whole (JsonWeigher: 10 to 15 bytes per byte), objects
  /// nested in objects of short members up to some 140 KiB; a line of empty objects would take some
  /// 70 MB.
  static constexpr size_t defaultMaxValueWeight = 16 * maxLineBytes;
  /// Answers of the APIs carried take some KiB, and the message being written is not counted, however
  /// large: this much only waits for a peer that does not read.
  static constexpr size_t maxWaitingBytes = 1024 * 1024;
  /// The most one read takes from the socket.
  static constexpr size_t maxReadBytes = 64 * 1024;

  explicit JsonComm(MainLoop& mainLoop);
  ~JsonComm() override;

  /// JSON mode; drops a raw handler.
  void setMessageHandler(JsonCommMessageCallback handler);
  /// Raw mode; drops a JSON handler.
  void setRawMessageHandler(JsonCommRawMessageCallback handler);

  /// The value's plain JSON text and "\n".
  ErrorPtr sendMessage(JsonObjectPtr message);
  /// Writes what the socket takes now, the rest when it has room again, always after what is queued;
  /// ends the connection when the text would make more than maxWaitingBytes wait.
  ErrorPtr sendRaw(const std::string& text);
  /// Closes at once when nothing is queued, otherwise as soon as the queue has drained.
  void closeAfterSend();

  /// The most heap that parsing one received value may take (JsonWeigher), in bytes; a value under way
  /// is held to it from its next bytes on.
  void setMaxValueWeight(size_t bytes);

  /// Empties the JSON handler (the raw handler stays), then the socket's; on a closed connection (a
  /// connection that clears its callbacks on close does so) also what it was receiving and sending.
  void clearCallbacks() override;

private:
  /// The receive handler.
  void gotData(ErrorPtr status);
  /// Cuts the bytes into lines and hands each complete value or line on; false when the connection
  /// was ended because a line grew too long.
  bool processBytes(const uint8_t* bytes, size_t length);
  /// Feeds scanned bytes of a line to the tokener and delivers what it completes; false when the
  /// connection was ended because the value grew too long.
  bool feedTokener(const char* text, size_t length);
  /// Hands a complete value or its error on; the rest of its line is skipped, or, when a refused value
  /// goes on, what follows up to its end.
  void deliverValue(ErrorPtr error, JsonObjectPtr message);
  /// Follows bytes of a refused value to its end; false when the connection was ended because the
  /// value grew too long.
  bool passOver(const char* text, size_t length);
  /// Reports an endless line and ends the connection.
  void lineTooLong();
  /// Ready for the next value.
  void resetTokener();
  /// The transmit handler while output is queued.
  void canSendData(ErrorPtr status);
  /// Ends the connection of a peer that does not read; the error for the send that found it out.
  ErrorPtr peerTakesNothing();
  void emptySendBuffer();

  JsonCommMessageCallback jsonMessageHandler;       // JSON mode; empty in raw mode
  JsonCommRawMessageCallback rawMessageHandler;     // raw mode; empty in JSON mode
  std::string textBuffer;                           // raw mode: the line received so far
  struct json_tokener* tokener = nullptr;           // owned; created on first use
  size_t lineBytes = 0;                             // of the current line received so far
  size_t valueBytes = 0;                            // of the value under way: fed to the tokener or passed over
  JsonWeigher valueWeigher{defaultMaxValueWeight};  // embedded; weighs what the tokener is fed, first; its
                                                    // limit is the bound of every value
  char valueStart = 0;                              // first character of the value being parsed; 0 = none yet
  std::string utf8Carry;                            // start of a character whose rest is still to come
  JsonValueEnd valueEnd;                            // embedded; follows what the tokener is fed, and then a
                                                    // refused value to its end
  bool passingOver = false;                         // a refused value goes on
  bool skipRestOfLine = false;                      // the line has produced its message or error
  std::string sendBuffer;                           // accepted by sendRaw, not yet written
  size_t writingBytes = 0;                          // of sendBuffer's front, being written; the rest waits
  bool closeWhenSent = false;
};

} // namespace ruk
