#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace ruk {

/// Protobuf wire format written back to front. A message's fields are written last field first, and
/// the key and length of a length-delimited field are put in front of its content once that content is
/// complete, so nothing has to be measured in advance and nothing is copied into place afterwards. The
/// bytes end up in wire order, contiguous, ready to be sent at once.
class PbufReverseWriter
{
public:
  enum WireType : uint32_t { varint = 0, fixed64 = 1, lengthDelimited = 2 };

  PbufReverseWriter() = default;
  PbufReverseWriter(const PbufReverseWriter&) = delete;
  PbufReverseWriter& operator=(const PbufReverseWriter&) = delete;

  /// Bytes written so far; taken before a length-delimited field's content to close it afterwards.
  size_t size() const { return used; }
  /// The bytes written, in wire order.
  const uint8_t* data() const { return storage + capacity - used; }

  void putBytes(const void* bytes, size_t length);
  void putVarint(uint64_t value)
  {
    // most are a single byte: keys, small lengths and numbers
    if (value < 0x80 && used < capacity) {
      storage[capacity - ++used] = static_cast<uint8_t>(value);
      return;
    }
    putLongVarint(value);
  }
  /// Little-endian, as fixed64 and double fields are on the wire.
  void putFixed64(uint64_t value);
  void putKey(uint32_t fieldNumber, WireType type) { putVarint(static_cast<uint64_t>(fieldNumber) << 3 | type); }
  /// A complete length-delimited field holding the bytes.
  void putLengthDelimited(uint32_t fieldNumber, const void* bytes, size_t length);
  /// Makes what was written since `contentStart` (a size() taken before) the content of a
  /// length-delimited field: puts its length and key in front.
  void closeLengthDelimited(uint32_t fieldNumber, size_t contentStart);

  /// What fits without a heap allocation.
  static constexpr size_t inlineCapacity = 1024;

private:
  /// Makes room for `bytes` more in front of what is written.
  void reserveFront(size_t bytes)
  {
    if (capacity - used < bytes) grow(bytes);
  }
  void grow(size_t bytes);
  void putLongVarint(uint64_t value);

  uint8_t inlineStorage[inlineCapacity];
  std::unique_ptr<uint8_t[]> heapStorage;   // owned once the inline storage is too small
  uint8_t* storage = inlineStorage;         // the written bytes are its last `used` bytes
  size_t capacity = inlineCapacity;
  size_t used = 0;
};

} // namespace ruk
