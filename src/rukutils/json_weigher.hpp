#pragma once

#include <cstddef>

#include <json-c/json_tokener.h>

#include "rukutils/json_object.hpp"

namespace ruk {

/// JsonObject::weigh for a text that arrives in pieces, as a parser fed piece by piece sees it. After
/// each piece the weight covers what parsing the pieces so far can have taken, and it never shrinks as
/// pieces follow: a parser fed the same pieces stays within the weight at every step, and a text whose
/// whole weight is within a bound is within it piece by piece. The weight of the whole text is
/// JsonObject::weigh's, however the text is cut.
class JsonWeigher
{
public:
  explicit JsonWeigher(size_t limit);

  /// Weighs the next piece. Nothing more is weighed once the first value is complete, the parser
  /// would refuse the text, the weight has passed the limit, or the text has shown a form that is no
  /// plain JSON.
  void add(const char* text, size_t length);
  /// The weight of the pieces so far: above the limit once it has passed it, JsonObject::notPlainJson
  /// once a comment or a string in single quotes began. A number or literal that the pieces end in
  /// only counts once a character behind it has come, as the parser only builds it then.
  size_t weight() const;
  /// The weight of the text as if it ended with the last piece, where a number, a literal or a string
  /// still open counts as ended (the parser of a text ends a number there).
  size_t weightAtEnd();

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
  void valueEnded();
  void token(size_t length);
  void addCost(size_t bytes);   // stops short of JsonObject::notPlainJson

  // json-c refuses to nest more containers than its depth, and builds nothing beyond; one more is
  // weighed in case it creates the container before it refuses its contents
  static constexpr size_t maxDepth = JSON_TOKENER_DEFAULT_DEPTH + 1;
  // enough of a word to tell the literals
  static constexpr size_t wordHeadLength = 5;

  size_t limit;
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
  bool notPlain = false;
};

} // namespace ruk
