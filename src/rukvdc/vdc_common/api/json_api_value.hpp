#pragma once

#include "rukutils/json_object.hpp"
#include "rukvdc/vdc_common/api/api_value.hpp"

namespace ruk {

class JsonApiValue;
using JsonApiValuePtr = boost::intrusive_ptr<JsonApiValue>;

/// API value wrapping a JSON value: the form of the JSON-RPC transport and of every tree built from
/// JSON files or texts. A binary value is held as a JSON string of upper-case hexadecimal digits.
class JsonApiValue : public ApiValue
{
public:
  JsonApiValue() = default;

  /// A new value wrapping the given JSON.
  static ApiValuePtr newValueFromJson(JsonObjectPtr json);
  /// The JSON of any value, converted when it is of another encoding; null for an empty value and for
  /// one that holds no JSON (a null value).
  static JsonObjectPtr jsonFor(ApiValuePtr value);

  /// Wraps the JSON and takes the type from it; an empty pointer or JSON null gives null.
  void setJsonObject(JsonObjectPtr json);
  /// The wrapped JSON; empty for null and for a scalar not set yet.
  JsonObjectPtr jsonObject() const { return wrapped; }

  ApiValuePtr newValue(ValueKind kind) override;
  void assignFrom(ApiValuePtr other) override;
  void clear() override;

  void add(const std::string& key, ApiValuePtr value) override;
  ApiValuePtr get(const std::string& key) override;
  void del(const std::string& key) override;
  void rewindMembers() override;
  bool nextMember(std::string& key, ApiValuePtr& value) override;

  int elementCount() override;
  void appendElement(ApiValuePtr value) override;
  ApiValuePtr elementAt(int index) override;
  void setElementAt(int index, ApiValuePtr value) override;

  uint64_t uint64Value() const override;
  int64_t int64Value() const override;
  double doubleValue() const override;
  bool boolValue() const override;
  std::string binaryValue() const override;
  void setUint64Value(uint64_t value) override;
  void setInt64Value(int64_t value) override;
  void setDoubleValue(double value) override;
  void setBoolValue(bool value) override;
  void setBinaryValue(const std::string& bytes) override;
  std::string stringValue() const override;
  bool setStringValue(const std::string& text) override;

private:
  /// The JSON node to insert for a value: its own when it is a JsonApiValue, else that of a JSON copy
  /// converted from it; JSON null for a value without JSON.
  JsonObjectPtr jsonForInsertion(ApiValuePtr value);

  JsonObjectPtr wrapped;   // shared with every tree that holds the same node; empty for null
};

} // namespace ruk
