/*
 * Wraps a JSON node that other trees may share and reads the API type from it when it is set.
 * Readers hand out new JsonApiValues around child nodes. Writers insert the node of a JsonApiValue
 * itself, not a copy, and convert values of other implementations first. Scalar setters replace
 * the node rather than change it. Binary content lives as a hex string and is decoded when read.
 */
#include "rukvdc/vdc_common/api/json_api_value.hpp"

#include "rukutils/string_utils.hpp"

namespace ruk {

ApiValuePtr JsonApiValue::newValueFromJson(JsonObjectPtr json)
{
  JsonApiValuePtr value(new JsonApiValue());
  value->setJsonObject(json);
  return value;
}

JsonObjectPtr JsonApiValue::jsonFor(ApiValuePtr value)
{
  if (!value) return JsonObjectPtr();
  // A JsonApiValue gives its own node, so later changes to that node show in the value; any other
  // kind is copied into a new JSON value first.
  if (const JsonApiValue* json = dynamic_cast<const JsonApiValue*>(value.get())) return json->jsonObject();
  JsonApiValuePtr converted(new JsonApiValue());
  converted->assignFrom(value);
  return converted->jsonObject();
}

void JsonApiValue::setJsonObject(JsonObjectPtr json)
{
  wrapped = json;
  // Null comes from either an empty pointer or JSON null, and jsonObject() then returns empty.
  if (!json || json->isType(json_type_null)) {
    wrapped.reset();
    setType(apiValueNull);
    return;
  }
  // A JSON type not listed here leaves the current type as it is.
  switch (json->type()) {
    case json_type_boolean: type = apiValueBool; break;
    case json_type_double: type = apiValueDouble; break;
    case json_type_int: type = apiValueInt64; break;
    case json_type_object: type = apiValueObject; break;
    case json_type_array: type = apiValueArray; break;
    case json_type_string: type = apiValueString; break;
    default: break;
  }
}

ApiValuePtr JsonApiValue::newValue(ValueKind kind)
{
  ApiValuePtr value(new JsonApiValue());
  value->setType(kind);
  return value;
}

void JsonApiValue::assignFrom(ApiValuePtr other)
{
  JsonApiValue* source = dynamic_cast<JsonApiValue*>(other.get());
  if (!source) {
    ApiValue::assignFrom(other);
    return;
  }
  // the same JSON node, not a copy
  setJsonObject(source->wrapped);
}

void JsonApiValue::clear()
{
  // An object or array gets a new empty node rather than none, so later add and appendElement
  // calls, which do nothing without a node, still work; holders of the old node keep it.
  if (type == apiValueObject) wrapped = JsonObject::newJsonObject();
  else if (type == apiValueArray) wrapped = JsonObject::newArray();
  else wrapped.reset();
}

JsonObjectPtr JsonApiValue::jsonForInsertion(ApiValuePtr value)
{
  JsonApiValuePtr json(dynamic_cast<JsonApiValue*>(value.get()));
  if (!json) {
    // a value of another implementation is converted, never taken for a JSON one
    json.reset(new JsonApiValue());
    json->assignFrom(value);
  }
  // A value without JSON goes in as JSON null, so the key or slot is still there.
  return json->wrapped ? json->wrapped : JsonObject::newNull();
}

// MARK: objects

void JsonApiValue::add(const std::string& key, ApiValuePtr value)
{
  // This does nothing on a value without a node (null, or a scalar not set) and for an empty value
  // pointer.
  if (!wrapped || !value) return;
  wrapped->add(key.c_str(), jsonForInsertion(value));
}

ApiValuePtr JsonApiValue::get(const std::string& key)
{
  JsonObjectPtr member;
  // A missing key or a value without a node gives an empty pointer, not a null value.
  if (!wrapped || !wrapped->get(key.c_str(), member)) return ApiValuePtr();
  return newValueFromJson(member);
}

void JsonApiValue::del(const std::string& key)
{
  if (wrapped) wrapped->del(key.c_str());
}

void JsonApiValue::rewindMembers()
{
  if (wrapped) wrapped->rewindMembers();
}

bool JsonApiValue::nextMember(std::string& key, ApiValuePtr& value)
{
  JsonObjectPtr member;
  if (!wrapped || !wrapped->nextMember(key, member)) return false;
  value = newValueFromJson(member);
  return true;
}

// MARK: arrays

int JsonApiValue::elementCount()
{
  return wrapped ? wrapped->elementCount() : 0;
}

void JsonApiValue::appendElement(ApiValuePtr value)
{
  if (!wrapped || !value) return;
  wrapped->appendElement(jsonForInsertion(value));
}

ApiValuePtr JsonApiValue::elementAt(int index)
{
  // Without a node, this still returns a value: one wrapping nothing, which is null.
  return newValueFromJson(wrapped ? wrapped->elementAt(index) : JsonObjectPtr());
}

void JsonApiValue::setElementAt(int index, ApiValuePtr value)
{
  if (!wrapped || !value) return;
  wrapped->setElementAt(index, jsonForInsertion(value));
}

// MARK: scalars

int64_t JsonApiValue::int64Value() const
{
  if (!wrapped) return 0;
  // json-c's own conversion of a double leaves NaN undefined
  if (wrapped->isType(json_type_double)) return int64FromDouble(wrapped->doubleValue());
  return wrapped->int64Value();
}

uint64_t JsonApiValue::uint64Value() const
{
  // The signed value is reinterpreted, so -1 reads as 2^64-1; this matches how setUint64Value
  // stores values above the signed range.
  return static_cast<uint64_t>(int64Value());
}

double JsonApiValue::doubleValue() const
{
  return wrapped ? wrapped->doubleValue() : 0.0;
}

bool JsonApiValue::boolValue() const
{
  return wrapped ? wrapped->boolValue() : false;
}

std::string JsonApiValue::binaryValue() const
{
  return hexToBytes(stringValue().c_str(), false);
}

std::string JsonApiValue::stringValue() const
{
  // Only string and binary values read the node as text; every other type takes the base class's
  // rendering.
  if (type == apiValueString || type == apiValueBinary) return wrapped ? wrapped->stringValue() : "";
  return ApiValue::stringValue();
}

void JsonApiValue::setUint64Value(uint64_t value)
{
  // JSON integers are signed 64-bit: values above the signed range keep their bits
  wrapped = JsonObject::newInt64(static_cast<int64_t>(value));
}

void JsonApiValue::setInt64Value(int64_t value)
{
  wrapped = JsonObject::newInt64(value);
}

void JsonApiValue::setDoubleValue(double value)
{
  wrapped = JsonObject::newDouble(value);
}

void JsonApiValue::setBoolValue(bool value)
{
  wrapped = JsonObject::newBool(value);
}

void JsonApiValue::setBinaryValue(const std::string& bytes)
{
  setStringValue(bytesToHex(bytes));
}

bool JsonApiValue::setStringValue(const std::string& text)
{
  // Only string and binary types replace the node here; other types go to the base class.
  if (type == apiValueString || type == apiValueBinary) {
    wrapped = JsonObject::newString(text);
    return true;
  }
  return ApiValue::setStringValue(text);
}

} // namespace ruk
