// The gateway host's instance bookkeeping, on a real parameter store in a temporary directory.
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kv_vdc_host.hpp"
#include "rukutils/sqlite3pp.hpp"
#include "rukvdc/vdc_common/host/vdc.hpp"
#include "temp_dir.hpp"
#include "test_loop.hpp"

using namespace ruk;

namespace {

/// A vDC of an invented class, enough to be given an instance number and a settings row.
class SampleVdc : public Vdc
{
public:
  SampleVdc(int instance, VdcHost* host) : Vdc(instance, host) {}
  const char* vdcClassId() const override { return "Sample_Container"; }
  std::string vdcModelSuffix() const override { return "Sample"; }
  // Reports success at once without finding any device, so nothing waits on a scan.
  void scanForDevices(StatusCallback completedCB, RescanFlags) override { if (completedCB) completedCB(ErrorPtr()); }
};

class KvVdcHostTest : public ::testing::Test
{
protected:
  // The host is released here, before the fixture's members and its temporary directory are
  // destroyed.
  void TearDown() override { host.reset(); }

  /// A host on the data directory with its store opened and its settings loaded, as at start-up.
  void startHost()
  {
    // The earlier host is released before a new one opens the same data directory, so each start
    // loads what the previous one saved.
    host.reset();
    host = new KvVdcHost();
    host->setDataDirectory(dataDir.c_str());
    host->setIdMode(KvUidPtr(), "");
    host->prepareForVdcs(false);
  }

  void storeSql(const std::string& sql)
  {
    sqlite3pp::database db(storePath.c_str());
    // A fatal assertion in a helper leaves only the helper; the calling test goes on running.
    ASSERT_EQ(SQLITE_OK, db.execute(sql.c_str())) << sql;
  }

  /// vdcCount and vdcConfiguration of the stored host row, as "count|text" ("NULL" for a NULL text).
  std::string storedInstances()
  {
    sqlite3pp::database db(storePath.c_str());
    // Only the first row is read; the host keeps a single settings row in this table.
    sqlite3pp::query query(db, "SELECT vdcCount, vdcConfiguration FROM VdcHostSettings");
    auto row = query.begin();
    if (row == query.end()) return "no row";
    std::string text = "NULL";
    // For an SQL NULL, getIfNotNull leaves the text untouched, so it stays "NULL".
    row->getIfNotNull<std::string>(1, text);
    return std::to_string(row->get<int>(0)) + "|" + text;
  }

  int storedVdcRows()
  {
    sqlite3pp::database db(storePath.c_str());
    sqlite3pp::query query(db, "SELECT COUNT(*) FROM VdcSettings");
    return query.begin()->get<int>(0);
  }

  // tempDir is declared first and so is built first; dataDir and storePath are taken from it,
  // which would break if the members were reordered.
  ScopedTempDir tempDir{"kv_vdc_host_test"};
  const std::string dataDir = tempDir.path();
  const std::string storePath = tempDir.pathOf("KvParams.sqlite3");
  KvVdcHostPtr host;
};

TEST_F(KvVdcHostTest, FirstStartStoresOneInstance)
{
  startHost();
  EXPECT_EQ(1, host->getVdcCount());
  EXPECT_EQ(std::vector<int>{1}, host->parseVdcConfiguration());
  // The defaults reach the store during the first start, without an explicit save.
  EXPECT_EQ("1|1;", storedInstances());
}

TEST_F(KvVdcHostTest, InstanceListIsWrittenWithATerminatorPerNumber)
{
  startHost();
  // The stored text keeps the given order ("5;2;"), while parsing sorts it; the count stays 1.
  host->setVdcConfiguration({5, 2});
  EXPECT_EQ((std::vector<int>{2, 5}), host->parseVdcConfiguration());
  host->setDirty();
  ASSERT_TRUE(Error::succeeded(host->save()));
  EXPECT_EQ("1|5;2;", storedInstances());
}

TEST_F(KvVdcHostTest, NullColumnsKeepTheDefaults)
{
  startHost();
  // This mimics an older row whose added columns are NULL; the second start reloads that row.
  storeSql("UPDATE VdcHostSettings SET vdcCount=NULL, vdcConfiguration=NULL");
  startHost();
  EXPECT_EQ(1, host->getVdcCount());
  EXPECT_EQ(std::vector<int>{1}, host->parseVdcConfiguration());
}

TEST_F(KvVdcHostTest, HostNameAndKvUidStayInTheRow)
{
  startHost();
  std::string kvUid = host->getKvUid().getString();
  host->setName("Laundry");
  ASSERT_TRUE(Error::succeeded(host->save()));
  startHost();
  EXPECT_EQ("Laundry", host->getName());
  EXPECT_EQ(kvUid, host->getKvUid().getString());
}

TEST_F(KvVdcHostTest, BringsTheDaemonsProductIdentity)
{
  startHost();
  EXPECT_EQ("kv-vdc", host->modelName());
  EXPECT_EQ("1.10.0+gitr1467+d56423c", host->modelVersion());
  EXPECT_EQ("kV %m", host->getVdcModelNameTemplate());
  // With no device id set, the description falls back to the host's KvUid; setDeviceId replaces it
  // there.
  EXPECT_EQ("kv-vdc @ " + host->getKvUid().getString(), host->publishedDescription());
  host->setDeviceId("SN-17");
  EXPECT_EQ("kv-vdc @ SN-17", host->publishedDescription());
}

struct ConfigurationCase
{
  const char* name;
  const char* stored;
  std::vector<int> instances;
};

// gtest prints the case name in messages instead of the struct's raw bytes.
void PrintTo(const ConfigurationCase& c, std::ostream* os)
{
  *os << c.name;
}

class ParseConfigurationTest : public KvVdcHostTest, public ::testing::WithParamInterface<ConfigurationCase> {};

TEST_P(ParseConfigurationTest, GivesSortedInstanceNumbers)
{
  startHost();
  storeSql(std::string("UPDATE VdcHostSettings SET vdcConfiguration='") + GetParam().stored + "'");
  startHost();
  EXPECT_EQ(GetParam().instances, host->parseVdcConfiguration());
}

// "3;1;;2" skips the empty piece and counts the last piece even without ";". "x;" has no digits
// and gives 0. strtol accepts the leading blank and the signs in " 7;-2;+5".
INSTANTIATE_TEST_SUITE_P(Texts, ParseConfigurationTest, ::testing::Values(
  ConfigurationCase{"Unsorted", "3;1;;2", {1, 2, 3}},
  ConfigurationCase{"NoDigitsGiveZero", "x;", {0}},
  ConfigurationCase{"Empty", "", {}},
  ConfigurationCase{"OnlySeparators", ";;;", {}},
  ConfigurationCase{"DuplicatesStay", "4;4;", {4, 4}},
  ConfigurationCase{"BlanksAndSigns", " 7;-2;+5", {-2, 5, 7}},
  ConfigurationCase{"TrailingTextIgnored", "12ab;", {12}}),
  [](const ::testing::TestParamInfo<ConfigurationCase>& info) { return std::string(info.param.name); });

class InstanceChangeTest : public KvVdcHostTest
{
protected:
  // The restart terminates the thread's loop, which every test of the program shares: each case
  // starts and leaves it running, whichever cases ran before it or run after it.
  void SetUp() override
  {
    KvVdcHostTest::SetUp();
    MainLoop::forCurrentThread().startRun(true);
  }

  void TearDown() override
  {
    MainLoop::forCurrentThread().startRun(true);
    KvVdcHostTest::TearDown();
  }

  /// The daemon ends 5 s after an instance change, with exit code 0.
  void expectRestartAfterFiveSeconds()
  {
    MainLoop& loop = MainLoop::forCurrentThread();
    // One microsecond short of the 5 s delay nothing has happened; the last microsecond ends the
    // loop.
    loop.advanceTestClock(5 * Second - 1);
    EXPECT_FALSE(loop.isTerminated());
    loop.advanceTestClock(1);
    ASSERT_TRUE(loop.isTerminated());
    // finishRun returns the exit code that was passed to terminate.
    EXPECT_EQ(0, loop.finishRun());
  }

  ScopedTestClock clock;
};

TEST_F(InstanceChangeTest, AddingSavesTheNextNumberAndRestarts)
{
  startHost();
  host->addVdcInstance();
  // The count goes from 1 to 2, and 2 is appended to {1}.
  EXPECT_EQ("2|1;2;", storedInstances());
  expectRestartAfterFiveSeconds();
}

TEST_F(InstanceChangeTest, RemovingTheOnlyInstanceHandsOutANewOne)
{
  startHost();
  // Removing 1 empties the list, so addVdcInstance raises the count to 2 and lists only 2; number
  // 1 is not used again.
  host->removeVdcInstance(new SampleVdc(1, host.get()));
  EXPECT_EQ("2|2;", storedInstances());
  expectRestartAfterFiveSeconds();
}

TEST_F(InstanceChangeTest, RemovingAnUnlistedInstanceStillForgetsItsSettings)
{
  startHost();
  host->setVdcConfiguration({1, 2});
  // Instance 7 is not in the list, so the list stays "1;2;" and the count stays 1, but forget
  // still deletes its saved settings row.
  VdcPtr stray = new SampleVdc(7, host.get());
  stray->deriveKvUid();
  stray->setName("stray");
  ASSERT_TRUE(Error::succeeded(stray->save()));
  ASSERT_EQ(1, storedVdcRows());
  host->removeVdcInstance(stray);
  EXPECT_EQ("1|1;2;", storedInstances());
  EXPECT_EQ(0, storedVdcRows());
  expectRestartAfterFiveSeconds();
}

TEST_F(InstanceChangeTest, NullVdcChangesNothing)
{
  startHost();
  // The null vDC returns early; 10 s later the loop is still running, so no restart was scheduled.
  host->removeVdcInstance(VdcPtr());
  EXPECT_EQ("1|1;", storedInstances());
  MainLoop::forCurrentThread().advanceTestClock(10 * Second);
  EXPECT_FALSE(MainLoop::forCurrentThread().isTerminated());
}

} // namespace
