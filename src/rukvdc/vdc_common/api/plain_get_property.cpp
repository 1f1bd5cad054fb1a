#include "rukvdc/vdc_common/api/plain_get_property.hpp"

#include <cstring>

#include "rukvdc/vdc_common/api/pbuf_string_check.hpp"

namespace ruk {

namespace {

// Field numbers and wire types of the schema, as keys: (number << 3) | wire type.
enum : uint32_t {
  wireVarint = 0,
  wireLengthDelimited = 2,
  envelopeTypeKey = (1u << 3) | wireVarint,
  envelopeMessageIdKey = (2u << 3) | wireVarint,
  envelopeGetPropertyKey = (102u << 3) | wireLengthDelimited,
  getPropertyKvuidKey = (1u << 3) | wireLengthDelimited,
  getPropertyQueryKey = (2u << 3) | wireLengthDelimited,
  elementNameKey = (1u << 3) | wireLengthDelimited,
  elementElementsKey = (3u << 3) | wireLengthDelimited
};

/// Levels of elements below the query read here; deeper queries are rare and left to protobuf-c.
constexpr int maxPlainElementDepth = 8;

/// The type byte of a getProperty call: the enumeration's value in the one byte of its shortest form.
constexpr uint8_t getPropertyTypeByte = VDCAPI__TYPE__VKVM_REQUEST_GET_PROPERTY;
static_assert(VDCAPI__TYPE__VKVM_REQUEST_GET_PROPERTY < 0x80, "the type fits one varint byte");

/// Reads the bytes front to back; every read fails rather than pass the end.
class WireCursor
{
public:
  WireCursor(const uint8_t* begin, const uint8_t* end) : position(begin), end(end) {}

  bool atEnd() const { return position == end; }

  /// A varint in its shortest form, of at most five bytes, whose value fits 32 bits; anything else is
  /// left to protobuf-c.
  bool readVarint32(uint32_t& value)
  {
    value = 0;
    for (int i = 0; i < 5; i++) {
      if (position == end) return false;
      const uint8_t byte = *position++;
      if ((i > 0 && byte == 0) || (i == 4 && byte > 0x0F)) return false;
      value |= static_cast<uint32_t>(byte & 0x7F) << (7 * i);
      if ((byte & 0x80) == 0) return true;
    }
    return false;
  }

  bool readByte(uint8_t& byte)
  {
    if (position == end) return false;
    byte = *position++;
    return true;
  }

  /// The content of a length-delimited field whose key was read.
  bool readDelimited(const uint8_t*& content, size_t& length)
  {
    uint32_t announced;
    if (!readVarint32(announced) || announced > static_cast<size_t>(end - position)) return false;
    content = position;
    length = announced;
    position += announced;
    return true;
  }

private:
  const uint8_t* position;
  const uint8_t* end;
};

/// Memory of the arena, as protobuf-c would take it for the unpacked message.
void* take(PbufArena& arena, size_t size)
{
  ProtobufCAllocator* allocator = arena.allocator();
  return allocator->alloc(allocator->allocator_data, size);
}

/// A clean string copied into the arena with its terminating NUL; null when it is not clean.
char* cleanString(PbufArena& arena, const uint8_t* bytes, size_t length)
{
  if (!isCleanUtf8(reinterpret_cast<const char*>(bytes), length)) return nullptr;
  char* text = static_cast<char*>(take(arena, length + 1));
  if (!text) return nullptr;
  if (length > 0) std::memcpy(text, bytes, length);
  text[length] = '\0';
  return text;
}

Vdcapi__PropertyElement* plainElement(PbufArena& arena, const uint8_t* bytes, size_t length, int depth);

/// A message whose fields are all length-delimited: at most one of `singleKey`, and any number of
/// query elements under `elementKey`, `depth` levels below the call.
struct ElementsAndOne
{
  const uint8_t* single = nullptr;     // content of the single field; null when absent
  size_t singleLength = 0;
  Vdcapi__PropertyElement** elements = nullptr;
  size_t elementCount = 0;

  bool read(PbufArena& arena, const uint8_t* bytes, size_t length, uint32_t singleKey, uint32_t elementKey, int depth)
  {
    // the elements are counted first: the array of their pointers is made once
    size_t announced = 0;
    WireCursor counting(bytes, bytes + length);
    while (!counting.atEnd()) {
      uint32_t key = 0;
      const uint8_t* content = nullptr;
      size_t contentLength = 0;
      if (!counting.readVarint32(key) || !counting.readDelimited(content, contentLength)) return false;
      if (key == elementKey) {
        announced++;
      }
      else if (key == singleKey && !single) {
        single = content;
        singleLength = contentLength;
      }
      else {
        return false;
      }
    }
    if (announced == 0) return true;
    elements = static_cast<Vdcapi__PropertyElement**>(take(arena, announced * sizeof(Vdcapi__PropertyElement*)));
    if (!elements) return false;
    WireCursor reading(bytes, bytes + length);
    while (!reading.atEnd()) {
      uint32_t key = 0;
      const uint8_t* content = nullptr;
      size_t contentLength = 0;
      // read once already: cannot fail
      if (!reading.readVarint32(key) || !reading.readDelimited(content, contentLength)) return false;
      if (key != elementKey) continue;
      Vdcapi__PropertyElement* element = plainElement(arena, content, contentLength, depth);
      if (!element) return false;
      elements[elementCount++] = element;
    }
    return true;
  }
};

/// A query element holding its name and any number of elements of the same kind below it.
Vdcapi__PropertyElement* plainElement(PbufArena& arena, const uint8_t* bytes, size_t length, int depth)
{
  if (depth > maxPlainElementDepth) return nullptr;
  ElementsAndOne fields;
  if (!fields.read(arena, bytes, length, elementNameKey, elementElementsKey, depth + 1) || !fields.single) {
    return nullptr;
  }
  auto* element = static_cast<Vdcapi__PropertyElement*>(take(arena, sizeof(Vdcapi__PropertyElement)));
  if (!element) return nullptr;
  vdcapi__property_element__init(element);
  element->name = cleanString(arena, fields.single, fields.singleLength);
  if (!element->name) return nullptr;
  element->elements = fields.elements;
  element->n_elements = fields.elementCount;
  return element;
}

/// The call's sub-message: at most a kVUID, and query elements in the order they come.
Vdcapi__VkvmRequestGetProperty* plainCall(PbufArena& arena, const uint8_t* bytes, size_t length)
{
  ElementsAndOne fields;
  if (!fields.read(arena, bytes, length, getPropertyKvuidKey, getPropertyQueryKey, 1)) return nullptr;
  auto* call = static_cast<Vdcapi__VkvmRequestGetProperty*>(take(arena, sizeof(Vdcapi__VkvmRequestGetProperty)));
  if (!call) return nullptr;
  vdcapi__vkvm__request_get_property__init(call);
  if (fields.single) {
    call->kvuid = cleanString(arena, fields.single, fields.singleLength);
    if (!call->kvuid) return nullptr;
  }
  call->query = fields.elements;
  call->n_query = fields.elementCount;
  return call;
}

} // namespace

const Vdcapi__Message* unpackPlainGetProperty(PbufArena& arena, const uint8_t* bytes, size_t length)
{
  WireCursor cursor(bytes, bytes + length);
  bool typeSeen = false;
  bool messageIdSeen = false;
  uint32_t messageId = 0;
  const uint8_t* callBytes = nullptr;
  size_t callLength = 0;
  while (!cursor.atEnd()) {
    uint32_t key;
    if (!cursor.readVarint32(key)) return nullptr;
    if (key == envelopeTypeKey && !typeSeen) {
      uint8_t type;
      if (!cursor.readByte(type) || type != getPropertyTypeByte) return nullptr;
      typeSeen = true;
    }
    else if (key == envelopeMessageIdKey && !messageIdSeen) {
      if (!cursor.readVarint32(messageId)) return nullptr;
      messageIdSeen = true;
    }
    else if (key == envelopeGetPropertyKey && !callBytes) {
      if (!cursor.readDelimited(callBytes, callLength)) return nullptr;
    }
    else {
      return nullptr;
    }
  }
  if (!typeSeen || !callBytes) return nullptr;
  Vdcapi__VkvmRequestGetProperty* call = plainCall(arena, callBytes, callLength);
  if (!call) return nullptr;
  auto* message = static_cast<Vdcapi__Message*>(take(arena, sizeof(Vdcapi__Message)));
  if (!message) return nullptr;
  vdcapi__message__init(message);
  message->type = VDCAPI__TYPE__VKVM_REQUEST_GET_PROPERTY;
  message->has_message_id = messageIdSeen;
  message->message_id = messageId;
  message->vkvm_request_get_property = call;
  return message;
}

} // namespace ruk
