/*
 * Fills its buffer from the end toward the start: the written bytes are always the last `used`
 * bytes of storage, each put lands in front of the earlier ones, and growing moves them to the
 * back of a larger block.
 */
#include "rukvdc/vdc_common/api/pbuf_reverse_writer.hpp"

#include <cstring>

namespace ruk {

void PbufReverseWriter::grow(size_t bytes)
{
  // Doubles until the front room fits: capacity 1024, used 1000 and 100 more bytes give 2048.
  size_t newCapacity = capacity * 2;
  while (newCapacity - used < bytes) newCapacity *= 2;
  std::unique_ptr<uint8_t[]> newStorage(new uint8_t[newCapacity]);
  // Copies before the assignment below frees an old heap block, if there is one.
  std::memcpy(newStorage.get() + newCapacity - used, data(), used);
  heapStorage = std::move(newStorage);
  storage = heapStorage.get();
  capacity = newCapacity;
}

void PbufReverseWriter::putBytes(const void* bytes, size_t length)
{
  if (length == 0) return;
  reserveFront(length);
  used += length;
  std::memcpy(storage + capacity - used, bytes, length);
}

void PbufReverseWriter::putLongVarint(uint64_t value)
{
  size_t length = 1;
  // Counts the 7-bit groups: 300 >> 7 is 2, so 300 takes two bytes, 0xAC then 0x02.
  for (uint64_t rest = value >> 7; rest; rest >>= 7) length++;
  reserveFront(length);
  used += length;
  uint8_t* out = storage + capacity - used;
  for (size_t i = 0; i + 1 < length; i++, value >>= 7) out[i] = static_cast<uint8_t>(value | 0x80);
  out[length - 1] = static_cast<uint8_t>(value);
}

void PbufReverseWriter::putFixed64(uint64_t value)
{
  uint8_t encoded[8];
  for (size_t i = 0; i < 8; i++) encoded[i] = static_cast<uint8_t>(value >> (8 * i));
  putBytes(encoded, sizeof encoded);
}

void PbufReverseWriter::putLengthDelimited(uint32_t fieldNumber, const void* bytes, size_t length)
{
  // Content first, then length, then key, since each put lands in front of the last.
  putBytes(bytes, length);
  putVarint(length);
  putKey(fieldNumber, lengthDelimited);
}

void PbufReverseWriter::closeLengthDelimited(uint32_t fieldNumber, size_t contentStart)
{
  putVarint(used - contentStart);
  putKey(fieldNumber, lengthDelimited);
}

} // namespace ruk
