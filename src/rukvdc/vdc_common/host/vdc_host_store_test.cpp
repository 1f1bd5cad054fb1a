// The host with a parameter store that cannot be used: the cause is logged, saving is retried by the
// periodic task without filling the log, and a store that comes back later is written to.

#include "rukvdc/vdc_common/host/vdc_host.hpp"

#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "device_test_support.hpp"
#include "rukutils/sqlite3pp.hpp"
#include "sqlite_cli.hpp"
#include "vdc_host_test_support.hpp"

namespace ruk {
namespace {

std::string storedHostName(const std::string& dbPath)
{
  // Opens the store file through its own connection, apart from the host. The result is the first
  // row's host name, or "<no row>" when the table is empty.
  sqlite3pp::database db(dbPath.c_str());
  sqlite3pp::query query(db, "SELECT vdcHostName FROM VdcHostSettings");
  auto row = query.begin();
  return row == query.end() ? std::string("<no row>") : row->get<std::string>(0);
}

class VdcHostStoreTest : public HostFixture
{
protected:
  // A subdirectory of the fixture directory. The tests create it, or move it away and back, to
  // make the store unreachable and available again.
  std::string laterDir() const { return dir.withSlash() + "later"; }
  std::string laterStore() const { return laterDir() + "/KvParams.sqlite3"; }
};

TEST_F(VdcHostStoreTest, DamagedPagesBehindAValidHeaderAreReportedWithTheirCause)
{
  host->prepareForVdcs(false);
  host->setName("Before the damage");
  ASSERT_TRUE(Error::succeeded(host->save()));
  host.reset();
  // keep the first page (header and schema), overwrite the table pages
  std::string bytes;
  {
    std::ifstream in(storePath(), std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // In the SQLite header, bytes 16 and 17 hold the page size big-endian. For example, 0x10 and
  // 0x00 give 4096.
  const size_t pageSize = (static_cast<uint8_t>(bytes.at(16)) << 8) | static_cast<uint8_t>(bytes.at(17));
  ASSERT_GT(bytes.size(), pageSize);
  // Everything after the first page is overwritten. The header and schema stay readable while the
  // table pages are damaged.
  for (size_t i = pageSize; i < bytes.size(); i++) bytes[i] = '\xA5';
  {
    std::ofstream out(storePath(), std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  LogCapture log;
  host = newHost();
  host->prepareForVdcs(false);
  EXPECT_FALSE(host->paramStore().isAvailable());
  // The store is reported unavailable, and SQLite's own cause text reaches the error log.
  EXPECT_GE(log.count(LOG_ERR_LVL, "database disk image is malformed"), 1) << log.text();
}

TEST_F(VdcHostStoreTest, StoreThatAppearsLaterIsOpenedByThePeriodicTaskAndWritten)
{
  // The directory does not exist yet, so opening the store fails, and the system's cause is
  // logged.
  host->setDataDirectory(laterDir().c_str());
  LogCapture log;
  host->prepareForVdcs(false);
  ASSERT_FALSE(host->paramStore().isAvailable());
  EXPECT_GE(log.count(LOG_ERR_LVL, "No such file or directory"), 1) << log.text();
  host->setName("Attic");
  host->startRunning();
  loop.advanceTestClock(31 * Second);   // six periodic runs
  // Over six failing runs the unsaved settings are reported once. No line names saveToStore, so
  // the retries do not fill the log.
  EXPECT_EQ(1, log.count(LOG_ERR_LVL, "Settings cannot be saved: parameter store ")) << log.text();
  EXPECT_EQ(0, log.count("saveToStore")) << log.text();
  // Creating the directory lets the next periodic run open the store, write the pending name and
  // clear the dirty flag.
  ASSERT_EQ(0, mkdir(laterDir().c_str(), 0700));
  loop.advanceTestClock(5 * Second);
  EXPECT_TRUE(host->paramStore().isAvailable());
  EXPECT_FALSE(host->isDirty());
  EXPECT_EQ("Attic", storedHostName(laterStore()));
  EXPECT_EQ(1, log.count(LOG_NOTICE_LVL, "is usable again")) << log.text();
}

TEST_F(VdcHostStoreTest, HostRowThatCouldNotBeLoadedIsNotOverwrittenWithDefaults)
{
  ASSERT_EQ(0, mkdir(laterDir().c_str(), 0700));
  host->setDataDirectory(laterDir().c_str());
  host->prepareForVdcs(false);
  host->setName("Stored name");
  ASSERT_TRUE(Error::succeeded(host->save()));
  host.reset();
  const std::string away = dir.withSlash() + "away";
  // With the directory moved away, the new host loads no stored settings. It runs with defaults
  // while the row in the file still holds "Stored name".
  ASSERT_EQ(0, rename(laterDir().c_str(), away.c_str()));

  host = newHost();
  host->setDataDirectory(laterDir().c_str());
  LogCapture log;
  host->prepareForVdcs(false);
  ASSERT_FALSE(host->paramStore().isAvailable());
  ASSERT_EQ(0, rename(away.c_str(), laterDir().c_str()));
  // The store is reachable again, but this host never loaded its row. saveAll reopens the store,
  // keeps the stored name instead of writing defaults, and warns once.
  host->saveAll();
  EXPECT_TRUE(host->paramStore().isAvailable());
  EXPECT_EQ("Stored name", storedHostName(laterStore()));
  EXPECT_EQ(1, log.count(LOG_WARNING_LVL, "holds host settings this run did not load")) << log.text();
  // a change made from now on is written as usual
  host->setName("Renamed");
  host->saveAll();
  EXPECT_EQ("Renamed", storedHostName(laterStore()));
}

// MARK: saves refused by the store

/// Another writer on the store file: while it holds its write lock, every write of the host fails;
/// with an exclusive lock every read too.
class StoreWriter
{
public:
  // Opens its own connection to the store. BEGIN IMMEDIATE takes SQLite's write lock, while BEGIN
  // EXCLUSIVE also keeps readers out. locked is true only when the BEGIN succeeded.
  explicit StoreWriter(const std::string& path, bool exclusive = false) : db(path.c_str())
  {
    locked = db.execute(exclusive ? "BEGIN EXCLUSIVE" : "BEGIN IMMEDIATE") == SQLITE_OK;
  }
  ~StoreWriter() { release(); }

  bool holdsLock() const { return locked; }
  void release()
  {
    // A rollback happens only while the lock is held. A release followed by the destructor
    // therefore does nothing the second time.
    if (locked) db.execute("ROLLBACK");
    locked = false;
  }

private:
  sqlite3pp::database db;
  bool locked = false;
};

/// Whose settings a case changes.
enum class SettingsOwner { host, vdc, device, output, scene };

struct FailedSaveCase
{
  const char* label;
  SettingsOwner owner;
  const char* query;        // reads the stored value
  const char* stored;       // what the query gives once saved
};

class FailedSaveTest : public DeviceFixture, public ::testing::WithParamInterface<FailedSaveCase>
{
protected:
  void SetUp() override
  {
    DeviceFixture::SetUp();
    lamp = newDevice("lamp");
    // The lamp is added to the host in every case, so each owner, including host and vDC, is
    // tested next to a device with stored settings.
    ASSERT_TRUE(host->addDevice(lamp));
  }

  void TearDown() override
  {
    // The lamp is dropped before the fixture tears down the host it belongs to.
    lamp.reset();
    DeviceFixture::TearDown();
  }

  void change(SettingsOwner owner)
  {
    switch (owner) {
      case SettingsOwner::host: host->setName("Attic"); break;
      case SettingsOwner::vdc: vdc->setName("Cellar"); break;
      case SettingsOwner::device: lamp->setName("Reading lamp"); break;
      case SettingsOwner::output: lamp->getOutput()->setGroupMembership(3, true); break;
      case SettingsOwner::scene: {
        KvScenePtr scene = lamp->scenes().getScene(17);
        // Sets value 0 of scene 17 to 33, then hands the scene back with updateScene so the change
        // counts as pending.
        scene->setSceneValue(0, 33);
        lamp->scenes().updateScene(scene);
        break;
      }
    }
  }

  /// The save of the owner, as the periodic task calls it.
  ErrorPtr save(SettingsOwner owner)
  {
    switch (owner) {
      case SettingsOwner::host: return host->save();
      case SettingsOwner::vdc: return vdc->save();
      default: return lamp->save();
    }
  }

  ErrorPtr forget(SettingsOwner owner)
  {
    switch (owner) {
      case SettingsOwner::host: return host->forget();
      case SettingsOwner::vdc: return vdc->forget();
      default: return lamp->forget();
    }
  }

  bool dirty(SettingsOwner owner)
  {
    switch (owner) {
      case SettingsOwner::host: return host->isDirty();
      case SettingsOwner::vdc: return vdc->isDirty();
      // The scene case checks the scene's own dirty flag. Output and device changes are checked on
      // the lamp.
      case SettingsOwner::scene: return lamp->scenes().getScene(17)->isDirty();
      default: return lamp->isDirty();
    }
  }

  TestOutputDevicePtr lamp;
};

TEST_P(FailedSaveTest, SettingsStayDirtyUntilTheStoreTakesThemAgain)
{
  const FailedSaveCase& c = GetParam();
  ASSERT_TRUE(host->paramStore().isAvailable());
  // Saving the lamp first creates its tables, so a later failure is caused by the lock and not by
  // a missing table.
  ASSERT_TRUE(Error::succeeded(lamp->save()));   // the device's tables exist
  change(c.owner);
  ASSERT_TRUE(dirty(c.owner));
  StoreWriter writer(storePath());
  ASSERT_TRUE(writer.holdsLock()) << "cannot lock " << storePath();
  LogCapture log;
  ErrorPtr err = save(c.owner);
  // A save refused by the lock returns an error and leaves the change dirty.
  EXPECT_TRUE(Error::notOK(err)) << "a refused write is reported";
  EXPECT_TRUE(dirty(c.owner));
  host->startRunning();
  loop.advanceTestClock(11 * Second);   // three periodic runs, all refused
  EXPECT_TRUE(dirty(c.owner));
  // While the lock is held, the stored value is not yet the changed one.
  EXPECT_NE(c.stored, sqliteCli(storePath(), c.query));
  // The explicit failed save and three periodic failures together produce a single error line.
  EXPECT_EQ(1, log.count(LOG_ERR_LVL, "not saved, the next periodic save tries again")) << log.text();
  writer.release();
  // Once the lock is released, the next periodic run saves, clears the dirty flag and logs that
  // settings were saved again.
  loop.advanceTestClock(5 * Second);
  EXPECT_FALSE(dirty(c.owner));
  EXPECT_EQ(c.stored, sqliteCli(storePath(), c.query));
  EXPECT_EQ(1, log.count(LOG_NOTICE_LVL, "Settings saved again")) << log.text();
}

TEST_P(FailedSaveTest, RefusedDeleteIsReported)
{
  const FailedSaveCase& c = GetParam();
  change(c.owner);
  ASSERT_TRUE(Error::succeeded(save(c.owner)));
  ASSERT_EQ(c.stored, sqliteCli(storePath(), c.query));
  StoreWriter writer(storePath());
  ASSERT_TRUE(writer.holdsLock()) << "cannot lock " << storePath();
  // forget is refused while another writer holds the lock. The stored value remains afterwards.
  EXPECT_TRUE(Error::notOK(forget(c.owner)));
  writer.release();
  EXPECT_EQ(c.stored, sqliteCli(storePath(), c.query));
}

TEST_F(FailedSaveTest, RefusedLoadIsReported)
{
  vdc->setName("Cellar");
  ASSERT_TRUE(Error::succeeded(vdc->save()));
  lamp->setName("Reading lamp");
  ASSERT_TRUE(Error::succeeded(lamp->save()));
  // An exclusive lock also blocks reads. Both loads fail, and each one logs its own error line.
  StoreWriter writer(storePath(), true);
  ASSERT_TRUE(writer.holdsLock()) << "cannot lock " << storePath();
  LogCapture log;
  EXPECT_TRUE(Error::notOK(vdc->load()));
  EXPECT_TRUE(Error::notOK(lamp->load()));
  EXPECT_EQ(2, log.count(LOG_ERR_LVL, "Error loading settings: ")) << log.text();
}

// setGroupMembership(3, true) is expected to set bit 3, so outputGroups & 8 gives 8. The
// brightness of scene 17 is read back as the real value 33.0.
INSTANTIATE_TEST_SUITE_P(Owners, FailedSaveTest, ::testing::Values(
  FailedSaveCase{"HostName", SettingsOwner::host, "SELECT vdcHostName FROM VdcHostSettings", "Attic"},
  FailedSaveCase{"VdcName", SettingsOwner::vdc, "SELECT vdcName FROM VdcSettings", "Cellar"},
  FailedSaveCase{"DeviceName", SettingsOwner::device, "SELECT deviceName FROM DeviceSettings", "Reading lamp"},
  FailedSaveCase{"OutputGroups", SettingsOwner::output, "SELECT outputGroups & 8 FROM OutputSettings", "8"},
  FailedSaveCase{"ChangedScene", SettingsOwner::scene, "SELECT brightness FROM LightScenes WHERE sceneNo=17", "33.0"}),
  [](const ::testing::TestParamInfo<FailedSaveCase>& info) { return std::string(info.param.label); });

} // namespace
} // namespace ruk
