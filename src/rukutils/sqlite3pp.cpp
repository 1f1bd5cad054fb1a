/*
 * Implements the thin SQLite layer. database owns the sqlite3 handle and checks it for null before
 * use. Statements keep a reference to their database and read its handle through connection(), so
 * a statement must not outlive its database. Registered callbacks live in the database's own
 * std::function members, and their addresses are handed to SQLite as user data, so static
 * trampolines can call them back. Failures come back as result codes; exceptions are raised only
 * by constructors, by row stepping in the query iterator and by starting a transaction.
 */
#include "rukutils/sqlite3pp.hpp"

#include <cstdarg>
#include <cstring>

namespace sqlite3pp {

namespace {

// A static string, so the pointer error_msg returns for a closed connection stays valid.
const char* const notOpenText = "database is not open";

// The user data is the address of the database member holding the handler, which is why that
// member must stay in place while it is registered.
int busyTrampoline(void* handler, int count)
{
  return (*static_cast<database::busy_handler*>(handler))(count);
}

int commitTrampoline(void* handler)
{
  return (*static_cast<database::commit_handler*>(handler))();
}

void rollbackTrampoline(void* handler)
{
  (*static_cast<database::rollback_handler*>(handler))();
}

void updateTrampoline(void* handler, int opcode, const char* dbname, const char* table, sqlite3_int64 rowid)
{
  (*static_cast<database::update_handler*>(handler))(opcode, dbname, table, rowid);
}

int authorizeTrampoline(void* handler, int action, const char* a, const char* b, const char* c, const char* d)
{
  return (*static_cast<database::authorize_handler*>(handler))(action, a, b, c, d);
}

} // namespace

// MARK: database_error

database_error::database_error(const char* message) : std::runtime_error(message ? message : "") {}

// runtime_error copies the text at once, so later calls on the connection do not change the
// exception's message.
database_error::database_error(database& db) : std::runtime_error(db.error_msg()) {}

// MARK: database

database::database(const char* dbname)
{
  // A null name leaves the object closed; connect can open it later.
  if (!dbname) return;
  if (connect(dbname) != SQLITE_OK) {
    // the destructor does not run for a constructor that throws
    if (db_) sqlite3_close_v2(db_);
    db_ = nullptr;
    throw database_error("can't connect database");
  }
}

database::~database()
{
  // Unlike a plain disconnect, this closes even while statements are still unfinalised, so the
  // handle is never kept alive by the object.
  closeEvenIfBusy();
}

int database::connect(const char* dbname)
{
  // Any previous connection is closed first, so calling connect twice does not keep the first
  // handle. On failure, db_ holds the handle SQLite returned, so error_msg can still read why the
  // open failed.
  closeEvenIfBusy();
  return sqlite3_open(dbname, &db_);
}

int database::connect(const char* dbname, int flags, const char* vfs)
{
  closeEvenIfBusy();
  return sqlite3_open_v2(dbname, &db_, flags, vfs);
}

void database::closeEvenIfBusy()
{
  // a close refused because of unfinalised statements leaves the handle to SQLite to free later
  if (db_ && disconnect() != SQLITE_OK) {
    // close_v2 defers the actual release until the remaining statements are finalised. db_ is
    // cleared at once, so this object never uses the handle again.
    sqlite3_close_v2(db_);
    db_ = nullptr;
  }
}

int database::disconnect()
{
  if (!db_) return SQLITE_OK;
  // sqlite3_close refuses with SQLITE_BUSY while statements are unfinalised. db_ is kept in that
  // case, so the caller can finalise them and try again.
  int rc = sqlite3_close(db_);
  if (rc == SQLITE_OK) db_ = nullptr;
  return rc;
}

int database::attach(const char* dbname, const char* name)
{
  // %q doubles single quotes: a name of it's becomes 'it''s'.
  return executef("ATTACH '%q' AS '%q'", dbname, name);
}

int database::detach(const char* name)
{
  return executef("DETACH '%q'", name);
}

void database::set_busy_handler(busy_handler handler)
{
  // The handler is stored before registration, so the user-data address points at the new value.
  // An empty callable registers a null callback, which unregisters it.
  bh_ = std::move(handler);
  if (db_) sqlite3_busy_handler(db_, bh_ ? busyTrampoline : nullptr, &bh_);
}

void database::set_commit_handler(commit_handler handler)
{
  ch_ = std::move(handler);
  if (db_) sqlite3_commit_hook(db_, ch_ ? commitTrampoline : nullptr, &ch_);
}

void database::set_rollback_handler(rollback_handler handler)
{
  rh_ = std::move(handler);
  if (db_) sqlite3_rollback_hook(db_, rh_ ? rollbackTrampoline : nullptr, &rh_);
}

void database::set_update_handler(update_handler handler)
{
  uh_ = std::move(handler);
  if (db_) sqlite3_update_hook(db_, uh_ ? updateTrampoline : nullptr, &uh_);
}

void database::set_authorize_handler(authorize_handler handler)
{
  ah_ = std::move(handler);
  if (db_) sqlite3_set_authorizer(db_, ah_ ? authorizeTrampoline : nullptr, &ah_);
}

int database::set_busy_timeout(int ms)
{
  if (!db_) return SQLITE_MISUSE;
  return sqlite3_busy_timeout(db_, ms);
}

long long int database::last_insert_rowid() const
{
  return db_ ? sqlite3_last_insert_rowid(db_) : 0;
}

int database::error_code() const
{
  return db_ ? sqlite3_errcode(db_) : SQLITE_MISUSE;
}

const char* database::error_msg() const
{
  return db_ ? sqlite3_errmsg(db_) : notOpenText;
}

int database::execute(const char* sql)
{
  // sqlite3_exec runs every statement of the text in turn and stops at the first one that fails.
  if (!db_ || !sql) return SQLITE_MISUSE;
  return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
}

int database::executef(const char* sql, ...)
{
  va_list args;
  va_start(args, sql);
  // SQLite allocates the formatted text, so it is released with sqlite3_free. A null result means
  // the allocation failed.
  char* text = sqlite3_vmprintf(sql, args);
  va_end(args);
  if (!text) return SQLITE_NOMEM;
  int rc = execute(text);
  sqlite3_free(text);
  return rc;
}

// MARK: statement

statement::statement(database& db, const char* stmt) : db_(db)
{
  // Without statement text nothing is prepared. A failed prepare throws with the connection's
  // error text.
  if (stmt && prepare(stmt) != SQLITE_OK) throw database_error(db_);
}

statement::~statement()
{
  finish();
}

int statement::prepare(const char* stmt)
{
  // Finalising the previous statement reports the code of its last failed step. That code is
  // returned and nothing new is prepared.
  int rc = finish();
  if (rc != SQLITE_OK) return rc;
  if (!connection() || !stmt) return SQLITE_MISUSE;
  // the v2 form reports a failed step's own code and re-prepares after a schema change
  return sqlite3_prepare_v2(connection(), stmt, static_cast<int>(std::strlen(stmt)), &stmt_, &tail_);
}

int statement::finish()
{
  int rc = SQLITE_OK;
  if (stmt_) {
    rc = sqlite3_finalize(stmt_);
    stmt_ = nullptr;
  }
  // tail_ points into the text of the finalised statement, so it is cleared with it.
  tail_ = nullptr;
  return rc;
}

int statement::step()
{
  if (!stmt_) return SQLITE_MISUSE;
  return sqlite3_step(stmt_);
}

int statement::reset()
{
  if (!stmt_) return SQLITE_MISUSE;
  return sqlite3_reset(stmt_);
}

int statement::bind(int idx, int value)
{
  return sqlite3_bind_int(stmt_, idx, value);
}

int statement::bind(int idx, double value)
{
  return sqlite3_bind_double(stmt_, idx, value);
}

int statement::bind(int idx, long long int value)
{
  return sqlite3_bind_int64(stmt_, idx, value);
}

int statement::bind(int idx, const char* value, bool fstatic)
{
  // A null text binds SQL NULL. SQLITE_TRANSIENT makes SQLite copy the text before the call
  // returns.
  if (!value) return sqlite3_bind_null(stmt_, idx);
  return sqlite3_bind_text(stmt_, idx, value, static_cast<int>(std::strlen(value)),
                           fstatic ? SQLITE_STATIC : SQLITE_TRANSIENT);
}

int statement::bind(int idx, const void* value, int n, bool fstatic)
{
  return sqlite3_bind_blob(stmt_, idx, value, n, fstatic ? SQLITE_STATIC : SQLITE_TRANSIENT);
}

int statement::bind(int idx)
{
  return sqlite3_bind_null(stmt_, idx);
}

int statement::bind_index(const char* name) const
{
  // Returns 0 for an unknown name or no statement. 0 is never a valid position, so the bind that
  // follows fails with SQLITE_RANGE.
  if (!stmt_ || !name) return 0;
  return sqlite3_bind_parameter_index(stmt_, name);
}

int statement::bind(const char* name, int value)
{
  return bind(bind_index(name), value);
}

int statement::bind(const char* name, double value)
{
  return bind(bind_index(name), value);
}

int statement::bind(const char* name, long long int value)
{
  return bind(bind_index(name), value);
}

int statement::bind(const char* name, const char* value, bool fstatic)
{
  return bind(bind_index(name), value, fstatic);
}

int statement::bind(const char* name, const void* value, int n, bool fstatic)
{
  return bind(bind_index(name), value, n, fstatic);
}

int statement::bind(const char* name)
{
  return bind(bind_index(name));
}

// MARK: command

command::command(database& db, const char* stmt) : statement(db, stmt) {}

int command::execute()
{
  int rc = step();
  // An INSERT's step gives 101 (done), which becomes 0. A SELECT that yields a row returns 100
  // unchanged.
  return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

int command::execute_all()
{
  // Example with "CREATE TABLE a(v); INSERT INTO a VALUES(1);". The first statement runs, and
  // tail_ points at the INSERT. That one is prepared, takes over the bindings, replaces the old
  // statement and runs. The remaining tail is empty, which ends the loop.
  int rc = execute();
  while (rc == SQLITE_OK && tail_ && *tail_) {
    sqlite3_stmt* next = nullptr;
    const char* nextTail = nullptr;
    // On failure the previous statement stays in place until finish or destruction, so that the
    // connection still holds the prepare error for the caller to read.
    rc = sqlite3_prepare_v2(connection(), tail_, static_cast<int>(std::strlen(tail_)), &next, &nextTail);
    if (rc != SQLITE_OK) break;
    if (!next) break;   // only blanks or comments were left
    // Fails when the two statements have different numbers of parameters.
    rc = sqlite3_transfer_bindings(stmt_, next);
    // The old statement is finalised before that result is checked, so it is released even when
    // the transfer failed.
    sqlite3_finalize(stmt_);
    stmt_ = next;
    tail_ = nextTail;
    if (rc != SQLITE_OK) break;
    rc = execute();
  }
  return rc;
}

// MARK: query

query::query(database& db, const char* stmt) : statement(db, stmt) {}

int query::column_count() const
{
  return sqlite3_column_count(stmt_);
}

const char* query::column_name(int idx) const
{
  return sqlite3_column_name(stmt_, idx);
}

const char* query::column_decltype(int idx) const
{
  return sqlite3_column_decltype(stmt_, idx);
}

query::iterator query::begin()
{
  return iterator(this);
}

query::iterator query::end()
{
  return iterator();
}

int query::row::data_count() const
{
  return sqlite3_data_count(stmt_);
}

int query::row::column_type(int idx) const
{
  return sqlite3_column_type(stmt_, idx);
}

int query::row::column_bytes(int idx) const
{
  return sqlite3_column_bytes(stmt_, idx);
}

query::iterator::iterator(query* cmd) : cmd_(cmd)
{
  // Steps at once, so begin() already holds the first row, and each call of begin() steps on from
  // where the statement stands.
  rc_ = cmd_->step();
  check();
}

query::iterator& query::iterator::operator++()
{
  // Advancing the end iterator does nothing.
  if (!cmd_) return *this;
  rc_ = cmd_->step();
  check();
  return *this;
}

query::row query::iterator::operator*() const
{
  // The end iterator yields a row with no statement.
  return row(cmd_ ? cmd_->stmt_ : nullptr);
}

void query::iterator::check()
{
  // Any result other than a row or done throws with the connection's error text. Equality compares
  // only the step result: with two rows, begin holds 100, the first increment 100 and the second
  // 101, which then equals end().
  if (rc_ != SQLITE_ROW && rc_ != SQLITE_DONE) throw database_error(cmd_->db_);
}

// MARK: transaction

transaction::transaction(database& db, bool fcommit, bool freserve) : db_(&db), fcommit_(fcommit)
{
  // IMMEDIATE takes the write lock when the transaction begins rather than at its first write.
  if (db_->execute(freserve ? "BEGIN IMMEDIATE" : "BEGIN") != SQLITE_OK) throw database_error(db);
}

transaction::~transaction()
{
  // Acts only if neither commit nor rollback was called; the result is ignored.
  if (db_) db_->execute(fcommit_ ? "COMMIT" : "ROLLBACK");
}

int transaction::commit()
{
  database* db = db_;
  if (!db) return SQLITE_MISUSE;
  // db_ is cleared before the statement runs, so the destructor does not repeat it even if COMMIT
  // fails, and a second call returns SQLITE_MISUSE.
  db_ = nullptr;
  return db->execute("COMMIT");
}

int transaction::rollback()
{
  database* db = db_;
  if (!db) return SQLITE_MISUSE;
  // The same order as commit: once rolled back, later calls and destruction leave the database
  // alone.
  db_ = nullptr;
  return db->execute("ROLLBACK");
}

} // namespace sqlite3pp
