#include "rukvdc/vdc_common/api/pbuf_string_check.hpp"

#include <cstring>
#include <vector>

namespace ruk {

namespace {

/// Length of the well-formed UTF-8 sequence at the start of the bytes, 0 when there is none (a NUL
/// counts as none).
size_t cleanSequenceLength(const unsigned char* bytes, size_t available)
{
  const unsigned char first = bytes[0];
  if (first == 0) return 0;
  if (first < 0x80) return 1;
  size_t length;
  uint32_t codePoint;
  if ((first & 0xE0) == 0xC0) { length = 2; codePoint = first & 0x1F; }
  else if ((first & 0xF0) == 0xE0) { length = 3; codePoint = first & 0x0F; }
  else if ((first & 0xF8) == 0xF0) { length = 4; codePoint = first & 0x07; }
  else return 0;
  if (length > available) return 0;
  for (size_t i = 1; i < length; i++) {
    if ((bytes[i] & 0xC0) != 0x80) return 0;
    codePoint = (codePoint << 6) | (bytes[i] & 0x3F);
  }
  static const uint32_t smallestOfLength[] = {0, 0, 0x80, 0x800, 0x10000};
  if (codePoint < smallestOfLength[length]) return 0;             // overlong
  if (codePoint >= 0xD800 && codePoint <= 0xDFFF) return 0;       // surrogate
  if (codePoint > 0x10FFFF) return 0;
  return length;
}

/// Reads a varint; false when it runs past the end or is longer than 10 bytes.
bool readVarint(const uint8_t*& position, const uint8_t* end, uint64_t& value)
{
  value = 0;
  for (int shift = 0; shift < 70 && position < end; shift += 7) {
    const uint8_t byte = *position++;
    value |= static_cast<uint64_t>(byte & 0x7F) << shift;
    if ((byte & 0x80) == 0) return true;
  }
  return false;
}

enum WireType : uint64_t { wireVarint = 0, wire64Bit = 1, wireLengthDelimited = 2, wire32Bit = 5 };

struct PendingMessage
{
  const ProtobufCMessageDescriptor* descriptor;
  const uint8_t* position;
  const uint8_t* end;
};

/// The sub-messages still to walk: the first few on the stack, more on the heap.
class PendingMessages
{
public:
  bool empty() const { return inlineCount == 0 && overflow.empty(); }
  void push(const PendingMessage& message)
  {
    if (inlineCount < inlineCapacity) inlineSlots[inlineCount++] = message;
    else overflow.push_back(message);
  }
  PendingMessage pop()
  {
    if (!overflow.empty()) {
      PendingMessage last = overflow.back();
      overflow.pop_back();
      return last;
    }
    return inlineSlots[--inlineCount];
  }

private:
  static constexpr size_t inlineCapacity = 16;
  PendingMessage inlineSlots[inlineCapacity];
  size_t inlineCount = 0;
  std::vector<PendingMessage> overflow;
};

} // namespace

bool isCleanUtf8(const char* bytes, size_t length)
{
  const unsigned char* text = reinterpret_cast<const unsigned char*>(bytes);
  size_t offset = 0;
  while (offset < length) {
    // most text is ASCII: taken eight bytes at a time while none has its top bit set or is NUL
    if (length - offset >= 8) {
      uint64_t eight;
      std::memcpy(&eight, text + offset, sizeof eight);
      const uint64_t topBits = 0x8080808080808080ull;
      const bool anyNul = ((eight - 0x0101010101010101ull) & ~eight & topBits) != 0;
      if ((eight & topBits) == 0 && !anyNul) {
        offset += 8;
        continue;
      }
    }
    const unsigned char c = text[offset];
    if (c != 0 && c < 0x80) {
      offset++;
      continue;
    }
    size_t sequence = cleanSequenceLength(text + offset, length - offset);
    if (sequence == 0) return false;
    offset += sequence;
  }
  return true;
}

std::string cleanUtf8(const std::string& text)
{
  if (isCleanUtf8(text.data(), text.size())) return text;
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(text.data());
  std::string cleaned;
  size_t offset = 0;
  while (offset < text.size()) {
    size_t sequence = cleanSequenceLength(bytes + offset, text.size() - offset);
    if (sequence == 0) {
      cleaned += '?';
      offset++;
    }
    else {
      cleaned.append(text, offset, sequence);
      offset += sequence;
    }
  }
  return cleaned;
}

bool pbufStringsAreClean(const ProtobufCMessageDescriptor& descriptor, const uint8_t* packed, size_t length)
{
  // a list instead of recursion: sub-messages may nest as deep as the frame allows
  PendingMessages pending;
  pending.push({&descriptor, packed, packed + length});
  while (!pending.empty()) {
    PendingMessage current = pending.pop();
    const uint8_t* position = current.position;
    while (position < current.end) {
      uint64_t key;
      if (!readVarint(position, current.end, key)) return true;
      const uint64_t wireType = key & 7;
      uint64_t skip = 0;
      if (wireType == wireVarint) {
        uint64_t ignored;
        if (!readVarint(position, current.end, ignored)) return true;
        continue;
      }
      if (wireType == wire64Bit) skip = 8;
      else if (wireType == wire32Bit) skip = 4;
      else if (wireType != wireLengthDelimited) return true;   // groups are not part of the schema
      if (wireType == wireLengthDelimited && !readVarint(position, current.end, skip)) return true;
      if (skip > static_cast<uint64_t>(current.end - position)) return true;
      const uint8_t* content = position;
      position += skip;
      if (wireType != wireLengthDelimited || (key >> 3) > UINT32_MAX) continue;
      const ProtobufCFieldDescriptor* field =
        protobuf_c_message_descriptor_get_field(current.descriptor, static_cast<unsigned>(key >> 3));
      if (!field) continue;   // unknown fields are not read
      if (field->type == PROTOBUF_C_TYPE_STRING) {
        if (!isCleanUtf8(reinterpret_cast<const char*>(content), skip)) return false;
      }
      else if (field->type == PROTOBUF_C_TYPE_MESSAGE) {
        pending.push({static_cast<const ProtobufCMessageDescriptor*>(field->descriptor), content, content + skip});
      }
    }
  }
  return true;
}

} // namespace ruk
