#pragma once

#include <string>

#include "rukutils/error.hpp"
#include "rukutils/sqlite3pp.hpp"

namespace ruk {

/// Failures of the parameter store and of everything stored in it: an SQLite result code or one of
/// the store's own codes below.
class SQLite3Error : public ErrorClass<SQLite3Error>
{
public:
  enum : ErrorCode {
    schemaTooNew = -98,
    noUpgradePath = -99
  };

  using ErrorClass::ErrorClass;

  static const char* domain() { return "SQLite3"; }

  /// Null for code 0; else the message is the prefix followed by the text (each may be null).
  static ErrorPtr err(ErrorCode code, const char* text, const char* prefix = nullptr);
};

/// An SQLite database file whose schema is brought to the version the program needs by a chain of
/// upgrade steps. The file is kept readable and writable by its owner only, because it holds
/// account secrets.
class SQLite3Persistence : public sqlite3pp::database
{
public:
  SQLite3Persistence() = default;
  ~SQLite3Persistence() override;

  /// The SQL that takes the database from fromVersion to a higher version, written into toVersion
  /// (preset to the needed version). Empty: no path exists.
  virtual std::string schemaUpgradeSql(int fromVersion, int& toVersion);

  /// Opens or creates the file and migrates it. A file older than lowestValidSchemaVersion is
  /// started over empty; a file newer than neededSchemaVersion is refused and left as it is.
  /// Without it nothing can be stored: the caller must not drop the result.
  [[nodiscard]] ErrorPtr openAndMigrate(const char* databaseFile, int neededSchemaVersion,
                                        int lowestValidSchemaVersion, bool factoryReset);

  bool isAvailable() const { return initialized; }
  /// Whether openAndMigrate logs its failures (on by default); off for repeated attempts whose
  /// failure the caller reports once.
  void setFailureLogging(bool on) { logFailures = on; }
  void finalizeAndDisconnect();
  /// The connection's current error behind the prefix; null when there is none.
  ErrorPtr error(const char* prefix = nullptr) const;

private:
  ErrorPtr openStoreFile(const char* databaseFile);
  int readSchemaVersion();
  ErrorPtr migrate(int currentVersion, int neededVersion);
  ErrorPtr failure(int rc, const char* prefix) const;

  bool initialized = false;           // open and at the needed schema version
  bool logFailures = true;
};

} // namespace ruk
