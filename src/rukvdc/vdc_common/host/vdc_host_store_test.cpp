// The host with a parameter store that cannot be used: the cause is logged, saving is retried by the
// periodic task without filling the log, and a store that comes back later is written to.

#include "rukvdc/vdc_common/host/vdc_host.hpp"

#include <cstdio>
#include <fstream>
#include <iterator>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "rukutils/sqlite3pp.hpp"
#include "vdc_host_test_support.hpp"

namespace ruk {
namespace {

std::string storedHostName(const std::string& dbPath)
{
  sqlite3pp::database db(dbPath.c_str());
  sqlite3pp::query query(db, "SELECT vdcHostName FROM VdcHostSettings");
  auto row = query.begin();
  return row == query.end() ? std::string("<no row>") : row->get<std::string>(0);
}

class VdcHostStoreTest : public HostFixture
{
protected:
  std::string laterDir() const { return dir.withSlash() + "later"; }
  std::string laterStore() const { return laterDir() + "/KvParams.sqlite3"; }
};

TEST_F(VdcHostStoreTest, DamagedPagesBehindAValidHeaderAreReportedWithTheirCause)
{
  host->prepareForVdcs(false);
  host->setName("Before the damage");
  host->save();
  host.reset();
  // keep the first page (header and schema), overwrite the table pages
  std::string bytes;
  {
    std::ifstream in(storePath(), std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  const size_t pageSize = (static_cast<uint8_t>(bytes.at(16)) << 8) | static_cast<uint8_t>(bytes.at(17));
  ASSERT_GT(bytes.size(), pageSize);
  for (size_t i = pageSize; i < bytes.size(); i++) bytes[i] = '\xA5';
  {
    std::ofstream out(storePath(), std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  LogCapture log;
  host = newHost();
  host->prepareForVdcs(false);
  EXPECT_FALSE(host->paramStore().isAvailable());
  EXPECT_GE(log.count(LOG_ERR_LVL, "database disk image is malformed"), 1) << log.text();
}

TEST_F(VdcHostStoreTest, StoreThatAppearsLaterIsOpenedByThePeriodicTaskAndWritten)
{
  host->setDataDirectory(laterDir().c_str());
  LogCapture log;
  host->prepareForVdcs(false);
  ASSERT_FALSE(host->paramStore().isAvailable());
  EXPECT_GE(log.count(LOG_ERR_LVL, "No such file or directory"), 1) << log.text();
  host->setName("Attic");
  host->startRunning();
  loop.advanceTestClock(31 * Second);   // six periodic runs
  EXPECT_EQ(1, log.count(LOG_ERR_LVL, "Settings cannot be saved: parameter store ")) << log.text();
  EXPECT_EQ(0, log.count("saveToStore")) << log.text();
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
  host->save();
  host.reset();
  const std::string away = dir.withSlash() + "away";
  ASSERT_EQ(0, rename(laterDir().c_str(), away.c_str()));

  host = newHost();
  host->setDataDirectory(laterDir().c_str());
  LogCapture log;
  host->prepareForVdcs(false);
  ASSERT_FALSE(host->paramStore().isAvailable());
  ASSERT_EQ(0, rename(away.c_str(), laterDir().c_str()));
  host->saveAll();
  EXPECT_TRUE(host->paramStore().isAvailable());
  EXPECT_EQ("Stored name", storedHostName(laterStore()));
  EXPECT_EQ(1, log.count(LOG_WARNING_LVL, "holds host settings this run did not load")) << log.text();
  // a change made from now on is written as usual
  host->setName("Renamed");
  host->saveAll();
  EXPECT_EQ("Renamed", storedHostName(laterStore()));
}

} // namespace
} // namespace ruk
