#pragma once

#include <cstdint>

#include "rukutils/persistent_params.hpp"
#include "rukutils/rukobj.hpp"

namespace ruk {

class Device;

class DeviceSettings;
using DeviceSettingsPtr = boost::intrusive_ptr<DeviceSettings>;

/// A device's row of flags, name and zone (table "DeviceSettings", keyed by the device's kVUID text).
/// The name lives in the device; the row only carries it.
class DeviceSettings : public PersistentParams, public RukObj
{
public:
  explicit DeviceSettings(Device& device);
  ~DeviceSettings() override;

  Device& getDevice() const { return device; }

  const char* sqlTableName() override;
  size_t fieldCount() override;
  const ColumnSpec* fieldAt(size_t index) override;
  /// NULL flags and zone leave the fields as they are; the name goes to the device.
  void readRow(sqlite3pp::query::iterator& row, int& index, uint64_t* commonFlags) override;
  void bindRow(sqlite3pp::statement& statement, int& index, const char* parentIdentifier,
    uint64_t commonFlags) override;

  uint32_t deviceFlags = 0;           // stored, used by nothing else
  uint16_t zoneID = 0;                // the device's zone; written through setField

protected:
  Device& device;                     // owner; not owned
};

} // namespace ruk
