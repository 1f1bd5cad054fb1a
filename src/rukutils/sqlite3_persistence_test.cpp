/*
 * Tests the error type and the store's open-and-migrate path end to end. Each test opens a store
 * in a fresh temporary directory, using either KvParamStore or ChainStore with its own three-step
 * upgrade chain. It then reads the file back through the separate command-line tool or as raw
 * bytes, so results are checked on disk rather than through the connection under test. Plain tests
 * cover creation, reopening, factory reset, starting over and step-by-step migration. Two
 * parameterised suites check that unusable files are refused and left byte for byte as they were,
 * and that links, directories and foreign-owned files at the store or journal path are refused.
 */
#include "rukutils/sqlite3_persistence.hpp"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "rukutils/kv_param_store.hpp"
#include "sqlite_cli.hpp"
#include "temp_dir.hpp"

using namespace ruk;

namespace {

// Reads the whole file as raw bytes, so a refused open can be checked for having written nothing
// at all, not even a header or a version row.
std::string fileBytes(const std::string& path)
{
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

// Uses lstat, so a symbolic link reports its own mode rather than its target's. The mask keeps the
// permission, setuid, setgid and sticky bits: a regular file with st_mode 0100600 yields 0600. A
// failed stat yields 0, which never equals 0600, so a missing file fails the mode checks.
mode_t fileMode(const std::string& path)
{
  struct stat info;
  if (lstat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

// Each test gets its own temporary directory, which ScopedTempDir presumably removes afterwards,
// so no test sees another's store file.
class StoreTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    path = tempDir.pathOf("KvParams.sqlite3");
  }

  // The declaration order matters: dir is initialised from tempDir, so tempDir must be declared
  // first.
  ScopedTempDir tempDir{"store_test"};
  const std::string dir = tempDir.path();
  std::string path;
};

/// Steps 0 -> 1 -> 2 -> 3, each adding a table; the last one can be made to fail part-way.
class ChainStore : public ParamStore
{
public:
  // When set, the step from 2 creates table three and then inserts into a table that does not
  // exist, so the step fails after part of its SQL has already run.
  bool lastStepFails = false;

  // Returns one step per call and moves toVersion to the step's target. With needed version 3 from
  // an empty file, the calls go 0 -> 1, 1 -> 2, 2 -> 3. The step from 0 appends to the base
  // class's own step, so the version table the tests read is still created.
  std::string schemaUpgradeSql(int fromVersion, int& toVersion) override
  {
    switch (fromVersion) {
      case 0:
        toVersion = 1;
        return SQLite3Persistence::schemaUpgradeSql(0, toVersion) + "CREATE TABLE one (v);";
      case 1:
        toVersion = 2;
        return "CREATE TABLE two (v);INSERT INTO two VALUES ('migrated');";
      // This case leaves toVersion at the preset needed version, which is 3 in every test that
      // gets this far.
      case 2:
        if (lastStepFails) return "CREATE TABLE three (v);INSERT INTO nowhere VALUES (1);";
        return "CREATE TABLE three (v);";
      // Empty text reports that there is no path from this version.
      default:
        return std::string();
    }
  }
};

} // namespace

// The description is the message followed by the domain and code in parentheses. With neither text
// nor prefix, the message is just "Error".
TEST(SQLite3ErrorTest, MessageIsPrefixAndText)
{
  EXPECT_EQ(nullptr, SQLite3Error::err(0, "nothing"));
  ErrorPtr err = SQLite3Error::err(5, "database is locked", "Error setting schema version: ");
  EXPECT_EQ("Error setting schema version: database is locked (SQLite3:5)", err->description());
  EXPECT_TRUE(err->isError(SQLite3Error::domain(), 5));
  EXPECT_EQ("Error (SQLite3:-99)", SQLite3Error::err(-99, nullptr)->description());
}

TEST_F(StoreTest, FirstStartCreatesOwnerOnlyStoreAtVersion3)
{
  mode_t previousMask = umask(0);   // the files must not depend on the caller's umask
  // With the mask at 0, nothing narrows the modes of created files, so a 0600 result can only come
  // from the store itself.
  KvParamStore store;
  ErrorPtr err = store.openAndMigrate(path.c_str(), 3, 3, false);
  ASSERT_TRUE(Error::succeeded(err)) << err->description();
  EXPECT_TRUE(store.isAvailable());
  EXPECT_EQ(0600u, fileMode(path));
  // the journal holds the same secrets while a write is under way
  ASSERT_EQ(SQLITE_OK, store.execute("BEGIN; CREATE TABLE secrets (token TEXT);"));
  // The journal exists only while the transaction is open, so its mode is read before the
  // rollback.
  EXPECT_EQ(0600u, fileMode(path + "-journal"));
  store.execute("ROLLBACK");
  umask(previousMask);
  // The tool prints columns joined by "|" and rows on separate lines. "1|3" therefore means the
  // version table has exactly one row, holding version 3. sqlite_sequence exists because that
  // table uses AUTOINCREMENT.
  EXPECT_EQ("1|3", sqliteCli(path, "SELECT count(*), max(schemaVersion) FROM globs;"));
  EXPECT_EQ("globs\nsqlite_sequence", sqliteCli(path, "SELECT name FROM sqlite_master WHERE type='table' ORDER BY name;"));
}

TEST_F(StoreTest, CurrentStoreOpensUnchangedAndClosesOnRequest)
{
  {
    KvParamStore store;
    ASSERT_TRUE(Error::succeeded(store.openAndMigrate(path.c_str(), 3, 3, false)));
    ASSERT_EQ(SQLITE_OK, store.execute("CREATE TABLE kept (v); INSERT INTO kept VALUES ('x');"));
  }
  KvParamStore store;
  ASSERT_TRUE(Error::succeeded(store.openAndMigrate(path.c_str(), 3, 3, false)));
  EXPECT_EQ("x", sqliteCli(path, "SELECT v FROM kept;"));
  EXPECT_EQ("3", sqliteCli(path, "SELECT schemaVersion FROM globs;"));
  store.finalizeAndDisconnect();
  EXPECT_FALSE(store.isAvailable());
  // The closed connection answers with SQLITE_MISUSE from the null-handle check instead of
  // crashing.
  EXPECT_EQ(SQLITE_MISUSE, store.execute("SELECT 1"));
}

TEST_F(StoreTest, ExistingFileIsRestrictedToItsOwner)
{
  // Builds a file with the same version table at version 3, so the open needs no migration. The
  // extra table shows that the existing content is kept.
  sqliteCli(path, "CREATE TABLE globs (ROWID INTEGER PRIMARY KEY AUTOINCREMENT, schemaVersion INTEGER);"
                  "INSERT INTO globs (schemaVersion) VALUES (3); CREATE TABLE secrets (token TEXT);");
  // Widening the mode first shows that the store narrows the mode of an existing file, not only of
  // a file it creates.
  ASSERT_EQ(0, chmod(path.c_str(), 0644));
  KvParamStore store;
  ASSERT_TRUE(Error::succeeded(store.openAndMigrate(path.c_str(), 3, 3, false)));
  EXPECT_EQ(0600u, fileMode(path));
  EXPECT_EQ("secrets", sqliteCli(path, "SELECT name FROM sqlite_master WHERE name='secrets';"));
}

TEST_F(StoreTest, FactoryResetStartsWithEmptyStore)
{
  {
    KvParamStore store;
    ASSERT_TRUE(Error::succeeded(store.openAndMigrate(path.c_str(), 3, 3, false)));
    ASSERT_EQ(SQLITE_OK, store.execute("CREATE TABLE settings (v); INSERT INTO settings VALUES (1);"));
    // a factory reset may come while the store is open
    ASSERT_TRUE(Error::succeeded(store.openAndMigrate(path.c_str(), 3, 3, true)));
    EXPECT_TRUE(store.isAvailable());
  }
  // Only the version table and its sequence table remain, so the settings table written before the
  // reset is gone.
  EXPECT_EQ("globs\nsqlite_sequence", sqliteCli(path, "SELECT name FROM sqlite_master WHERE type='table' ORDER BY name;"));
  EXPECT_EQ("3", sqliteCli(path, "SELECT schemaVersion FROM globs;"));
}

TEST_F(StoreTest, StoreBelowLowestValidVersionStartsOver)
{
  // Version 2 is below the lowest valid version 3, so the file is started over: the old table
  // disappears and the fresh file gets owner-only mode.
  sqliteCli(path, "CREATE TABLE globs (ROWID INTEGER PRIMARY KEY AUTOINCREMENT, schemaVersion INTEGER);"
                  "INSERT INTO globs (schemaVersion) VALUES (2); CREATE TABLE oldSettings (v);");
  KvParamStore store;
  ErrorPtr err = store.openAndMigrate(path.c_str(), 3, 3, false);
  ASSERT_TRUE(Error::succeeded(err)) << err->description();
  EXPECT_TRUE(store.isAvailable());
  EXPECT_EQ("3", sqliteCli(path, "SELECT schemaVersion FROM globs;"));
  EXPECT_EQ("", sqliteCli(path, "SELECT name FROM sqlite_master WHERE name='oldSettings';"));
  EXPECT_EQ(0600u, fileMode(path));
}

// The first open (needed 1, lowest 0) runs only the step from 0. The second open (needed 3, lowest
// 1) finds version 1 and runs the steps 1 -> 2 and 2 -> 3, keeping the row written in between.
TEST_F(StoreTest, OlderStoreIsMigratedStepByStepKeepingItsData)
{
  {
    ChainStore store;
    ASSERT_TRUE(Error::succeeded(store.openAndMigrate(path.c_str(), 1, 0, false)));
    ASSERT_EQ(SQLITE_OK, store.execute("INSERT INTO one VALUES ('kept');"));
  }
  EXPECT_EQ("1", sqliteCli(path, "SELECT schemaVersion FROM globs;"));
  ChainStore store;
  ErrorPtr err = store.openAndMigrate(path.c_str(), 3, 1, false);
  ASSERT_TRUE(Error::succeeded(err)) << err->description();
  EXPECT_EQ("3", sqliteCli(path, "SELECT schemaVersion FROM globs;"));
  EXPECT_EQ("kept", sqliteCli(path, "SELECT v FROM one;"));
  EXPECT_EQ("migrated", sqliteCli(path, "SELECT v FROM two;"));
  EXPECT_EQ("0", sqliteCli(path, "SELECT count(*) FROM three;"));
}

// The first open runs 0 -> 1 and 1 -> 2, then fails in 2 -> 3. Version 2 stays recorded and table
// three is absent, so each step is committed or dropped as a whole. The second open, without the
// failing insert, runs only the step from 2.
TEST_F(StoreTest, FailedStepLeavesNothingBehindAndRunsAgainNextTime)
{
  {
    ChainStore store;
    store.lastStepFails = true;
    ErrorPtr err = store.openAndMigrate(path.c_str(), 3, 0, false);
    ASSERT_TRUE(Error::notOK(err));
    EXPECT_TRUE(err->isError(SQLite3Error::domain(), SQLITE_ERROR));
    EXPECT_EQ("Error executing migration SQL: no such table: nowhere", err->message());
    EXPECT_FALSE(store.isAvailable());
  }
  // the steps before are done, the failed one left no table and no version behind
  EXPECT_EQ("2", sqliteCli(path, "SELECT schemaVersion FROM globs;"));
  EXPECT_EQ("", sqliteCli(path, "SELECT name FROM sqlite_master WHERE name='three';"));
  ChainStore store;
  ErrorPtr err = store.openAndMigrate(path.c_str(), 3, 0, false);
  ASSERT_TRUE(Error::succeeded(err)) << err->description();
  EXPECT_EQ("3", sqliteCli(path, "SELECT schemaVersion FROM globs;"));
}

// With needed version 0, the empty file needs no step at all, so not even the version table is
// created.
TEST_F(StoreTest, NeededVersionZeroNeedsNoVersionTable)
{
  KvParamStore store;
  ASSERT_TRUE(Error::succeeded(store.openAndMigrate(path.c_str(), 0, 0, false)));
  EXPECT_TRUE(store.isAvailable());
  EXPECT_EQ("0", sqliteCli(path, "SELECT count(*) FROM sqlite_master;"));
}

// MARK: stores that cannot be used are refused and left exactly as they were

namespace {

// One refused file. code and message are compared with the error's code and its message without
// the domain suffix.
struct UnusableCase
{
  const char* name;
  const char* setupSql;      // run through the command-line tool; null: write `bytes` instead
  const char* bytes;
  int neededVersion;
  ErrorCode code;
  const char* message;
};

// Makes gtest print a case by its name instead of dumping the struct's bytes.
void PrintTo(const UnusableCase& c, std::ostream* os)
{
  *os << c.name;
}

class UnusableStoreTest : public StoreTest, public ::testing::WithParamInterface<UnusableCase> {};

} // namespace

TEST_P(UnusableStoreTest, IsRefusedAndLeftUntouched)
{
  const UnusableCase& c = GetParam();
  if (c.setupSql) {
    sqliteCli(path, c.setupSql);
  }
  else {
    // The temporary stream is flushed and closed at the end of the statement, so the file is
    // complete before its bytes are read.
    std::ofstream(path) << c.bytes;
  }
  std::string before = fileBytes(path);
  KvParamStore store;
  // The lowest valid version is 3 in every case, so the refusals come from the file's state, never
  // from starting over.
  ErrorPtr err = store.openAndMigrate(path.c_str(), c.neededVersion, 3, false);
  ASSERT_TRUE(Error::notOK(err));
  EXPECT_TRUE(err->isError(SQLite3Error::domain(), c.code)) << err->description();
  EXPECT_EQ(c.message, err->message());
  EXPECT_FALSE(store.isAvailable());
  // nothing can be written into it afterwards either
  EXPECT_EQ(SQLITE_MISUSE, store.execute("CREATE TABLE intruder (v)"));
  EXPECT_EQ(before, fileBytes(path));
}

// TooNewSchema has version 4 against needed 3. NoUpgradePath has version 3 against needed 4, with
// no step from 3. VersionTableWithoutRow fails when the version table is created again.
// NotADatabase is plain text.
INSTANTIATE_TEST_SUITE_P(
  Stores, UnusableStoreTest,
  ::testing::Values(
    UnusableCase{"TooNewSchema",
                 "CREATE TABLE globs (ROWID INTEGER PRIMARY KEY AUTOINCREMENT, schemaVersion INTEGER);"
                 "INSERT INTO globs (schemaVersion) VALUES (4); CREATE TABLE future (v); INSERT INTO future VALUES (1);",
                 nullptr, 3, SQLite3Error::schemaTooNew, "Database has too new schema version: cannot be used"},
    UnusableCase{"NoUpgradePath",
                 "CREATE TABLE globs (ROWID INTEGER PRIMARY KEY AUTOINCREMENT, schemaVersion INTEGER);"
                 "INSERT INTO globs (schemaVersion) VALUES (3);",
                 nullptr, 4, SQLite3Error::noUpgradePath, "Database migration error: no update path available"},
    UnusableCase{"VersionTableWithoutRow",
                 "CREATE TABLE globs (ROWID INTEGER PRIMARY KEY AUTOINCREMENT, schemaVersion INTEGER);", nullptr, 3,
                 SQLITE_ERROR, "Error executing migration SQL: table globs already exists"},
    UnusableCase{"NotADatabase", nullptr, "these are not the pages of a database, just some text\n", 3, SQLITE_NOTADB,
                 "Error executing migration SQL: file is not a database"}),
  [](const ::testing::TestParamInfo<UnusableCase>& info) { return std::string(info.param.name); });

// MARK: files another user could have planted are refused

namespace {

struct PlantedCase
{
  const char* name;
  // Puts a link, a directory or a foreign-owned file at the store path or at its journal path,
  // given the test directory.
  std::function<void(const std::string& dir, const std::string& path)> plant;
  const char* messagePart;
  bool needsRoot;            // giving a file away needs root
};

void PrintTo(const PlantedCase& c, std::ostream* os)
{
  *os << c.name;
}

class PlantedFileTest : public StoreTest, public ::testing::WithParamInterface<PlantedCase> {};

const uid_t otherUser = 65534;

} // namespace

// The target keeps its content only if nothing was written through a link. The missing "nowhere"
// file shows that a dangling link was not followed to create its target.
TEST_P(PlantedFileTest, IsRefused)
{
  const PlantedCase& c = GetParam();
  // A case that must give a file away fails outright when not run as root, rather than passing
  // without checking anything.
  if (c.needsRoot) {
    ASSERT_EQ(0u, geteuid()) << "this case gives a file to another user and must run as root";
  }
  std::string target = dir + "/target";
  std::ofstream(target) << "precious";
  c.plant(dir, path);
  KvParamStore store;
  ErrorPtr err = store.openAndMigrate(path.c_str(), 3, 3, false);
  ASSERT_TRUE(Error::notOK(err));
  EXPECT_TRUE(err->isError(SQLite3Error::domain(), SQLITE_CANTOPEN)) << err->description();
  EXPECT_NE(std::string::npos, err->message().find(c.messagePart)) << err->message();
  EXPECT_FALSE(store.isAvailable());
  EXPECT_EQ("precious", fileBytes(target));
  EXPECT_FALSE(std::filesystem::exists(dir + "/nowhere"));
}

INSTANTIATE_TEST_SUITE_P(
  Files, PlantedFileTest,
  ::testing::Values(
    PlantedCase{"SymlinkToFile",
                [](const std::string& dir, const std::string& path) { (void)!symlink((dir + "/target").c_str(), path.c_str()); },
                "is a symbolic link", false},
    PlantedCase{"DanglingSymlink",
                [](const std::string& dir, const std::string& path) { (void)!symlink((dir + "/nowhere").c_str(), path.c_str()); },
                "is a symbolic link", false},
    PlantedCase{"Directory", [](const std::string&, const std::string& path) { mkdir(path.c_str(), 0700); },
                "Is a directory", false},
    PlantedCase{"SymlinkedJournal",
                [](const std::string& dir, const std::string& path) {
                  (void)!symlink((dir + "/target").c_str(), (path + "-journal").c_str());
                },
                "-journal is a symbolic link", false},
    PlantedCase{"ForeignFile",
                [](const std::string&, const std::string& path) {
                  // Creates an empty file owned by the test user, which is then given to the other
                  // user.
                  std::ofstream(path) << "";
                  (void)!chown(path.c_str(), otherUser, otherUser);
                },
                "belongs to another user", true},
    PlantedCase{"ForeignJournal",
                [](const std::string&, const std::string& path) {
                  // A foreign journal with content beside a store file that does not exist yet.
                  std::ofstream(path + "-journal") << "planted";
                  (void)!chown((path + "-journal").c_str(), otherUser, otherUser);
                },
                "-journal belongs to another user", true}),
  [](const ::testing::TestParamInfo<PlantedCase>& info) { return std::string(info.param.name); });
