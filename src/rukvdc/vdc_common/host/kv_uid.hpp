#pragma once

#include <cstdint>
#include <string>

#include "rukutils/rukobj.hpp"

namespace ruk {

/// Which form the 16 leading bytes of a `KvUid` carry.
enum UidKind : int {
  idTypeUndefined = 0,
  idTypeGid = 1,     // EPC GID-96, header byte 0x35
  idTypeSgtin = 2,   // EPC SGTIN-96, header byte 0x30
  idTypeUuid = 3,
  idTypeOther = 4
};

class KvUid;
using KvUidPtr = boost::intrusive_ptr<KvUid>;

/// Identifier of every addressable entity (host, vDC, device), used as a value: 16 bytes of a UUID
/// or an EPC number, plus one sub-device index byte. Its text form is 34 upper-case hex digits.
class KvUid : public RukObj
{
public:
  static constexpr size_t uidBytes = 17;
  static constexpr size_t subdeviceIndexByte = 16;

  KvUid();
  /// A text that does not parse leaves the identifier undefined.
  explicit KvUid(const std::string& text);
  explicit KvUid(const char* text);

  void clear();
  bool empty() const { return idType == idTypeUndefined; }
  UidKind getIdType() const { return idType; }

  /// Changing the type clears the bytes; only GID, SGTIN and UUID carry bytes.
  void setIdType(UidKind type);
  void setSubdeviceIndex(uint8_t index);

  /// Makes this a name-based (SHA-1) UUID of the name in the namespace. Byte 16 is kept when
  /// this already was a UUID.
  void deriveFromName(const std::string& name, const KvUid& nameSpace);

  /// SGTIN-96 company prefix and item reference; partitions above 6 are ignored.
  void setGTIN(uint64_t companyPrefix, uint64_t itemReference, uint8_t partition);
  /// SGTIN-96 serial number (38 bits).
  void setSerial(uint64_t serial);

  /// False and no change unless exactly 17 bytes are given.
  bool setAsBinary(const std::string& bytes);
  bool setAsBinary(const char* bytes, size_t length);
  std::string getBinary() const;

  /// Accepts 34 hex digits, or 32 with at least one dash (the usual UUID text, sub-device 0);
  /// dashes anywhere are skipped. False leaves the identifier undefined.
  bool setAsString(const std::string& text);
  std::string getString() const;

  /// Sets the type from the bytes when they tell it (UUID, SGTIN, GID), else keeps it.
  void detectSubType();

  bool operator==(const KvUid& other) const;
  bool operator!=(const KvUid& other) const { return !(*this == other); }
  /// By type, then by bytes as unsigned values: the order of the host's maps.
  bool operator<(const KvUid& other) const;

  /// XORs these bytes into mix, appending where mix is shorter; an empty mix becomes a copy.
  void xorIntoMix(std::string& mix) const;

private:
  UidKind idType = idTypeUndefined;
  uint8_t idBytes = 0;            // number of valid bytes in raw: 17 or 0
  uint8_t raw[uidBytes] = {};     // byte 16 is the sub-device index
};

} // namespace ruk
