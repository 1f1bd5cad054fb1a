#pragma once

#include <cstddef>
#include <cstdint>

#include <protobuf-c/protobuf-c.h>

namespace ruk {

/// Memory for one message unpacked by protobuf-c: handed out from blocks that are released all at
/// once with the arena, so that unpacking costs no allocation per field and releasing the message
/// costs no walk over its fields. The first block lies inside the arena (on the stack of whoever
/// unpacks); larger messages get further blocks from the heap, each twice the size of the one before.
class PbufArena
{
public:
  PbufArena();
  ~PbufArena();
  PbufArena(const PbufArena&) = delete;
  PbufArena& operator=(const PbufArena&) = delete;

  /// The allocator to unpack with. Freeing through it does nothing: everything it gave out stays
  /// valid until the arena ends.
  ProtobufCAllocator* allocator() { return &protobufAllocator; }

  /// Size of the block inside the arena.
  static constexpr size_t inlineSize = 2048;

private:
  static void* allocate(void* arena, size_t size);
  static void release(void* arena, void* pointer);
  void* take(size_t size);

  static constexpr size_t alignment = alignof(std::max_align_t);

  alignas(alignment) uint8_t inlineBlock[inlineSize];
  uint8_t* next = inlineBlock;             // first free byte of the current block
  size_t remaining = inlineSize;           // free bytes behind `next`
  size_t lastBlockSize = inlineSize;
  void* heapBlocks = nullptr;              // owned: the last block from the heap, which begins with a
                                           // pointer to the one before it
  ProtobufCAllocator protobufAllocator;
};

} // namespace ruk
