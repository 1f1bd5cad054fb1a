/*
 * Unit tests for KvUid, an identifier of 17 bytes with a type, whose last byte is a sub-device
 * index. The tests cover deriving an identifier from a name in a namespace, parsing the text form,
 * setting and reading the binary form, changing the type and the sub-device index, ordering and
 * copying, packing a GTIN and serial number, and XOR-mixing identifiers into a byte string.
 * Expected texts come from getString, which prints 34 upper-case hex digits, or an empty string
 * once a failed parse or a type change has left no valid bytes.
 */
#include "rukvdc/vdc_common/host/kv_uid.hpp"

#include <algorithm>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

using namespace ruk;

namespace {

// What getString returns for a freshly constructed, undefined identifier: 17 zero bytes as 34
// digits.
const std::string zeroText(34, '0');
const char* const hostNamespace = "9888dd3d-b345-4109-b088-2673306d0c65";
// Upper case on purpose: the text parser accepts either case, so this namespace parses like a
// lower-case one.
const char* const deviceNamespace = "441A1FED-F449-4058-BEBA-13B1C4AB6A93";

// Turns each pair of hex digits into one byte, so "FF00F0" gives 0xFF 0x00 0xF0. A trailing odd
// digit is dropped because the loop needs two characters left.
std::string bytesFromHex(const std::string& hex)
{
  std::string bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return bytes;
}

// ---- name-based derivation ----

struct DeriveCase
{
  // Names the generated test and is all PrintTo shows, so a failure does not dump the raw name
  // bytes.
  const char* label;
  // Text parsed by the KvUid constructor, either a dashed UUID or 34 digits that include a
  // sub-device byte.
  const char* nameSpace;
  std::string name;
  const char* expected;
};
void PrintTo(const DeriveCase& c, std::ostream* os) { *os << c.label; }

class DeriveFromNameTest : public ::testing::TestWithParam<DeriveCase> {};

// Expected values were computed once with /usr/bin/python3 (hashlib, uuid):
//   ns = uuid.UUID(text).bytes, or bytes.fromhex(text)[:16] for a 34-digit text
//   d = bytearray(hashlib.sha1(ns + name).digest()[:16])
//   d[6] = (d[6] & 0x0F) | 0x50;  d[8] = 0x80 | (d[8] & 0x40)
//   (bytes(d) + b"\0").hex().upper()
// Byte 8 differs from uuid.uuid5 wherever the digest byte has any of its low six bits set
// (uuid5 of "A1B2C3D4E5F6" in the host namespace has A1 there, not C0).
TEST_P(DeriveFromNameTest, MatchesIndependentSha1Computation)
{
  // The test checks the text, the UUID type and that a second derivation into a fresh identifier
  // gives an equal one.
  const auto& c = GetParam();
  KvUid uid;
  uid.deriveFromName(c.name, KvUid(c.nameSpace));
  EXPECT_EQ(uid.getString(), c.expected);
  EXPECT_EQ(uid.getIdType(), idTypeUuid);

  KvUid again;
  again.deriveFromName(c.name, KvUid(c.nameSpace));
  EXPECT_EQ(again, uid);
}

// The last two cases differ only in the namespace's sub-device byte (00 and 07) and expect the
// same result, so only the first 16 namespace bytes are hashed. The second-to-last uses the
// HostFromMac result as its namespace.
INSTANTIATE_TEST_SUITE_P(Names, DeriveFromNameTest, ::testing::Values(
  DeriveCase{ "HostWithoutMac", hostNamespace, "UnknownMACAddress", "A89904D65EEC53ABC0B50D4845FF6B0400" },
  DeriveCase{ "HostFromMac", hostNamespace, "A1B2C3D4E5F6", "CF3D88A631B95307C0F339D15A97418200" },
  DeriveCase{ "EmptyName", hostNamespace, "", "8F61CD0FAE7E52CFC09AF8B5B0752F7E00" },
  DeriveCase{ "ModelUid", "4E2E874A-11E1-4A6D-BDBD-D2556CAE3CE5", "modelhash:abc", "CFB5E17BA99C5630800790AC9E0A79C000" },
  DeriveCase{ "ApplianceDevice", deviceNamespace, "mieleApplicanceId::000123456789", "2DC7DDD55B51544F80E514815805B0D300" },
  DeriveCase{ "CloudDevice", deviceNamespace, "netatmodevice::70:ee:50:00:00:01", "6D0579B06E645D11C02C456794CC1CC800" },
  DeriveCase{ "NameWithNulAndHighByte", deviceNamespace, std::string("a\0b\xff", 4), "014DAD1BB6235BA88060C870F3E1667E00" },
  DeriveCase{ "VdcInHostNamespace", "CF3D88A631B95307C0F339D15A97418200", "MieleVdc.1", "6FD40EBACBCE5F9B80D3A6E7E77E714800" },
  DeriveCase{ "NamespaceSubdeviceNotHashed", "CF3D88A631B95307C0F339D15A97418207", "MieleVdc.1", "6FD40EBACBCE5F9B80D3A6E7E77E714800" }),
  [](const ::testing::TestParamInfo<DeriveCase>& info) { return std::string(info.param.label); });

TEST(KvUid, DifferentNamesGiveDifferentIdentifiers)
{
  KvUid a, b;
  a.deriveFromName("device1", KvUid(deviceNamespace));
  b.deriveFromName("device2", KvUid(deviceNamespace));
  EXPECT_NE(a, b);
}

// The second derivation gives HostFromMac's 16 bytes but ends in 03, because the identifier was
// already a UUID and its sub-device index survives.
TEST(KvUid, DerivingKeepsSubdeviceIndexOfAnExistingUuid)
{
  KvUid uid;
  uid.deriveFromName("first", KvUid(hostNamespace));
  uid.setSubdeviceIndex(3);
  uid.deriveFromName("A1B2C3D4E5F6", KvUid(hostNamespace));
  EXPECT_EQ(uid.getString(), "CF3D88A631B95307C0F339D15A97418203");
}

// An SGTIN with index 9 becomes a UUID ending in 00: a change of type starts the sub-device at
// zero.
TEST(KvUid, DerivingIntoAnotherTypeStartsFromZeroSubdevice)
{
  KvUid uid;
  uid.setGTIN(4012345, 12345, 5);
  uid.setSubdeviceIndex(9);
  uid.deriveFromName("A1B2C3D4E5F6", KvUid(hostNamespace));
  EXPECT_EQ(uid.getString(), "CF3D88A631B95307C0F339D15A97418200");
}

// ---- text form ----

struct ParseCase
{
  const char* label;
  std::string text;
  // The return value of setAsString, and also the opposite of what empty() reports afterwards.
  bool accepted;
  const char* expectedText;   // getString afterwards, starting from a fresh identifier
  UidKind expectedType;
};
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.label; }

class ParseTextTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseTextTest, ParsesAsTheTextFormRules)
{
  const auto& c = GetParam();
  KvUid uid;
  EXPECT_EQ(uid.setAsString(c.text), c.accepted);
  EXPECT_EQ(uid.getString(), c.expectedText);
  EXPECT_EQ(uid.getIdType(), c.expectedType);
  // Every case starts from a fresh identifier, so a rejected text leaves it undefined and printing
  // zeroText.
  EXPECT_EQ(uid.empty(), !c.accepted);
  if (!c.accepted) return;
  // An accepted text must survive a round trip through getString, and the text constructor must
  // agree with setAsString.
  KvUid reparsed(uid.getString());
  EXPECT_EQ(reparsed, uid);
  EXPECT_EQ(KvUid(c.text), uid);
}

// Dashes may appear anywhere and are skipped. Without any dash a text needs the full 34 digits, so
// 32 or 33 digits are rejected, while a dashed text may stop early or drop an odd final digit.
// Anything after 17 bytes is ignored. Header byte 30 gives SGTIN and 35 gives GID.
INSTANTIATE_TEST_SUITE_P(Texts, ParseTextTest, ::testing::Values(
  ParseCase{ "DashedUuid", "9888dd3d-b345-4109-b088-2673306d0c65", true, "9888DD3DB3454109B0882673306D0C6500", idTypeUuid },
  ParseCase{ "UuidDigitsWithoutDash", "9888dd3db3454109b0882673306d0c65", false, zeroText.c_str(), idTypeUndefined },
  ParseCase{ "LowerCaseDigits", "cf3d88a631b95307c0f339d15a97418207", true, "CF3D88A631B95307C0F339D15A97418207", idTypeUuid },
  ParseCase{ "UpperCaseDigits", "CF3D88A631B95307C0F339D15A97418207", true, "CF3D88A631B95307C0F339D15A97418207", idTypeUuid },
  ParseCase{ "DashesAnywhere", "-C-F3D88A631B95307C0F339D15A974182-07-", true, "CF3D88A631B95307C0F339D15A97418207", idTypeUuid },
  ParseCase{ "DashedUuidWithSubdevice", "9888dd3d-b345-4109-b088-2673306d0c65-0A", true, "9888DD3DB3454109B0882673306D0C650A", idTypeUuid },
  ParseCase{ "ColonAfterFirstPair", "12:34567890ABCDEF1234567890ABCDEF1234", false, zeroText.c_str(), idTypeUndefined },
  ParseCase{ "DigitsAfterSeventeenBytesIgnored", "CF3D88A631B95307C0F339D15A97418207FF", true, "CF3D88A631B95307C0F339D15A97418207", idTypeUuid },
  ParseCase{ "GarbageAfterSeventeenBytesIgnored", "CF3D88A631B95307C0F339D15A97418207 xyz", true, "CF3D88A631B95307C0F339D15A97418207", idTypeUuid },
  ParseCase{ "OddDigitDroppedWithDash", "-CF3D88A631B95307C0F339D15A9741827", true, "CF3D88A631B95307C0F339D15A97418200", idTypeUuid },
  ParseCase{ "ThirtyThreeDigitsWithoutDash", "CF3D88A631B95307C0F339D15A9741827", false, zeroText.c_str(), idTypeUndefined },
  ParseCase{ "Empty", "", false, zeroText.c_str(), idTypeUndefined },
  ParseCase{ "OnlyDashes", "----", false, zeroText.c_str(), idTypeUndefined },
  ParseCase{ "LeadingSpace", " 9888dd3d-b345-4109-b088-2673306d0c65", false, zeroText.c_str(), idTypeUndefined },
  ParseCase{ "NonHexLetter", "9888dd3d-b345-4109-b088-2673306d0c6G", false, zeroText.c_str(), idTypeUndefined },
  ParseCase{ "NonAsciiBytes", "9888dd3d-b345-4109-b088-\xC3\xA4\xFF", false, zeroText.c_str(), idTypeUndefined },
  ParseCase{ "TooShort", "ABCDEF", false, zeroText.c_str(), idTypeUndefined },
  ParseCase{ "SgtinHeader", "3034F4E4E40C000000000E7FFFFFFFFF00", true, "3034F4E4E40C000000000E7FFFFFFFFF00", idTypeSgtin },
  ParseCase{ "GidHeader", "350000000001000000000000000000AB00", true, "350000000001000000000000000000AB00", idTypeGid },
  ParseCase{ "OtherHeader", "0100000000010000000000000000000000", true, "0100000000010000000000000000000000", idTypeOther },
  ParseCase{ "AllZero", zeroText, true, zeroText.c_str(), idTypeOther }),
  [](const ::testing::TestParamInfo<ParseCase>& info) { return std::string(info.param.label); });

// A defined identifier that fails to parse loses its bytes entirely: text and binary are empty,
// unlike a fresh identifier's zeroText.
TEST(KvUid, FailedParseUndefinesADefinedIdentifier)
{
  KvUid uid(hostNamespace);
  ASSERT_EQ(uid.getIdType(), idTypeUuid);
  EXPECT_FALSE(uid.setAsString("12:34"));
  EXPECT_TRUE(uid.empty());
  EXPECT_EQ(uid.getString(), "");
  EXPECT_EQ(uid.getBinary(), "");
}

// Eight valid digits are rejected, and none of them may remain in the bytes.
TEST(KvUid, FailedParseLeavesNoPartialBytes)
{
  KvUid uid;
  EXPECT_FALSE(uid.setAsString("12345678"));
  EXPECT_EQ(uid.getString(), zeroText);
  EXPECT_EQ(uid, KvUid());
}

TEST(KvUid, NullTextGivesUndefinedIdentifier)
{
  KvUid uid(static_cast<const char*>(nullptr));
  EXPECT_TRUE(uid.empty());
  EXPECT_EQ(uid.getString(), zeroText);
}

// ---- binary form ----

TEST(KvUid, BinaryOfSeventeenBytesRoundTrips)
{
  // Seventeen raw bytes whose last byte, 05, is the sub-device index, matching the "-05" suffix of
  // the dashed text below.
  std::string bytes = bytesFromHex("9888DD3DB3454109B0882673306D0C6505");
  KvUid uid;
  ASSERT_TRUE(uid.setAsBinary(bytes));
  EXPECT_EQ(uid.getIdType(), idTypeUuid);
  EXPECT_EQ(uid.getBinary(), bytes);
  EXPECT_EQ(uid, KvUid("9888dd3d-b345-4109-b088-2673306d0c65-05"));
}

TEST(KvUid, BinaryOfOtherLengthChangesNothing)
{
  KvUid uid(hostNamespace);
  const std::string before = uid.getString();
  // Only exactly 17 bytes are accepted; every other length returns false and keeps the UUID and
  // its type.
  for (size_t length : { 0, 1, 16, 18, 34 }) {
    EXPECT_FALSE(uid.setAsBinary(std::string(length, '\x7F'))) << length;
    EXPECT_EQ(uid.getString(), before) << length;
    EXPECT_EQ(uid.getIdType(), idTypeUuid) << length;
  }
}

TEST(KvUid, SameBytesDifferentTypeAreNotEqualAndOrderByType)
{
  const std::string hex = "0100000000010000000000000000000000";
  // setAsBinary keeps the undefined type here, while the same digits parsed as text are typed
  // Other. This shows that equality and ordering compare the type before the bytes.
  KvUid fromBinary;   // undefined, and detectSubType finds no form in these bytes
  ASSERT_TRUE(fromBinary.setAsBinary(bytesFromHex(hex)));
  EXPECT_EQ(fromBinary.getIdType(), idTypeUndefined);
  KvUid fromText(hex);
  EXPECT_EQ(fromText.getIdType(), idTypeOther);
  EXPECT_EQ(fromBinary.getString(), fromText.getString());
  EXPECT_NE(fromBinary, fromText);
  EXPECT_TRUE(fromBinary < fromText);
  EXPECT_FALSE(fromText < fromBinary);
}

// ---- types, sub-device index, ordering ----

struct IdTypeCase { const char* label; UidKind type; const char* expectedText; };
void PrintTo(const IdTypeCase& c, std::ostream* os) { *os << c.label; }
class SetIdTypeTest : public ::testing::TestWithParam<IdTypeCase> {};

// Switching types resets the bytes. SGTIN starts with its header 30, GID and UUID start all zero,
// and Other and Undefined have no valid bytes, so they print "".
TEST_P(SetIdTypeTest, ResetsBytesForTheNewType)
{
  KvUid uid(hostNamespace);
  // Starting from a UUID, setting UUID again would keep the bytes (see the next test), so the type
  // is switched away first.
  if (GetParam().type == idTypeUuid) uid.setIdType(idTypeOther);   // make it a change
  uid.setIdType(GetParam().type);
  EXPECT_EQ(uid.getIdType(), GetParam().type);
  EXPECT_EQ(uid.getString(), GetParam().expectedText);
}

INSTANTIATE_TEST_SUITE_P(Types, SetIdTypeTest, ::testing::Values(
  IdTypeCase{ "Sgtin", idTypeSgtin, "3000000000000000000000000000000000" },
  IdTypeCase{ "Gid", idTypeGid, "0000000000000000000000000000000000" },
  IdTypeCase{ "Uuid", idTypeUuid, "0000000000000000000000000000000000" },
  IdTypeCase{ "Other", idTypeOther, "" },
  IdTypeCase{ "Undefined", idTypeUndefined, "" }),
  [](const ::testing::TestParamInfo<IdTypeCase>& info) { return std::string(info.param.label); });

TEST(KvUid, SettingTheSameTypeKeepsTheBytes)
{
  KvUid uid(hostNamespace);
  uid.setIdType(idTypeUuid);
  EXPECT_EQ(uid.getString(), "9888DD3DB3454109B0882673306D0C6500");
}

// After the switch to Other there are no valid bytes, so the later setSubdeviceIndex is ignored
// and the text stays empty.
TEST(KvUid, SubdeviceIndexOnlyWhereBytesAreValid)
{
  KvUid uid(hostNamespace);
  uid.setSubdeviceIndex(0xFE);
  EXPECT_EQ(uid.getString(), "9888DD3DB3454109B0882673306D0C65FE");
  uid.setIdType(idTypeOther);
  uid.setSubdeviceIndex(1);
  EXPECT_EQ(uid.getString(), "");
}

// The SGTIN sorts first by type. Among the UUIDs the 0x80 key comes after both 0x7F keys, so the
// bytes compare unsigned. The two "-01" texts differ only in case, so they form one key and
// operator[] replaces 4 with 5.
TEST(KvUid, OrdersByTypeThenUnsignedBytes)
{
  std::map<KvUid, int> byId;
  byId[KvUid("80000000-0000-5000-8000-000000000000")] = 3;
  byId[KvUid("7F000000-0000-5000-8000-000000000000")] = 2;
  byId[KvUid("7F000000-0000-5000-8000-000000000000-01")] = 4;   // replaced below
  byId[KvUid("3000000000000000000000000000000000")] = 1;          // SGTIN sorts before UUID
  byId[KvUid("7f000000-0000-5000-8000-000000000000-01")] = 5;   // same key as the third
  std::vector<int> order;
  for (const auto& entry : byId) order.push_back(entry.second);
  EXPECT_EQ(order, (std::vector<int>{ 1, 2, 5, 3 }));
}

TEST(KvUid, CopiesCarryTypeAndBytes)
{
  KvUid original("9888dd3d-b345-4109-b088-2673306d0c65-07");
  KvUid copy(original);
  EXPECT_EQ(copy, original);
  KvUid assigned;
  assigned = original;
  EXPECT_EQ(assigned.getString(), "9888DD3DB3454109B0882673306D0C6507");
  EXPECT_EQ(assigned.getIdType(), idTypeUuid);
}

// ---- SGTIN packing ----

struct GtinCase
{
  const char* label;
  // The GTIN fields go to setGTIN; partition selects how many bits the prefix gets.
  uint64_t companyPrefix;
  uint64_t itemReference;
  uint8_t partition;
  uint64_t serial;
  const char* expected;
};
void PrintTo(const GtinCase& c, std::ostream* os) { *os << c.label; }

class SetGtinTest : public ::testing::TestWithParam<GtinCase> {};

// Expected values were computed once with /usr/bin/python3 from the SGTIN-96 layout:
//   P = [40, 37, 34, 30, 27, 24, 20][partition]
//   v = 0x30 << 88 | 1 << 85 | partition << 82 | prefix << (82 - P) | item << 38 | serial
//   b = v.to_bytes(12, "big");  (b[:6] + bytes(4) + b[6:] + b"\0").hex().upper()
TEST_P(SetGtinTest, PacksLikeSgtin96)
{
  // The test packs the GTIN before the serial and then the other way round, and expects the same
  // text both times; parsing that text must give back an equal SGTIN.
  const auto& c = GetParam();
  KvUid uid;
  uid.setGTIN(c.companyPrefix, c.itemReference, c.partition);
  uid.setSerial(c.serial);
  EXPECT_EQ(uid.getIdType(), idTypeSgtin);
  EXPECT_EQ(uid.getString(), c.expected);

  KvUid serialFirst;   // the two halves share byte 11 and must not disturb each other
  serialFirst.setSerial(c.serial);
  serialFirst.setGTIN(c.companyPrefix, c.itemReference, c.partition);
  EXPECT_EQ(serialFirst.getString(), c.expected);
  EXPECT_EQ(KvUid(c.expected), uid);
}

// Serial 274877906943 is 2^38-1, filling every serial bit. Partition 0 gives the prefix its widest
// field, 0x3FFFFFFFFF, and partition 6 gives it the narrowest.
INSTANTIATE_TEST_SUITE_P(Numbers, SetGtinTest, ::testing::Values(
  GtinCase{ "SevenDigitPrefix", 4012345, 12345, 5, 274877906943ull, "3034F4E4E40C000000000E7FFFFFFFFF00" },
  GtinCase{ "WidestPrefix", 0x3FFFFFFFFFull, 0xF, 0, 0, "3020FFFFFFFF00000000FFC00000000000" },
  GtinCase{ "NarrowestPrefix", 1, 0xFFFFF, 6, 1, "3038000043FF00000000FFC00000000100" },
  GtinCase{ "SixDigitPrefix", 999999, 123456, 6, 123456789, "303BD08FC078000000009000075BCD1500" }),
  [](const ::testing::TestParamInfo<GtinCase>& info) { return std::string(info.param.label); });

// Partition 7 is past the seven listed partitions, so setGTIN changes neither the bytes nor the
// type.
TEST(KvUid, GtinWithInvalidPartitionIsIgnored)
{
  KvUid uid(hostNamespace);
  uid.setGTIN(1, 1, 7);
  EXPECT_EQ(uid.getString(), "9888DD3DB3454109B0882673306D0C6500");
  EXPECT_EQ(uid.getIdType(), idTypeUuid);
}

// ---- mixing ----

TEST(KvUid, XorIntoMix)
{
  // Mixing into an empty string copies the 17 binary bytes. A shorter mix grows to 17 bytes: its
  // first bytes are XORed (FF^01=FE, 00^02=02, F0^03=F3) and the remainder is copied. A longer mix
  // XORs its first 17 bytes (equal ones give zero) and keeps AA BB.
  KvUid uid("0102030405060708090A0B0C0D0E0F1011");
  std::string mix;
  uid.xorIntoMix(mix);
  EXPECT_EQ(mix, uid.getBinary());

  std::string shorter = bytesFromHex("FF00F0");
  uid.xorIntoMix(shorter);
  EXPECT_EQ(shorter, bytesFromHex("FE02F30405060708090A0B0C0D0E0F1011"));

  std::string longer = bytesFromHex("0102030405060708090A0B0C0D0E0F1011AABB");
  uid.xorIntoMix(longer);
  EXPECT_EQ(longer, bytesFromHex("0000000000000000000000000000000000AABB"));
}

} // namespace
