/*
 * Maps an object onto one row of its class's table in the parameter store. SQL texts for select,
 * insert, update and delete are assembled from the key and field lists that the virtual
 * keyAt/fieldAt methods report, while readRow and bindRow move values between a result row or
 * statement and the object's members. Loading reads the first row of the parent. Saving writes
 * only a dirty object, and wraps an optional cleanup of the parent's other rows plus the insert or
 * update in one transaction. Deleting removes the row by ROWID. A statement that fails to prepare
 * triggers checkAndUpdateSchema and one retry, and SQLite exceptions are turned into ErrorPtr
 * results through storeError.
 */
#include "rukutils/persistent_params.hpp"

#include "rukutils/logger.hpp"
#include "rukutils/string_utils.hpp"

namespace ruk {

namespace {

// The only key of the base class; its column name becomes the parent index column and the column
// of every parent WHERE clause.
const ColumnSpec parentIdKey = {"parentID", SQLITE_TEXT};

// Gives the type word for CREATE TABLE and ALTER TABLE; an unknown code yields an empty word, so
// the column is declared as its name followed by a space.
const char* typeWord(int dataTypeCode)
{
  switch (dataTypeCode) {
    case SQLITE_INTEGER: return "INTEGER";
    case SQLITE_FLOAT: return "FLOAT";
    case SQLITE_TEXT: return "TEXT";
    case SQLITE_BLOB: return "BLOB";
    default: return "";
  }
}

/// Rolls the open transaction back unless it was committed.
class RollbackGuard
{
public:
  // The caller must already have run BEGIN; from then on every return or exception that leaves the
  // scope with committed still false rolls the transaction back.
  explicit RollbackGuard(sqlite3pp::database& db) : store(db) {}
  ~RollbackGuard()
  {
    if (!committed) store.execute("ROLLBACK");
  }
  // Set by the caller only after COMMIT returned SQLITE_OK.
  bool committed = false;

private:
  sqlite3pp::database& store;         // not owned
};

} // namespace

// MARK: columns

size_t PersistentParams::keyCount()
{
  // Subclasses add their own keys behind this one by asking the base for its count first, as
  // TestScene does with sceneNo.
  return 1;
}

const ColumnSpec* PersistentParams::keyAt(size_t index)
{
  // Any index past 0 yields null, which the column loops treat as no column and skip.
  return index == 0 ? &parentIdKey : nullptr;
}

size_t PersistentParams::fieldCount()
{
  return 0;
}

const ColumnSpec* PersistentParams::fieldAt(size_t index)
{
  (void)index;
  return nullptr;
}

void PersistentParams::readRow(sqlite3pp::query::iterator& row, int& index, uint64_t* commonFlags)
{
  (void)commonFlags;
  // loadSql puts ROWID first, so the base reads at index 0; stepping by 2 passes ROWID and
  // parentID, leaving index at 2 for a subclass's first own key or field.
  rowid = row->get<int64_t>(index);
  index += 2;   // the parentID column is known already
}

void PersistentParams::bindRow(sqlite3pp::statement& statement, int& index, const char* parentIdentifier,
                               uint64_t commonFlags)
{
  (void)commonFlags;
  // With a null parent nothing is bound, so the parameter stays NULL; index still advances so that
  // later columns keep their placeholder positions.
  if (parentIdentifier) statement.bind(index, parentIdentifier, false);
  index++;
}

std::string PersistentParams::columnSql(const ColumnSpec& column)
{
  // For example {"value", SQLITE_FLOAT} gives "value FLOAT".
  return formatString("%s %s", column.fieldName, typeWord(column.dataTypeCode));
}

size_t PersistentParams::appendColumnList(std::string& sql, bool keys, bool leadingComma, bool withParamAssign)
{
  size_t appended = 0;
  size_t count = keys ? keyCount() : fieldCount();
  for (size_t i = 0; i < count; i++) {
    const ColumnSpec* column = keys ? keyAt(i) : fieldAt(i);
    if (!column) continue;
    // A separator goes before every column after the first one appended, and before the first too
    // when leadingComma is set; skipped null columns add none. TestScene keys appended to "x" with
    // leadingComma and withParamAssign give "x, parentID=?, sceneNo=?".
    if (leadingComma || appended > 0) sql += ", ";
    sql += column->fieldName;
    if (withParamAssign) sql += "=?";
    appended++;
  }
  return appended;
}

// MARK: schema

void PersistentParams::checkAndUpdateSchema()
{
  const char* table = sqlTableName();
  try {
    // The table name is passed as a bound parameter to the lookup.
    sqlite3pp::query existing(paramStore, "SELECT name FROM sqlite_master WHERE name=? and type='table'");
    existing.bind(1, table, false);
    bool found = existing.begin() != existing.end();
    // The lookup statement is finished before any DDL runs on the same connection.
    existing.finish();
    if (!found) {
      std::string sql = formatString("CREATE TABLE %s (", table);
      for (size_t i = 0; i < keyCount(); i++) {
        const ColumnSpec* key = keyAt(i);
        if (!key) continue;
        // Key 0 opens the column list without a comma.
        if (i > 0) sql += ", ";
        sql += columnSql(*key);
      }
      for (size_t i = 0; i < fieldCount(); i++) {
        const ColumnSpec* field = fieldAt(i);
        // Fields always come after the keys, so each one takes a leading comma.
        if (field) sql += ", " + columnSql(*field);
      }
      sql += ")";
      sqlite3pp::command create(paramStore);
      if (create.prepare(sql.c_str()) == SQLITE_OK) create.execute();
      // The index is named "<table>_parentIndex" and covers key 0, which the load and cleanup
      // WHERE clauses filter on; a fresh table already has every field, so the function returns
      // before the widening loop.
      sql = formatString("CREATE INDEX %s_parentIndex ON %s (%s)", table, table, keyAt(0)->fieldName);
      if (create.prepare(sql.c_str()) == SQLITE_OK) create.execute();
      return;
    }
    // Columns that exist already refuse to be added again; that is expected and ignored.
    for (size_t i = 0; i < fieldCount(); i++) {
      const ColumnSpec* field = fieldAt(i);
      if (!field) continue;
      std::string sql = formatString("ALTER TABLE %s ADD ", table) + columnSql(*field);
      sqlite3pp::command widen(paramStore);
      if (widen.prepare(sql.c_str()) == SQLITE_OK) widen.execute();
    }
  }
  catch (const sqlite3pp::database_error&) {
    // the schema check is best effort: the retried statement reports what is still wrong
  }
}

// MARK: statements

std::string PersistentParams::loadSql(const char* parentIdentifier)
{
  // ROWID comes first so the base readRow finds it at index 0; for TestSettings with a parent this
  // gives "SELECT ROWID, parentID, name, count, level, zone FROM TestSettings WHERE parentID=?",
  // and without a parent every row of the table.
  std::string sql = "SELECT ROWID";
  appendColumnList(sql, true, true, false);
  appendColumnList(sql, false, true, false);
  appendFormat(sql, " FROM %s", sqlTableName());
  if (parentIdentifier) appendFormat(sql, " WHERE %s=?", keyAt(0)->fieldName);
  return sql;
}

std::string PersistentParams::insertSql()
{
  // The number of appended columns sets the number of placeholders: five TestSettings columns give
  // "VALUES (?, ?, ?, ?, ?)"; fields take a leading comma only when a key came before them.
  std::string sql = formatString("INSERT OR REPLACE INTO %s (", sqlTableName());
  size_t columns = appendColumnList(sql, true, false, false);
  columns += appendColumnList(sql, false, columns > 0, false);
  sql += ") VALUES (";
  for (size_t i = 0; i < columns; i++) sql += i > 0 ? ", ?" : "?";
  sql += ")";
  return sql;
}

std::string PersistentParams::updateSql(int& rowidParameter)
{
  std::string sql = formatString("UPDATE %s SET ", sqlTableName());
  size_t columns = appendColumnList(sql, true, false, true);
  columns += appendColumnList(sql, false, columns > 0, true);
  sql += " WHERE ROWID=?";
  // Placeholders are numbered in the order of the SET list, so the ROWID placeholder is one past
  // the column count: 6 for the five TestSettings columns.
  rowidParameter = static_cast<int>(columns) + 1;
  return sql;
}

std::unique_ptr<sqlite3pp::query> PersistentParams::newLoadAllQuery(const char* parentIdentifier)
{
  auto query = std::make_unique<sqlite3pp::query>(paramStore);
  std::string sql = loadSql(parentIdentifier);
  int rc = query->prepare(sql.c_str());
  // A failed prepare is taken as a missing table or column: the query is reset, the schema is
  // created or widened, and the same text is prepared once more.
  if (rc != SQLITE_OK) {
    query->reset();
    checkAndUpdateSchema();
    rc = query->prepare(sql.c_str());
  }
  if (rc != SQLITE_OK) {
    // The SQL text and the error are logged, and null is returned; callers must check for it.
    LOG(LOG_ERR_LVL, "newLoadAllQuery: %s - failed: %s", sql.c_str(), storeError(rc)->description().c_str());
    return nullptr;
  }
  // The parent is the only placeholder in loadSql, so it is always parameter 1.
  if (parentIdentifier) query->bind(1, parentIdentifier, false);
  return query;
}

ErrorPtr PersistentParams::storeError(int rc)
{
  ErrorPtr err = paramStore.error();
  // The connection's own error is preferred; when that reports success, one is built from rc, with
  // 0 mapped to SQLITE_ERROR so that the result never reads as success.
  if (Error::succeeded(err)) err = SQLite3Error::err(rc ? rc : SQLITE_ERROR, sqlite3_errstr(rc));
  return err;
}

ErrorPtr PersistentParams::storeError(const sqlite3pp::database_error& e)
{
  ErrorPtr err = paramStore.error();
  // Same preference, with the exception's message as the fallback text.
  if (Error::succeeded(err)) err = SQLite3Error::err(SQLITE_ERROR, e.what());
  return err;
}

// MARK: load, save, delete

ErrorPtr PersistentParams::loadFromStore(const char* parentIdentifier)
{
  // Cleared first so that a parent without rows leaves rowid at 0 and the next save inserts.
  rowid = 0;
  ErrorPtr err;
  std::unique_ptr<sqlite3pp::query> query;
  try {
    query = newLoadAllQuery(parentIdentifier);
    // newLoadAllQuery has already logged; the error is taken from the connection.
    if (!query) {
      err = storeError(SQLITE_ERROR);
    }
    else {
      auto row = query->begin();
      // Only the first row is read; further rows of the parent stay in the table until a
      // single-instance save removes them.
      if (row != query->end()) {
        int index = 0;
        uint64_t flags = 0;   // only subclasses use it
        readRow(row, index, &flags);
      }
      // Cleared even when no row was found.
      dirty = false;
    }
  }
  catch (const sqlite3pp::database_error& e) {
    err = storeError(e);
  }
  query.reset();
  // A failed load of the object's own row returns before loadChildObjects runs.
  if (Error::notOK(err)) return err;
  try {
    return loadChildObjects();
  }
  catch (const sqlite3pp::database_error& e) {
    return storeError(e);
  }
}

ErrorPtr PersistentParams::saveToStore(const char* parentIdentifier, bool multipleInstancesAllowed)
{
  try {
    // A clean object runs no SQL for its own row, but its children are still saved; a failed row
    // write returns before the children.
    if (dirty) {
      ErrorPtr err = saveRow(parentIdentifier, multipleInstancesAllowed);
      if (Error::notOK(err)) return err;
    }
    return saveChildObjects();
  }
  catch (const sqlite3pp::database_error& e) {
    return storeError(e);
  }
}

void PersistentParams::cleanupBeforeSave(const char* parentIdentifier)
{
  // Deletes the parent's rows (or all rows when there is no parent) except the object's own. With
  // a parent and a known rowid this reads "DELETE FROM TestSettings WHERE parentID=? AND
  // ROWID!=?". Failures are only logged, and the write goes ahead anyway.
  std::string sql = formatString("DELETE FROM %s", sqlTableName());
  if (parentIdentifier) appendFormat(sql, " %s %s=?", "WHERE", keyAt(0)->fieldName);
  if (rowid != 0) appendFormat(sql, " %s ROWID!=?", parentIdentifier ? "AND" : "WHERE");
  sqlite3pp::command cleanup(paramStore);
  int rc = cleanup.prepare(sql.c_str());
  if (rc == SQLITE_OK) {
    int index = 1;
    // The parent is bound before the rowid, matching the order of the placeholders.
    if (parentIdentifier) cleanup.bind(index++, parentIdentifier, false);
    if (rowid != 0) cleanup.bind(index, rowid);
    rc = cleanup.execute();
  }
  if (rc != SQLITE_OK) LOG(LOG_ERR_LVL, "- cleanup error (ignored): %s", storeError(rc)->description().c_str());
}

ErrorPtr PersistentParams::writeRow(sqlite3pp::command& statement, const char* parentIdentifier, int rowidParameter)
{
  int index = 1;
  // bindRow fills placeholders 1 to n in column order; ROWID is bound only when updateSql supplied
  // its position.
  bindRow(statement, index, parentIdentifier, 0);
  if (rowidParameter > 0) statement.bind(rowidParameter, rowid);
  int rc = statement.execute();
  if (rc != SQLITE_OK) return storeError(rc);
  return ErrorPtr();
}

ErrorPtr PersistentParams::saveRow(const char* parentIdentifier, bool multipleInstancesAllowed)
{
  // The cleanup and the write form one transaction, so a write that fails cannot lose the row
  // that was stored before.
  int rc = paramStore.execute("BEGIN");
  if (rc != SQLITE_OK) {
    ErrorPtr err = storeError(rc);
    LOG(LOG_ERR_LVL, "saveToStore: %s - failed: %s", "BEGIN", err->description().c_str());
    return err;
  }
  // Built only after BEGIN succeeded, so a ROLLBACK is issued only for a transaction that was
  // actually opened.
  RollbackGuard transaction(paramStore);
  // Because the cleanup runs inside the transaction, a failed write also brings back the sibling
  // rows it deleted.
  if (!multipleInstancesAllowed) cleanupBeforeSave(parentIdentifier);
  sqlite3pp::command statement(paramStore);
  std::string sql;
  ErrorPtr err;
  // Kept apart so that rowid changes only after a successful COMMIT.
  int64_t newRowid = rowid;
  if (rowid != 0) {
    int rowidParameter = 0;
    sql = updateSql(rowidParameter);
    rc = statement.prepare(sql.c_str());
    err = rc != SQLITE_OK ? storeError(rc) : writeRow(statement, parentIdentifier, rowidParameter);
  }
  else {
    sql = insertSql();
    rc = statement.prepare(sql.c_str());
    if (rc != SQLITE_OK) {
      // Only the insert path retries with a schema check; an object with a known rowid has already
      // loaded through the current schema.
      statement.reset();
      checkAndUpdateSchema();
      rc = statement.prepare(sql.c_str());
    }
    err = rc != SQLITE_OK ? storeError(rc) : writeRow(statement, parentIdentifier, 0);
    // Read before COMMIT, while this connection's insert is the last one.
    if (Error::succeeded(err)) newRowid = paramStore.last_insert_rowid();
  }
  statement.finish();
  if (Error::succeeded(err)) {
    rc = paramStore.execute("COMMIT");
    if (rc != SQLITE_OK) err = storeError(rc);
    else transaction.committed = true;
  }
  if (Error::notOK(err)) {
    LOG(LOG_ERR_LVL, "saveToStore: %s - failed: %s", sql.c_str(), err->description().c_str());
    return err;
  }
  // Reached only on success; on failure the object keeps its old rowid and stays dirty, so a later
  // save tries again.
  rowid = newRowid;
  dirty = false;
  return ErrorPtr();
}

ErrorPtr PersistentParams::deleteFromStore()
{
  // Cleared first, so even a failed delete leaves the object clean.
  dirty = false;
  ErrorPtr err;
  // Kept for the log message, since rowid is zeroed below.
  int64_t deletedRowid = rowid;
  if (rowid != 0) {
    std::string sql = formatString("DELETE FROM %s WHERE ROWID=?", sqlTableName());
    sqlite3pp::command deletion(paramStore);
    int rc = deletion.prepare(sql.c_str());
    if (rc == SQLITE_OK) {
      deletion.bind(1, rowid);
      rc = deletion.execute();
    }
    if (rc != SQLITE_OK) err = storeError(rc);
    // Zeroed whether or not the DELETE succeeded, so the next save inserts a new row.
    rowid = 0;
  }
  // Children are deleted only when the object's own row was deleted or never existed.
  if (Error::succeeded(err)) {
    try {
      err = deleteChildObjects();
    }
    catch (const sqlite3pp::database_error& e) {
      err = storeError(e);
    }
  }
  if (Error::notOK(err)) {
    LOG(LOG_ERR_LVL, "deleteFromStore: table=%s, ROWID=%lld - failed: %s", sqlTableName(),
        static_cast<long long>(deletedRowid), err->description().c_str());
  }
  return err;
}

} // namespace ruk
