#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>

#include "rukutils/error.hpp"
#include "rukutils/param_store.hpp"
#include "rukutils/sqlite3pp.hpp"

namespace ruk {

/// One column of a persistent class's table.
struct ColumnSpec
{
  const char* fieldName;              // the column's SQL name
  int dataTypeCode;                   // SQLite's type codes: SQLITE_INTEGER, SQLITE_FLOAT, SQLITE_TEXT, SQLITE_BLOB
};

/// Base of every object whose settings are one row of a table in the parameter store. Each level of
/// a class hierarchy adds its columns behind those of its base: keyCount/keyAt and
/// fieldCount/fieldAt answer the inherited count plus their own, readRow and bindRow handle the
/// inherited columns first, then their own keys, then their own fields, advancing `index` by one
/// per column. Tables are created and widened on first use; an object is written only when dirty.
///
/// Values (parent identifiers included) always travel as bound parameters; only table and column
/// names, which come from the classes themselves, are part of SQL texts. No SQLite exception leaves
/// loadFromStore, saveToStore or deleteFromStore, their child hooks included.
class PersistentParams
{
public:
  explicit PersistentParams(ParamStore& store) : paramStore(store) {}

  virtual const char* sqlTableName() = 0;
  virtual size_t keyCount();
  virtual const ColumnSpec* keyAt(size_t index);       // base: 0 is {"parentID", TEXT}
  virtual size_t fieldCount();
  virtual const ColumnSpec* fieldAt(size_t index);
  /// Base: reads the ROWID at index and steps over it and the parentID column.
  virtual void readRow(sqlite3pp::query::iterator& row, int& index, uint64_t* commonFlags);
  /// Base: binds the parent identifier (copied) at index, or leaves it NULL, and advances by one.
  virtual void bindRow(sqlite3pp::statement& statement, int& index, const char* parentIdentifier,
                       uint64_t commonFlags);
  virtual ErrorPtr loadChildObjects() { return ErrorPtr(); }
  [[nodiscard]] virtual ErrorPtr saveChildObjects() { return ErrorPtr(); }
  virtual ErrorPtr deleteChildObjects() { return ErrorPtr(); }
  virtual void setDirty() { dirty = true; }
  virtual void clearDirty() { dirty = false; }

  /// Assigns and marks dirty only when the value differs (doubles by exact equality).
  template <typename T> bool setField(T& field, std::common_type_t<T> newValue)
  {
    if (field == newValue) return false;
    field = newValue;
    setDirty();
    return true;
  }

  bool isDirty() const { return dirty; }

  static std::string columnSql(const ColumnSpec& column);
  /// Appends the key (or field) column names separated by ", ", optionally also before the first
  /// one and with "=?" behind each; returns how many it appended.
  size_t appendColumnList(std::string& sql, bool keys, bool leadingComma, bool withParamAssign);
  /// Creates the table with its parent index, or adds the field columns it lacks. Never raises;
  /// failures (above all for columns that exist already) are ignored.
  void checkAndUpdateSchema();
  /// All rows of the parent (or of the table), positioned before the first; null on failure.
  /// Walking it may raise sqlite3pp::database_error, which the walker must catch.
  std::unique_ptr<sqlite3pp::query> newLoadAllQuery(const char* parentIdentifier);

  ErrorPtr loadFromStore(const char* parentIdentifier);
  /// A failed write is logged and leaves the object dirty, so that a later save writes it.
  [[nodiscard]] ErrorPtr saveToStore(const char* parentIdentifier, bool multipleInstancesAllowed);
  ErrorPtr deleteFromStore();

  int64_t rowid = 0;                  // SQLite's ROWID of this object's row; 0: no row known

protected:
  ~PersistentParams() = default;      // the owning subclass decides the object's life

  /// fieldAt of a level that adds the columns `own` behind those of its base class `Base`:
  /// `return chainedFieldAt<inherited>(this, index, ownColumns);` (fieldCount adds std::size(own)).
  template <class Base, size_t N>
  static const ColumnSpec* chainedFieldAt(Base* self, size_t index, const ColumnSpec (&own)[N])
  {
    size_t inheritedCount = self->Base::fieldCount();
    if (index < inheritedCount) return self->Base::fieldAt(index);
    index -= inheritedCount;
    return index < N ? &own[index] : nullptr;
  }

  ParamStore& paramStore;             // not owned; outlives every object stored in it
  bool dirty = false;                 // holds values that differ from the stored row

private:
  std::string loadSql(const char* parentIdentifier);
  std::string insertSql();
  std::string updateSql(int& rowidParameter);
  ErrorPtr saveRow(const char* parentIdentifier, bool multipleInstancesAllowed);
  void cleanupBeforeSave(const char* parentIdentifier);
  ErrorPtr writeRow(sqlite3pp::command& statement, const char* parentIdentifier, int rowidParameter);
  ErrorPtr storeError(int rc);
  ErrorPtr storeError(const sqlite3pp::database_error& e);
};

} // namespace ruk
