/*
 * Checks the arena against protobuf-c: setProperty messages of 1, 20 and 2000 properties survive
 * an unpack and repack, raw allocations that outgrow the inline block stay aligned and fully
 * usable, and a size whose rounding overflows is refused.
 */
#include "rukvdc/vdc_common/api/pbuf_arena.hpp"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rukutils/string_utils.hpp"
#include "rukvdc/pbuf/vdcapi.pb-c.h"

using namespace ruk;

namespace {

/// A setProperty call with `count` properties of growing names and texts, packed.
std::string packedSetProperty(size_t count)
{
  std::vector<std::string> names;
  std::vector<std::string> texts;
  std::vector<Vdcapi__PropertyValue> values(count);
  std::vector<Vdcapi__PropertyElement> elements(count);
  std::vector<Vdcapi__PropertyElement*> pointers(count);
  for (size_t i = 0; i < count; i++) {
    names.push_back(formatString("p%zu", i));
    // Text lengths cycle from 0 to 49, so some properties carry an empty string.
    texts.push_back(std::string(i % 50, 'x'));
  }
  // Pointers into names and texts are taken only after both vectors are complete: a push_back that
  // reallocates moves the strings, and short strings keep their characters inside the string
  // object, so earlier pointers would dangle.
  for (size_t i = 0; i < count; i++) {
    vdcapi__property_value__init(&values[i]);
    values[i].v_string = &texts[i][0];
    vdcapi__property_element__init(&elements[i]);
    elements[i].name = &names[i][0];
    elements[i].value = &values[i];
    pointers[i] = &elements[i];
  }
  std::string kvuid = "K";
  Vdcapi__VkvmRequestSetProperty params = VDCAPI__VKVM__REQUEST_SET_PROPERTY__INIT;
  params.kvuid = &kvuid[0];
  params.n_properties = count;
  params.properties = pointers.data();
  Vdcapi__Message message = VDCAPI__MESSAGE__INIT;
  message.type = VDCAPI__TYPE__VKVM_REQUEST_SET_PROPERTY;
  message.has_message_id = 1;
  message.message_id = 3;
  message.vkvm_request_set_property = &params;
  // The packed size is asked for first so that pack can write straight into a buffer of exactly
  // that length.
  std::string bytes(vdcapi__message__get_packed_size(&message), '\0');
  vdcapi__message__pack(&message, reinterpret_cast<uint8_t*>(&bytes[0]));
  return bytes;
}

std::string repacked(const Vdcapi__Message& message)
{
  std::string bytes(vdcapi__message__get_packed_size(&message), '\0');
  vdcapi__message__pack(&message, reinterpret_cast<uint8_t*>(&bytes[0]));
  return bytes;
}

class PbufArenaTest : public ::testing::TestWithParam<size_t> {};

TEST_P(PbufArenaTest, UnpacksWhatTheHeapWouldHoldAndReleasesItAtOnce)
{
  const std::string bytes = packedSetProperty(GetParam());
  PbufArena arena;
  // The message is never passed to protobuf_c_message_free_unpacked; all of its memory goes when
  // arena leaves scope at the end of the test.
  const Vdcapi__Message* message =
    vdcapi__message__unpack(arena.allocator(), bytes.size(), reinterpret_cast<const uint8_t*>(bytes.data()));
  ASSERT_NE(message, nullptr);
  ASSERT_NE(message->vkvm_request_set_property, nullptr);
  EXPECT_EQ(message->vkvm_request_set_property->n_properties, GetParam());
  // every field arrived: packed again, it gives the same bytes (the sanitizer checks that nothing leaks)
  EXPECT_EQ(repacked(*message), bytes);
}

// One property fits the inline block; 2000 properties with their element and value structures need
// far more, so heap blocks get chained.
INSTANTIATE_TEST_SUITE_P(Sizes, PbufArenaTest, ::testing::Values(1, 20, 2000),
  [](const ::testing::TestParamInfo<size_t>& info) { return formatString("%zuProperties", info.param); });

TEST(PbufArena, HandsOutAlignedMemoryAcrossBlocks)
{
  PbufArena arena;
  ProtobufCAllocator* allocator = arena.allocator();
  size_t total = 0;
  // The list mixes a zero size, sizes that only need rounding, and 3000 and 20000, which exceed
  // the inline block and force heap blocks sized to the request.
  for (size_t size : { 1, 7, 16, 33, 0, 1000, 3000, 5, 20000, 2 }) {
    void* memory = allocator->alloc(allocator->allocator_data, size);
    ASSERT_NE(memory, nullptr) << size;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(memory) % alignof(std::max_align_t), 0u) << size;
    std::memset(memory, 0xA5, size);   // all of it is usable (the sanitizer checks the bounds)
    // Freeing is a no-op, so the following allocations never reuse this memory.
    allocator->free(allocator->allocator_data, memory);
    total += size;
  }
  EXPECT_GT(total, PbufArena::inlineSize);
}

TEST(PbufArena, RefusesWhatCannotExist)
{
  PbufArena arena;
  ProtobufCAllocator* allocator = arena.allocator();
  // Rounding SIZE_MAX - 3 up to the alignment wraps past SIZE_MAX, so take returns null before it
  // ever calls malloc.
  EXPECT_EQ(allocator->alloc(allocator->allocator_data, SIZE_MAX - 3), nullptr);
}

} // namespace
