/*
 * Implements the storage-independent behaviour shared by every ApiValue: kind changes, deep
 * copying, factories, text parsing and a bounded, readable description. These methods are built on
 * the per-kind getters and setters, member iteration (rewindMembers/nextMember), element access
 * and newValue, and combine them without knowing how values are stored. assignFrom and
 * appendDescription recurse through objects and arrays, and the description stops descending at
 * maxApiValueDepth. The file also provides saturating double-to-integer conversions and a range
 * check that accepts signed, unsigned or floating-point values.
 */
#include "rukvdc/vdc_common/api/api_value.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "rukutils/string_utils.hpp"

namespace ruk {

namespace {

// Longest string and binary content shown in full by a description.
constexpr size_t maxDescribedStringBytes = 100;
constexpr size_t maxDescribedBinaryBytes = 20;

} // namespace

int64_t int64FromDouble(double value)
{
  // NaN has no integer counterpart and casting it is undefined, so it maps to 0.
  if (std::isnan(value)) return 0;
  // 2^63 is exactly representable; everything at or above it is out of range
  if (value >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  // -2^63 itself fits, so only values strictly below it saturate, e.g. -1e19 gives the int64
  // minimum.
  if (value < -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  // The cast truncates toward zero, e.g. -2.7 gives -2.
  return static_cast<int64_t>(value);
}

uint64_t uint64FromDouble(double value)
{
  // Values at or below -1 give 0. Values such as -0.5 pass and truncate to 0, which fits the
  // unsigned range.
  if (!(value > -1.0)) return 0;   // NaN included
  // 2^64 is exactly representable, so this comparison catches every value that cannot fit.
  if (value >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(value);
}

// MARK: type

void ApiValue::setType(ValueKind kind)
{
  // Setting the current kind again keeps the content. A real change resets the value through
  // clear.
  if (kind == type) return;
  type = kind;
  clear();
}

// MARK: base behaviour

int ApiValue::elementCount()
{
  return 0;
}

// Only scalar kinds are reset to their zero, and int64 shares the unsigned reset. Binary, object,
// array and null are left as they are.
void ApiValue::clear()
{
  switch (type) {
    case apiValueBool: setBoolValue(false); break;
    case apiValueInt64:
    case apiValueUint64: setUint64Value(0); break;
    case apiValueDouble: setDoubleValue(0.0); break;
    case apiValueString: setStringValue(""); break;
    default: break;
  }
}

void ApiValue::assignFrom(ApiValuePtr other)
{
  if (!other) {
    setNull();
    return;
  }
  // setType clears only when the kind differs. If this value is already an object or array, its
  // existing members or elements stay and the copies are added after them.
  setType(other->getType());
  switch (type) {
    case apiValueBool: setBoolValue(other->boolValue()); break;
    case apiValueInt64: setInt64Value(other->int64Value()); break;
    case apiValueUint64: setUint64Value(other->uint64Value()); break;
    case apiValueDouble: setDoubleValue(other->doubleValue()); break;
    case apiValueString: setStringValue(other->stringValue()); break;
    case apiValueBinary: setBinaryValue(other->binaryValue()); break;
    case apiValueObject: {
      std::string key;
      ApiValuePtr member;
      // Iteration must be rewound first, or it would continue from wherever an earlier walk
      // stopped.
      other->rewindMembers();
      while (other->nextMember(key, member)) {
        // Each member is copied recursively into a fresh value, so the two trees share no nodes.
        ApiValuePtr copy = newValue(apiValueNull);
        copy->assignFrom(member);
        add(key, copy);
      }
      break;
    }
    case apiValueArray: {
      int count = other->elementCount();
      for (int i = 0; i < count; i++) {
        ApiValuePtr copy = newValue(apiValueNull);
        copy->assignFrom(other->elementAt(i));
        appendElement(copy);
      }
      break;
    }
    default: break;
  }
}

std::string ApiValue::stringValue() const
{
  switch (type) {
    case apiValueBool: return boolValue() ? "true" : "false";
    case apiValueInt64: return formatString("%lld", static_cast<long long>(int64Value()));
    case apiValueUint64: return formatString("%llu", static_cast<unsigned long long>(uint64Value()));
    // "%f" always prints six decimals, e.g. 1.5 becomes "1.500000".
    case apiValueDouble: return formatString("%f", doubleValue());
    case apiValueBinary: return "<binary>";
    case apiValueObject: return "<object>";
    case apiValueArray: return "<array>";
    default: return "";
  }
}

// Returns false and leaves the value unchanged when no number can be read. Leading whitespace and
// a sign are accepted and trailing text is ignored, e.g. "12abc" stores 12.
bool ApiValue::setStringValue(const std::string& text)
{
  // strtoll/strtoull/strtod read exactly what the scanf conversions "%lld", "%llu" and "%lf" read,
  // but have a defined result for numbers beyond the range (the nearest limit)
  const char* start = text.c_str();
  char* end = nullptr;
  switch (type) {
    case apiValueBool: {
      std::string lower = lowerCaseStringValueOf(text);
      // Comparison is case-insensitive, so "No" and "FALSE" give false, while any other text, such
      // as "yes", gives true.
      setBoolValue(!(lower.empty() || lower == "false" || lower == "0" || lower == "no"));
      return true;
    }
    case apiValueInt64: {
      long long value = std::strtoll(start, &end, 10);
      if (end == start) return false;
      setInt64Value(value);
      return true;
    }
    case apiValueUint64: {
      unsigned long long value = std::strtoull(start, &end, 10);
      if (end == start) return false;
      setUint64Value(value);
      return true;
    }
    case apiValueDouble: {
      double value = std::strtod(start, &end);
      if (end == start) return false;
      setDoubleValue(value);
      return true;
    }
    default:
      return false;
  }
}

size_t ApiValue::stringLength() const
{
  return stringValue().size();
}

// Copies at most capacity bytes, adds no terminator and returns the count copied, e.g. 10 bytes
// into capacity 4 copies 4.
size_t ApiValue::binaryValueInto(char* buffer, size_t capacity) const
{
  const std::string bytes = binaryValue();
  const size_t length = std::min(bytes.size(), capacity);
  if (length > 0) std::memcpy(buffer, bytes.data(), length);
  return length;
}

// MARK: factories

ApiValuePtr ApiValue::newInt64(int64_t value)
{
  ApiValuePtr v = newValue(apiValueInt64);
  v->setInt64Value(value);
  return v;
}

ApiValuePtr ApiValue::newUint64(uint64_t value)
{
  ApiValuePtr v = newValue(apiValueUint64);
  v->setUint64Value(value);
  return v;
}

ApiValuePtr ApiValue::newDouble(double value)
{
  ApiValuePtr v = newValue(apiValueDouble);
  v->setDoubleValue(value);
  return v;
}

ApiValuePtr ApiValue::newBool(bool value)
{
  ApiValuePtr v = newValue(apiValueBool);
  v->setBoolValue(value);
  return v;
}

ApiValuePtr ApiValue::newBinary(const std::string& bytes)
{
  ApiValuePtr v = newValue(apiValueBinary);
  v->setBinaryValue(bytes);
  return v;
}

ApiValuePtr ApiValue::newString(const std::string& text)
{
  ApiValuePtr v = newValue(apiValueString);
  v->setStringValue(text);
  return v;
}

ApiValuePtr ApiValue::newString(const char* text)
{
  return newString(std::string(text ? text : ""));
}

ApiValuePtr ApiValue::newObject()
{
  return newValue(apiValueObject);
}

ApiValuePtr ApiValue::newArray()
{
  return newValue(apiValueArray);
}

ApiValuePtr ApiValue::newNull()
{
  return newValue(apiValueNull);
}

// MARK: text

bool ApiValue::setCStringValue(const char* text)
{
  return setStringValue(text ? text : "");
}

bool ApiValue::setStringValueOfLength(const char* bytes, size_t length)
{
  // A null pointer yields an empty string and its length is ignored.
  if (!bytes) return setStringValue("");
  return setStringValue(std::string(bytes, length));
}

std::string ApiValue::lowerCaseStringValue() const
{
  return lowerCaseStringValueOf(stringValue());
}

std::string ApiValue::lowerCaseStringValueOf(const std::string& text)
{
  std::string lower = text;
  // tolower needs a value representable as unsigned char, so each char is cast first.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower;
}

// MARK: description

std::string ApiValue::description()
{
  std::string text;
  appendDescription(text, 0);
  return text;
}

// Strings longer than 100 bytes keep their first 100 bytes, and the length note is placed inside
// the quotes, e.g. "...(150 bytes)". Binary content shows the hex of its first 20 bytes, with the
// length note outside the hex.
void ApiValue::appendDescription(std::string& text, int depth)
{
  switch (type) {
    case apiValueNull:
      text += "null";
      return;
    case apiValueObject:
    case apiValueArray:
      // Containers nested at maxApiValueDepth or deeper are shown as "..." instead of their
      // contents.
      if (depth >= maxApiValueDepth) {
        text += "...";
        return;
      }
      break;
    case apiValueString: {
      std::string s = stringValue();
      if (s.size() > maxDescribedStringBytes) {
        size_t fullLength = s.size();
        s.resize(maxDescribedStringBytes);
        appendFormat(s, "... (%ld bytes)", static_cast<long>(fullLength));
      }
      text += quoteForC(s);
      return;
    }
    case apiValueBinary: {
      std::string bytes = binaryValue();
      if (bytes.size() > maxDescribedBinaryBytes) {
        text += bytesToHex(bytes.substr(0, maxDescribedBinaryBytes));
        appendFormat(text, "... (%ld bytes)", static_cast<long>(bytes.size()));
      }
      else {
        text += bytesToHex(bytes);
      }
      return;
    }
    default:
      text += stringValue();
      return;
  }
  // Only objects and arrays get past the switch.
  if (type == apiValueObject) {
    text += "{ ";
    std::string key;
    ApiValuePtr member;
    bool first = true;
    rewindMembers();
    while (nextMember(key, member)) {
      if (!first) text += ", ";
      first = false;
      text += key;
      text += ":";
      // Members whose names count as secret show the placeholder, so their values never appear in
      // the description.
      if (isSecretMemberName(key)) text += secretPlaceholder;
      else if (member) member->appendDescription(text, depth + 1);
      else text += "null";
    }
    text += " }";
    return;
  }
  text += "[ ";
  int count = elementCount();
  for (int i = 0; i < count; i++) {
    if (i > 0) text += ", ";
    ApiValuePtr element = elementAt(i);
    if (element) element->appendDescription(text, depth + 1);
    else text += "null";
  }
  text += " ]";
}

// MARK: range check

bool apiIntegerInRange(ApiValuePtr value, int64_t minimum, int64_t maximum, int64_t& result)
{
  if (!value) return false;
  if (value->isType(apiValueUint64)) {
    uint64_t unsignedValue = value->uint64Value();
    // A negative maximum is treated as 0 for this unsigned comparison. Any nonzero value fails
    // here, and 0 is still rejected by the final check.
    if (unsignedValue > static_cast<uint64_t>(maximum < 0 ? 0 : maximum)) return false;
    result = static_cast<int64_t>(unsignedValue);
  }
  else if (value->isType(apiValueDouble)) {
    double number = value->doubleValue();
    // NaN fails both comparisons
    if (!(number >= static_cast<double>(minimum) && number <= static_cast<double>(maximum))) return false;
    // Truncates toward zero only after the range test, so 3.9 against a maximum of 3 is rejected
    // rather than becoming 3.
    result = static_cast<int64_t>(number);
  }
  else {
    result = value->int64Value();
  }
  // Every path passes through this check, including values read through int64Value.
  return result >= minimum && result <= maximum;
}

} // namespace ruk
