// Clean UTF-8 text: the check on strings received in packed messages and the cleaning of texts sent out.

#include "rukvdc/vdc_common/api/pbuf_string_check.hpp"

#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rukvdc/pbuf/vdcapi.pb-c.h"

using namespace ruk;

namespace {

// One text: its raw bytes, whether isCleanUtf8 should accept them, and what cleanUtf8 should turn
// them into.
struct Utf8Case
{
  const char* name;
  std::string bytes;
  bool clean;
  const char* cleaned;
};

void PrintTo(const Utf8Case& c, std::ostream* os)
{
  *os << c.name;
}

class Utf8Test : public ::testing::TestWithParam<Utf8Case> {};

// Whatever the input, the cleaned output must itself pass the check.
TEST_P(Utf8Test, AcceptsOnlyWellFormedTextWithoutNul)
{
  const Utf8Case& c = GetParam();
  EXPECT_EQ(isCleanUtf8(c.bytes.data(), c.bytes.size()), c.clean);
  const std::string cleaned = cleanUtf8(c.bytes);
  EXPECT_EQ(cleaned, c.cleaned);
  EXPECT_TRUE(isCleanUtf8(cleaned.data(), cleaned.size()));
}

// A rejected sequence is replaced one byte at a time, so each of its bytes becomes '?'. The
// surrogate ED A0 80 gives three. In the cut-off case, E2 finds only two bytes left and 82 then
// stands alone, giving two. The long cases are at least eight bytes, so the eight-at-a-time path
// runs first and must hand over to the byte-by-byte path at a NUL or non-ASCII byte.
INSTANTIATE_TEST_SUITE_P(Texts, Utf8Test, ::testing::Values(
  Utf8Case{"Empty", "", true, ""},
  Utf8Case{"Ascii", "Laundry", true, "Laundry"},
  Utf8Case{"TwoThreeAndFourByteCharacters", "K\xC3\xBC" "che \xE2\x82\xAC \xF0\x9F\x98\x80", true,
    "K\xC3\xBC" "che \xE2\x82\xAC \xF0\x9F\x98\x80"},
  Utf8Case{"NulInside", std::string("ab\0cd", 5), false, "ab?cd"},
  Utf8Case{"LoneContinuationByte", "a\x80" "b", false, "a?b"},
  Utf8Case{"InvalidLeadBytes", "\xFF\xFE", false, "??"},
  Utf8Case{"SequenceCutAtTheEnd", "ok\xE2\x82", false, "ok??"},
  Utf8Case{"OverlongSlash", "\xC0\xAF", false, "??"},
  Utf8Case{"Surrogate", "\xED\xA0\x80", false, "???"},
  Utf8Case{"AboveUnicode", "\xF4\x90\x80\x80", false, "????"},
  Utf8Case{"LongAscii", "Laundry room ceiling light", true, "Laundry room ceiling light"},
  Utf8Case{"LongAsciiWithNulLater", std::string("Laundry room\0light", 18), false, "Laundry room?light"},
  Utf8Case{"LongAsciiThenCharacter", "Laundry room K\xC3\xBC" "che", true, "Laundry room K\xC3\xBC" "che"},
  Utf8Case{"LongAsciiWithInvalidByteLater", "Laundry room \xFF light", false, "Laundry room ? light"}),
  [](const ::testing::TestParamInfo<Utf8Case>& info) { return std::string(info.param.name); });

/// A packed setProperty whose property "name" holds the placeholder "@@@@" in the value, patched to
/// the bytes (of the same length) after packing: the protobuf-c packer writes strings as C strings.
std::string setPropertyWithValue(const std::string& valueBytes, const char* kvuid = "AB")
{
  // The value sits four sub-messages down: message, setProperty request, "settings" element,
  // "name" element, value.
  Vdcapi__PropertyValue value = VDCAPI__PROPERTY_VALUE__INIT;
  // No other part of the packed message holds '@', so the find below lands on the value.
  std::string placeholder(valueBytes.size(), '@');
  value.v_string = &placeholder[0];
  Vdcapi__PropertyElement inner = VDCAPI__PROPERTY_ELEMENT__INIT;
  inner.name = const_cast<char*>("name");
  inner.value = &value;
  Vdcapi__PropertyElement* innerList[] = { &inner };
  Vdcapi__PropertyElement outer = VDCAPI__PROPERTY_ELEMENT__INIT;
  outer.name = const_cast<char*>("settings");
  outer.n_elements = 1;
  outer.elements = innerList;
  Vdcapi__PropertyElement* outerList[] = { &outer };
  Vdcapi__VkvmRequestSetProperty request = VDCAPI__VKVM__REQUEST_SET_PROPERTY__INIT;
  request.kvuid = const_cast<char*>(kvuid);
  request.n_properties = 1;
  request.properties = outerList;
  Vdcapi__Message message = VDCAPI__MESSAGE__INIT;
  message.type = VDCAPI__TYPE__VKVM_REQUEST_SET_PROPERTY;
  message.vkvm_request_set_property = &request;
  std::string packed(vdcapi__message__get_packed_size(&message), '\0');
  vdcapi__message__pack(&message, reinterpret_cast<uint8_t*>(&packed[0]));
  if (!valueBytes.empty()) packed.replace(packed.find(placeholder), valueBytes.size(), valueBytes);
  return packed;
}

bool stringsAreClean(const std::string& packed)
{
  return pbufStringsAreClean(vdcapi__message__descriptor, reinterpret_cast<const uint8_t*>(packed.data()),
    packed.size());
}

TEST(PbufStringsTest, FindsBadTextInNestedPropertyValues)
{
  // Only the value differs between these. An empty or multi-byte value passes, while a NUL or a
  // stray 0xFF four levels deep fails.
  EXPECT_TRUE(stringsAreClean(setPropertyWithValue("K\xC3\xBC" "che")));
  EXPECT_TRUE(stringsAreClean(setPropertyWithValue("")));
  EXPECT_FALSE(stringsAreClean(setPropertyWithValue(std::string("ab\0cd", 5))));
  EXPECT_FALSE(stringsAreClean(setPropertyWithValue("ab\xFF" "cd")));
}

/// A packed setProperty of `count` sibling properties, each a sub-message with a value; the one at
/// `badIndex` holds a NUL in its text.
std::string manySiblingProperties(size_t count, size_t badIndex)
{
  // Every text is four bytes long, so swapping the placeholder for four other bytes after packing
  // keeps each length prefix right.
  std::vector<std::string> texts(count, "fine");
  texts[badIndex] = "@@@@";
  std::vector<Vdcapi__PropertyValue> values(count);
  std::vector<Vdcapi__PropertyElement> elements(count);
  std::vector<Vdcapi__PropertyElement*> pointers(count);
  for (size_t i = 0; i < count; i++) {
    vdcapi__property_value__init(&values[i]);
    values[i].v_string = &texts[i][0];
    vdcapi__property_element__init(&elements[i]);
    elements[i].name = const_cast<char*>("p");
    elements[i].value = &values[i];
    pointers[i] = &elements[i];
  }
  Vdcapi__VkvmRequestSetProperty request = VDCAPI__VKVM__REQUEST_SET_PROPERTY__INIT;
  request.n_properties = count;
  request.properties = pointers.data();
  Vdcapi__Message message = VDCAPI__MESSAGE__INIT;
  message.type = VDCAPI__TYPE__VKVM_REQUEST_SET_PROPERTY;
  message.vkvm_request_set_property = &request;
  std::string packed(vdcapi__message__get_packed_size(&message), '\0');
  vdcapi__message__pack(&message, reinterpret_cast<uint8_t*>(&packed[0]));
  // Only the property at badIndex holds "@@@@", so find hits that one.
  packed.replace(packed.find("@@@@"), 4, std::string("a\0b!", 4));
  return packed;
}

TEST(PbufStringsTest, FindsBadTextAmongMoreSiblingMessagesThanWaitOnTheStack)
{
  // The walk keeps 16 pending sub-messages in its inline slots and the rest in a vector. The
  // request's 40 properties fill the 16 slots and put 24 in the vector, so these indices test both
  // ends of each part and the step between them.
  for (size_t bad : { 0, 15, 16, 17, 39 }) {
    EXPECT_FALSE(stringsAreClean(manySiblingProperties(40, bad))) << bad;
  }
}

TEST(PbufStringsTest, FindsBadTextInTopLevelStrings)
{
  // The value is clean. The kvuid, a string field directly in the request, has the lead byte 0xC3
  // followed by '(', which is no continuation byte.
  EXPECT_FALSE(stringsAreClean(setPropertyWithValue("fine", "\xC3(")));
}

TEST(PbufStringsTest, BytesFieldsMayHoldAnything)
{
  // A bytes field is neither a string nor a message, so the walk skips its content. Here the walk
  // starts at the value's own descriptor.
  Vdcapi__PropertyValue value = VDCAPI__PROPERTY_VALUE__INIT;
  uint8_t raw[] = { 0x00, 0xFF, 0xC0 };
  value.has_v_bytes = 1;
  value.v_bytes.len = sizeof raw;
  value.v_bytes.data = raw;
  std::string packed(vdcapi__property_value__get_packed_size(&value), '\0');
  vdcapi__property_value__pack(&value, reinterpret_cast<uint8_t*>(&packed[0]));
  EXPECT_TRUE(pbufStringsAreClean(vdcapi__property_value__descriptor,
    reinterpret_cast<const uint8_t*>(packed.data()), packed.size()));
}

TEST(PbufStringsTest, TruncatedBytesEndTheWalkWithoutAFinding)
{
  const std::string packed = setPropertyWithValue("fine");
  // Every shorter prefix either ends at a top-level field boundary or cuts a key, a varint or a
  // field whose length runs past the end. All of these yield true, and a length of 0 walks
  // nothing.
  for (size_t length = 0; length < packed.size(); length++) {
    EXPECT_TRUE(pbufStringsAreClean(vdcapi__message__descriptor,
      reinterpret_cast<const uint8_t*>(packed.data()), length)) << length;
  }
}

} // namespace
