/*
 * Stores a device's flags, name and zone as one row of the "DeviceSettings" table, by adding three
 * columns after the columns of PersistentParams. readRow and bindRow handle the base columns
 * first, then these three, in the order of deviceSettingsFields, and move the shared index along.
 * The name is not kept here: it is read into the device and bound from the device's assigned name.
 */
#include "rukvdc/vdc_common/device/device_settings.hpp"

#include <iterator>

#include "rukvdc/vdc_common/host/device.hpp"
#include "rukvdc/vdc_common/host/vdc_host.hpp"

namespace ruk {

namespace {

// The order must match readRow and bindRow, which take the columns by a running index.
const ColumnSpec deviceSettingsFields[] = {
  {"deviceFlags", SQLITE_INTEGER},
  {"deviceName", SQLITE_TEXT},
  {"zoneID", SQLITE_INTEGER}
};

} // namespace

DeviceSettings::DeviceSettings(Device& device) :
  PersistentParams(device.getVdcHost().paramStore()),
  device(device)
{
}

DeviceSettings::~DeviceSettings() = default;

const char* DeviceSettings::sqlTableName()
{
  return "DeviceSettings";
}

size_t DeviceSettings::fieldCount()
{
  return PersistentParams::fieldCount() + std::size(deviceSettingsFields);
}

const ColumnSpec* DeviceSettings::fieldAt(size_t index)
{
  return chainedFieldAt<PersistentParams>(this, index, deviceSettingsFields);
}

void DeviceSettings::readRow(sqlite3pp::query::iterator& row, int& index, uint64_t* commonFlags)
{
  PersistentParams::readRow(row, index, commonFlags);
  row->getIfNotNull(index++, deviceFlags);
  // The name is read even when the column is NULL; the test shows a NULL name loads as "", while
  // getIfNotNull leaves flags and zone unchanged.
  device.setName(row->get<std::string>(index++));
  row->getIfNotNull(index++, zoneID);
}

void DeviceSettings::bindRow(sqlite3pp::statement& statement, int& index, const char* parentIdentifier,
  uint64_t commonFlags)
{
  PersistentParams::bindRow(statement, index, parentIdentifier, commonFlags);
  statement.bind(index++, static_cast<long long>(deviceFlags));
  statement.bind(index++, device.getAssignedName().c_str(), false);
  // zoneID is 16 bits, so a stored 70000 is truncated to 70000 − 65536 = 4464 when the row is read
  // back.
  statement.bind(index++, static_cast<int>(zoneID));
}

} // namespace ruk
