/*
 * Checks the writer against known protobuf encodings. Each parameterised case runs its writes on a
 * fresh writer and compares the hex of data() with the expected wire bytes. A separate test pushes
 * the writer past its inline storage to see that growing keeps every byte and that a length closed
 * afterwards counts them all.
 */
#include "rukvdc/vdc_common/api/pbuf_reverse_writer.hpp"

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "rukutils/string_utils.hpp"

using namespace ruk;

namespace {

std::string hexOf(const PbufReverseWriter& writer)
{
  return bytesToHex(std::string(reinterpret_cast<const char*>(writer.data()), writer.size()));
}

struct WriteCase
{
  const char* name;
  std::function<void(PbufReverseWriter&)> write;
  const char* hex;   // the bytes in wire order
};

void PrintTo(const WriteCase& c, std::ostream* os) { *os << c.name; }

class ReverseWriterTest : public ::testing::TestWithParam<WriteCase> {};

TEST_P(ReverseWriterTest, GivesTheBytesInWireOrder)
{
  PbufReverseWriter writer;
  GetParam().write(writer);
  EXPECT_EQ(hexOf(writer), GetParam().hex);
}

INSTANTIATE_TEST_SUITE_P(Encodings, ReverseWriterTest, ::testing::Values(
  WriteCase{ "VarintZero", [](PbufReverseWriter& w) { w.putVarint(0); }, "00" },
  WriteCase{ "VarintOneByte", [](PbufReverseWriter& w) { w.putVarint(127); }, "7F" },
  WriteCase{ "VarintTwoBytes", [](PbufReverseWriter& w) { w.putVarint(300); }, "AC02" },
  WriteCase{ "VarintLargest", [](PbufReverseWriter& w) { w.putVarint(UINT64_MAX); }, "FFFFFFFFFFFFFFFFFF01" },
  WriteCase{ "Fixed64LittleEndian", [](PbufReverseWriter& w) { w.putFixed64(0x0102030405060708ull); },
    "0807060504030201" },
  WriteCase{ "KeyOfALargeFieldNumber",
    [](PbufReverseWriter& w) { w.putKey(103, PbufReverseWriter::lengthDelimited); }, "BA06" },
  WriteCase{ "FieldsWrittenLastFirst", [](PbufReverseWriter& w) {
    // Field 2 is written first so it lands last: its key 10 and value 05 follow field 1's 0A 02 61
    // 62.
    w.putVarint(5);
    w.putKey(2, PbufReverseWriter::varint);
    w.putLengthDelimited(1, "ab", 2);
  }, "0A0261621005" },
  WriteCase{ "NestedLengthDelimited", [](PbufReverseWriter& w) {
    // outer is 0. The x field is 0A0178, so inner is 3. The empty field adds 1200, and outer's
    // content is then 5 bytes, giving 1A05 in front.
    const size_t outer = w.size();
    w.putLengthDelimited(1, "x", 1);
    const size_t inner = w.size();
    w.closeLengthDelimited(2, inner);   // an empty sub-message
    w.closeLengthDelimited(3, outer);
  }, "1A05120" "00A0178" },
  WriteCase{ "EmptyLengthDelimited", [](PbufReverseWriter& w) { w.putLengthDelimited(5, "", 0); }, "2A00" }),
  [](const ::testing::TestParamInfo<WriteCase>& info) { return std::string(info.param.name); });

TEST(ReverseWriter, ContentSurvivesGrowingBeyondTheInlineStorage)
{
  PbufReverseWriter writer;
  std::string expected;
  // Writes 4000 bytes in all, growing from 1024 to 2048 to 4096. Each put goes in front, so the
  // expected text is built by prepending.
  for (int i = 0; i < 1000; i++) {
    const std::string text = formatString("%04d", i);
    writer.putBytes(text.data(), text.size());
    expected = text + expected;
  }
  ASSERT_GT(writer.size(), PbufReverseWriter::inlineCapacity);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(writer.data()), writer.size()), expected);
  // a length that spans the growth counts every byte
  writer.closeLengthDelimited(1, 0);
  // Key 0A, then 4000 as a varint: its low seven bits with the high bit set give A0, and 4000 >> 7
  // is 1F.
  EXPECT_EQ(bytesToHex(std::string(reinterpret_cast<const char*>(writer.data()), 3)), "0AA01F");
}

} // namespace
