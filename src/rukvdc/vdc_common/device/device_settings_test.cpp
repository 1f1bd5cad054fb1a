// The device settings row: name, zone and flags, written when changed and read back.

#include "rukvdc/vdc_common/device/device_settings.hpp"

#include <gtest/gtest.h>

#include "device_test_support.hpp"
#include "sqlite_cli.hpp"

namespace ruk {
namespace {

class DeviceSettingsTest : public DeviceFixture {};

TEST_F(DeviceSettingsTest, NameZoneAndFlagsSurviveAReload)
{
  TestOutputDevicePtr device = newDevice("lamp", {}, TestOutputDevice::plainSettings);
  device->setName("Kitchen");
  // Zone goes through setField; flags are assigned directly, with both the highest and the lowest
  // of the 32 bits set.
  device->getDeviceSettings()->setField(device->getDeviceSettings()->zoneID, 12);
  device->getDeviceSettings()->deviceFlags = 0x80000001;
  EXPECT_TRUE(device->isDirty());
  TestOutputDevicePtr fresh = reloaded(device, "lamp", {}, TestOutputDevice::plainSettings);
  EXPECT_EQ("Kitchen", fresh->getName());
  EXPECT_EQ(12, fresh->getZoneID());
  EXPECT_EQ(0x80000001u, fresh->getDeviceSettings()->deviceFlags);
  // Saved before the reload, because a new object with the same settings must find the row by the
  // device's identity.
  EXPECT_FALSE(fresh->isDirty());   // restoring the name leaves the row clean
  // A nonzero rowid shows the row was found in the store.
  EXPECT_NE(0, fresh->getDeviceSettings()->rowid);
}

TEST_F(DeviceSettingsTest, NullColumnsLoadAsNothingSet)
{
  TestOutputDevicePtr device = newDevice("lamp", {}, TestOutputDevice::plainSettings);
  device->setName("x");
  ASSERT_TRUE(Error::succeeded(device->save()));
  // Sets all three columns to NULL directly in the store, so load meets them as NULL.
  sqliteCli(storePath(), "UPDATE DeviceSettings SET deviceFlags=NULL, zoneID=NULL, deviceName=NULL");
  TestOutputDevicePtr fresh = newDevice("lamp", {}, TestOutputDevice::plainSettings);
  // A default name is set before load to show that a NULL name column still overwrites it, with
  // "".
  fresh->initializeName("default");
  fresh->load();
  EXPECT_EQ(0u, fresh->getDeviceSettings()->deviceFlags);
  EXPECT_EQ(0, fresh->getZoneID());
  EXPECT_EQ("", fresh->getName());
}

TEST_F(DeviceSettingsTest, ZoneBeyond16BitsIsTruncatedOnRead)
{
  TestOutputDevicePtr device = newDevice("lamp", {}, TestOutputDevice::plainSettings);
  device->setName("x");
  ASSERT_TRUE(Error::succeeded(device->save()));
  sqliteCli(storePath(), "UPDATE DeviceSettings SET zoneID=70000");
  TestOutputDevicePtr fresh = newDevice("lamp", {}, TestOutputDevice::plainSettings);
  fresh->load();
  // 70000 does not fit in 16 bits: 70000 − 65536 = 4464.
  EXPECT_EQ(4464, fresh->getZoneID());
}

TEST_F(DeviceSettingsTest, NeverSavedDeviceHasNoRow)
{
  TestOutputDevicePtr device = newDevice("lamp", {}, TestOutputDevice::plainSettings);
  device->load();
  EXPECT_EQ(0, device->getDeviceSettings()->rowid);
  EXPECT_EQ(0, device->getZoneID());
  ASSERT_TRUE(Error::succeeded(device->save()));
  // Saving a device that was never changed writes no row.
  EXPECT_EQ("0", sqliteCli(storePath(), "SELECT count(*) FROM DeviceSettings"));
}

} // namespace
} // namespace ruk
