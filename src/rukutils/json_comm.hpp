#pragma once

#include <cstddef>
#include <deque>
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
    LineTooLong = 1,     // a line, or a value spread over lines, outgrew the receive buffer
    SendQueueFull = 2,   // the peer does not take what this side sends it unasked
    ValueTooSlow = 3,    // a value or line was not complete in time
    PeerGone = 4         // the peer hung up: nothing more reaches it
  };

  using ErrorClass::ErrorClass;

  static const char* domain() { return "JsonComm"; }
};

class JsonReceiveBudget;
using JsonReceiveBudgetPtr = boost::intrusive_ptr<JsonReceiveBudget>;

/// What the connections of one server may hold together of the values and lines they are receiving,
/// in bytes. Shared by counted references; a connection takes what its value under way holds and gives
/// it back when the value is complete, refused or the connection closes.
class JsonReceiveBudget : public RukObj
{
public:
  explicit JsonReceiveBudget(size_t bytes) : limit(bytes) {}

  /// Takes the bytes when they fit within the limit; false (nothing taken) otherwise.
  bool take(size_t bytes);
  void giveBack(size_t bytes);
  size_t held() const { return heldBytes; }
  size_t bound() const { return limit; }

private:
  const size_t limit;
  size_t heldBytes = 0;
};

class JsonComm;
using JsonCommPtr = boost::intrusive_ptr<JsonComm>;

/// A received JSON value (null message for JSON null), or an error with a null message.
using JsonCommMessageCallback = std::function<void(ErrorPtr error, JsonObjectPtr message)>;
/// A received text line (raw mode), or an error with an empty line.
using JsonCommRawMessageCallback = std::function<void(ErrorPtr error, const std::string& line)>;

/// A socket connection that exchanges JSON values framed by newlines: one value and "\n" per message.
/// A value may arrive in pieces over several reads, and an object, array or string even over several
/// lines (a number or literal ends with its line); outgoing messages are queued while the socket cannot
/// take them. In raw mode whole text lines are delivered instead of JSON.
///
/// What is delivered does not depend on how the bytes arrive: the parser is only ever fed a whole line,
/// or, where a value ends within its line, the line up to that end (JsonWeigher tells where), so the
/// characters behind a value on its line are never parsed, whatever they are.
///
/// Every refused value costs its own line only: a syntax error, a value heavier than its bound, a text
/// that is no plain JSON, a value that exceeds the server's shared budget or is not complete in time
/// is reported as an error in place of the value, the rest of its line is skipped, and the next line is
/// parsed afresh. A value that goes on over lines ends where the parser finds it wrong, which may be on
/// the next line.
///
/// Bounds on what a peer can make it hold:
/// - a line, or a value spread over lines, longer than maxLineBytes ends the connection
///   (JsonCommError::LineTooLong);
/// - each value is weighed before it is parsed (JsonWeigher); one that would take more heap than
///   setMaxValueWeight allows is refused (JsonError json_tokener_error_size), a comment or a string in
///   single quotes, whose weight cannot be told, likewise (json_tokener_error_parse_unexpected);
/// - what a value under way holds is taken from the server's JsonReceiveBudget, when one is set; a value
///   that would pass it is refused as too heavy;
/// - a value (or raw line) not complete within valueTimeLimit of its first byte is refused
///   (JsonCommError::ValueTooSlow), so that no peer holds the budget by sending half a value;
/// - one read takes at most maxReadBytes.
///
/// Sending: a message goes out whatever its size. While more than maxWaitingBytes wait to be written,
/// no further line is taken from the peer (its requests wait in the socket), until it has read enough;
/// a peer that reads, however slowly, is never cut off for what it asked. What this side sends unasked
/// (requests and notifications of its own) is bounded: when more than maxUnaskedWaitingBytes of it would
/// wait, the connection ends (JsonCommError::SendQueueFull).
///
/// When the peer hangs up, everything it sent before is read and handled, in pieces of maxReadBytes,
/// before the connection closes; what would be sent to it then is dropped.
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
  /// What the connections of one server hold together of the values they are receiving: four values at
  /// the weight bound at a time.
  static constexpr size_t defaultReceiveBudget = 4 * defaultMaxValueWeight;
  /// A peer sends a request in one go; half a value that long in coming is held for nothing.
  static constexpr MicroSeconds valueTimeLimit = 30 * Second;
  /// Answers of the APIs carried take some KiB: while more than this waits to be written, the peer has to
  /// read before its next line is taken.
  static constexpr size_t maxWaitingBytes = 1024 * 1024;
  /// Notifications take some hundred bytes each; this many thousands pile up only for a peer that does
  /// not read at all.
  static constexpr size_t maxUnaskedWaitingBytes = 4 * maxWaitingBytes;
  /// The most one read takes from the socket.
  static constexpr size_t maxReadBytes = 64 * 1024;

  /// What a sent message is to the peer.
  enum class Sent { answer, unasked };

  explicit JsonComm(MainLoop& mainLoop);
  ~JsonComm() override;

  /// JSON mode; drops a raw handler.
  void setMessageHandler(JsonCommMessageCallback handler);
  /// Raw mode; drops a JSON handler.
  void setRawMessageHandler(JsonCommRawMessageCallback handler);

  /// The value's plain JSON text and "\n".
  ErrorPtr sendMessage(JsonObjectPtr message, Sent kind = Sent::answer);
  /// Writes what the socket takes now, the rest when it has room again, always after what is queued.
  /// Unasked text that would make more than maxUnaskedWaitingBytes of it wait ends the connection.
  ErrorPtr sendRaw(const std::string& text, Sent kind = Sent::answer);
  /// Closes at once when nothing is queued, otherwise as soon as the queue has drained.
  void closeAfterSend();

  /// The most heap that parsing one received value may take (JsonWeigher), in bytes; a value under way
  /// is held to it from its next bytes on.
  void setMaxValueWeight(size_t bytes);
  /// The budget shared with the server's other connections; null: none.
  void setReceiveBudget(JsonReceiveBudgetPtr budget);
  /// Bytes waiting to be written.
  size_t waitingBytes() const { return sendBuffer.size() - sentBytes; }

  /// Empties the JSON handler (the raw handler stays), then the socket's; on a closed connection (a
  /// connection that clears its callbacks on close does so) also what it was receiving and sending.
  void clearCallbacks() override;

protected:
  void descriptorSet() override;
  void hangUpPending() override;

private:
  /// The receive handler.
  void gotData(ErrorPtr status);
  /// Takes the bytes line by line until the peer has enough to read, holding the rest back; false
  /// when the connection ended meanwhile.
  bool processBytes(const char* bytes, size_t length);
  /// Takes bytes held back while the peer had much to read; false when the connection ended meanwhile.
  bool processHeldInput();
  /// More than maxWaitingBytes wait to be written and no value or line is under way: the next line waits.
  bool holdingInput() const;
  /// The next part of the current line (no newline in it); false when the connection ended meanwhile.
  bool takeLinePart(const char* text, size_t length);
  /// The current line is complete.
  void lineEnded();
  /// Feeds the tokener and delivers what it completes. wordEnds: the text ends a number or literal.
  void parse(const char* text, size_t length, bool wordEnds);
  /// Hands a complete value or its error on; the rest of the line is skipped.
  void deliverValue(ErrorPtr error, JsonObjectPtr message);
  void deliverRawLine();
  void deliverError(ErrorPtr error);
  /// Takes from or gives back to the budget what the value under way holds now; false (the value is
  /// refused) when it does not fit.
  bool holdInBudget();
  void valueStarted();
  void valueTooSlow();
  /// Reports an endless line and ends the connection.
  void lineTooLong();
  /// Ready for the next value; lets go of what the last one held.
  void resetValue();
  /// Ready for the next line.
  void resetLine();
  /// The transmit handler while output is queued.
  void canSendData(ErrorPtr status);
  /// Notes that written bytes left the queue.
  void sent(size_t bytes);
  /// Nothing waits to be written any more: writing stops, and a close asked for once the queue has
  /// drained happens now; true when it closed.
  bool sendQueueDone();
  /// Resumes taking lines once the peer has read enough.
  void resumeInput();
  /// Ends the connection of a peer that does not read what it is sent; the error for the send that
  /// found it out.
  ErrorPtr peerTakesNothing();
  void emptySendBuffer();

  JsonCommMessageCallback jsonMessageHandler;       // JSON mode; empty in raw mode
  JsonCommRawMessageCallback rawMessageHandler;     // raw mode; empty in JSON mode
  struct json_tokener* tokener = nullptr;           // owned; created on first use

  // receiving
  std::string lineBuffer;                           // of the current line, not yet parsed (or the raw line)
  size_t lineBytes = 0;                             // of the current line so far, skipped ones included
  size_t valueBytes = 0;                            // of the value under way, over its lines
  bool afterLineEnd = false;                        // control bytes behind a line end are dropped
  bool skipRestOfLine = false;                      // the line has produced its message or error
  char valueStart = 0;                              // first character of the value under way; 0 = none yet
  bool parserFed = false;                           // the tokener holds part of the value under way
  JsonWeigher valueWeigher{defaultMaxValueWeight};  // embedded; weighs the value under way; its limit is
                                                    // the bound of every value
  JsonReceiveBudgetPtr receiveBudget;               // shared with the server's connections; may be null
  size_t budgetHeld = 0;                            // taken from receiveBudget by the value under way
  TimerTicket valueDeadlineTicket = 0;              // runs while a value or raw line is under way
  std::string heldInput;                            // read, not yet taken: the peer had much to read

  // sending
  std::string sendBuffer;                           // accepted by sendRaw; its first sentBytes written
  size_t sentBytes = 0;
  std::deque<std::pair<size_t, Sent>> queuedMessages;  // lengths of the messages in sendBuffer, in order
  size_t unaskedWaiting = 0;                        // bytes of unasked messages still to be written
  bool closeWhenSent = false;
  bool peerGone = false;                            // the peer hung up: nothing reaches it any more
};

} // namespace ruk
