/*
 * Tests the sqlite3pp wrapper and its SQL-function extension against a real database file. Each
 * test gets a fresh file in a temporary directory, so nothing is shared between tests. The tests
 * check the return codes and exceptions the layer promises: misuse on a closed handle, throwing
 * only from constructors, and which error prepare reports after a failed step. They also check how
 * rows, bindings, transactions, hooks and user functions behave. countRows is the one shared
 * helper and reads a single count through a query.
 */
#include "rukutils/sqlite3pp.hpp"
#include "rukutils/sqlite3pp_ext.hpp"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "temp_dir.hpp"

using namespace sqlite3pp;

namespace {

class SqliteLayerTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    // The file is only named here; each test creates it when it first connects.
    path = tempDir.pathOf("layer.sqlite3");
  }

  ruk::ScopedTempDir tempDir{"sqlite3pp_test"};
  // Initialised from tempDir, so it depends on tempDir being declared first.
  const std::string dir = tempDir.path();
  std::string path;
};

int countRows(database& db, const char* table)
{
  query q(db, (std::string("SELECT count(*) FROM ") + table).c_str());
  // count(*) always yields exactly one row, so dereferencing begin() is valid. The table name is
  // pasted in unquoted, so only plain names work.
  return (*q.begin()).get<int>(0);
}

} // namespace

TEST_F(SqliteLayerTest, ConnectReplacesOpenHandleAndReconnectsToSameFile)
{
  database db;
  ASSERT_EQ(SQLITE_OK, db.connect(path.c_str()));
  ASSERT_EQ(SQLITE_OK, db.execute("CREATE TABLE t (x INTEGER); INSERT INTO t VALUES (1);"));
  // Reconnecting to the same file keeps the table and row written through the first handle, so the
  // count is 1.
  ASSERT_EQ(SQLITE_OK, db.connect(path.c_str()));   // the old handle is closed first
  EXPECT_EQ(1, countRows(db, "t"));
  EXPECT_EQ(SQLITE_OK, db.disconnect());
  // A second disconnect on a closed handle still reports success.
  EXPECT_EQ(SQLITE_OK, db.disconnect());   // already closed
}

TEST_F(SqliteLayerTest, DisconnectWithPreparedStatementIsRefusedAndKeepsHandle)
{
  database db(path.c_str());
  query q(db, "SELECT 1");
  // A statement still open makes closing fail with BUSY, and the handle stays usable, as the next
  // execute shows.
  EXPECT_EQ(SQLITE_BUSY, db.disconnect());
  EXPECT_EQ(SQLITE_OK, db.execute("CREATE TABLE stillOpen (x)"));
  q.finish();
  EXPECT_EQ(SQLITE_OK, db.disconnect());
}

TEST_F(SqliteLayerTest, ClosedDatabaseAnswersMisuseWithoutCrashing)
{
  database db;
  EXPECT_EQ(SQLITE_MISUSE, db.execute("SELECT 1"));
  EXPECT_EQ(SQLITE_MISUSE, db.executef("SELECT %d", 1));
  EXPECT_EQ(SQLITE_MISUSE, db.error_code());
  EXPECT_STREQ("database is not open", db.error_msg());
  EXPECT_EQ(0, db.last_insert_rowid());
  command c(db);
  EXPECT_EQ(SQLITE_MISUSE, c.prepare("SELECT 1"));
  EXPECT_EQ(SQLITE_MISUSE, c.execute());
  // A query constructor has no return code, so it reports the closed database by throwing.
  EXPECT_THROW(query closedQuery(db, "SELECT 1"), database_error);
}

TEST_F(SqliteLayerTest, ConstructorsRaiseOnlyWhenTheyCannotReport)
{
  try {
    // Opening fails because the directory does not exist, and the constructor can only throw.
    database bad((dir + "/missing/dir/x.sqlite3").c_str());
    FAIL() << "opened a file in a missing directory";
  }
  catch (const database_error& e) {
    EXPECT_STREQ("can't connect database", e.what());
  }
  database db(path.c_str());
  try {
    // The exception carries SQLite's own message, checked below for "syntax error".
    command broken(db, "CREATE TABL oops");
    FAIL() << "prepared broken SQL";
  }
  catch (const database_error& e) {
    EXPECT_NE(nullptr, std::strstr(e.what(), "syntax error")) << e.what();
  }
}

TEST_F(SqliteLayerTest, PrepareAfterFailedStepReturnsThatStepsError)
{
  database db(path.c_str());
  ASSERT_EQ(SQLITE_OK, db.execute("CREATE TABLE u (x INTEGER UNIQUE); INSERT INTO u VALUES (1);"));
  command insert(db, "INSERT INTO u VALUES (1)");
  // The second row with value 1 breaks the UNIQUE constraint.
  EXPECT_EQ(SQLITE_CONSTRAINT, insert.execute());
  // Prepare returns the failed step's code even though the new SQL is valid, and it leaves no
  // statement prepared.
  EXPECT_EQ(SQLITE_CONSTRAINT, insert.prepare("INSERT INTO u VALUES (2)"));
  EXPECT_EQ(SQLITE_MISUSE, insert.execute());   // nothing was prepared
  EXPECT_EQ(1, countRows(db, "u"));
  EXPECT_EQ(SQLITE_OK, insert.prepare("INSERT INTO u VALUES (2)"));
  EXPECT_EQ(SQLITE_OK, insert.execute());
  // Only row 1 exists before, since the failed insert added nothing, so the new row gets rowid 2.
  EXPECT_EQ(2, db.last_insert_rowid());
}

TEST_F(SqliteLayerTest, CommandExecuteReportsRowOfSelect)
{
  database db(path.c_str());
  command select(db, "SELECT 42");
  // execute returns ROW for a SELECT rather than OK, so callers of execute must accept both.
  EXPECT_EQ(SQLITE_ROW, select.execute());
}

TEST_F(SqliteLayerTest, ExecuteAllRunsEveryStatement)
{
  database db(path.c_str());
  command script(db, "CREATE TABLE s (x INTEGER);INSERT INTO s VALUES (7);");
  // Both statements of the one string run, giving one row in s.
  EXPECT_EQ(SQLITE_OK, script.execute_all());
  EXPECT_EQ(1, countRows(db, "s"));
  // trailing blanks hold no further statement
  command spaced(db, "INSERT INTO s VALUES (8);  \n ");
  EXPECT_EQ(SQLITE_OK, spaced.execute_all());
  EXPECT_EQ(2, countRows(db, "s"));
}

TEST_F(SqliteLayerTest, ExecuteAllStopsAtFailingStatementAndKeepsEarlierEffects)
{
  database db(path.c_str());
  command script(db, "CREATE TABLE first (x INTEGER);INSERT INTO nowhere VALUES (1);CREATE TABLE never (x);");
  // The INSERT into a missing table fails, so the script stops there with ERROR.
  EXPECT_EQ(SQLITE_ERROR, script.execute_all());
  EXPECT_NE(nullptr, std::strstr(db.error_msg(), "no such table")) << db.error_msg();
  // counting "first" succeeds with 0, which proves the statement before the failure kept its
  // effect.
  EXPECT_EQ(0, countRows(db, "first"));
  EXPECT_EQ(SQLITE_OK, script.finish());
  // The statement after the failure never ran, so the table is missing.
  EXPECT_EQ(SQLITE_ERROR, db.execute("SELECT * FROM never"));
}

TEST_F(SqliteLayerTest, ExecuteAllEndsWithRowCodeAtSelect)
{
  database db(path.c_str());
  command script(db, "CREATE TABLE r (x);SELECT 1;CREATE TABLE after (x);");
  // A SELECT in the middle ends execute_all with ROW, and the statements after it are not run.
  EXPECT_EQ(SQLITE_ROW, script.execute_all());
  script.finish();
  EXPECT_EQ(SQLITE_ERROR, db.execute("SELECT * FROM after"));
}

TEST_F(SqliteLayerTest, IteratorWalksRowsAndEqualsEndWhenDone)
{
  database db(path.c_str());
  ASSERT_EQ(SQLITE_OK, db.execute("CREATE TABLE w (x INTEGER); INSERT INTO w VALUES (1), (2), (3);"));
  query q(db, "SELECT x FROM w ORDER BY x");
  std::vector<int> seen;
  auto it = q.begin();
  // Each ++ steps the statement once; the iterator compares equal to end after the last row.
  for (; it != q.end(); ++it) seen.push_back(it->get<int>(0));
  EXPECT_EQ((std::vector<int>{1, 2, 3}), seen);
  EXPECT_TRUE(it == q.end());
  query empty(db, "SELECT x FROM w WHERE x > 10");
  // With no matching row, begin() already equals end().
  EXPECT_TRUE(empty.begin() == empty.end());
}

TEST_F(SqliteLayerTest, FailingStepRaisesFromIterator)
{
  database db(path.c_str());
  ASSERT_EQ(SQLITE_OK, db.execute("CREATE TABLE l (x); INSERT INTO l VALUES (1);"));
  query q(db, "SELECT x FROM l");
  database other(path.c_str());
  // The other connection's exclusive lock makes stepping the SELECT fail with BUSY, which begin()
  // turns into an exception.
  ASSERT_EQ(SQLITE_OK, other.execute("BEGIN EXCLUSIVE"));
  EXPECT_THROW(q.begin(), database_error);
  EXPECT_EQ(SQLITE_BUSY, db.error_code());
  // Ends the other connection's lock before both connections close.
  other.execute("ROLLBACK");
}

TEST_F(SqliteLayerTest, NullableColumnReads)
{
  database db(path.c_str());
  ASSERT_EQ(SQLITE_OK, db.execute("CREATE TABLE n (a, b, c); INSERT INTO n VALUES (NULL, 0, 'text');"));
  query q(db, "SELECT a, b, c FROM n");
  auto row = q.begin();
  ASSERT_TRUE(row != q.end());
  EXPECT_EQ(SQLITE_NULL, row->column_type(0));
  uint32_t untouched = 77;
  // A NULL column returns false and leaves the target at 77.
  EXPECT_FALSE(row->getIfNotNull(0, untouched));
  EXPECT_EQ(77u, untouched);
  uint32_t zero = 77;
  // 0 is a value, not NULL, so the read succeeds and overwrites the 77.
  EXPECT_TRUE(row->getIfNotNull(1, zero));
  EXPECT_EQ(0u, zero);
  bool flag = true;
  EXPECT_TRUE(row->getIfNotNull(1, flag));
  EXPECT_FALSE(flag);
  // The default is used only for NULL; column 1 holds 0 and returns it.
  EXPECT_EQ(-5, row->getWithDefault(0, -5));
  EXPECT_EQ(0, row->getWithDefault(1, -5));
  // A NULL read as std::string gives an empty string, and read as const char* gives null.
  EXPECT_EQ(std::string(), row->get<std::string>(0));   // NULL text does not crash
  EXPECT_EQ(nullptr, row->get<const char*>(0));
  EXPECT_EQ("text", row->get<std::string>(2));
}

TEST_F(SqliteLayerTest, IntegerReadsKeepTheLowBitsOfTheTarget)
{
  database db(path.c_str());
  query q(db, "SELECT 70000, 300, 4294967295, -1, 1.5");
  auto row = q.begin();
  // Only low bits survive: 70000 - 65536 = 4464, and 300 - 256 = 44.
  EXPECT_EQ(4464, row->get<uint16_t>(0));
  EXPECT_EQ(44, row->get<uint8_t>(1));
  EXPECT_EQ(4294967295u, row->get<uint32_t>(2));
  EXPECT_EQ(4294967295LL, row->get<int64_t>(2));
  // -1 read as uint64_t keeps all 64 bits set.
  EXPECT_EQ(UINT64_MAX, row->get<uint64_t>(3));
  EXPECT_DOUBLE_EQ(1.5, row->get<double>(4));
}

TEST_F(SqliteLayerTest, BindingsRoundTrip)
{
  database db(path.c_str());
  ASSERT_EQ(SQLITE_OK, db.execute("CREATE TABLE b (i, d, l, t, n, u, bl)"));
  command insert(db, "INSERT INTO b VALUES (?, ?, ?, ?, ?, ?, ?)");
  char text[] = "copied";
  EXPECT_EQ(SQLITE_OK, insert.bind(1, 5));
  EXPECT_EQ(SQLITE_OK, insert.bind(2, 2.25));
  EXPECT_EQ(SQLITE_OK, insert.bind(3, 1LL << 40));
  // false means not static: SQLite copies the text now.
  EXPECT_EQ(SQLITE_OK, insert.bind(4, text, false));
  // The stored value still reads "copied" below, because the source was copied at bind time.
  std::memcpy(text, "CHANGE", 6);   // a copied text is no longer the source's
  EXPECT_EQ(SQLITE_OK, insert.bind(5));
  // An unsigned 32-bit value is bound so that it reads back as 4294967295, not -1.
  EXPECT_EQ(SQLITE_OK, insert.bind(6, uint32_t(0xFFFFFFFF)));   // stays positive
  const char blob[3] = {1, 0, 2};
  // The blob holds a zero byte and still reads back with length 3.
  EXPECT_EQ(SQLITE_OK, insert.bind(7, blob, 3, false));
  // The statement has only 7 parameters, so index 8 is out of range.
  EXPECT_EQ(SQLITE_RANGE, insert.bind(8, 1));
  EXPECT_EQ(SQLITE_OK, insert.execute());
  query q(db, "SELECT i, d, l, t, n, u, length(bl) FROM b");
  auto row = q.begin();
  EXPECT_EQ(5, row->get<int>(0));
  EXPECT_DOUBLE_EQ(2.25, row->get<double>(1));
  EXPECT_EQ(1LL << 40, row->get<long long int>(2));
  EXPECT_EQ("copied", row->get<std::string>(3));
  EXPECT_EQ(SQLITE_NULL, row->column_type(4));
  EXPECT_EQ(4294967295LL, row->get<int64_t>(5));
  EXPECT_EQ(3, row->get<int>(6));
}

TEST_F(SqliteLayerTest, NamedBindingsAndCursors)
{
  database db(path.c_str());
  ASSERT_EQ(SQLITE_OK, db.execute("CREATE TABLE c (a, b, t)"));
  command insert(db, "INSERT INTO c VALUES (:a, :b, :t)");
  // The cursor binds consecutive parameters starting at index 1: 1, 2.5 and "x".
  bind_cursor(insert, 1) << 1 << 2.5 << std::string("x");
  EXPECT_EQ(SQLITE_OK, insert.execute());
  // reset keeps the bindings, so :b is still 2.5 for the second row.
  insert.reset();
  EXPECT_EQ(SQLITE_OK, insert.bind(":a", 3));
  // true marks the literal as static; SQLite may keep the pointer because a literal lives for the
  // whole program.
  EXPECT_EQ(SQLITE_OK, insert.bind(":t", "y", true));
  // An unknown parameter name gives RANGE.
  EXPECT_EQ(SQLITE_RANGE, insert.bind(":missing", 1));
  EXPECT_EQ(SQLITE_OK, insert.execute());
  query q(db, "SELECT a, b, t FROM c ORDER BY a");
  auto it = q.begin();
  int a = 0;
  double b = 0;
  std::string t;
  // Reads consecutive columns starting at column 0, converting each to the target's type.
  query::column_cursor(*it, 0) >> a >> b >> t;
  EXPECT_EQ(1, a);
  EXPECT_DOUBLE_EQ(2.5, b);
  EXPECT_EQ("x", t);
  ++it;
  query::column_cursor(*it, 0) >> a >> b >> t;
  EXPECT_EQ(3, a);
  EXPECT_DOUBLE_EQ(2.5, b);   // bindings stay across reset
  EXPECT_EQ("y", t);
}

TEST_F(SqliteLayerTest, TransactionCommitsRollsBackAndEndsOnDestruction)
{
  database db(path.c_str());
  ASSERT_EQ(SQLITE_OK, db.execute("CREATE TABLE x (v)"));
  {
    // A transaction left without commit rolls back on destruction, so row 1 is discarded.
    transaction t(db);
    db.execute("INSERT INTO x VALUES (1)");
  }   // rolled back
  {
    // With true, destruction commits, so row 2 is kept.
    transaction t(db, true);
    db.execute("INSERT INTO x VALUES (2)");
  }   // committed
  {
    transaction t(db, false, true);
    db.execute("INSERT INTO x VALUES (3)");
    EXPECT_EQ(SQLITE_OK, t.commit());
    // After an explicit commit the transaction is over, so a rollback is refused.
    EXPECT_EQ(SQLITE_MISUSE, t.rollback());
  }
  // Rows 2 and 3 survive.
  EXPECT_EQ(2, countRows(db, "x"));
  transaction outer(db);
  // A second transaction on a connection that already has one throws.
  EXPECT_THROW(transaction inner(db), database_error);   // no nesting
}

TEST_F(SqliteLayerTest, HandlersAreCalledAndUnregistered)
{
  database db(path.c_str());
  int commits = 0;
  int updates = 0;
  // Returning 0 lets each commit go ahead. In autocommit mode each of the two statements commits
  // once, so the count is 2.
  db.set_commit_handler([&]() { commits++; return 0; });
  db.set_update_handler([&](int, const char*, const char* table, long long int) {
    // Only changes to table h are counted, so the one INSERT gives 1.
    if (std::strcmp(table, "h") == 0) updates++;
  });
  ASSERT_EQ(SQLITE_OK, db.execute("CREATE TABLE h (v); INSERT INTO h VALUES (1);"));
  EXPECT_EQ(2, commits);
  EXPECT_EQ(1, updates);
  db.set_commit_handler(nullptr);
  db.set_authorize_handler([](int action, const char*, const char*, const char*, const char*) {
    // Denying DELETE fails the statement with SQLITE_AUTH.
    return action == SQLITE_DELETE ? SQLITE_DENY : SQLITE_OK;
  });
  EXPECT_EQ(SQLITE_AUTH, db.execute("DELETE FROM h"));
  db.set_authorize_handler(nullptr);
  EXPECT_EQ(SQLITE_OK, db.execute("INSERT INTO h VALUES (2)"));
  // With the commit handler removed, the later INSERT no longer counts.
  EXPECT_EQ(2, commits);
  EXPECT_EQ(SQLITE_OK, db.set_busy_timeout(10));
}

TEST_F(SqliteLayerTest, AttachQuotesItsNames)
{
  database db(path.c_str());
  std::string other = dir + "/it's.sqlite3";
  // A quote in both the file name and the schema name checks that attach quotes them; attaching
  // creates the file.
  ASSERT_EQ(SQLITE_OK, db.attach(other.c_str(), "o'x"));
  EXPECT_EQ(SQLITE_OK, db.execute("CREATE TABLE \"o'x\".t (v)"));
  EXPECT_EQ(SQLITE_OK, db.detach("o'x"));
  EXPECT_TRUE(std::filesystem::exists(other));
}

TEST_F(SqliteLayerTest, ScalarAndAggregateFunctions)
{
  database db(path.c_str());
  ext::function functions(db);
  ASSERT_EQ(SQLITE_OK, functions.create("twice", [](ext::context& c) { c.result(c.get_int(0) * 2); }, 1));
  // The same name again replaces the first function: twice(7) gives 7 * 3 = 21.
  ASSERT_EQ(SQLITE_OK, functions.create("twice", [](ext::context& c) { c.result(c.get_int(0) * 3); }, 1));
  // The thrown message becomes the statement's error, checked at the end.
  ASSERT_EQ(SQLITE_OK, functions.create("fails", [](ext::context&) { throw std::runtime_error("no luck"); }, 0));
  ext::aggregate aggregates(db);
  ASSERT_EQ(SQLITE_OK, aggregates.create(
                         "joined",
                         [](ext::context& c) {
                           // The zero-filled block holds one std::string pointer, which is null
                           // until the first row of the group allocates the string.
                           auto* text = static_cast<std::string**>(c.aggregate_data(sizeof(std::string*)));
                           if (!*text) *text = new std::string;
                           **text += c.get_string(0);
                         },
                         [](ext::context& c) {
                           auto* text = static_cast<std::string**>(c.aggregate_data(sizeof(std::string*)));
                           // With no rows the pointer is still null, and the result is an empty
                           // string.
                           c.result(*text ? **text : std::string());
                           // SQLite frees only the block, so the string it points to must be freed
                           // here.
                           delete *text;
                         },
                         1));
  ASSERT_EQ(SQLITE_OK, db.execute("CREATE TABLE f (v); INSERT INTO f VALUES ('a'), ('b');"));
  query q(db, "SELECT twice(7), (SELECT joined(v) FROM f)");
  auto row = q.begin();
  EXPECT_EQ(21, row->get<int>(0));   // the newer function replaced the older one
  EXPECT_EQ("ab", row->get<std::string>(1));
  // Ends this statement before the next query runs.
  q.finish();
  query failing(db, "SELECT fails()");
  // The guard's error makes stepping fail, and begin() throws.
  EXPECT_THROW(failing.begin(), database_error);
  EXPECT_STREQ("no luck", db.error_msg());
}
