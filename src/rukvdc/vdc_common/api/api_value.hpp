#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "rukutils/rukobj.hpp"
#include "rukutils/secret_members.hpp"

namespace ruk {

/// The type of an API value. The same numbers type the rows of the property tables.
enum ValueKind : int {
  apiValueNull = 0,
  apiValueBool = 1,
  apiValueInt64 = 2,
  apiValueUint64 = 3,
  apiValueDouble = 4,
  apiValueString = 5,
  apiValueBinary = 6,
  apiValueObject = 7,
  apiValueArray = 8
};

/// Deepest nesting a tree may have where a tree's depth is bounded: a property tree from the wire
/// is refused beyond it, and a log description stops there, so no peer and no cycle can exhaust the
/// stack.
constexpr int maxApiValueDepth = 64;

/// Truncates towards zero. NaN gives 0; values beyond the range give the nearest limit.
int64_t int64FromDouble(double value);
/// Truncates towards zero. NaN and values at or below -1 give 0; values beyond the range give
/// the largest value.
uint64_t uint64FromDouble(double value);

class ApiValue;
using ApiValuePtr = boost::intrusive_ptr<ApiValue>;

/// Encoding-neutral value tree of the vDC API. A value never changes its implementation, and every
/// value made from a value is of the same implementation, so an answer is of the request's encoding.
class ApiValue : public RukObj
{
public:
  ApiValue() = default;
  ~ApiValue() override = default;
  ApiValue(const ApiValue&) = delete;
  ApiValue& operator=(const ApiValue&) = delete;

  /// A new, empty value of this value's implementation with the given type.
  virtual ApiValuePtr newValue(ValueKind kind) = 0;
  /// Makes this value a deep copy of `other`, converting between implementations.
  virtual void assignFrom(ApiValuePtr other);
  /// Empties the content, keeping the type.
  virtual void clear();

  // Objects
  /// Sets or replaces a member; an empty pointer adds nothing.
  virtual void add(const std::string& key, ApiValuePtr value) = 0;
  /// The member, or an empty pointer when there is none.
  virtual ApiValuePtr get(const std::string& key) = 0;
  virtual void del(const std::string& key) = 0;
  /// Starts iterating the members.
  virtual void rewindMembers() = 0;
  /// The next member; false at the end.
  virtual bool nextMember(std::string& key, ApiValuePtr& value) = 0;

  // Arrays
  virtual int elementCount();
  virtual void appendElement(ApiValuePtr value) = 0;
  virtual ApiValuePtr elementAt(int index) = 0;
  virtual void setElementAt(int index, ApiValuePtr value) = 0;

  // Scalars
  virtual uint64_t uint64Value() const = 0;
  virtual int64_t int64Value() const = 0;
  virtual double doubleValue() const = 0;
  virtual bool boolValue() const = 0;
  virtual std::string binaryValue() const = 0;
  /// binaryValue into a buffer, at most `capacity` bytes; returns how many were written. A value longer
  /// than the buffer fills it, so a buffer one byte larger than the expected value tells one apart.
  virtual size_t binaryValueInto(char* buffer, size_t capacity) const;
  virtual void setUint64Value(uint64_t value) = 0;
  virtual void setInt64Value(int64_t value) = 0;
  virtual void setDoubleValue(double value) = 0;
  virtual void setBoolValue(bool value) = 0;
  virtual void setBinaryValue(const std::string& bytes) = 0;
  /// Any type rendered as text.
  virtual std::string stringValue() const;
  /// Parses the text into the current type; false when it could not.
  virtual bool setStringValue(const std::string& text);
  virtual size_t stringLength() const;

  // Type
  ValueKind getType() const { return type; }
  bool isType(ValueKind kind) const { return type == kind; }
  bool isNull() const { return type == apiValueNull; }
  /// A different type clears the content; the same type changes nothing.
  void setType(ValueKind kind);
  void setNull() { setType(apiValueNull); }

  // Factories: new values of this value's implementation
  ApiValuePtr newInt64(int64_t value);
  ApiValuePtr newUint64(uint64_t value);
  ApiValuePtr newDouble(double value);
  ApiValuePtr newBool(bool value);
  ApiValuePtr newBinary(const std::string& bytes);
  ApiValuePtr newString(const std::string& text);
  /// A null text gives "".
  ApiValuePtr newString(const char* text);
  ApiValuePtr newObject();
  ApiValuePtr newArray();
  ApiValuePtr newNull();

  // Sized access: reads truncate, writes widen
  uint8_t uint8Value() const { return static_cast<uint8_t>(uint64Value()); }
  uint16_t uint16Value() const { return static_cast<uint16_t>(uint64Value()); }
  uint32_t uint32Value() const { return static_cast<uint32_t>(uint64Value()); }
  int8_t int8Value() const { return static_cast<int8_t>(int64Value()); }
  int16_t int16Value() const { return static_cast<int16_t>(int64Value()); }
  int32_t int32Value() const { return static_cast<int32_t>(int64Value()); }
  void setUint8Value(uint8_t value) { setUint64Value(value); }
  void setUint16Value(uint16_t value) { setUint64Value(value); }
  void setUint32Value(uint32_t value) { setUint64Value(value); }
  void setInt8Value(int8_t value) { setInt64Value(value); }
  void setInt16Value(int16_t value) { setInt64Value(value); }
  void setInt32Value(int32_t value) { setInt64Value(value); }

  // Text
  /// A null text counts as "".
  bool setCStringValue(const char* text);
  /// Exactly `length` bytes; a null pointer gives "".
  bool setStringValueOfLength(const char* bytes, size_t length);
  std::string lowerCaseStringValue() const;

  /// One line rendering the whole tree for log texts. Secrets are masked, and levels below
  /// maxApiValueDepth are shown as "...".
  std::string description();

protected:
  ValueKind type = apiValueNull;

private:
  static std::string lowerCaseStringValueOf(const std::string& text);
  void appendDescription(std::string& text, int depth);
};

/// Reads an integer that the vkVM wrote; false when it lies outside [minimum, maximum] (or value is
/// null), so that no value is silently cut to fit its field.
bool apiIntegerInRange(ApiValuePtr value, int64_t minimum, int64_t maximum, int64_t& result);

} // namespace ruk
