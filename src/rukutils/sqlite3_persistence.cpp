#include "rukutils/sqlite3_persistence.hpp"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "rukutils/logger.hpp"
#include "rukutils/string_utils.hpp"

namespace ruk {

namespace {

const mode_t ownerOnly = S_IRUSR | S_IWUSR;

/// Opens an existing file at the path without following a symbolic link (creating it first when
/// `create` is set) and makes sure that it is a regular file of ours, readable and writable by its
/// owner alone. An empty text means the file is fit for use (or absent and not to be created).
std::string secureFile(const std::string& path, bool create)
{
  int flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  if (create) flags = O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  int fd = open(path.c_str(), flags, ownerOnly);
  if (fd < 0) {
    if (errno == ENOENT && !create) return std::string();
    if (errno == ELOOP) return formatString("%s is a symbolic link", path.c_str());
    return formatString("cannot open %s: %s", path.c_str(), strerror(errno));
  }
  std::string problem;
  struct stat info;
  if (fstat(fd, &info) != 0) {
    problem = formatString("cannot inspect %s: %s", path.c_str(), strerror(errno));
  }
  else if (!S_ISREG(info.st_mode)) {
    problem = formatString("%s is not a regular file", path.c_str());
  }
  else if (info.st_uid != geteuid()) {
    problem = formatString("%s belongs to another user", path.c_str());
  }
  else if ((info.st_mode & 07777) != ownerOnly && fchmod(fd, ownerOnly) != 0) {
    problem = formatString("cannot restrict access to %s: %s", path.c_str(), strerror(errno));
  }
  close(fd);
  return problem;
}

} // namespace

// MARK: SQLite3Error

ErrorPtr SQLite3Error::err(ErrorCode code, const char* text, const char* prefix)
{
  if (code == 0) return ErrorPtr();
  SQLite3Error* e = new SQLite3Error(code);
  e->errorMessage = std::string(prefix ? prefix : "") + (text ? text : "");
  return ErrorPtr(e);
}

// MARK: SQLite3Persistence

SQLite3Persistence::~SQLite3Persistence()
{
  finalizeAndDisconnect();
  disconnect();
}

std::string SQLite3Persistence::schemaUpgradeSql(int fromVersion, int& toVersion)
{
  (void)toVersion;   // the version-0 step reaches the needed version directly
  if (fromVersion != 0) return std::string();
  return "CREATE TABLE globs ( ROWID INTEGER PRIMARY KEY AUTOINCREMENT, schemaVersion INTEGER);"
         "INSERT INTO globs (schemaVersion) VALUES (0);";
}

void SQLite3Persistence::finalizeAndDisconnect()
{
  if (!initialized) return;
  disconnect();
  initialized = false;
}

ErrorPtr SQLite3Persistence::error(const char* prefix) const
{
  return SQLite3Error::err(error_code(), error_msg(), prefix);
}

ErrorPtr SQLite3Persistence::failure(int rc, const char* prefix) const
{
  ErrorPtr err = error(prefix);
  // a statement that ended with a row or done leaves no error on the connection
  if (Error::succeeded(err)) err = SQLite3Error::err(rc ? rc : SQLITE_ERROR, sqlite3_errstr(rc), prefix);
  return err;
}

ErrorPtr SQLite3Persistence::openAndMigrate(const char* databaseFile, int neededSchemaVersion,
                                            int lowestValidSchemaVersion, bool factoryReset)
{
  ErrorPtr result;
  bool startOver;
  do {
    startOver = false;
    if (factoryReset) {
      finalizeAndDisconnect();
      if (databaseFile) unlink(databaseFile);   // a file that is not there is fine
    }
    result = openStoreFile(databaseFile);
    if (Error::notOK(result)) break;
    int currentVersion = 0;
    try {
      currentVersion = readSchemaVersion();
    }
    catch (const sqlite3pp::database_error& e) {
      // a file whose header is fine but whose pages are damaged fails only here
      result = error();
      if (Error::succeeded(result)) result = SQLite3Error::err(SQLITE_ERROR, e.what());
      if (logFailures) {
        LOG(LOG_ERR_LVL, "SQLite3Persistence: Cannot read schema version of %s : %s", databaseFile,
          result->messageText());
      }
      break;
    }
    if (currentVersion > 0 && lowestValidSchemaVersion != 0 && currentVersion < lowestValidSchemaVersion) {
      disconnect();
      factoryReset = true;
      startOver = true;
      continue;
    }
    if (currentVersion > neededSchemaVersion) {
      result = SQLite3Error::err(SQLite3Error::schemaTooNew, "Database has too new schema version: cannot be used");
      break;
    }
    result = migrate(currentVersion, neededSchemaVersion);
  } while (startOver);
  if (Error::notOK(result)) {
    disconnect();
    initialized = false;
  }
  else {
    initialized = true;
  }
  return result;
}

ErrorPtr SQLite3Persistence::openStoreFile(const char* databaseFile)
{
  ErrorPtr err;
  if (!databaseFile) {
    err = SQLite3Error::err(SQLITE_MISUSE, "no database file given");
  }
  else {
    // The data directory may be shared (/tmp by default) and the file holds secrets: refuse what
    // another user could have planted there, journals included, before SQLite touches anything.
    std::string problem = secureFile(databaseFile, true);
    for (const char* suffix : {"-journal", "-wal"}) {
      if (problem.empty()) problem = secureFile(std::string(databaseFile) + suffix, false);
    }
    if (!problem.empty()) {
      err = SQLite3Error::err(SQLITE_CANTOPEN, problem.c_str());
    }
    else if (connect(databaseFile) != SQLITE_OK) {
      err = error();
    }
  }
  if (Error::notOK(err) && logFailures) {
    LOG(LOG_ERR_LVL, "SQLite3Persistence: Cannot open %s : %s", databaseFile ? databaseFile : "", err->messageText());
  }
  return err;
}

int SQLite3Persistence::readSchemaVersion()
{
  int version = 0;
  sqlite3pp::query versionQuery(*this);
  if (versionQuery.prepare("SELECT schemaVersion FROM globs") != SQLITE_OK) return version;   // no such table yet
  auto row = versionQuery.begin();
  if (row != versionQuery.end()) version = row->get<int>(0);
  versionQuery.finish();
  return version;
}

ErrorPtr SQLite3Persistence::migrate(int currentVersion, int neededVersion)
{
  while (currentVersion < neededVersion) {
    int toVersion = neededVersion;
    std::string sql = schemaUpgradeSql(currentVersion, toVersion);
    if (sql.empty()) {
      if (logFailures) {
        LOG(LOG_ERR_LVL, "SQLite3Persistence: Cannot update from version %d to %d", currentVersion, toVersion);
      }
      return SQLite3Error::err(SQLite3Error::noUpgradePath, "Database migration error: no update path available");
    }
    // One transaction per step: a step that fails or is interrupted part-way leaves nothing behind,
    // so the next start can run it again from the beginning.
    int rc = execute("BEGIN");
    if (rc != SQLITE_OK) return failure(rc, "Error executing migration SQL: ");
    sqlite3pp::command migration(*this);
    rc = migration.prepare(sql.c_str());
    if (rc == SQLITE_OK) rc = migration.execute_all();
    if (rc != SQLITE_OK) {
      if (logFailures) {
        LOG(LOG_ERR_LVL, "SQLite3Persistence: Error executing migration SQL from version %d to %d = %s : %s",
            currentVersion, toVersion, sql.c_str(), error_msg());
      }
      ErrorPtr err = failure(rc, "Error executing migration SQL: ");
      migration.finish();
      execute("ROLLBACK");
      return err;
    }
    migration.finish();
    currentVersion = toVersion;
    rc = executef("UPDATE globs SET schemaVersion = %d", currentVersion);
    if (rc == SQLITE_OK) rc = execute("COMMIT");
    if (rc != SQLITE_OK) {
      if (logFailures) {
        LOG(LOG_ERR_LVL, "SQLite3Persistence: Cannot set globs.schemaVersion = %d: %s", currentVersion, error_msg());
      }
      ErrorPtr err = failure(rc, "Error setting schema version: ");
      execute("ROLLBACK");
      return err;
    }
  }
  return ErrorPtr();
}

} // namespace ruk
