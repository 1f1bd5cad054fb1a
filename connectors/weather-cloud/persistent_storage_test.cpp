/*
 * Exercises PersistentStorageWithRowId over three text members backed by a KvParamStore in a
 * temporary SQLite file. Each test checks its result both through the storage object and by
 * querying the file directly through cli. SetUp opens a fresh store for every test, and storageOf
 * binds a new storage object to an Owner's members under table TestTexts and row id VDC-1 unless
 * told otherwise. Some tests build the table by hand first, to show how older or widened tables
 * are read and extended. Two tests make the store fail, to show what a failed load or save leaves
 * behind.
 */
#include "persistent_storage.hpp"

#include <string>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "rukutils/kv_param_store.hpp"
#include "rukutils/sqlite3_persistence.hpp"
#include "rukutils/sqlite3pp.hpp"
#include "sqlite_cli.hpp"
#include "temp_dir.hpp"

using namespace ruk;

namespace {

/// An owner with three text members, stored the way the cloud client stores its account.
struct Owner
{
  std::string alpha;
  std::string beta;
  std::string gamma;
};

using ThreeTexts = PersistentStorageWithRowId<PersistentParams, std::string, std::string, std::string>;

class PersistentStorageTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    path = dir.pathOf("KvParams.sqlite3");
    openStore(store);
  }

  void openStore(KvParamStore& s)
  {
    // An ASSERT inside a helper returns only from the helper, so a failed open does not stop the
    // calling test by itself.
    ErrorPtr err = s.openAndMigrate(path.c_str(), 3, 3, false);
    ASSERT_FALSE(err) << err->description();
  }

  // The returned object holds references to the Owner's members, so the Owner must outlive it. Two
  // objects made with the same row id address the same row.
  static std::unique_ptr<ThreeTexts> storageOf(Owner& owner, KvParamStore& s, const std::string& rowId = "VDC-1")
  {
    return std::make_unique<ThreeTexts>(rowId, "TestTexts", FieldDefinition<std::string>{"alpha", owner.alpha},
      FieldDefinition<std::string>{"beta", owner.beta}, FieldDefinition<std::string>{"gamma", owner.gamma}, s);
  }

  // The output has columns separated by | and rows separated by newlines; an empty or NULL value
  // prints as nothing between separators.
  std::string cli(const std::string& sql) { return sqliteCli(path, sql); }

  // The members are destroyed in reverse order, so the store goes before the temporary directory.
  ScopedTempDir dir{"persistent-storage-test"};
  std::string path;
  KvParamStore store;
};

TEST_F(PersistentStorageTest, RowWithoutStoredValuesLoadsNothingAndFirstSaveInserts)
{
  Owner owner;
  auto storage = storageOf(owner, store);
  storage->load();
  EXPECT_EQ("", owner.alpha + owner.beta + owner.gamma);
  // rowid stays 0 when load finds no row; the first save inserts one and sets it.
  EXPECT_EQ(0, storage->rowid);
  owner.alpha = "a";
  ASSERT_EQ(nullptr, storage->save());
  EXPECT_NE(0, storage->rowid);
  // beta and gamma were never set, so they are stored as empty text.
  EXPECT_EQ("VDC-1|a||", cli("SELECT parentID, alpha, beta, gamma FROM TestTexts;"));
}

TEST_F(PersistentStorageTest, ValuesSurviveReopeningTheStore)
{
  {
    // Quotes, SQL text and non-ASCII bytes are bound as parameters, so they come back byte for
    // byte.
    Owner owner{"first", "it's \"quoted\"; DROP TABLE x;--", "ünïcødé|&=+"};
    ASSERT_EQ(nullptr, storageOf(owner, store)->save());
  }
  store.finalizeAndDisconnect();
  KvParamStore reopened;
  openStore(reopened);
  Owner loaded;
  storageOf(loaded, reopened)->load();
  EXPECT_EQ("first", loaded.alpha);
  EXPECT_EQ("it's \"quoted\"; DROP TABLE x;--", loaded.beta);
  EXPECT_EQ("ünïcødé|&=+", loaded.gamma);
}

TEST_F(PersistentStorageTest, RepeatedSavesUpdateTheOneRow)
{
  Owner owner{"1", "2", "3"};
  auto storage = storageOf(owner, store);
  ASSERT_EQ(nullptr, storage->save());
  // The row id of the first insert, expected to stay the same through every later save.
  const int64_t row = storage->rowid;
  owner.beta = "changed";
  ASSERT_EQ(nullptr, storage->save());
  ASSERT_EQ(nullptr, storage->save());   // unchanged values are written all the same
  EXPECT_EQ(row, storage->rowid);
  EXPECT_EQ("1|changed|3", cli("SELECT alpha, beta, gamma FROM TestTexts;"));

  // a second object of the same row id finds and updates that row too
  Owner other;
  auto second = storageOf(other, store);
  second->load();
  EXPECT_EQ("changed", other.beta);
  other.gamma = "three";
  ASSERT_EQ(nullptr, second->save());
  // A single row shows that the second object updated the row rather than inserting one.
  EXPECT_EQ("1", cli("SELECT count(*) FROM TestTexts;"));
}

TEST_F(PersistentStorageTest, RowsOfOtherIdsStayApart)
{
  Owner one{"one", "", ""};
  Owner two{"two", "", ""};
  ASSERT_EQ(nullptr, storageOf(one, store, "VDC-1")->save());
  ASSERT_EQ(nullptr, storageOf(two, store, "VDC-2")->save());
  Owner loaded;
  storageOf(loaded, store, "VDC-2")->load();
  EXPECT_EQ("two", loaded.alpha);
  // One row per parentID.
  EXPECT_EQ("2", cli("SELECT count(*) FROM TestTexts;"));
}

TEST_F(PersistentStorageTest, NullColumnLoadsAsEmptyText)
{
  // an older table that lacked the column, widened by hand: the value is NULL
  cli("CREATE TABLE TestTexts (parentID TEXT, alpha TEXT); INSERT INTO TestTexts VALUES ('VDC-1', 'old');"
      "ALTER TABLE TestTexts ADD beta TEXT; ALTER TABLE TestTexts ADD gamma TEXT;");
  // The members are preset, so the test shows that load overwrites them with empty text for NULL.
  Owner owner{"x", "was set", "was set"};
  storageOf(owner, store)->load();
  EXPECT_EQ("old", owner.alpha);
  EXPECT_EQ("", owner.beta);
  EXPECT_EQ("", owner.gamma);
}

TEST_F(PersistentStorageTest, OlderTableIsWidenedWithoutLosingItsRow)
{
  cli("CREATE TABLE TestTexts (parentID TEXT, alpha TEXT); INSERT INTO TestTexts VALUES ('OTHER', 'kept');");
  Owner owner{"a", "b", "c"};
  ASSERT_EQ(nullptr, storageOf(owner, store)->save());
  // The save adds the missing columns; the older row keeps its value and shows NULL in the new
  // columns.
  EXPECT_EQ("OTHER|kept||\nVDC-1|a|b|c", cli("SELECT parentID, alpha, beta, gamma FROM TestTexts ORDER BY ROWID;"));
}

TEST_F(PersistentStorageTest, ColumnsAreParentIdThenTheFieldsInOrderAllText)
{
  Owner owner;
  ASSERT_EQ(nullptr, storageOf(owner, store)->save());
  // parentID comes first, then the fields in FieldDefinition order, each declared TEXT.
  EXPECT_EQ("parentID|TEXT\nalpha|TEXT\nbeta|TEXT\ngamma|TEXT",
    cli("SELECT name, type FROM pragma_table_info('TestTexts');"));
}

TEST_F(PersistentStorageTest, StoreFileIsOwnerOnly)
{
  mode_t previousMask = umask(0);   // the file must not depend on the caller's umask
  Owner owner{"secret-token", "", ""};
  EXPECT_EQ(nullptr, storageOf(owner, store)->save());
  umask(previousMask);
  struct stat info;
  ASSERT_EQ(0, stat(path.c_str(), &info));
  // Only the permission bits are compared, and 0600 means read and write for the owner alone.
  EXPECT_EQ(0600u, info.st_mode & 07777);
}

TEST_F(PersistentStorageTest, FailingStoreLeavesMembersAndRowAlone)
{
  Owner owner{"stored", "", ""};
  ASSERT_EQ(nullptr, storageOf(owner, store)->save());
  store.finalizeAndDisconnect();   // every later statement fails
  Owner loaded{"kept", "kept", "kept"};
  auto storage = storageOf(loaded, store);
  // The load fails on the disconnected store, so the members keep their values.
  storage->load();
  EXPECT_EQ("kept", loaded.alpha);
  loaded.alpha = "lost";
  EXPECT_TRUE(Error::notOK(storage->save()));
  // save sets the dirty flag before writing, and the failed write never clears it.
  EXPECT_TRUE(storage->isDirty());
  // cli opens the file on its own, so it still sees the row saved before the disconnect.
  EXPECT_EQ("stored", cli("SELECT alpha FROM TestTexts;"));
}

TEST_F(PersistentStorageTest, SaveRefusedByTheStoreStaysDirtyUntilAWriteGoesThrough)
{
  Owner owner{"stored", "", ""};
  auto storage = storageOf(owner, store);
  ASSERT_EQ(nullptr, storage->save());
  sqlite3pp::database other(path.c_str());
  ASSERT_EQ(SQLITE_OK, other.execute("BEGIN IMMEDIATE"));   // holds the write lock
  owner.alpha = "rotated";
  ErrorPtr error = storage->save();
  ASSERT_TRUE(Error::notOK(error));
  // The lock makes the store answer SQLITE_BUSY, which arrives in the SQLite3Error domain.
  EXPECT_TRUE(error->isError(SQLite3Error::domain(), SQLITE_BUSY)) << error->description();
  EXPECT_TRUE(storage->isDirty());
  EXPECT_EQ("stored", cli("SELECT alpha FROM TestTexts;"));
  ASSERT_EQ(SQLITE_OK, other.execute("ROLLBACK"));
  // Once the lock is gone, the same object's save goes through and clears the dirty flag.
  ASSERT_EQ(nullptr, storage->save());
  EXPECT_FALSE(storage->isDirty());
  EXPECT_EQ("rotated", cli("SELECT alpha FROM TestTexts;"));
  // The retried save updated the one row instead of adding a second.
  EXPECT_EQ("1", cli("SELECT count(*) FROM TestTexts;"));
}

} // namespace
