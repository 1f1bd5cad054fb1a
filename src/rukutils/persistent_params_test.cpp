/*
 * Exercises PersistentParams against a real store file in a temporary directory, checking results
 * through a separate sqlite command-line query on the same file. Three subclasses drive loads,
 * saves and deletes: TestSettings with one column of each type and counters for the child hooks,
 * WiderSettings adding a column, and TestScene with a second key. The fixture opens a fresh
 * KvParamStore for every test, and watchStatements installs commit and update hooks to prove that
 * some paths run no SQL. Other tests cover generated SQL texts, schema widening, cleanup of extra
 * rows, failing triggers, a closed store, a locked database, texts containing SQL syntax passed as
 * values, and a process killed in the middle of saving.
 */
#include "rukutils/persistent_params.hpp"

#include <csignal>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "log_capture.hpp"
#include "rukutils/kv_param_store.hpp"
#include "rukutils/logger.hpp"
#include "rukutils/string_utils.hpp"
#include "sqlite_cli.hpp"
#include "temp_dir.hpp"

using namespace ruk;

namespace {

// Two hex digits per byte, so results can be compared byte for byte with SQLite's hex(); for
// example "A" gives "41".
std::string hexOf(const std::string& text)
{
  std::string hex;
  for (unsigned char c : text) appendFormat(hex, "%02X", c);
  return hex;
}

// An enum class, used to check setField with a scoped enum type.
enum class Mode : uint32_t { off = 0, on = 7 };

/// A settings row with one column of each kind and counters for the child hooks.
class TestSettings : public PersistentParams
{
public:
  explicit TestSettings(ParamStore& store) : PersistentParams(store) {}
  virtual ~TestSettings() = default;

  // These four members map in order to the name, count, level and zone columns.
  std::string name;
  int64_t count = 0;
  double level = 0;
  uint16_t zone = 0;

  // Each counter is incremented by its child hook, so tests can see whether a hook ran.
  int childLoads = 0;
  int childSaves = 0;
  int childDeletes = 0;
  std::function<ErrorPtr()> childLoader;   // optional; runs on loadChildObjects

  const char* sqlTableName() override { return "TestSettings"; }
  size_t fieldCount() override { return PersistentParams::fieldCount() + 4; }
  const ColumnSpec* fieldAt(size_t index) override
  {
    // Static, so the pointers returned outlive the call; with no inherited fields, indexes 0 to 3
    // give name to zone and 4 gives null.
    static const ColumnSpec fields[] = {
      {"name", SQLITE_TEXT}, {"count", SQLITE_INTEGER}, {"level", SQLITE_FLOAT}, {"zone", SQLITE_INTEGER}};
    size_t inherited = PersistentParams::fieldCount();
    if (index < inherited) return PersistentParams::fieldAt(index);
    index -= inherited;
    return index < 4 ? &fields[index] : nullptr;
  }
  void readRow(sqlite3pp::query::iterator& row, int& index, uint64_t* commonFlags) override
  {
    // The base leaves index at 2, so name is read from column 2 and zone from column 5.
    PersistentParams::readRow(row, index, commonFlags);
    name = row->get<std::string>(index++);
    // A NULL column leaves count at its current value.
    row->getIfNotNull(index++, count);
    level = row->get<double>(index++);
    row->getIfNotNull(index++, zone);
  }
  void bindRow(sqlite3pp::statement& statement, int& index, const char* parentIdentifier, uint64_t commonFlags) override
  {
    // The base binds parentID at 1, then name to zone take 2 to 5, matching the column order of
    // insertSql and updateSql.
    PersistentParams::bindRow(statement, index, parentIdentifier, commonFlags);
    statement.bind(index++, name.c_str(), false);
    statement.bind(index++, count);
    statement.bind(index++, level);
    statement.bind(index++, zone);
  }
  ErrorPtr loadChildObjects() override
  {
    childLoads++;
    return childLoader ? childLoader() : ErrorPtr();
  }
  ErrorPtr saveChildObjects() override
  {
    childSaves++;
    return ErrorPtr();
  }
  ErrorPtr deleteChildObjects() override
  {
    childDeletes++;
    return ErrorPtr();
  }
};

/// The same table after the class gained a column.
class WiderSettings : public TestSettings
{
public:
  using TestSettings::TestSettings;

  // The non-empty default makes it visible when a NULL column was read.
  std::string extra = "unset";

  size_t fieldCount() override { return TestSettings::fieldCount() + 1; }
  const ColumnSpec* fieldAt(size_t index) override
  {
    static const ColumnSpec extraColumn = {"extra", SQLITE_TEXT};
    size_t inherited = TestSettings::fieldCount();
    if (index < inherited) return TestSettings::fieldAt(index);
    // With four inherited fields, index 4 is "extra" and anything beyond it is null.
    return index == inherited ? &extraColumn : nullptr;
  }
  void readRow(sqlite3pp::query::iterator& row, int& index, uint64_t* commonFlags) override
  {
    TestSettings::readRow(row, index, commonFlags);
    // Rows written before the column existed hold NULL here, so extra keeps "unset".
    row->getIfNotNull(index++, extra);
  }
  void bindRow(sqlite3pp::statement& statement, int& index, const char* parentIdentifier, uint64_t commonFlags) override
  {
    TestSettings::bindRow(statement, index, parentIdentifier, commonFlags);
    statement.bind(index++, extra.c_str(), false);
  }
};

/// One of several rows of a parent, told apart by a second key.
class TestScene : public PersistentParams
{
public:
  // sceneNo is a key column; loading overwrites the number given here.
  TestScene(ParamStore& store, int number) : PersistentParams(store), sceneNo(number) {}

  int sceneNo;
  double value = 0;

  const char* sqlTableName() override { return "TestScenes"; }
  // The keys are parentID then sceneNo, so a loaded row has ROWID, parentID, sceneNo, value, and
  // sceneNo is read at index 2.
  size_t keyCount() override { return PersistentParams::keyCount() + 1; }
  const ColumnSpec* keyAt(size_t index) override
  {
    static const ColumnSpec sceneKey = {"sceneNo", SQLITE_INTEGER};
    size_t inherited = PersistentParams::keyCount();
    if (index < inherited) return PersistentParams::keyAt(index);
    return index == inherited ? &sceneKey : nullptr;
  }
  size_t fieldCount() override { return PersistentParams::fieldCount() + 1; }
  const ColumnSpec* fieldAt(size_t index) override
  {
    static const ColumnSpec valueField = {"value", SQLITE_FLOAT};
    size_t inherited = PersistentParams::fieldCount();
    if (index < inherited) return PersistentParams::fieldAt(index);
    return index == inherited ? &valueField : nullptr;
  }
  void readRow(sqlite3pp::query::iterator& row, int& index, uint64_t* commonFlags) override
  {
    PersistentParams::readRow(row, index, commonFlags);
    sceneNo = row->get<int>(index++);
    value = row->get<double>(index++);
  }
  void bindRow(sqlite3pp::statement& statement, int& index, const char* parentIdentifier, uint64_t commonFlags) override
  {
    PersistentParams::bindRow(statement, index, parentIdentifier, commonFlags);
    statement.bind(index++, sceneNo);
    statement.bind(index++, value);
  }
};

class PersistentParamsTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    // Each test gets its own file in its own temporary directory.
    path = tempDir.pathOf("KvParams.sqlite3");
    ErrorPtr err = store.openAndMigrate(path.c_str(), 3, 3, false);
    ASSERT_TRUE(Error::succeeded(err)) << err->description();
  }

  /// Counts commits and row changes from here on.
  void watchStatements()
  {
    // Returning 0 lets the commit go ahead; a non-zero result from a SQLite commit hook turns it
    // into a rollback.
    store.set_commit_handler([this]() {
      commits++;
      return 0;
    });
    // The update hook fires once for each row inserted, updated or deleted.
    store.set_update_handler([this](int, const char*, const char*, long long int) { rowChanges++; });
  }

  // The query runs in another process on the same file, so it sees only committed data.
  std::string cli(const std::string& sql) { return sqliteCli(path, sql); }

  bool logged(const std::string& part) const { return log.has(LOG_ERR_LVL, part); }

  /// A row of the parent saved and forgotten, for tests that need something stored.
  int64_t storeRow(const char* parent, const char* name)
  {
    TestSettings settings(store);
    settings.setField(settings.name, std::string(name));
    // Multiple instances are allowed, so rows stored earlier for the same parent survive; tests
    // use this to set up several rows per parent.
    EXPECT_TRUE(Error::succeeded(settings.saveToStore(parent, true)));
    return settings.rowid;
  }

  LogCapture log;
  ScopedTempDir tempDir{"persistent_params_test"};
  std::string path;
  KvParamStore store;
  int commits = 0;
  int rowChanges = 0;
};

// An equal value must return false and leave the object clean, while a different one must return
// true, assign, and mark it dirty.
template <typename T> void expectSetFieldTracksChange(ParamStore& store, T initial, T changed)
{
  TestSettings settings(store);
  T field = initial;
  EXPECT_FALSE(settings.setField(field, initial));
  EXPECT_FALSE(settings.isDirty());
  EXPECT_TRUE(settings.setField(field, changed));
  EXPECT_EQ(changed, field);
  EXPECT_TRUE(settings.isDirty());
}

} // namespace

TEST_F(PersistentParamsTest, GeneratedColumnTexts)
{
  TestScene scene(store, 5);
  EXPECT_EQ("value FLOAT", PersistentParams::columnSql(*scene.fieldAt(0)));
  EXPECT_EQ("parentID TEXT", PersistentParams::columnSql(*scene.keyAt(0)));
  std::string sql = "x";
  // leadingComma puts a separator before the first key too.
  EXPECT_EQ(2u, scene.appendColumnList(sql, true, true, true));
  EXPECT_EQ("x, parentID=?, sceneNo=?", sql);
  sql.clear();
  EXPECT_EQ(1u, scene.appendColumnList(sql, false, false, false));
  EXPECT_EQ("value", sql);
  EXPECT_EQ(nullptr, scene.keyAt(2));
  EXPECT_EQ(nullptr, scene.fieldAt(1));
}

TEST_F(PersistentParamsTest, LoadCreatesMissingTableAndFirstSaveInserts)
{
  TestSettings settings(store);
  // On a missing table the prepare fails, the schema check creates the table and its index, and
  // the retried query finds no rows; the child hook still runs.
  ASSERT_TRUE(Error::succeeded(settings.loadFromStore("dev1")));
  EXPECT_EQ(0, settings.rowid);
  EXPECT_FALSE(settings.isDirty());
  EXPECT_EQ(1, settings.childLoads);
  EXPECT_EQ("TestSettings_parentIndex", cli("SELECT name FROM sqlite_master WHERE tbl_name='TestSettings' AND type='index';"));
  EXPECT_EQ("0", cli("SELECT count(*) FROM TestSettings;"));

  EXPECT_TRUE(settings.setField(settings.name, std::string("Kitchen")));
  EXPECT_TRUE(settings.setField(settings.level, 2.5));
  ASSERT_TRUE(Error::succeeded(settings.saveToStore("dev1", false)));
  EXPECT_NE(0, settings.rowid);
  EXPECT_FALSE(settings.isDirty());
  // count and zone keep their defaults of 0; rowid comes from last_insert_rowid.
  EXPECT_EQ(formatString("%lld|dev1|Kitchen|0|2.5|0", static_cast<long long>(settings.rowid)),
            cli("SELECT ROWID, parentID, name, count, level, zone FROM TestSettings;"));

  TestSettings reloaded(store);
  ASSERT_TRUE(Error::succeeded(reloaded.loadFromStore("dev1")));
  EXPECT_EQ(settings.rowid, reloaded.rowid);
  EXPECT_EQ("Kitchen", reloaded.name);
  EXPECT_DOUBLE_EQ(2.5, reloaded.level);
}

TEST_F(PersistentParamsTest, SetFieldMarksDirtyOnlyOnChange)
{
  expectSetFieldTracksChange<int64_t>(store, 1, -1);
  expectSetFieldTracksChange<bool>(store, false, true);
  // The changed values are the largest of their types, to show that std::common_type_t passes them
  // without conversion.
  expectSetFieldTracksChange<uint8_t>(store, 1, 255);
  expectSetFieldTracksChange<uint16_t>(store, 7, 65535);
  expectSetFieldTracksChange<int>(store, 0, 3);
  expectSetFieldTracksChange<uint32_t>(store, 0, 0xFFFFFFFF);
  expectSetFieldTracksChange<Mode>(store, Mode::off, Mode::on);
  // Doubles compare exactly, so a change of 0.0000001 counts as a change.
  expectSetFieldTracksChange<double>(store, 0.1, 0.1000001);
  expectSetFieldTracksChange<std::string>(store, "a", "b");
}

TEST_F(PersistentParamsTest, SaveAfterLoadUpdatesTheSameRow)
{
  int64_t stored = storeRow("dev1", "first");
  TestSettings settings(store);
  ASSERT_TRUE(Error::succeeded(settings.loadFromStore("dev1")));
  ASSERT_EQ(stored, settings.rowid);
  // 2 to the 40th, 1099511627776, shows that 64-bit values survive the round trip.
  settings.setField(settings.count, int64_t(1) << 40);
  // 70000 & 0xFFFF is 4464, which fits in uint16_t.
  settings.setField(settings.zone, uint16_t(70000 & 0xFFFF));
  // The rowid is known after the load, so the save is an UPDATE of the same row.
  ASSERT_TRUE(Error::succeeded(settings.saveToStore("dev1", false)));
  EXPECT_EQ(stored, settings.rowid);
  EXPECT_EQ(formatString("%lld|first|1099511627776|4464", static_cast<long long>(stored)),
            cli("SELECT ROWID, name, count, zone FROM TestSettings;"));
}

TEST_F(PersistentParamsTest, ClassWithNewFieldWidensTableAndReadsNullForOldRows)
{
  int64_t stored = storeRow("dev1", "old row");
  WiderSettings wider(store);
  // loadSql names "extra", which the table lacks: the prepare fails, checkAndUpdateSchema adds the
  // column, and the retry succeeds.
  ASSERT_TRUE(Error::succeeded(wider.loadFromStore("dev1")));
  EXPECT_EQ(stored, wider.rowid);
  EXPECT_EQ("old row", wider.name);
  EXPECT_EQ("unset", wider.extra);   // NULL in the new column left the member alone
  EXPECT_FALSE(wider.isDirty());
  // The new column is appended after the existing ones.
  EXPECT_EQ("parentID,name,count,level,zone,extra",
            cli("SELECT group_concat(name) FROM pragma_table_info('TestSettings');"));
  wider.setField(wider.extra, std::string("now stored"));
  ASSERT_TRUE(Error::succeeded(wider.saveToStore("dev1", false)));
  EXPECT_EQ("old row|now stored", cli("SELECT name, extra FROM TestSettings;"));
  // The save after loading updates the row, so the count stays at 1.
  EXPECT_EQ("1", cli("SELECT count(*) FROM TestSettings;"));
}

TEST_F(PersistentParamsTest, InsertOfWiderClassWidensTableToo)
{
  storeRow("dev1", "old row");
  WiderSettings wider(store);
  wider.setField(wider.extra, std::string("fresh"));
  // The insert path widens the table too; the old dev1 row holds NULL in extra, which the command
  // line prints as empty.
  ASSERT_TRUE(Error::succeeded(wider.saveToStore("dev2", false)));
  EXPECT_EQ("dev1|\ndev2|fresh", cli("SELECT parentID, extra FROM TestSettings ORDER BY parentID;"));
}

TEST_F(PersistentParamsTest, LoadTakesFirstRowAndNextSaveRemovesTheOthers)
{
  storeRow("dev1", "first");
  storeRow("dev1", "second");
  storeRow("dev2", "unrelated");
  TestSettings settings(store);
  ASSERT_TRUE(Error::succeeded(settings.loadFromStore("dev1")));
  EXPECT_EQ("first", settings.name);
  settings.setField(settings.count, int64_t(9));
  // The single-instance save deletes the second dev1 row inside its transaction and leaves dev2
  // alone.
  ASSERT_TRUE(Error::succeeded(settings.saveToStore("dev1", false)));
  EXPECT_EQ("dev1|first|9\ndev2|unrelated|0", cli("SELECT parentID, name, count FROM TestSettings ORDER BY parentID;"));
}

TEST_F(PersistentParamsTest, WithoutParentTheTableHoldsOneRow)
{
  TestSettings first(store);
  first.setField(first.name, std::string("first"));
  // Without a parent, parentID stays NULL and the cleanup deletes every other row of the table, so
  // second replaces first.
  ASSERT_TRUE(Error::succeeded(first.saveToStore(nullptr, false)));
  TestSettings second(store);
  second.setField(second.name, std::string("second"));
  ASSERT_TRUE(Error::succeeded(second.saveToStore(nullptr, false)));
  EXPECT_EQ("1|second", cli("SELECT parentID IS NULL, name FROM TestSettings;"));
}

TEST_F(PersistentParamsTest, MultipleInstancesKeepTheirSiblings)
{
  for (int number = 1; number <= 3; number++) {
    TestScene scene(store, number);
    scene.setField(scene.value, number * 10.0);
    // With multiple instances allowed no cleanup runs, so the parent ends up with three rows.
    ASSERT_TRUE(Error::succeeded(scene.saveToStore("42", true)));
  }
  TestScene changed(store, 2);
  ASSERT_TRUE(Error::succeeded(changed.loadFromStore("42")));   // the first row of the parent
  // readRow overwrites the 2 given to the constructor.
  EXPECT_EQ(1, changed.sceneNo);
  changed.setField(changed.value, 11.0);
  // The update touches only the loaded row by ROWID, leaving scenes 2 and 3 as they were.
  ASSERT_TRUE(Error::succeeded(changed.saveToStore("42", true)));
  EXPECT_EQ("1|11.0\n2|20.0\n3|30.0", cli("SELECT sceneNo, value FROM TestScenes WHERE parentID='42' ORDER BY sceneNo;"));

  auto all = changed.newLoadAllQuery("42");
  ASSERT_TRUE(all);
  std::vector<int> numbers;
  for (auto row = all->begin(); row != all->end(); ++row) {
    TestScene scene(store, 0);
    int index = 0;
    // Each row starts at index 0, the same as loadFromStore uses; readRow takes a null flags
    // pointer here.
    scene.readRow(row, index, nullptr);
    numbers.push_back(scene.sceneNo);
  }
  EXPECT_EQ((std::vector<int>{1, 2, 3}), numbers);
}

TEST_F(PersistentParamsTest, CleanObjectRunsNoSqlButSavesItsChildren)
{
  storeRow("dev1", "stored");
  TestSettings settings(store);
  ASSERT_TRUE(Error::succeeded(settings.loadFromStore("dev1")));
  // The hooks are installed after the load, so only the save is observed.
  watchStatements();
  ASSERT_TRUE(Error::succeeded(settings.saveToStore("dev1", false)));
  // No transaction was opened, so the commit hook never fired.
  EXPECT_EQ(0, commits);
  EXPECT_EQ(0, rowChanges);
  EXPECT_EQ(1, settings.childSaves);
}

TEST_F(PersistentParamsTest, DeleteForgetsRowAndNextSaveInsertsAnew)
{
  storeRow("dev1", "stored");
  TestSettings settings(store);
  ASSERT_TRUE(Error::succeeded(settings.loadFromStore("dev1")));
  // Marked dirty to show that deleting clears the flag.
  settings.setDirty();
  ASSERT_TRUE(Error::succeeded(settings.deleteFromStore()));
  EXPECT_EQ(0, settings.rowid);
  EXPECT_FALSE(settings.isDirty());
  EXPECT_EQ(1, settings.childDeletes);
  EXPECT_EQ("0", cli("SELECT count(*) FROM TestSettings;"));
  settings.setField(settings.name, std::string("again"));
  // rowid is 0 after the delete, so the save inserts a new row.
  ASSERT_TRUE(Error::succeeded(settings.saveToStore("dev1", false)));
  EXPECT_NE(0, settings.rowid);
  EXPECT_EQ("again", cli("SELECT name FROM TestSettings;"));
}

TEST_F(PersistentParamsTest, DeletingAnObjectWithoutRowRunsNoSqlButDeletesChildren)
{
  storeRow("dev1", "stored");
  watchStatements();
  TestSettings never(store);
  // With rowid 0 no DELETE runs, but the child hook still does.
  ASSERT_TRUE(Error::succeeded(never.deleteFromStore()));
  EXPECT_EQ(0, commits);
  EXPECT_EQ(0, rowChanges);
  EXPECT_EQ(1, never.childDeletes);
  EXPECT_EQ("1", cli("SELECT count(*) FROM TestSettings;"));
}

TEST_F(PersistentParamsTest, FailedInsertKeepsTheStoredRow)
{
  storeRow("dev1", "stored");
  // Every insert into the table is now aborted with the message 'refused', which SQLite reports as
  // SQLITE_CONSTRAINT, code 19.
  ASSERT_EQ(SQLITE_OK, store.execute("CREATE TRIGGER refuseInsert BEFORE INSERT ON TestSettings "
                                     "BEGIN SELECT RAISE(ABORT, 'refused'); END;"));
  TestSettings fresh(store);   // not loaded: its save first clears the parent's rows
  fresh.setField(fresh.name, std::string("replacement"));
  // The cleanup deletes dev1's stored row inside the transaction, the insert then fails, and the
  // rollback brings the row back.
  ErrorPtr err = fresh.saveToStore("dev1", false);
  ASSERT_TRUE(Error::notOK(err));
  EXPECT_EQ("refused (SQLite3:19)", err->description());
  EXPECT_TRUE(fresh.isDirty());
  EXPECT_EQ(0, fresh.rowid);
  // The failed row write returns before saveChildObjects.
  EXPECT_EQ(0, fresh.childSaves);
  EXPECT_EQ("dev1|stored", cli("SELECT parentID, name FROM TestSettings;"));
  EXPECT_TRUE(logged("saveToStore: INSERT OR REPLACE INTO TestSettings (parentID, name, count, level, zone) "
                     "VALUES (?, ?, ?, ?, ?) - failed: refused (SQLite3:19)"));

  ASSERT_EQ(SQLITE_OK, store.execute("DROP TRIGGER refuseInsert"));
  // The object is still dirty, so this save runs the whole transaction again and succeeds.
  ASSERT_TRUE(Error::succeeded(fresh.saveToStore("dev1", false)));   // still dirty, so it tries again
  EXPECT_EQ("dev1|replacement", cli("SELECT parentID, name FROM TestSettings;"));
}

TEST_F(PersistentParamsTest, FailedUpdateKeepsTheOtherRows)
{
  storeRow("dev1", "first");
  storeRow("dev1", "second");
  TestSettings settings(store);
  ASSERT_TRUE(Error::succeeded(settings.loadFromStore("dev1")));
  ASSERT_EQ(SQLITE_OK, store.execute("CREATE TRIGGER refuseUpdate BEFORE UPDATE ON TestSettings "
                                     "BEGIN SELECT RAISE(ABORT, 'refused'); END;"));
  settings.setField(settings.name, std::string("changed"));
  // The cleanup had deleted the second row before the UPDATE was aborted; the rollback restores
  // it.
  ErrorPtr err = settings.saveToStore("dev1", false);
  ASSERT_TRUE(Error::notOK(err));
  EXPECT_TRUE(settings.isDirty());
  EXPECT_EQ("first\nsecond", cli("SELECT name FROM TestSettings ORDER BY ROWID;"));
  EXPECT_TRUE(logged("saveToStore: UPDATE TestSettings SET parentID=?, name=?, count=?, level=?, zone=? "
                     "WHERE ROWID=? - failed: refused (SQLite3:19)"));
}

TEST_F(PersistentParamsTest, ClosedStoreReportsErrorsAndLeavesObjectAsItWas)
{
  // The store is closed before the object exists, so every operation below fails.
  store.finalizeAndDisconnect();
  TestSettings settings(store);
  settings.setDirty();
  ErrorPtr err = settings.loadFromStore("dev1");
  ASSERT_TRUE(Error::notOK(err));
  // Code 21 is SQLITE_MISUSE.
  EXPECT_EQ("database is not open (SQLite3:21)", err->description());
  EXPECT_TRUE(settings.isDirty());
  EXPECT_EQ(0, settings.childLoads);
  EXPECT_TRUE(logged("newLoadAllQuery: SELECT ROWID, parentID, name, count, level, zone FROM TestSettings "
                     "WHERE parentID=? - failed: database is not open (SQLite3:21)"));
  EXPECT_TRUE(Error::notOK(settings.saveToStore("dev1", false)));
  EXPECT_TRUE(settings.isDirty());
  EXPECT_EQ(0, settings.childSaves);
  // A forced rowid makes the delete attempt SQL; rowid still ends at 0, and the children are not
  // deleted after the failure.
  settings.rowid = 5;
  EXPECT_TRUE(Error::notOK(settings.deleteFromStore()));
  EXPECT_EQ(0, settings.rowid);
  EXPECT_EQ(0, settings.childDeletes);
  EXPECT_TRUE(logged("deleteFromStore: table=TestSettings, ROWID=5 - failed: database is not open (SQLite3:21)"));
}

TEST_F(PersistentParamsTest, FailingRowStepsBecomeErrorResults)
{
  for (int number = 1; number <= 2; number++) {
    TestScene scene(store, number);
    scene.setDirty();
    ASSERT_TRUE(Error::succeeded(scene.saveToStore("42", true)));
  }
  storeRow("dev1", "stored");
  // A second connection on the same file, used to lock it.
  sqlite3pp::database other(path.c_str());
  TestSettings settings(store);
  settings.childLoader = [&]() {
    // The exclusive transaction on the other connection makes reads through the store fail with
    // SQLITE_BUSY while the rows are stepped.
    other.execute("BEGIN EXCLUSIVE");   // the children's rows can no longer be read
    TestScene templateScene(store, 0);
    auto scenes = templateScene.newLoadAllQuery("42");
    if (!scenes) return store.error();
    // Stepping alone raises; the body has nothing to do.
    for (auto row = scenes->begin(); row != scenes->end(); ++row) {
    }
    return ErrorPtr();
  };
  ErrorPtr err;
  // The exception raised while the child hook walks its query leaves loadFromStore as an error
  // result.
  EXPECT_NO_THROW(err = settings.loadFromStore("dev1"));
  ASSERT_TRUE(Error::notOK(err));
  EXPECT_TRUE(err->isError(SQLite3Error::domain(), SQLITE_BUSY)) << err->description();

  settings.childLoader = nullptr;
  // While the lock is held, reading the object's own first row fails as well.
  EXPECT_NO_THROW(err = settings.loadFromStore("dev1"));   // its own row cannot be read either
  EXPECT_TRUE(err->isError(SQLite3Error::domain(), SQLITE_BUSY)) << err->description();
  other.execute("ROLLBACK");
  // Once the other connection rolls back, the same load succeeds.
  EXPECT_TRUE(Error::succeeded(settings.loadFromStore("dev1")));
  EXPECT_EQ("stored", settings.name);
}

// MARK: values travel as parameters, never as SQL text

namespace {

struct HostileCase
{
  const char* name;
  // Each text contains quotes, comment markers, a statement separator, format specifiers or
  // non-ASCII bytes.
  const char* text;          // used as parent identifier and as stored value
};

// Lets gtest print the case name rather than the raw text.
void PrintTo(const HostileCase& c, std::ostream* os)
{
  *os << c.name;
}

class HostileTextTest : public PersistentParamsTest, public ::testing::WithParamInterface<HostileCase> {};

} // namespace

TEST_P(HostileTextTest, RoundTripsUnchangedAndTouchesNothingElse)
{
  const std::string text = GetParam().text;
  // This row and the Other table must come through every operation on the text untouched.
  int64_t victim = storeRow("dev1", "victim");
  ASSERT_EQ(SQLITE_OK, store.execute("CREATE TABLE Other (v); INSERT INTO Other VALUES ('safe');"));

  TestSettings settings(store);
  ASSERT_TRUE(Error::succeeded(settings.loadFromStore(text.c_str())));
  // The text matches no parent, so any row found here would have come from matching another
  // parent.
  EXPECT_EQ(0, settings.rowid) << "loaded a row of another parent";
  settings.setField(settings.name, text);
  ASSERT_TRUE(Error::succeeded(settings.saveToStore(text.c_str(), false)));
  // Comparing hex forms checks the stored parent and value byte for byte, UTF-8 included.
  EXPECT_EQ(hexOf(text) + "|" + hexOf(text),
            cli(formatString("SELECT hex(parentID), hex(name) FROM TestSettings WHERE ROWID=%lld;",
                             static_cast<long long>(settings.rowid))));

  TestSettings reloaded(store);
  ASSERT_TRUE(Error::succeeded(reloaded.loadFromStore(text.c_str())));
  EXPECT_EQ(settings.rowid, reloaded.rowid);
  EXPECT_EQ(text, reloaded.name);
  reloaded.setField(reloaded.count, int64_t(1));
  ASSERT_TRUE(Error::succeeded(reloaded.saveToStore(text.c_str(), false)));
  // The delete goes by ROWID; together with the load and update, this exercises every statement
  // with the text bound.
  ASSERT_TRUE(Error::succeeded(reloaded.deleteFromStore()));

  // Only the victim row remains after the text's row was deleted.
  EXPECT_EQ(formatString("%lld|dev1|victim", static_cast<long long>(victim)),
            cli("SELECT ROWID, parentID, name FROM TestSettings;"));
  EXPECT_EQ("safe", cli("SELECT v FROM Other;"));
}

INSTANTIATE_TEST_SUITE_P(
  Texts, HostileTextTest,
  ::testing::Values(HostileCase{"Apostrophe", "O'Neil's lamp"},
                    HostileCase{"AlwaysTrue", "x' OR '1'='1"},
                    HostileCase{"DropTable", "'; DROP TABLE Other; --"},
                    HostileCase{"CommentOut", "dev1' --"},
                    HostileCase{"DoubleQuotes", "\"parentID\"=\"parentID\""},
                    HostileCase{"Utf8AndPercent", "Küche %s %d ?"}),
  [](const ::testing::TestParamInfo<HostileCase>& info) { return std::string(info.param.name); });

// MARK: interrupted saving

TEST_F(PersistentParamsTest, KilledWhileSavingLeavesLastSavedSettings)
{
  // The parent's connection is closed, so only the child writes to the file.
  store.finalizeAndDisconnect();
  int progress[2];
  ASSERT_EQ(0, pipe(progress));
  pid_t child = fork();
  ASSERT_NE(-1, child);
  if (child == 0) {
    // saves ever new values, reporting each completed save, until it is killed
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    close(progress[0]);
    KvParamStore childStore;
    if (Error::notOK(childStore.openAndMigrate(path.c_str(), 3, 3, false))) _exit(2);
    TestSettings settings(childStore);
    // The result is ignored; the first save either updates an existing dev1 row or inserts one.
    settings.loadFromStore("dev1");
    for (int64_t i = 1; i < 1000000; i++) {
      settings.setField(settings.count, i);
      settings.setField(settings.name, formatString("value %lld", static_cast<long long>(i)));
      // Distinct exit codes 2, 3 and 4 tell which step failed when the child ends by itself.
      if (Error::notOK(settings.saveToStore("dev1", false))) _exit(3);
      // A number is reported only after saveToStore succeeded, so the reported save has been
      // committed.
      if (write(progress[1], &i, sizeof(i)) != sizeof(i)) _exit(4);
    }
    _exit(0);
  }
  close(progress[1]);
  int64_t lastReported = 0;
  // Reads until at least 50 saves are reported; a failed read, as when the child has exited, ends
  // the loop too.
  while (lastReported < 50 && read(progress[0], &lastReported, sizeof(lastReported)) == sizeof(lastReported)) {
  }
  // The kill lands at an arbitrary point in the child's save loop.
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  close(progress[0]);
  // A child that exited by itself failed a step, shown by its exit code.
  ASSERT_TRUE(WIFSIGNALED(status)) << "child ended by itself with " << WEXITSTATUS(status);

  KvParamStore reopened;
  ErrorPtr err = reopened.openAndMigrate(path.c_str(), 3, 3, false);
  ASSERT_TRUE(Error::succeeded(err)) << err->description();
  TestSettings settings(reopened);
  ASSERT_TRUE(Error::succeeded(settings.loadFromStore("dev1")));
  // the save under way when the kill came may or may not have completed, but never half
  EXPECT_GE(settings.count, lastReported);
  // count and name were written in one transaction, so they must belong to the same iteration.
  EXPECT_EQ(formatString("value %lld", static_cast<long long>(settings.count)), settings.name);
  // Every save ran the single-instance cleanup, so exactly one row remains.
  EXPECT_EQ("1", cli("SELECT count(*) FROM TestSettings;"));
  // The file must pass SQLite's integrity check after the kill.
  EXPECT_EQ("ok", cli("PRAGMA integrity_check;"));
}
