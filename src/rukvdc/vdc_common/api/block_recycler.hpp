#pragma once

#include <cstddef>
#include <memory>
#include <new>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define RUK_RECYCLED_BLOCK_RESTING(block, size) ASAN_POISON_MEMORY_REGION(block, size)
#define RUK_RECYCLED_BLOCK_TAKEN(block, size) ASAN_UNPOISON_MEMORY_REGION(block, size)
#else
#define RUK_RECYCLED_BLOCK_RESTING(block, size) ((void)(block), (void)(size))
#define RUK_RECYCLED_BLOCK_TAKEN(block, size) ((void)(block), (void)(size))
#endif

namespace ruk {

/// Keeps the memory of released objects of class T for the next objects of that class, up to
/// `capacity` blocks per thread. For the classes that every API request makes and releases by the
/// dozen (values, descriptors): taking a kept block costs a few instructions, where the heap's own
/// per-size caches are soon full and fall back to their slow paths. The class routes its own
/// allocation here:
///
///   static void* operator new(size_t size) { return BlockRecycler<T>::take(size); }
///   static void operator delete(void* block, size_t size) { BlockRecycler<T>::give(block, size); }
///
/// Blocks of another size (a subclass) go to the heap. A block released on another thread than the
/// one that made it is kept by the releasing thread; a thread's kept blocks go back to the heap when
/// it ends. With AddressSanitizer a kept block is poisoned, so that a use after release is still found.
template <class T, size_t capacity = 64>
class BlockRecycler
{
public:
  static void* take(size_t size)
  {
    if (size != sizeof(T) || kept.count == 0) return ::operator new(size);
    void* block = kept.blocks[--kept.count];
    RUK_RECYCLED_BLOCK_TAKEN(block, size);
    return block;
  }

  static void give(void* block, size_t size)
  {
    if (!block) return;
    if (size != sizeof(T) || kept.count >= capacity || kept.closed) {
      ::operator delete(block);
      return;
    }
    // made on the first block kept on this thread, and so destroyed when the thread ends
    static thread_local Drain drain;
    drain.touch();
    RUK_RECYCLED_BLOCK_RESTING(block, size);
    kept.blocks[kept.count++] = block;
  }

  /// Blocks kept on this thread now.
  static size_t keptCount() { return kept.count; }

private:
  // Trivially destructible, so that it stays usable while other thread-local objects release
  // theirs at the end of the thread: after the drain it sends every block to the heap.
  struct Kept
  {
    void* blocks[capacity];
    size_t count;
    bool closed;
  };

  struct Drain
  {
    void touch() {}
    ~Drain()
    {
      while (kept.count > 0) {
        void* block = kept.blocks[--kept.count];
        RUK_RECYCLED_BLOCK_TAKEN(block, sizeof(T));
        ::operator delete(block);
      }
      kept.closed = true;
    }
  };

  inline static thread_local Kept kept{};
};

/// A standard allocator for a container whose storage mostly has room for `room` elements (a vector
/// reserved to that size when its first element comes): storage of that size is recycled as
/// BlockRecycler recycles objects, any other size comes from the heap.
template <class T, size_t room>
class RoomRecycler
{
public:
  using value_type = T;
  template <class U> struct rebind { using other = RoomRecycler<U, room>; };

  RoomRecycler() = default;
  template <class U> RoomRecycler(const RoomRecycler<U, room>&) {}

  T* allocate(size_t count)
  {
    if (count == room) return static_cast<T*>(BlockRecycler<Room>::take(sizeof(Room)));
    return std::allocator<T>().allocate(count);
  }
  void deallocate(T* storage, size_t count)
  {
    if (count == room) BlockRecycler<Room>::give(storage, sizeof(Room));
    else std::allocator<T>().deallocate(storage, count);
  }

  template <class U> bool operator==(const RoomRecycler<U, room>&) const { return true; }
  template <class U> bool operator!=(const RoomRecycler<U, room>&) const { return false; }

private:
  struct Room
  {
    alignas(T) unsigned char bytes[sizeof(T) * room];
  };
};

} // namespace ruk

#undef RUK_RECYCLED_BLOCK_RESTING
#undef RUK_RECYCLED_BLOCK_TAKEN
