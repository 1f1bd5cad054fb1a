#include "rukvdc/vdc_common/api/pbuf_arena.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace ruk {

namespace {

// what a heap block keeps in front of the memory it hands out: the pointer to the block before it
constexpr size_t blockHeader = alignof(std::max_align_t);

} // namespace

PbufArena::PbufArena()
{
  protobufAllocator.alloc = &PbufArena::allocate;
  protobufAllocator.free = &PbufArena::release;
  protobufAllocator.allocator_data = this;
}

PbufArena::~PbufArena()
{
  while (heapBlocks) {
    void* before;
    std::memcpy(&before, heapBlocks, sizeof before);
    std::free(heapBlocks);
    heapBlocks = before;
  }
}

void* PbufArena::allocate(void* arena, size_t size)
{
  return static_cast<PbufArena*>(arena)->take(size);
}

void PbufArena::release(void*, void*)
{
}

void* PbufArena::take(size_t size)
{
  const size_t rounded = (size + alignment - 1) / alignment * alignment;
  if (rounded < size) return nullptr;   // a size near the end of the address space
  if (rounded > remaining) {
    size_t blockSize = lastBlockSize * 2;
    if (blockSize < rounded) blockSize = rounded;
    if (blockSize > SIZE_MAX - blockHeader) return nullptr;
    // protobuf-c gives up unpacking on null, as on any failed allocation
    void* block = std::malloc(blockHeader + blockSize);
    if (!block) return nullptr;
    std::memcpy(block, &heapBlocks, sizeof heapBlocks);
    heapBlocks = block;
    next = static_cast<uint8_t*>(block) + blockHeader;
    remaining = blockSize;
    lastBlockSize = blockSize;
  }
  void* taken = next;
  next += rounded;
  remaining -= rounded;
  return taken;
}

} // namespace ruk
