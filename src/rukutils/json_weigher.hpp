#pragma once

#include <cstddef>

#include <json-c/json_tokener.h>

#include "rukutils/json_object.hpp"

namespace ruk {

/// What parsing a JSON text can take of the heap at most, in bytes, found without building anything, for
/// a text that may arrive in pieces.
///
/// The weight covers the parsed tree (each object with its hash table and the tables it outgrew, each
/// array with its element slots, each string with its bytes, each number, the members' names) and what
/// the parser holds meanwhile (its state, the buffer of its longest token). The costs are json-c's on
/// glibc's 64-bit heap, allocator overhead included: an empty object takes about 800 bytes, an empty
/// array about 400 (150 once closed, but the rest is left between the values that follow), a number
/// 64, a string 80 and its length. Per byte of text, ordinary records (names, texts, numbers of several
/// digits, objects of a few such members) take 10 to 15 bytes once parsed, objects nested in objects of
/// short members up to 30, and text that is little but brackets up to 270.
///
/// A text that nests deeper than the parser goes is weighed up to where the parser refuses it, a text of
/// several values up to the end of the first, as the parser builds nothing beyond. A comment or a string
/// in single quotes, forms that the parser takes but that no peer sends, makes the text no plain JSON:
/// within them a double quote could hide values from the weight.
///
/// After each piece the weight covers what parsing the pieces so far can have taken, and it never
/// shrinks as pieces follow: a parser fed the same pieces stays within the weight at every step, and a
/// text whose whole weight is within a bound is within it piece by piece. The weight of the whole text
/// is the same however the text is cut.
class JsonWeigher
{
public:
  /// Weighing stops past the limit, which is the bound refusal() holds the text to.
  explicit JsonWeigher(size_t limit);

  /// Weighs the next piece. Nothing more is weighed once the first value is complete, the parser
  /// would refuse the text, the weight has passed the limit, or the text has shown a form that is no
  /// plain JSON. Returns how many bytes of the piece were weighed: all of them, or those up to that
  /// point (the character that completes the value, or the bracket the parser refuses, included; the
  /// delimiter that ends a number or literal not).
  size_t add(const char* text, size_t length);
  /// The parser reads no further than the bytes weighed: the first value is complete, or the parser
  /// refuses the text at its last byte (a container nested deeper than it goes).
  bool valueEnded() const { return parserDone; }
  /// The weight of the pieces so far: above the limit once it has passed it, JsonObject::notPlainJson
  /// once a comment or a string in single quotes began. A number or literal that the pieces end in
  /// only counts once a character behind it has come, as the parser only builds it then.
  size_t weight() const;
  /// The weight of the text as if it ended with the last piece, where a number, a literal or a string
  /// still open counts as ended (the parser of a text ends a number there).
  size_t weightAtEnd();

  size_t limit() const { return weightLimit; }
  /// Holds the pieces so far and those to come to another limit. A text that has passed the limit
  /// stays refused: what came after that point was not weighed.
  void setLimit(size_t limit) { weightLimit = limit; }
  /// Why the pieces so far must not be parsed: a JsonError json_tokener_error_size when they weigh more
  /// than the limit, json_tokener_error_parse_unexpected when they are no plain JSON; null when they
  /// may be parsed.
  ErrorPtr refusal() const;

private:
  struct Level
  {
    bool isObject;
    bool expectsName;      // an object's next string is a member's name
    size_t entries;        // members or elements so far
    size_t capacity;       // table entries or array slots
  };
  enum class OpenToken { none, string, word };

  /// A value begins: it takes its place in the open container.
  void placeValue(bool isContainer);
  void addMember(size_t nameLength);
  bool openContainer(bool isObject);
  void closeContainer();
  /// Scans a string or word that a piece ended in on into this piece; returns where the scan stopped.
  const char* continueString(const char* pos, const char* end);
  const char* continueWord(const char* pos, const char* end);
  void endString();
  void endWord();
  /// The top-level value is complete: the parser reads no further.
  void endValue();
  void token(size_t length);
  void addCost(size_t bytes);   // stops short of JsonObject::notPlainJson

  // json-c refuses to nest more containers than its depth, and builds nothing beyond; one more is
  // weighed in case it creates the container before it refuses its contents
  static constexpr size_t maxDepth = JSON_TOKENER_DEFAULT_DEPTH + 1;
  // enough of a word to tell the literals
  static constexpr size_t wordHeadLength = 5;

  size_t weightLimit;
  size_t weightSoFar;                  // of what is built, without the tokener's buffer
  size_t longestToken = 0;
  size_t longestName = 0;
  size_t lastNameWeight = 0;           // of the member whose value comes next
  Level levels[maxDepth] = {};         // the containers open at the position
  size_t depth = 0;
  OpenToken openToken = OpenToken::none;
  size_t tokenLength = 0;              // of the open token so far, a string's opening quote included
  bool escaped = false;                // an open string's last character was an unpaired backslash
  bool plainInteger = false;           // the open word is a minus and digits so far
  char wordHead[wordHeadLength] = {};  // the open word's first characters
  bool stopped = false;                // nothing more is weighed
  bool parserDone = false;             // stopped where the parser reads no further
  bool passedLimit = false;            // stopped at the limit, with the rest of a piece not weighed
  bool notPlain = false;
};

} // namespace ruk
