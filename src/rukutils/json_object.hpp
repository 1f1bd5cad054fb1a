#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <sys/types.h>

#include <json-c/json.h>

#include "rukutils/error.hpp"

namespace ruk {

/// A JSON text that does not parse; the code is json-c's tokener error number.
class JsonError : public ErrorClass<JsonError>
{
public:
  using ErrorClass::ErrorClass;

  static const char* domain() { return "JsonObject"; }
};

class JsonObject;
using JsonObjectPtr = boost::intrusive_ptr<JsonObject>;

/// The system's reference-counted JSON value: one json-c value with typed access, parsing and files.
/// Every operation accepts a value of any type; one that does not fit the type does nothing or
/// answers json-c's neutral conversion, so values from the network can never make it fail.
class JsonObject : public RukObj
{
public:
  /// Takes over the caller's reference of obj; a null obj stands for JSON null.
  explicit JsonObject(struct json_object* obj);
  /// A new empty object.
  JsonObject();
  ~JsonObject() override;

  JsonObject(const JsonObject&) = delete;
  JsonObject& operator=(const JsonObject&) = delete;

  // Construction
  static JsonObjectPtr newJsonObject();
  static JsonObjectPtr newArray();
  static JsonObjectPtr newNull();
  static JsonObjectPtr newBool(bool value);
  static JsonObjectPtr newInt32(int32_t value);
  static JsonObjectPtr newInt64(int64_t value);
  static JsonObjectPtr newDouble(double value);
  /// Null for a null text.
  static JsonObjectPtr newString(const char* text);
  static JsonObjectPtr newString(const char* text, size_t length);
  static JsonObjectPtr newString(const std::string& text, bool emptyIsNull = false);

  /// The first complete JSON value of text (what follows it is ignored); null with a JsonError
  /// ("at offset N: ...") in error when none. A negative length parses up to the terminating NUL.
  /// The text "null" gives a null pointer and leaves error untouched.
  static JsonObjectPtr parseText(const char* text, ssize_t length = -1, ErrorPtr* error = nullptr);
  /// parseText for texts from outside (a peer's answer): a text that checkWeight refuses is refused
  /// with its error before anything of it is built, so that parsing it never takes more than maxWeight
  /// bytes of heap, whatever its shape.
  static JsonObjectPtr parseWeightBounded(const char* text, size_t length, size_t maxWeight, ErrorPtr* error = nullptr);
  /// What parsing the text can take of the heap at most, in bytes (JsonWeigher over the whole text).
  /// Stops weighing past limit, returning a weight above it; notPlainJson for a text with a comment or
  /// a string in single quotes.
  static size_t weigh(const char* text, size_t length, size_t limit);
  static constexpr size_t notPlainJson = SIZE_MAX;
  /// JsonWeigher::refusal of the whole text, positioned as parseText's errors are ("at offset 0: ");
  /// null when the text may be parsed.
  static ErrorPtr checkWeight(const char* text, size_t length, size_t maxWeight);
  /// Files of 200000 bytes or more are refused as not openable.
  static JsonObjectPtr loadFromFile(const char* path, ErrorPtr* error = nullptr);

  // Reading
  json_type type() const;
  bool isType(json_type aType) const;
  /// Null when the member is missing or JSON null.
  JsonObjectPtr get(const char* key);
  /// False when the key is missing; a JSON null member gives true and a null value.
  bool get(const char* key, JsonObjectPtr& value);
  /// The member's string, or its JSON text for other types; owned by this object. Null when the
  /// member is missing or JSON null.
  const char* getCString(const char* key);

  bool boolValue() const;
  double doubleValue() const;
  /// A string beginning with "0x" is read as hexadecimal; all else follows json-c's conversion.
  int32_t int32Value() const;
  int64_t int64Value() const;
  /// The string, or the JSON text of other types; valid until the value changes.
  const char* cStringValue() const;
  std::string stringValue() const;
  std::string lowercaseStringValue() const;
  size_t stringLength() const;

  /// 0 for anything but an array.
  int elementCount() const;
  /// Null when the index holds nothing.
  JsonObjectPtr elementAt(int index);

  // Members of an object, in the order they were added
  /// False when this is not an object.
  bool rewindMembers();
  /// False at the end; a JSON null member gives a null value.
  bool nextMember(std::string& key, JsonObjectPtr& value);
  /// A new object with just the next member; null at the end and at a JSON null member, where the
  /// cursor then stays.
  JsonObjectPtr nextMemberAsObject();

  // Changing
  /// Sets or replaces a member of an object; a null value stores JSON null.
  void add(const char* key, JsonObjectPtr value);
  void del(const char* key);
  /// Arrays only; a null element is ignored.
  void appendElement(JsonObjectPtr element);
  void setElementAt(int index, JsonObjectPtr element);

  // Writing
  /// json-c serialisation; flags 0 gives the plain form. Valid until the value changes.
  const char* toCString(int flags = 0);
  std::string toText(int flags = 0);
  /// Replaces the file as a whole (temporary file in the same directory, then renamed over it);
  /// the file is readable and writable by its owner only.
  ErrorPtr writeToFile(const char* path);

  /// The json-c value itself, for code that keeps data of its own with it (json-c's user data);
  /// borrowed: valid while this wrapper lives. Null for JSON null.
  struct json_object* jsonValue() const { return json; }

private:
  /// Wraps a child value, taking a json-c reference of its own.
  static JsonObjectPtr wrapChild(struct json_object* child);

  struct json_object* json;                  // owned reference; null is JSON null
  std::vector<std::string> memberKeys;       // keys seen at rewindMembers, so changes cannot break the walk
  size_t nextMemberIndex = 0;                // into memberKeys
  bool membersRewound = false;               // cursor unset until rewindMembers
};

} // namespace ruk
