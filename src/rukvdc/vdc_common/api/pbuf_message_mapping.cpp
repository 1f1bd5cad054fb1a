// Mapping between protobuf-c messages of the vDC API and PbufApiValue trees: field names become
// member names, nested property elements become nested objects, and back.

#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "rukvdc/vdc_common/api/pbuf_api_value.hpp"

namespace ruk {

namespace {

using MemberCopies = std::vector<std::pair<std::string, ApiValuePtr>>;

// Shared by both directions: reading a message into a tree and writing a tree back out stop at the
// same nesting limit.
ErrorPtr tooDeepError()
{
  return TextError::err("property tree nests deeper than %d levels", maxApiValueDepth);
}

// A repeated field of this element type is mapped as a named tree rather than as an array; it is
// recognised by comparing descriptor pointers.
bool isPropertyElementField(const ProtobufCFieldDescriptor& field)
{
  return field.type == PROTOBUF_C_TYPE_MESSAGE && field.descriptor == &vdcapi__property_element__descriptor;
}

/// Size of one element of a repeated field's array (and of a single field's storage).
size_t elementSize(ProtobufCType type)
{
  // Each size matches the slot protobuf-c uses for that type: signed and unsigned 32-bit types
  // share 4 bytes, enums take an int, and strings and messages are held as pointers.
  switch (type) {
    case PROTOBUF_C_TYPE_INT32:
    case PROTOBUF_C_TYPE_SINT32:
    case PROTOBUF_C_TYPE_SFIXED32:
    case PROTOBUF_C_TYPE_UINT32:
    case PROTOBUF_C_TYPE_FIXED32: return sizeof(uint32_t);
    case PROTOBUF_C_TYPE_INT64:
    case PROTOBUF_C_TYPE_SINT64:
    case PROTOBUF_C_TYPE_SFIXED64:
    case PROTOBUF_C_TYPE_UINT64:
    case PROTOBUF_C_TYPE_FIXED64: return sizeof(uint64_t);
    case PROTOBUF_C_TYPE_FLOAT: return sizeof(float);
    case PROTOBUF_C_TYPE_DOUBLE: return sizeof(double);
    case PROTOBUF_C_TYPE_BOOL: return sizeof(protobuf_c_boolean);
    case PROTOBUF_C_TYPE_ENUM: return sizeof(int);
    case PROTOBUF_C_TYPE_STRING: return sizeof(char*);
    case PROTOBUF_C_TYPE_BYTES: return sizeof(ProtobufCBinaryData);
    case PROTOBUF_C_TYPE_MESSAGE: return sizeof(ProtobufCMessage*);
  }
  // A type outside this list yields 0, which makes every index resolve to offset 0.
  return 0;
}

// Offsets come from descriptors at run time, so reading and writing go through memcpy instead of
// assuming the address suits T.
template <typename T> T readAt(const void* base, size_t offset)
{
  T value;
  std::memcpy(&value, static_cast<const char*>(base) + offset, sizeof value);
  return value;
}

template <typename T> void writeAt(void* base, size_t offset, const T& value)
{
  std::memcpy(static_cast<char*>(base) + offset, &value, sizeof value);
}

/// A copy that protobuf-c's free function can release.
char* allocatedString(const std::string& text)
{
  // Allocation failure aborts, so callers never have to deal with a null copy.
  char* copy = static_cast<char*>(std::malloc(text.size() + 1));
  if (!copy) std::abort();
  std::memcpy(copy, text.data(), text.size());
  copy[text.size()] = 0;
  return copy;
}

ProtobufCBinaryData allocatedBytes(const std::string& bytes)
{
  ProtobufCBinaryData data = { bytes.size(), nullptr };
  // Empty bytes keep length 0 and a null pointer, with nothing allocated.
  if (bytes.empty()) return data;
  data.data = static_cast<uint8_t*>(std::malloc(bytes.size()));
  if (!data.data) std::abort();
  std::memcpy(data.data, bytes.data(), bytes.size());
  return data;
}

void* allocatedArray(size_t count, size_t size)
{
  // calloc zeroes the array, so pointer slots start out null and numeric slots start at 0 until
  // they are filled.
  void* array = std::calloc(count, size);
  if (!array) std::abort();
  return array;
}

template <typename M> M* allocatedMessage(void (*init)(M*))
{
  // init fills in the descriptor and the declared defaults, making the struct ready to pack or to
  // free.
  M* message = static_cast<M*>(std::malloc(sizeof(M)));
  if (!message) std::abort();
  init(message);
  return message;
}

bool hasPresenceFlag(const ProtobufCFieldDescriptor& field)
{
  // Only optional scalars and bytes outside a oneof have a has_ flag at quantifier_offset; strings
  // and sub-messages show presence through their pointer instead.
  return field.label == PROTOBUF_C_LABEL_OPTIONAL && !(field.flags & PROTOBUF_C_FIELD_FLAG_ONEOF) &&
    field.type != PROTOBUF_C_TYPE_STRING && field.type != PROTOBUF_C_TYPE_MESSAGE;
}

/// Whether a field that is not repeated is present; a declared default does not count.
bool singleFieldPresent(const ProtobufCFieldDescriptor& field, const ProtobufCMessage& message)
{
  // For a oneof member, quantifier_offset holds the id of the chosen case; any other case means
  // this field is absent, while a match falls through to the pointer checks below.
  if (field.flags & PROTOBUF_C_FIELD_FLAG_ONEOF) {
    if (readAt<uint32_t>(&message, field.quantifier_offset) != field.id) return false;
  }
  else if (hasPresenceFlag(field)) {
    return readAt<protobuf_c_boolean>(&message, field.quantifier_offset) != 0;
  }
  if (field.type == PROTOBUF_C_TYPE_STRING) {
    const char* text = readAt<const char*>(&message, field.offset);
    // A pointer equal to the descriptor's default string is the shared default, not a value that
    // was sent.
    return text && text != field.default_value;
  }
  if (field.type == PROTOBUF_C_TYPE_MESSAGE) {
    return readAt<const ProtobufCMessage*>(&message, field.offset) != nullptr;
  }
  // Scalars that are required, or that belong to the chosen oneof case, always count as present.
  return true;
}

/// Releases a single string or bytes field's content and leaves it empty.
void releaseSingleField(const ProtobufCFieldDescriptor& field, ProtobufCMessage& message)
{
  if (field.type == PROTOBUF_C_TYPE_STRING) {
    char* text = readAt<char*>(&message, field.offset);
    // The default string is static storage, so it is cleared from the field but never freed.
    if (text && text != field.default_value) std::free(text);
    writeAt<char*>(&message, field.offset, nullptr);
  }
  else if (field.type == PROTOBUF_C_TYPE_BYTES) {
    ProtobufCBinaryData data = readAt<ProtobufCBinaryData>(&message, field.offset);
    const ProtobufCBinaryData* defaultData = static_cast<const ProtobufCBinaryData*>(field.default_value);
    if (data.data && (!defaultData || data.data != defaultData->data)) std::free(data.data);
    writeAt(&message, field.offset, ProtobufCBinaryData{ 0, nullptr });
  }
}

/// Releases a repeated field's elements and array and leaves it without elements.
void releaseRepeatedField(const ProtobufCFieldDescriptor& field, ProtobufCMessage& message)
{
  // The count is read even when the array is null; that is harmless because the loop only runs
  // when an array exists.
  size_t count = readAt<size_t>(&message, field.quantifier_offset);
  void* array = readAt<void*>(&message, field.offset);
  if (array) {
    for (size_t i = 0; i < count; i++) {
      if (field.type == PROTOBUF_C_TYPE_STRING) {
        std::free(readAt<char*>(array, i * sizeof(char*)));
      }
      else if (field.type == PROTOBUF_C_TYPE_BYTES) {
        std::free(readAt<ProtobufCBinaryData>(array, i * sizeof(ProtobufCBinaryData)).data);
      }
      else if (field.type == PROTOBUF_C_TYPE_MESSAGE) {
        ProtobufCMessage* element = readAt<ProtobufCMessage*>(array, i * sizeof(ProtobufCMessage*));
        // Nested elements are freed with protobuf-c's default allocator, which matches the malloc
        // used by the helpers above.
        if (element) protobuf_c_message_free_unpacked(element, nullptr);
      }
    }
    std::free(array);
  }
  // Leaving the count at 0 and the pointer null gives a writer a clean field, even when it ends up
  // writing nothing.
  writeAt<size_t>(&message, field.quantifier_offset, 0);
  writeAt<void*>(&message, field.offset, nullptr);
}

// Copies name and value pairs out first, so a recursive walk over a member never disturbs the
// cursor that rewindMembers and nextMember move over this object.
MemberCopies membersOf(ApiValue& object)
{
  MemberCopies list;
  std::string key;
  ApiValuePtr value;
  object.rewindMembers();
  while (object.nextMember(key, value)) list.emplace_back(key, value);
  return list;
}

/// Numbers of the fields of a property tree, as the schema gives them.
struct PropertyFieldNumbers
{
  // Field numbers are looked up in the descriptors by name rather than written in as constants.
  uint32_t name, value, elements;                                   // PropertyElement
  uint32_t vBool, vUint64, vInt64, vDouble, vString, vBytes;        // PropertyValue
};

uint32_t fieldNumber(const ProtobufCMessageDescriptor& descriptor, const char* name)
{
  return protobuf_c_message_descriptor_get_field_by_name(&descriptor, name)->id;
}

const PropertyFieldNumbers& propertyFieldNumbers()
{
  // A function-local static is built once, on the first call, and is then shared by every writer.
  static const PropertyFieldNumbers numbers = {
    fieldNumber(vdcapi__property_element__descriptor, "name"),
    fieldNumber(vdcapi__property_element__descriptor, "value"),
    fieldNumber(vdcapi__property_element__descriptor, "elements"),
    fieldNumber(vdcapi__property_value__descriptor, "v_bool"),
    fieldNumber(vdcapi__property_value__descriptor, "v_uint64"),
    fieldNumber(vdcapi__property_value__descriptor, "v_int64"),
    fieldNumber(vdcapi__property_value__descriptor, "v_double"),
    fieldNumber(vdcapi__property_value__descriptor, "v_string"),
    fieldNumber(vdcapi__property_value__descriptor, "v_bytes"),
  };
  return numbers;
}

/// A string field as protobuf-c packs the C string the mapping would put there: up to its first NUL.
void writeCString(PbufReverseWriter& writer, uint32_t fieldNumber, const std::string& text)
{
  // Writes only the bytes before the first NUL, just as a packed C string would carry them: a text
  // of "a", NUL, "b" writes a single byte.
  writer.putLengthDelimited(fieldNumber, text.data(), std::strlen(text.c_str()));
}

float floatFromDouble(double value)
{
  // a finite double beyond float's range has no float value
  if (std::isfinite(value) && value > FLT_MAX) return FLT_MAX;
  // Infinities and NaN pass straight through to the cast. For example, 1e300 becomes FLT_MAX and
  // -1e300 becomes -FLT_MAX.
  if (std::isfinite(value) && value < -FLT_MAX) return -FLT_MAX;
  return static_cast<float>(value);
}

} // namespace

// MARK: message to tree

ErrorPtr PbufApiValue::getObjectFromMessageFields(const ProtobufCMessage& message, int depth)
{
  // The depth grows by one for each nested message, so the check runs before any member is built.
  if (depth > maxApiValueDepth) return tooDeepError();
  // Resetting to null before setting the object type drops whatever this value held before.
  setNull();
  setType(apiValueObject);
  const ProtobufCMessageDescriptor* descriptor = message.descriptor;
  for (unsigned i = 0; i < descriptor->n_fields; i++) {
    const ProtobufCFieldDescriptor& field = descriptor->fields[i];
    // most optional fields of a message are absent: no value is made for them
    if (field.label != PROTOBUF_C_LABEL_REPEATED && !singleFieldPresent(field, message)) continue;
    PbufApiValuePtr value(new PbufApiValue());
    ErrorPtr err = value->getValueFromMessageField(field, message, depth);
    if (Error::notOK(err)) return err;
    // Fields that produce no value, such as a null sub-message or an empty property tree, add no
    // member.
    if (!value->isNull()) add(field.name, std::move(value));
  }
  return ErrorPtr();
}

ErrorPtr PbufApiValue::getObjectFieldFromMessage(const ProtobufCMessage& message, const char* fieldName)
{
  // The result is always an object; a null or unknown field name leaves it without members, which
  // is not an error.
  setNull();
  setType(apiValueObject);
  const ProtobufCFieldDescriptor* field =
    fieldName ? protobuf_c_message_descriptor_get_field_by_name(message.descriptor, fieldName) : nullptr;
  if (!field) return ErrorPtr();
  PbufApiValuePtr value(new PbufApiValue());
  ErrorPtr err = value->getValueFromMessageField(*field, message, 0);
  if (Error::notOK(err)) return err;
  if (!value->isNull()) add(field->name, value);
  return ErrorPtr();
}

ErrorPtr PbufApiValue::getValueFromMessageField(const ProtobufCFieldDescriptor& field,
  const ProtobufCMessage& message, int depth)
{
  setNull();
  if (field.label != PROTOBUF_C_LABEL_REPEATED) {
    if (!singleFieldPresent(field, message)) return ErrorPtr();
    // A single field's storage is read as element 0 with arraySize 0, which turns off the bounds
    // check in setValueFromField.
    return setValueFromField(field, reinterpret_cast<const char*>(&message) + field.offset, 0, 0, depth);
  }
  size_t count = readAt<size_t>(&message, field.quantifier_offset);
  const void* array = readAt<const void*>(&message, field.offset);
  // A null array counts as empty whatever the stored count says.
  if (!array) count = 0;
  if (isPropertyElementField(field)) {
    // a property tree: one member per element; without elements there is no member
    if (count == 0) return ErrorPtr();
    setType(apiValueObject);
    return getValuesFromPropertyElements(static_cast<const Vdcapi__PropertyElement* const*>(array), count,
      depth + 1);
  }
  // Other repeated fields always become an array, even an empty one, so a repeated field with no
  // elements still appears as a member.
  setType(apiValueArray);
  for (size_t i = 0; i < count; i++) {
    PbufApiValuePtr element(new PbufApiValue());
    ErrorPtr err = element->setValueFromField(field, array, i, count, depth);
    if (Error::notOK(err)) return err;
    appendElement(std::move(element));
  }
  return ErrorPtr();
}

ErrorPtr PbufApiValue::setValueFromField(const ProtobufCFieldDescriptor& field, const void* fieldData,
  size_t index, size_t arraySize, int depth)
{
  if (!fieldData || (arraySize > 0 && index >= arraySize)) return ErrorPtr();
  // For example, element 3 of a double field sits at offset 24.
  size_t offset = index * elementSize(field.type);
  switch (field.type) {
    case PROTOBUF_C_TYPE_INT32:
    case PROTOBUF_C_TYPE_SINT32:
    case PROTOBUF_C_TYPE_SFIXED32:
      setType(apiValueInt64);
      // Signed 32-bit values, and enums below, are widened to int64; unsigned 32-bit values are
      // widened to uint64.
      setInt64Value(readAt<int32_t>(fieldData, offset));
      break;
    case PROTOBUF_C_TYPE_ENUM:
      setType(apiValueInt64);
      setInt64Value(readAt<int>(fieldData, offset));
      break;
    case PROTOBUF_C_TYPE_INT64:
    case PROTOBUF_C_TYPE_SINT64:
    case PROTOBUF_C_TYPE_SFIXED64:
      setType(apiValueInt64);
      setInt64Value(readAt<int64_t>(fieldData, offset));
      break;
    case PROTOBUF_C_TYPE_UINT32:
    case PROTOBUF_C_TYPE_FIXED32:
      setType(apiValueUint64);
      setUint64Value(readAt<uint32_t>(fieldData, offset));
      break;
    case PROTOBUF_C_TYPE_UINT64:
    case PROTOBUF_C_TYPE_FIXED64:
      setType(apiValueUint64);
      setUint64Value(readAt<uint64_t>(fieldData, offset));
      break;
    case PROTOBUF_C_TYPE_FLOAT:
      setType(apiValueDouble);
      // A float is widened to a double, and the widening loses nothing.
      setDoubleValue(readAt<float>(fieldData, offset));
      break;
    case PROTOBUF_C_TYPE_DOUBLE:
      setType(apiValueDouble);
      setDoubleValue(readAt<double>(fieldData, offset));
      break;
    case PROTOBUF_C_TYPE_BOOL:
      setType(apiValueBool);
      setBoolValue(readAt<protobuf_c_boolean>(fieldData, offset) != 0);
      break;
    case PROTOBUF_C_TYPE_STRING: {
      const char* text = readAt<const char*>(fieldData, offset);
      // A null string is passed on with length 0.
      setBytes(apiValueString, text, text ? std::strlen(text) : 0);
      break;
    }
    case PROTOBUF_C_TYPE_BYTES: {
      ProtobufCBinaryData data = readAt<ProtobufCBinaryData>(fieldData, offset);
      setBytes(apiValueBinary, reinterpret_cast<const char*>(data.data), data.data ? data.len : 0);
      break;
    }
    case PROTOBUF_C_TYPE_MESSAGE: {
      const ProtobufCMessage* subMessage = readAt<const ProtobufCMessage*>(fieldData, offset);
      // The sub-message starts a nested object one level deeper; a null pointer leaves this value
      // null, so the caller drops it.
      if (subMessage) return getObjectFromMessageFields(*subMessage, depth + 1);
      break;
    }
  }
  return ErrorPtr();
}

ErrorPtr PbufApiValue::getValueFromPropertyElement(const Vdcapi__PropertyElement& element, int depth)
{
  PbufApiValuePtr value;
  ErrorPtr err = valueOfPropertyElement(element, depth, value);
  if (Error::notOK(err)) return err;
  // An element without a name is stored under an empty key.
  add(element.name ? element.name : "", std::move(value));
  return ErrorPtr();
}

ErrorPtr PbufApiValue::getValuesFromPropertyElements(const Vdcapi__PropertyElement* const* elements, size_t count,
  int depth)
{
  if (type != apiValueObject) return ErrorPtr();   // as add, which only an object takes
  // Small trees add members one at a time; trees larger than maxMembersAddedInPlace take the bulk
  // path below.
  if (count <= maxMembersAddedInPlace) {
    for (size_t i = 0; i < count; i++) {
      if (!elements[i]) continue;
      ErrorPtr err = getValueFromPropertyElement(*elements[i], depth);
      if (Error::notOK(err)) return err;
    }
    return ErrorPtr();
  }
  // Many members, in the order the peer chose: each one put in its place would move those behind it,
  // so they are appended and put in order once.
  members.reserve(members.size() + count);
  ErrorPtr err;
  // The loop stops at the first error, but members appended up to that point stay and are still
  // put in order before the error is returned.
  for (size_t i = 0; i < count && Error::succeeded(err); i++) {
    if (!elements[i]) continue;
    PbufApiValuePtr value;
    err = valueOfPropertyElement(*elements[i], depth, value);
    if (Error::succeeded(err)) members.emplace_back(elements[i]->name ? elements[i]->name : "", std::move(value));
  }
  sortAppendedMembers();
  return err;
}

ErrorPtr PbufApiValue::valueOfPropertyElement(const Vdcapi__PropertyElement& element, int depth,
  PbufApiValuePtr& value)
{
  if (depth > maxApiValueDepth) return tooDeepError();
  value.reset(new PbufApiValue());
  // A value takes precedence over nested elements. An element with neither becomes a null member,
  // and it is still added under its name.
  if (element.value) {
    value->getValueFromPropertyValue(*element.value);
  }
  else if (element.n_elements > 0 && element.elements) {
    value->setType(apiValueObject);
    return value->getValuesFromPropertyElements(element.elements, element.n_elements, depth + 1);
  }
  return ErrorPtr();
}

void PbufApiValue::getValueFromPropertyValue(const Vdcapi__PropertyValue& propertyValue)
{
  setNull();
  // Only the first set field counts, checked in the order bool, int64, uint64, double, string,
  // bytes; a value with none of them stays null.
  if (propertyValue.has_v_bool) {
    setType(apiValueBool);
    setBoolValue(propertyValue.v_bool != 0);
  }
  else if (propertyValue.has_v_int64) {
    setType(apiValueInt64);
    setInt64Value(propertyValue.v_int64);
  }
  else if (propertyValue.has_v_uint64) {
    setType(apiValueUint64);
    setUint64Value(propertyValue.v_uint64);
  }
  else if (propertyValue.has_v_double) {
    setType(apiValueDouble);
    setDoubleValue(propertyValue.v_double);
  }
  else if (propertyValue.v_string) {
    setBytes(apiValueString, propertyValue.v_string, std::strlen(propertyValue.v_string));
  }
  else if (propertyValue.has_v_bytes) {
    const ProtobufCBinaryData& data = propertyValue.v_bytes;
    setBytes(apiValueBinary, reinterpret_cast<const char*>(data.data), data.data ? data.len : 0);
  }
}

// MARK: tree to message

ErrorPtr PbufApiValue::putObjectIntoMessageFields(ProtobufCMessage& message, int depth)
{
  if (depth > maxApiValueDepth) return tooDeepError();
  // Anything other than an object writes nothing. Members whose names match no field are ignored,
  // and fields with no matching member keep their current content.
  if (type != apiValueObject) return ErrorPtr();
  const ProtobufCMessageDescriptor* descriptor = message.descriptor;
  for (unsigned i = 0; i < descriptor->n_fields; i++) {
    const ProtobufCFieldDescriptor& field = descriptor->fields[i];
    PbufApiValuePtr member = pbufValueOf(get(field.name));
    if (!member) continue;
    ErrorPtr err = member->putValueIntoField(field, message, depth);
    if (Error::notOK(err)) return err;
  }
  return ErrorPtr();
}

ErrorPtr PbufApiValue::putObjectFieldIntoMessage(ProtobufCMessage& message, const char* fieldName)
{
  if (type != apiValueObject || !fieldName) return ErrorPtr();
  const ProtobufCFieldDescriptor* field = protobuf_c_message_descriptor_get_field_by_name(message.descriptor, fieldName);
  if (!field) return ErrorPtr();
  PbufApiValuePtr member = pbufValueOf(get(field->name));
  if (!member) return ErrorPtr();
  return member->putValueIntoField(*field, message, 0);
}

ErrorPtr PbufApiValue::putValueIntoField(const ProtobufCFieldDescriptor& field, ProtobufCMessage& message, int depth)
{
  // enumerations (the envelope's type, result codes) are set by the transport itself
  if (field.type == PROTOBUF_C_TYPE_ENUM) return ErrorPtr();
  // A repeated field is always cleared first, so a null member leaves it empty rather than
  // unchanged.
  if (field.label == PROTOBUF_C_LABEL_REPEATED) {
    releaseRepeatedField(field, message);
    if (isNull()) return ErrorPtr();
    if (isPropertyElementField(field)) {
      // A property tree is written only from an object; any other kind of value leaves the field
      // empty.
      if (type != apiValueObject) return ErrorPtr();
      return putPropertyElements(field, message, depth);
    }
    // sub-messages are only written into messages that exist, and a new array has none
    if (field.type == PROTOBUF_C_TYPE_MESSAGE) return ErrorPtr();
    putRepeatedField(field, message, depth);
    return ErrorPtr();
  }
  if (field.type == PROTOBUF_C_TYPE_MESSAGE) {
    ProtobufCMessage* subMessage = readAt<ProtobufCMessage*>(&message, field.offset);
    // A single sub-message is filled in only if it is already allocated; this path never allocates
    // one.
    if (!subMessage || isNull()) return ErrorPtr();
    return putObjectIntoMessageFields(*subMessage, depth + 1);
  }
  // A null value leaves a required field exactly as it was, and its old content is not released.
  if (isNull() && field.label == PROTOBUF_C_LABEL_REQUIRED) return ErrorPtr();
  releaseSingleField(field, message);
  // written is false both for a null value and for a kind that does not fit the field's type, and
  // in either case the field stays cleared.
  bool written = !isNull() &&
    putValueIntoFieldElement(field, reinterpret_cast<char*>(&message) + field.offset, 0, 0, depth);
  if (hasPresenceFlag(field)) {
    writeAt<protobuf_c_boolean>(&message, field.quantifier_offset, written ? 1 : 0);
  }
  else if (field.flags & PROTOBUF_C_FIELD_FLAG_ONEOF) {
    // The oneof case is set only when a value was written.
    if (written) writeAt<uint32_t>(&message, field.quantifier_offset, field.id);
  }
  else if (field.label != PROTOBUF_C_LABEL_OPTIONAL && field.type == PROTOBUF_C_TYPE_STRING && !written) {
    // a field that is always packed must not be left without text
    writeAt<char*>(&message, field.offset, allocatedString(""));
  }
  return ErrorPtr();
}

void PbufApiValue::putRepeatedField(const ProtobufCFieldDescriptor& field, ProtobufCMessage& message, int depth)
{
  // A value that is not an array becomes a one-element repeated field; for example, the string "a"
  // put into a repeated string field yields an array of 1.
  size_t count = type == apiValueArray ? static_cast<size_t>(elementCount()) : 1;
  if (count == 0) return;
  size_t size = elementSize(field.type);
  void* array = allocatedArray(count, size);
  for (size_t i = 0; i < count; i++) {
    PbufApiValuePtr converted;
    PbufApiValue* element = this;
    if (type == apiValueArray) {
      converted = pbufValueOf(elementAt(static_cast<int>(i)));
      element = converted.get();
    }
    // An element that cannot be converted keeps the zero that calloc left in its slot: 0, false or
    // empty bytes. Strings are the exception and are handled below.
    bool written = element && element->putValueIntoFieldElement(field, array, i, count, depth);
    if (!written && field.type == PROTOBUF_C_TYPE_STRING) {
      // a text element that does not fit stays empty, but must exist to be packed
      writeAt<char*>(array, i * size, allocatedString(""));
    }
  }
  // The count and the array are stored only after every slot has been filled.
  writeAt<size_t>(&message, field.quantifier_offset, count);
  writeAt<void*>(&message, field.offset, array);
}

ErrorPtr PbufApiValue::putPropertyElements(const ProtobufCFieldDescriptor& field, ProtobufCMessage& message,
  int depth)
{
  MemberCopies list = membersOf(*this);
  if (list.empty()) return ErrorPtr();
  auto array = static_cast<Vdcapi__PropertyElement**>(allocatedArray(list.size(), sizeof(Vdcapi__PropertyElement*)));
  // the message owns the array from here on, counting only the elements made so far
  writeAt<void*>(&message, field.offset, array);
  for (size_t i = 0; i < list.size(); i++) {
    PbufApiValuePtr member = pbufValueOf(list[i].second);
    if (!member) member.reset(new PbufApiValue());
    // Each member turns into one element one level deeper, named by its member name.
    ErrorPtr err = member->putValueIntoPropertyElement(list[i].first, array[i], depth + 1);
    if (Error::notOK(err)) return err;
    // Because the count grows only after each element has been built, freeing the message after an
    // error releases exactly the elements that exist, while the untouched slots stay null.
    writeAt<size_t>(&message, field.quantifier_offset, i + 1);
  }
  return ErrorPtr();
}

bool PbufApiValue::putValueIntoFieldElement(const ProtobufCFieldDescriptor& field, void* fieldData, size_t index,
  size_t arraySize, int depth)
{
  // The return value says whether the slot was written; when it is false the slot is left as it
  // was.
  if (!fieldData || (arraySize > 0 && index >= arraySize)) return false;
  size_t offset = index * elementSize(field.type);
  // Integer fields take both int64 and uint64 values. Narrowing uses a plain cast, so 5000000000
  // put into an int32 field keeps only its low 32 bits, giving 705032704.
  bool integer = held == apiValueInt64 || held == apiValueUint64;
  switch (field.type) {
    case PROTOBUF_C_TYPE_INT32:
    case PROTOBUF_C_TYPE_SINT32:
    case PROTOBUF_C_TYPE_SFIXED32:
      if (!integer) return false;
      writeAt<int32_t>(fieldData, offset, static_cast<int32_t>(int64Value()));
      return true;
    case PROTOBUF_C_TYPE_INT64:
    case PROTOBUF_C_TYPE_SINT64:
    case PROTOBUF_C_TYPE_SFIXED64:
      if (!integer) return false;
      writeAt<int64_t>(fieldData, offset, int64Value());
      return true;
    case PROTOBUF_C_TYPE_UINT32:
    case PROTOBUF_C_TYPE_FIXED32:
      if (!integer) return false;
      writeAt<uint32_t>(fieldData, offset, static_cast<uint32_t>(uint64Value()));
      return true;
    case PROTOBUF_C_TYPE_UINT64:
    case PROTOBUF_C_TYPE_FIXED64:
      if (!integer) return false;
      writeAt<uint64_t>(fieldData, offset, uint64Value());
      return true;
    case PROTOBUF_C_TYPE_FLOAT:
      if (held != apiValueDouble) return false;
      writeAt<float>(fieldData, offset, floatFromDouble(doubleValue()));
      return true;
    case PROTOBUF_C_TYPE_DOUBLE:
      if (held != apiValueDouble) return false;
      writeAt<double>(fieldData, offset, doubleValue());
      return true;
    case PROTOBUF_C_TYPE_BOOL:
      if (held != apiValueBool) return false;
      writeAt<protobuf_c_boolean>(fieldData, offset, boolValue() ? 1 : 0);
      return true;
    case PROTOBUF_C_TYPE_STRING:
      if (held != apiValueString && held != apiValueBinary) return false;
      // Binary values are accepted for string fields too; packing later cuts the text at its first
      // NUL.
      writeAt<char*>(fieldData, offset, allocatedString(stringValue()));
      return true;
    case PROTOBUF_C_TYPE_BYTES:
      // A bytes field takes only binary values, and text does not fit.
      if (held != apiValueBinary) return false;
      writeAt(fieldData, offset, allocatedBytes(binaryValue()));
      return true;
    case PROTOBUF_C_TYPE_MESSAGE: {
      ProtobufCMessage* subMessage = readAt<ProtobufCMessage*>(fieldData, offset);
      // Sub-messages follow the same rule as single fields: an existing one is filled from an
      // object, and the outcome is reported as success or failure.
      if (!subMessage || type != apiValueObject) return false;
      return Error::succeeded(putObjectIntoMessageFields(*subMessage, depth + 1));
    }
    case PROTOBUF_C_TYPE_ENUM:
      // Enums are never written here, matching the early return in putValueIntoField.
      return false;
  }
  return false;
}

ErrorPtr PbufApiValue::putValueIntoPropertyElement(const std::string& name, Vdcapi__PropertyElement*& element,
  int depth)
{
  // The output is set to null first, so after an error the caller's slot holds nothing to free.
  element = nullptr;
  if (depth > maxApiValueDepth) return tooDeepError();
  Vdcapi__PropertyElement* made = allocatedMessage(vdcapi__property_element__init);
  made->name = allocatedString(name);
  // An object becomes nested elements, one per member; an empty object, or a null value, gives an
  // element that carries only a name.
  if (type == apiValueObject) {
    MemberCopies list = membersOf(*this);
    if (!list.empty()) {
      made->elements =
        static_cast<Vdcapi__PropertyElement**>(allocatedArray(list.size(), sizeof(Vdcapi__PropertyElement*)));
      for (size_t i = 0; i < list.size(); i++) {
        PbufApiValuePtr member = pbufValueOf(list[i].second);
        if (!member) member.reset(new PbufApiValue());
        ErrorPtr err = member->putValueIntoPropertyElement(list[i].first, made->elements[i], depth + 1);
        if (Error::notOK(err)) {
          // Frees the partly built element together with its name and the n_elements children made
          // so far; the output slot stays null.
          protobuf_c_message_free_unpacked(&made->base, nullptr);
          return err;
        }
        made->n_elements = i + 1;
      }
    }
  }
  else if (!isNull()) {
    made->value = allocatedMessage(vdcapi__property_value__init);
    putValueIntoPropertyValue(*made->value);
  }
  element = made;
  return ErrorPtr();
}

void PbufApiValue::putValueIntoPropertyValue(Vdcapi__PropertyValue& propertyValue)
{
  // The held kind selects the field to set. Freeing the old string or bytes first is a no-op on a
  // freshly initialised value, whose pointers are null.
  switch (held) {
    case apiValueBool:
      propertyValue.has_v_bool = 1;
      propertyValue.v_bool = boolValue() ? 1 : 0;
      break;
    case apiValueInt64:
      propertyValue.has_v_int64 = 1;
      propertyValue.v_int64 = int64Value();
      break;
    case apiValueUint64:
      propertyValue.has_v_uint64 = 1;
      propertyValue.v_uint64 = uint64Value();
      break;
    case apiValueDouble:
      propertyValue.has_v_double = 1;
      propertyValue.v_double = doubleValue();
      break;
    case apiValueString:
      std::free(propertyValue.v_string);
      propertyValue.v_string = allocatedString(stringValue());
      break;
    case apiValueBinary:
      std::free(propertyValue.v_bytes.data);
      propertyValue.has_v_bytes = 1;
      propertyValue.v_bytes = allocatedBytes(binaryValue());
      break;
    // Any other kind leaves the property value with no field set.
    default:
      break;
  }
}

// MARK: tree to wire

ErrorPtr PbufApiValue::writePropertyElements(PbufReverseWriter& writer, uint32_t fieldNumber)
{
  // as putValueIntoField and putPropertyElements: only an object writes elements, one per member in
  // member order
  if (type != apiValueObject) return ErrorPtr();
  // Depth 1 matches the depth + 1 that putPropertyElements uses for its elements.
  return writeMembersAsElements(writer, fieldNumber, 1);
}

ErrorPtr PbufApiValue::writeMembersAsElements(PbufReverseWriter& writer, uint32_t fieldNumber, int depth)
{
  // back to front: the last member first
  settleMembers();
  // Each field's content is written before its key and length, so whatever is written first ends
  // up last; walking the members in reverse puts them on the wire in member order.
  for (auto member = members.rbegin(); member != members.rend(); ++member) {
    // A value that is already native is written in place; any other value is converted into
    // converted, which keeps it alive for the call, and one that cannot be converted becomes an
    // element with only a name.
    PbufApiValue* value = nativeOf(member->second.get());
    PbufApiValuePtr converted;
    if (!value) {
      converted = pbufValueOf(member->second);
      if (!converted) converted.reset(new PbufApiValue());
      value = converted.get();
    }
    ErrorPtr err = value->writePropertyElement(writer, fieldNumber, member->first, depth);
    if (Error::notOK(err)) return err;
  }
  return ErrorPtr();
}

ErrorPtr PbufApiValue::writePropertyElement(PbufReverseWriter& writer, uint32_t fieldNumber,
  const std::string& name, int depth)
{
  if (depth > maxApiValueDepth) return tooDeepError();
  const PropertyFieldNumbers& fields = propertyFieldNumbers();
  // closeLengthDelimited wraps everything written since start into a single element field, so the
  // element's own fields must all be written before it.
  const size_t start = writer.size();
  // fields in descending number: elements, value, name
  if (type == apiValueObject) {
    ErrorPtr err = writeMembersAsElements(writer, fields.elements, depth + 1);
    if (Error::notOK(err)) return err;
  }
  else if (!isNull()) {
    const size_t valueStart = writer.size();
    writePropertyValue(writer);
    writer.closeLengthDelimited(fields.value, valueStart);
  }
  // The name, written last, comes first on the wire; unlike in putValueIntoPropertyElement,
  // nothing is allocated here.
  writeCString(writer, fields.name, name);
  writer.closeLengthDelimited(fieldNumber, start);
  return ErrorPtr();
}

void PbufApiValue::writePropertyValue(PbufReverseWriter& writer)
{
  const PropertyFieldNumbers& fields = propertyFieldNumbers();
  switch (held) {
    case apiValueBool:
      // scalarBits carries the raw value bits; for a bool, any nonzero value is written as 1.
      writer.putVarint(scalarBits != 0 ? 1 : 0);
      writer.putKey(fields.vBool, PbufReverseWriter::varint);
      break;
    case apiValueInt64:
      // an int64 field carries the two's complement as a 64-bit varint
      writer.putVarint(scalarBits);
      writer.putKey(fields.vInt64, PbufReverseWriter::varint);
      break;
    case apiValueUint64:
      writer.putVarint(scalarBits);
      writer.putKey(fields.vUint64, PbufReverseWriter::varint);
      break;
    case apiValueDouble:
      // The double's bits go out unchanged as a little-endian fixed64.
      writer.putFixed64(scalarBits);
      writer.putKey(fields.vDouble, PbufReverseWriter::fixed64);
      break;
    case apiValueString:
      // Strings stop at their first NUL, as in writeCString above, while binary values are written
      // at their full size.
      writeCString(writer, fields.vString, bytes);
      break;
    case apiValueBinary:
      writer.putLengthDelimited(fields.vBytes, bytes.data(), bytes.size());
      break;
    // Other kinds, such as an array, produce an empty value message.
    default:
      break;
  }
}

} // namespace ruk
