#include "rukvdc/vdc_common/api/block_recycler.hpp"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

using namespace ruk;

namespace {

constexpr size_t testCapacity = 4;

/// An object allocated the way the recycled classes are.
class Recycled
{
public:
  explicit Recycled(int v) : value(v) {}
  virtual ~Recycled() = default;
  static void* operator new(size_t size) { return BlockRecycler<Recycled, testCapacity>::take(size); }
  static void operator delete(void* block, size_t size) { BlockRecycler<Recycled, testCapacity>::give(block, size); }
  int value;
};

/// Larger than its base: its blocks do not fit the base's.
class Larger : public Recycled
{
public:
  explicit Larger(int v) : Recycled(v) {}
  char more[64] = {};
};

size_t kept() { return BlockRecycler<Recycled, testCapacity>::keptCount(); }

/// Hands what the thread kept to the heap, so that every test starts without kept blocks.
void drainKept()
{
  while (kept() > 0) ::operator delete(BlockRecycler<Recycled, testCapacity>::take(sizeof(Recycled)));
}

class BlockRecyclerTest : public ::testing::Test
{
protected:
  void SetUp() override { drainKept(); }
  void TearDown() override { drainKept(); }
};

} // namespace

TEST_F(BlockRecyclerTest, ReleasedBlocksServeTheNextObjectsUpToTheCapacity)
{
  std::vector<Recycled*> objects;
  for (int i = 0; i < 6; i++) objects.push_back(new Recycled(i));
  for (Recycled* object : objects) delete object;
  EXPECT_EQ(testCapacity, kept());   // the two beyond went to the heap
  // the kept blocks come back, last released first, and are constructed anew
  Recycled* again = new Recycled(42);
  EXPECT_EQ(objects[testCapacity - 1], again);
  EXPECT_EQ(42, again->value);
  EXPECT_EQ(testCapacity - 1, kept());
  delete again;
  EXPECT_EQ(testCapacity, kept());
}

TEST_F(BlockRecyclerTest, BlocksOfASubclassGoToTheHeap)
{
  Recycled* larger = new Larger(1);
  delete larger;
  EXPECT_EQ(0u, kept());
  Recycled* plain = new Recycled(2);
  delete plain;
  EXPECT_EQ(1u, kept());
  // a kept block is never handed out for the larger object
  Recycled* next = new Larger(3);
  EXPECT_NE(static_cast<void*>(plain), static_cast<void*>(next));
  EXPECT_EQ(1u, kept());
  delete next;
}

TEST_F(BlockRecyclerTest, BlocksAreKeptByTheReleasingThreadAndReturnedWhenItEnds)
{
  std::vector<Recycled*> objects;
  for (int i = 0; i < 3; i++) objects.push_back(new Recycled(i));
  size_t keptThere = 0;
  std::thread other([&] {
    for (Recycled* object : objects) delete object;
    keptThere = kept();
  });
  other.join();   // its kept blocks went back to the heap as it ended (the leak check would see them)
  EXPECT_EQ(3u, keptThere);
  EXPECT_EQ(0u, kept());
}

TEST(RoomRecyclerTest, StorageOfTheUsualRoomIsRecycledOtherSizesAreNot)
{
  using Room = RoomRecycler<long, 4>;
  const long* firstStorage = nullptr;
  {
    std::vector<long, Room> numbers;
    numbers.reserve(4);
    numbers.push_back(1);
    firstStorage = numbers.data();
  }
  std::vector<long, Room> again;
  again.reserve(4);
  EXPECT_EQ(firstStorage, again.data());   // the block released above
  for (long i = 0; i < 5; i++) again.push_back(i);   // grows beyond the room: from the heap
  EXPECT_NE(firstStorage, again.data());
  EXPECT_EQ((std::vector<long>{0, 1, 2, 3, 4}), std::vector<long>(again.begin(), again.end()));
  std::vector<long, Room> other;
  other.reserve(4);
  EXPECT_EQ(firstStorage, other.data());   // the room was given back when the vector grew
}

#if defined(__SANITIZE_ADDRESS__)
TEST_F(BlockRecyclerTest, UseOfAKeptBlockIsFoundBySanitizer)
{
  Recycled* released = new Recycled(7);
  delete released;
  ASSERT_EQ(1u, kept());
  EXPECT_DEATH({ volatile int v = released->value; (void)v; }, "use-after-poison");
}
#endif
