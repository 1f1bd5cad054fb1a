#include "rukvdc/vdc_common/host/kv_uid.hpp"

#include <cstring>

// The digest-level SHA-1 calls are marked deprecated since OpenSSL 3, yet they remain part of
// libcrypto and are what its providers compute with. They are used on purpose: the first EVP
// digest makes OpenSSL read its configuration and set up its default provider, which keeps
// about 1.8 MiB of libcrypto resident for the life of a daemon that only ever needs SHA-1 here.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/evp.h>
#include <openssl/sha.h>

namespace ruk {

namespace {

constexpr size_t uuidBytes = 16;   // the part of an identifier that names hash and UUID texts carry
constexpr uint8_t sgtinHeader = 0x30;
constexpr uint8_t gidHeader = 0x35;

int hexDigitValue(char c)
{
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

} // namespace

KvUid::KvUid()
{
  clear();
}

KvUid::KvUid(const std::string& text)
{
  clear();
  setAsString(text);
}

KvUid::KvUid(const char* text) : KvUid(std::string(text ? text : ""))
{
}

void KvUid::clear()
{
  idType = idTypeUndefined;
  idBytes = uidBytes;
  memset(raw, 0, sizeof(raw));
}

void KvUid::setIdType(UidKind type)
{
  if (type == idType) return;
  idType = type;
  memset(raw, 0, sizeof(raw));
  switch (type) {
    case idTypeSgtin:
      raw[0] = sgtinHeader;
      idBytes = uidBytes;
      break;
    case idTypeGid:
    case idTypeUuid:
      idBytes = uidBytes;
      break;
    default:
      idBytes = 0;
      break;
  }
}

void KvUid::setSubdeviceIndex(uint8_t index)
{
  if (idBytes == uidBytes) raw[subdeviceIndexByte] = index;
}

void KvUid::deriveFromName(const std::string& name, const KvUid& nameSpace)
{
  setIdType(idTypeUuid);
  unsigned char digest[EVP_MAX_MD_SIZE];
#ifndef OPENSSL_NO_DEPRECATED_3_0
  SHA_CTX context;
  bool ok = SHA1_Init(&context) == 1 &&
    SHA1_Update(&context, nameSpace.raw, uuidBytes) == 1 &&
    SHA1_Update(&context, name.data(), name.size()) == 1 &&
    SHA1_Final(digest, &context) == 1;
  unsigned int digestLength = SHA_DIGEST_LENGTH;
#else
  // a libcrypto built without the deprecated calls: the same digest through EVP
  unsigned int digestLength = 0;
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  bool ok = context &&
    EVP_DigestInit_ex(context, EVP_sha1(), nullptr) == 1 &&
    EVP_DigestUpdate(context, nameSpace.raw, uuidBytes) == 1 &&
    EVP_DigestUpdate(context, name.data(), name.size()) == 1 &&
    EVP_DigestFinal_ex(context, digest, &digestLength) == 1;
  EVP_MD_CTX_free(context);
#endif
  // SHA-1 only fails when libcrypto cannot allocate; an all-zero UUID is then the least harmful answer
  if (!ok || digestLength < uuidBytes) memset(digest, 0, sizeof(digest));
  memcpy(raw, digest, uuidBytes);
  raw[6] = (raw[6] & 0x0F) | 0x50;
  // Keeps only bit 6 of the digest byte, unlike RFC 4122 which keeps six bits: identifiers already
  // stored and known to the vkVM were derived this way.
  raw[8] = 0x80 | (raw[8] & 0x40);
}

void KvUid::setGTIN(uint64_t companyPrefix, uint64_t itemReference, uint8_t partition)
{
  // company-prefix bits per partition, from the SGTIN-96 partition table
  static const int companyPrefixBits[] = { 40, 37, 34, 30, 27, 24, 20 };
  if (partition >= sizeof(companyPrefixBits) / sizeof(companyPrefixBits[0])) return;
  setIdType(idTypeSgtin);
  uint64_t v = (companyPrefix << (44 - companyPrefixBits[partition])) | itemReference;
  raw[1] = static_cast<uint8_t>(0x20 | ((partition & 7) << 2) | ((v >> 42) & 0x03));
  raw[2] = static_cast<uint8_t>(v >> 34);
  raw[3] = static_cast<uint8_t>(v >> 26);
  raw[4] = static_cast<uint8_t>(v >> 18);
  raw[5] = static_cast<uint8_t>(v >> 10);
  raw[10] = static_cast<uint8_t>(v >> 2);
  raw[11] = static_cast<uint8_t>((raw[11] & 0x3F) | ((v & 0x03) << 6));
}

void KvUid::setSerial(uint64_t serial)
{
  setIdType(idTypeSgtin);
  raw[11] = static_cast<uint8_t>((raw[11] & 0xC0) | ((serial >> 32) & 0x3F));
  raw[12] = static_cast<uint8_t>(serial >> 24);
  raw[13] = static_cast<uint8_t>(serial >> 16);
  raw[14] = static_cast<uint8_t>(serial >> 8);
  raw[15] = static_cast<uint8_t>(serial);
}

bool KvUid::setAsBinary(const std::string& bytes)
{
  return setAsBinary(bytes.data(), bytes.size());
}

bool KvUid::setAsBinary(const char* bytes, size_t length)
{
  if (length != uidBytes) return false;
  idBytes = uidBytes;
  memcpy(raw, bytes, uidBytes);
  detectSubType();
  return true;
}

std::string KvUid::getBinary() const
{
  return std::string(reinterpret_cast<const char*>(raw), idBytes);
}

bool KvUid::setAsString(const std::string& text)
{
  // collected aside so that a text that fails leaves the bytes as they were
  uint8_t bytes[uidBytes] = {};
  size_t count = 0;
  bool dashSeen = false;
  int highNibble = -1;
  for (char c : text) {
    if (count >= uidBytes) break;
    if (c == '-') {
      dashSeen = true;
      continue;
    }
    int value = hexDigitValue(c);
    if (value < 0) break;
    if (highNibble < 0) {
      highNibble = value;
    }
    else {
      bytes[count++] = static_cast<uint8_t>((highNibble << 4) | value);
      highNibble = -1;
    }
  }
  if (count == uidBytes || (count == uuidBytes && dashSeen)) {
    idType = idTypeOther;
    idBytes = uidBytes;
    memcpy(raw, bytes, uidBytes);   // byte 16 is 0 for the 16-byte UUID text
    detectSubType();
    return true;
  }
  setIdType(idTypeUndefined);
  return false;
}

std::string KvUid::getString() const
{
  static const char digits[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(2 * idBytes);
  for (size_t i = 0; i < idBytes; i++) {
    text += digits[raw[i] >> 4];
    text += digits[raw[i] & 0x0F];
  }
  return text;
}

void KvUid::detectSubType()
{
  // version and variant bits put at least one non-zero bit into bytes 6 to 9 of every UUID,
  // where the EPC forms hold zeros
  if (raw[6] || raw[7] || raw[8] || raw[9]) idType = idTypeUuid;
  else if (raw[0] == sgtinHeader) idType = idTypeSgtin;
  else if (raw[0] == gidHeader) idType = idTypeGid;
}

// Bytes beyond idBytes are always zero (setIdType clears them whenever it drops the count), so
// comparing all 17 bytes is comparing the valid ones, and stays symmetric.
bool KvUid::operator==(const KvUid& other) const
{
  return idType == other.idType && memcmp(raw, other.raw, uidBytes) == 0;
}

bool KvUid::operator<(const KvUid& other) const
{
  if (idType != other.idType) return idType < other.idType;
  return memcmp(raw, other.raw, uidBytes) < 0;
}

void KvUid::xorIntoMix(std::string& mix) const
{
  if (mix.empty()) {
    mix = getBinary();
    return;
  }
  for (size_t i = 0; i < idBytes; i++) {
    if (i < mix.size()) mix[i] = static_cast<char>(static_cast<uint8_t>(mix[i]) ^ raw[i]);
    else mix += static_cast<char>(raw[i]);
  }
}

} // namespace ruk
