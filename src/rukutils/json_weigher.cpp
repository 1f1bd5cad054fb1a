#include "rukutils/json_weigher.hpp"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "rukutils/json_chars.hpp"

namespace ruk {

namespace {

// What json-c 0.16 allocates as it parses, in bytes of glibc's 64-bit heap, each allocation rounded up
// to its chunk (16-byte steps, 32 at least, 8 bytes of header), measured by counting the allocator's
// calls around parses of each shape. A value is a 40-byte header and its own part.
namespace ParseCost {

// the tokener, its stack of 32 levels and its token buffer, and the JsonObject around the result
constexpr size_t parser = 2048;
// a number (int64), true or false
constexpr size_t scalar = 64;
// a number with a fraction or an exponent, and anything else the tokener reads as one, keeps its text
// for writing it back unchanged
constexpr size_t numberWithText = 64 + 32;
// a string is stored behind its header
constexpr size_t string = 80;
// a member's name is copied once for the object, and once more while the member's value is an open
// object or array
constexpr size_t memberName = 32;
// the value, its table, and the table's first 16 entries of 40 bytes
constexpr size_t object = 64 + 64 + 656;
constexpr size_t objectFirstEntries = 16;
constexpr size_t tableEntry = 40;
// what an allocation of a table or of slots takes beyond them, at most
constexpr size_t allocationOverhead = 16;
// the table grows to twice its entries before adding a member when 66 % are in use; old and new
// are held together while the entries move, and a table struct of the new one besides
constexpr size_t tableGrowth = 64;
// the value, its list and the list's first 32 slots of a pointer each, which double when the
// elements reach them. At the closing bracket the slots shrink to the elements, but what they leave
// free lies between the values that follow, too small for the next array's slots: arrays nested
// and closed one after the other leave the heap holding their first slots all the same.
constexpr size_t array = 64 + 48 + 272;
constexpr size_t arrayFirstSlots = 32;
constexpr size_t arraySlot = 8;
// the tokener's buffer grows to the longest token (string, name or number), doubling as escapes and
// pieces of the text are added, and is copied when it grows: the old buffer and the new one, twice as
// large, are held together. Buffers of 128 KiB and more are mapped on their own, rounded up to whole
// pages. A member's name is copied out of the buffer while the member's value is parsed.
constexpr size_t mappedThreshold = 128 * 1024;
constexpr size_t mappedRounding = 4096 + 16;
constexpr size_t tokenBuffer(size_t longestToken, size_t longestName)
{
  const size_t oldBuffer = longestToken + 16;
  const size_t rounding = (2 * oldBuffer >= mappedThreshold ? mappedRounding : 0) +
    (oldBuffer >= mappedThreshold ? mappedRounding : 0);
  return 3 * oldBuffer + rounding + longestName + memberName;
}

} // namespace ParseCost

} // namespace

JsonWeigher::JsonWeigher(size_t limit) : weightLimit(limit), weightSoFar(ParseCost::parser) {}

size_t JsonWeigher::weight() const
{
  if (notPlain) return JsonObject::notPlainJson;
  const size_t buffer = ParseCost::tokenBuffer(longestToken, longestName);
  // sums stop short of notPlainJson
  return buffer >= JsonObject::notPlainJson - weightSoFar ? JsonObject::notPlainJson - 1 : weightSoFar + buffer;
}

void JsonWeigher::addCost(size_t bytes)
{
  weightSoFar = bytes >= JsonObject::notPlainJson - weightSoFar ? JsonObject::notPlainJson - 1 : weightSoFar + bytes;
}

void JsonWeigher::token(size_t length)
{
  longestToken = std::max(longestToken, length);
}

void JsonWeigher::placeValue(bool isContainer)
{
  if (depth == 0) return;
  Level& level = levels[depth - 1];
  if (level.isObject) {
    // the name stays with the parser until an open value closes
    if (isContainer) addCost(lastNameWeight);
    return;
  }
  level.entries++;
  if (level.entries >= level.capacity) {
    level.capacity *= 2;
    addCost(level.capacity * ParseCost::arraySlot + ParseCost::allocationOverhead);
  }
}

void JsonWeigher::addMember(size_t nameLength)
{
  Level& level = levels[depth - 1];
  longestName = std::max(longestName, nameLength);
  lastNameWeight = ParseCost::memberName + nameLength;
  addCost(lastNameWeight);
  level.expectsName = false;
  // json-c grows the table before the member that finds 66 % of its entries in use
  if (level.entries * 100 >= level.capacity * 66) {
    level.capacity *= 2;
    addCost(ParseCost::tableGrowth + level.capacity * ParseCost::tableEntry + ParseCost::allocationOverhead);
  }
  level.entries++;
}

bool JsonWeigher::openContainer(bool isObject)
{
  if (depth == maxDepth) return false;
  placeValue(true);
  addCost(isObject ? ParseCost::object : ParseCost::array);
  levels[depth++] = Level{isObject, isObject, 0, isObject ? ParseCost::objectFirstEntries : ParseCost::arrayFirstSlots};
  return true;
}

void JsonWeigher::closeContainer()
{
  if (depth == 0) return;   // the parser refuses a stray closing bracket
  depth--;
  if (depth == 0) endValue();
}

void JsonWeigher::endValue()
{
  stopped = true;
  parserDone = true;
}

const char* JsonWeigher::continueString(const char* pos, const char* end)
{
  const char* const start = pos;
  // the character behind a backslash that ended the last piece is escaped
  if (escaped && pos < end) {
    escaped = false;
    pos++;
  }
  // a quote ends the string behind an even run of backslashes; so does a piece end a run
  bool closed = false;
  while (pos < end) {
    const char* quote = static_cast<const char*>(std::memchr(pos, '"', static_cast<size_t>(end - pos)));
    const char* const stop = quote ? quote : end;
    const char* run = stop;
    while (run > pos && run[-1] == '\\') run--;
    const bool oddRun = (stop - run) % 2 == 1;
    if (!quote) {
      escaped = oddRun;
      pos = end;
      break;
    }
    pos = quote + 1;
    if (!oddRun) {
      closed = true;
      break;
    }
  }
  tokenLength += static_cast<size_t>(pos - start);
  // the parser holds what it has of the string in its buffer
  token(tokenLength);
  if (closed) endString();
  return pos;
}

void JsonWeigher::endString()
{
  openToken = OpenToken::none;
  // escapes only shorten what the text holds
  if (depth > 0 && levels[depth - 1].isObject && levels[depth - 1].expectsName) {
    addMember(tokenLength);
    return;
  }
  placeValue(false);
  addCost(ParseCost::string + tokenLength);
  if (depth == 0) endValue();
}

const char* JsonWeigher::continueWord(const char* pos, const char* end)
{
  for (; pos < end && !isJsonDelimiter(*pos); pos++) {
    if (*pos < '0' || *pos > '9') plainInteger = false;
    if (tokenLength < wordHeadLength) wordHead[tokenLength] = *pos;
    tokenLength++;
  }
  token(tokenLength);
  if (pos < end) endWord();
  return pos;
}

void JsonWeigher::endWord()
{
  openToken = OpenToken::none;
  placeValue(false);
  const std::string_view word(wordHead, std::min(tokenLength, wordHeadLength));
  const bool literal = tokenLength <= wordHeadLength && (word == "true" || word == "false");
  if (tokenLength == 4 && word == "null") {
    // null is no value of its own
  }
  else if (plainInteger || literal) addCost(ParseCost::scalar);
  else addCost(ParseCost::numberWithText + tokenLength);
  if (depth == 0) endValue();
}

size_t JsonWeigher::add(const char* text, size_t length)
{
  const char* pos = text;
  const char* const end = text + length;
  while (pos < end && !stopped) {
    if (weight() > weightLimit) {
      passedLimit = true;
      stopped = true;
      break;
    }
    if (openToken == OpenToken::string) {
      pos = continueString(pos, end);
      continue;
    }
    if (openToken == OpenToken::word) {
      pos = continueWord(pos, end);
      continue;
    }
    const char c = *pos;
    if (isJsonSpace(c) || c == ':') {
      pos++;
      continue;
    }
    if (c == ',') {
      if (depth > 0 && levels[depth - 1].isObject) levels[depth - 1].expectsName = true;
      pos++;
      continue;
    }
    if (c == ']' || c == '}') {
      closeContainer();
      pos++;
      continue;
    }
    // the tokener also takes comments and strings in single quotes, in whose text a double quote
    // would hide what follows from the weight: no peer sends them
    if (c == '/' || c == '\'') {
      notPlain = true;
      stopped = true;
      break;
    }
    if (c == '{' || c == '[') {
      // the parser refuses the text here, having built only what is weighed so far
      if (!openContainer(c == '{')) {
        stopped = true;
        parserDone = true;
        pos++;
        break;
      }
      pos++;
      continue;
    }
    tokenLength = 1;
    if (c == '"') {
      openToken = OpenToken::string;
      escaped = false;
      pos = continueString(pos + 1, end);
      continue;
    }
    // a number, a literal or anything else, up to the next delimiter
    openToken = OpenToken::word;
    plainInteger = c == '-' || (c >= '0' && c <= '9');
    wordHead[0] = c;
    pos = continueWord(pos + 1, end);
  }
  return static_cast<size_t>(pos - text);
}

ErrorPtr JsonWeigher::refusal() const
{
  if (notPlain) return JsonError::err(json_tokener_error_parse_unexpected, "no plain JSON");
  if (passedLimit || weight() > weightLimit) {
    return JsonError::err(json_tokener_error_size, "more than %zu bytes once parsed", weightLimit);
  }
  return ErrorPtr();
}

size_t JsonWeigher::weightAtEnd()
{
  if (openToken == OpenToken::string && !notPlain) endString();
  if (openToken == OpenToken::word && !notPlain) endWord();
  return weight();
}

} // namespace ruk
