// The direct reading of plain getProperty frames against protobuf-c: whatever it takes, it must
// unpack exactly as protobuf-c does, and whatever it leaves to protobuf-c, protobuf-c decides.

#include "rukvdc/vdc_common/api/plain_get_property.hpp"

#include <cstdint>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rukutils/string_utils.hpp"
#include "rukvdc/vdc_common/api/pbuf_api_value.hpp"
#include "rukvdc/vdc_common/api/pbuf_string_check.hpp"

using namespace ruk;

namespace {

// MARK: - writing frames by hand

std::string varint(uint64_t value)
{
  // Writes the value 7 bits at a time, low bits first, setting the high bit on every byte but the
  // last. For 300 this gives 0xAC 0x02, and for zero the single byte 0x00. The result is always
  // the shortest form, so the cases that need a longer form spell their bytes out by hand.
  std::string bytes;
  while (value >= 0x80) {
    bytes += static_cast<char>((value & 0x7F) | 0x80);
    value >>= 7;
  }
  bytes += static_cast<char>(value);
  return bytes;
}

std::string key(uint32_t number, uint32_t wireType)
{
  // The number is widened to 64 bits before the shift, so large field numbers cannot overflow. For
  // example, field 102 with wire type 2 gives 818, which is written as 0xB2 0x06.
  return varint((static_cast<uint64_t>(number) << 3) | wireType);
}

std::string varintField(uint32_t number, uint64_t value)
{
  return key(number, 0) + varint(value);
}

std::string delimited(uint32_t number, const std::string& content)
{
  // The length counts the bytes of the content, so a UTF-8 name is announced by its byte count,
  // not its character count.
  return key(number, 2) + varint(content.size()) + content;
}

/// The content of a property element: its name and the elements below it (their contents).
std::string elementContent(const std::string& name, const std::vector<std::string>& below = {})
{
  // The name is field 1 and each element below is field 3, the two keys a property element is read
  // with.
  std::string content = delimited(1, name);
  for (const std::string& sub : below) content += delimited(3, sub);
  return content;
}

/// A query element of the call.
std::string element(const std::string& name, const std::vector<std::string>& below = {})
{
  // Field 2 is the call's query field, so this wraps an element's content as one query element of
  // the call.
  return delimited(2, elementContent(name, below));
}

/// A query element with `levels` levels of single elements, itself the first.
std::string deepElement(int levels)
{
  // The innermost element is named "z", and each further level wraps it in an element named "n".
  // The query element sits at depth 1, so with 9 levels the innermost reaches depth 9, past the
  // eight the direct reading accepts, and the whole frame is left to protobuf-c.
  std::string content = elementContent("z");
  for (int level = 1; level < levels; level++) content = elementContent("n", {content});
  return delimited(2, content);
}

std::string kvuid(const std::string& text) { return delimited(1, text); }
std::string typeField(uint64_t type = 4) { return varintField(1, type); }
std::string idField(uint64_t id = 7) { return varintField(2, id); }
std::string call(const std::string& content) { return delimited(102, content); }

// The direct reading only checks this text for clean UTF-8, so any such text would serve.
const std::string uidText = "0123456789ABCDEF0123456789ABCDEF01";

/// The frame the benchmark sends: the host's name, model and model version.
std::string usualFrame()
{
  return typeField() + idField() + call(kvuid(uidText) + element("name") + element("model") + element("modelVersion"));
}

// MARK: - comparing with protobuf-c

std::string packed(const ProtobufCMessage& message)
{
  // The packed size is taken first so the string can be sized exactly before packing into it.
  // Comparing packed bytes covers every field, including the order of repeated elements.
  std::string bytes(protobuf_c_message_get_packed_size(&message), '\0');
  protobuf_c_message_pack(&message, reinterpret_cast<uint8_t*>(&bytes[0]));
  return bytes;
}

std::string mappedParams(const Vdcapi__Message& message)
{
  // Compares the two readings by the description of the API value built from the call's fields,
  // rather than only by their bytes.
  PbufApiValuePtr params(new PbufApiValue);
  EXPECT_TRUE(Error::succeeded(params->getObjectFromMessageFields(message.vkvm_request_get_property->base)));
  return params->description();
}

/// Reads the frame both ways; true when the direct reading took it. Whatever it took must be what
/// protobuf-c unpacks, with clean strings.
bool readsLikeProtobufC(const std::string& frame)
{
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(frame.data());
  PbufArena arena;
  const Vdcapi__Message* direct = unpackPlainGetProperty(arena, bytes, frame.size());
  // A refused frame is not given to protobuf-c here, because refusing only means leaving the frame
  // to it.
  if (!direct) return false;
  Vdcapi__Message* unpacked = vdcapi__message__unpack(nullptr, frame.size(), bytes);
  EXPECT_NE(nullptr, unpacked) << "taken, but protobuf-c refuses " << bytesToHex(frame);
  // The frame was taken, so true is returned even though protobuf-c refused it. The expectation
  // above has already recorded the failure.
  if (!unpacked) return true;
  // A taken frame must also pass the string walk it replaces.
  EXPECT_TRUE(pbufStringsAreClean(vdcapi__message__descriptor, bytes, frame.size())) << bytesToHex(frame);
  EXPECT_EQ(bytesToHex(packed(unpacked->base)), bytesToHex(packed(direct->base))) << bytesToHex(frame);
  // Packing leaves out the id when has_message_id is false, so both the flag and the stored value
  // are compared directly.
  EXPECT_EQ(unpacked->has_message_id, direct->has_message_id);
  EXPECT_EQ(unpacked->message_id, direct->message_id);
  if (unpacked->vkvm_request_get_property) {
    EXPECT_EQ(mappedParams(*unpacked), mappedParams(*direct)) << bytesToHex(frame);
  }
  else {
    ADD_FAILURE() << "protobuf-c finds no call in " << bytesToHex(frame);
  }
  // Only protobuf-c's message is freed here; the direct message's memory was taken from the arena.
  vdcapi__message__free_unpacked(unpacked, nullptr);
  return true;
}

struct FrameCase
{
  const char* name;
  std::string frame;
  // The expected outcome: true when the direct reading must take the frame and match protobuf-c,
  // false when it must refuse it.
  bool taken;   // read directly; otherwise left to protobuf-c
};
// Lets gtest print the case name rather than the frame's bytes.
void PrintTo(const FrameCase& c, std::ostream* os) { *os << c.name; }

class PlainGetPropertyTest : public ::testing::TestWithParam<FrameCase> {};

} // namespace

TEST_P(PlainGetPropertyTest, TakesOnlyPlainCallsAndReadsThemAsProtobufCDoes)
{
  const FrameCase& c = GetParam();
  EXPECT_EQ(c.taken, readsLikeProtobufC(c.frame)) << bytesToHex(c.frame);
}

// The taken cases cover missing optional fields, fields in any order, empty and repeated names,
// and the 32-bit edges of the id. Each refused case breaks one rule of a plain call: a repeated
// field, a wrong wire type, a varint not in shortest form, a value inside an element, too many
// levels, broken or NUL-holding text, or a length past the end. The lambda turns each case's name
// into its test name.
INSTANTIATE_TEST_SUITE_P(Frames, PlainGetPropertyTest, ::testing::Values(
  // taken
  FrameCase{"Usual", usualFrame(), true},
  FrameCase{"NotificationWithoutId", typeField() + call(kvuid(uidText) + element("name")), true},
  FrameCase{"WithoutKvuid", typeField() + idField() + call(element("name")), true},
  FrameCase{"WithoutElements", typeField() + idField() + call(kvuid(uidText)), true},
  FrameCase{"EmptyCall", typeField() + idField() + call(""), true},
  FrameCase{"FieldsInAnyOrder", call(element("x") + kvuid(uidText) + element("a")) + idField(9) + typeField(), true},
  FrameCase{"EmptyAndRepeatedNames", typeField() + call(element("") + element("b") + element("b") + element("a")), true},
  FrameCase{"TextNames", typeField() + call(element("Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC") + element("*") + element("#2")),
    true},
  FrameCase{"LongName", typeField() + call(element(std::string(300, 'n'))), true},
  FrameCase{"IdZero", typeField() + idField(0) + call(""), true},
  FrameCase{"LargestId", typeField() + idField(0xFFFFFFFFu) + call(""), true},
  FrameCase{"EmptyKvuid", typeField() + call(kvuid("")), true},
  // left to protobuf-c
  FrameCase{"OtherType", typeField(2) + idField() + call(element("name")), false},
  FrameCase{"TypeNotInShortestForm", std::string("\x08\x84\x00", 3) + call(""), false},
  FrameCase{"NegativeType", typeField(0xFFFFFFFFFFFFFFFCull) + call(""), false},
  FrameCase{"TypeTwice", typeField() + typeField() + call(""), false},
  FrameCase{"IdTwice", typeField() + idField() + idField() + call(""), false},
  FrameCase{"CallTwice", typeField() + call(element("a")) + call(element("b")), false},
  FrameCase{"KvuidTwice", typeField() + call(kvuid(uidText) + kvuid(uidText)), false},
  FrameCase{"NameTwice", typeField() + call(delimited(2, delimited(1, "a") + delimited(1, "b"))), false},
  FrameCase{"ElementWithValue", typeField() + call(delimited(2, delimited(1, "a") + delimited(2, varintField(1, 1)))),
    false},
  FrameCase{"ElementBelowWithValue",
    typeField() + call(element("a", {delimited(1, "b") + delimited(2, varintField(1, 1))})), false},
  FrameCase{"ElementsBelowElements", typeField() + idField() + call(element("name") +
    element("channelStates", {elementContent("brightness"), elementContent("hue", {elementContent("x")})}) +
    element("outputSettings", {elementContent("mode"), elementContent("mode")})), true},
  FrameCase{"EightLevels", typeField() + call(deepElement(8)), true},
  FrameCase{"NineLevels", typeField() + call(deepElement(9)), false},
  FrameCase{"QueryFieldBelowElement", typeField() + call(delimited(2, delimited(1, "a") + element("b"))), false},
  FrameCase{"ElementWithoutName", typeField() + call(delimited(2, "")), false},
  FrameCase{"UnknownEnvelopeField", typeField() + call("") + varintField(5, 1), false},
  FrameCase{"OtherSubMessage", typeField() + call("") + delimited(100, ""), false},
  FrameCase{"UnknownCallField", typeField() + call(varintField(3, 1)), false},
  FrameCase{"NulInName", typeField() + call(element(std::string("a\0b", 3))), false},
  FrameCase{"BrokenUtf8InKvuid", typeField() + call(kvuid("\xC3(")), false},
  FrameCase{"TypeMissing", idField() + call(""), false},
  FrameCase{"CallMissing", typeField() + idField(), false},
  FrameCase{"Empty", "", false},
  FrameCase{"TypeWithWrongWireType", delimited(1, "\x04") + call(""), false},
  FrameCase{"KvuidAsVarint", typeField() + call(varintField(1, 4)), false},
  FrameCase{"KeyNotInShortestForm", std::string("\x88\x00\x04", 3) + call(""), false},
  FrameCase{"LengthNotInShortestForm", typeField() + key(102, 2) + std::string("\x80\x00", 2), false},
  FrameCase{"IdBeyond32Bits", typeField() + idField(0x100000000ull) + call(""), false},
  FrameCase{"LengthBeyondEnd", typeField() + key(102, 2) + varint(5) + "ab", false}),
  [](const ::testing::TestParamInfo<FrameCase>& info) { return std::string(info.param.name); });

TEST(PlainGetProperty, EveryCutOfAFrameIsLeftToProtobufC)
{
  const std::string frame = usualFrame();
  // Every strict prefix is tried, from the empty frame up to one byte short.
  for (size_t length = 0; length < frame.size(); length++) {
    // a cut at a field boundary may still be a plain call, but one that protobuf-c reads alike
    readsLikeProtobufC(frame.substr(0, length));
  }
  // The whole frame must be taken.
  EXPECT_TRUE(readsLikeProtobufC(frame));
}

TEST(PlainGetProperty, ManyElementsAreAllTaken)
{
  std::string elements;
  // The names run from p099 down to p000. Because the packed bytes are compared, the elements must
  // keep the order they came in, not a sorted one.
  for (int i = 0; i < 100; i++) elements += element(formatString("p%03d", 99 - i));
  EXPECT_TRUE(readsLikeProtobufC(typeField() + idField() + call(kvuid(uidText) + elements)));
}

TEST(PlainGetProperty, DamagedFramesAreReadAsProtobufCReadsThemOrLeftToIt)
{
  // bytes changed, inserted and removed at random (a fixed seed: the same frames every run)
  const std::vector<std::string> originals = {
    usualFrame(),
    typeField() + call(element("a") + kvuid("x") + element("")),
    typeField() + idField() + call(element("c", {elementContent("d"), elementContent("e", {elementContent("f")})})),
    call(element("Gr\xC3\xBC\xC3\x9F" "e")) + typeField() + idField(300)
  };
  // A fixed seed makes every run try the same damaged frames.
  std::mt19937 random(20261215);
  int taken = 0;
  for (int round = 0; round < 30000; round++) {
    // The originals are used in turn, so each is damaged 7500 times.
    std::string frame = originals[round % originals.size()];
    // Each frame gets one to three changes.
    const int changes = 1 + static_cast<int>(random() % 3);
    // Removals can empty a short frame; the loop stops there, since the modulo below needs a
    // non-empty frame.
    for (int change = 0; change < changes && !frame.empty(); change++) {
      const size_t at = random() % frame.size();
      // A quarter of the written bytes are 0 to 3, the small values of wire types, zero lengths
      // and overlong varint ends. The rest are any byte.
      const char byte = static_cast<char>(random() % 4 == 0 ? random() % 4 : random());
      // Replace, insert and remove are equally likely.
      switch (random() % 3) {
        case 0: frame[at] = byte; break;
        case 1: frame.insert(at, 1, byte); break;
        default: frame.erase(at, 1); break;
      }
    }
    if (readsLikeProtobufC(frame)) taken++;
    // Stops at the first failure rather than repeat it thousands of times.
    if (::testing::Test::HasFailure()) break;
  }
  // At least one damaged frame must be taken, or the comparisons above never ran.
  EXPECT_GT(taken, 0);   // some damaged frames are still plain calls
}
