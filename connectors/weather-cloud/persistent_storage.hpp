#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "rukutils/error.hpp"
#include "rukutils/param_store.hpp"
#include "rukutils/persistent_params.hpp"
#include "rukutils/sqlite3pp.hpp"

namespace ruk {

/// One stored column, named once together with the member it holds.
template <class T> struct FieldDefinition
{
  const char* columnName;
  T& member;
};

namespace detail {

/// One column of a typed storage object, bound to a member of the owner.
class Field
{
public:
  explicit Field(const ColumnSpec& spec) : columnSpec(spec) {}
  virtual ~Field() = default;

  virtual void bind(sqlite3pp::statement& statement, int index) = 0;
  virtual void load(sqlite3pp::query::iterator& row, int index) = 0;

  ColumnSpec columnSpec;
};

/// A text column; NULL reads as empty text.
class StringField : public Field
{
public:
  StringField(const char* columnName, std::string& member) : Field({columnName, SQLITE_TEXT}), member(member) {}

  void bind(sqlite3pp::statement& statement, int index) override { statement.bind(index, member.c_str(), false); }
  void load(sqlite3pp::query::iterator& row, int index) override { member = row->get<std::string>(index); }

private:
  std::string& member;   // not owned; a member of the storage object's owner
};

/// The field class for a member type.
template <class T> struct FieldFor;
template <> struct FieldFor<std::string> { using type = StringField; };

} // namespace detail

/// Stores a fixed list of an owner's members as the columns of one table row: the owner names each
/// column once with its member, and the row operations come from that list.
template <class Base, class... Members> class PersistentStorage : public Base
{
  using inherited = Base;

public:
  PersistentStorage(FieldDefinition<Members>... definitions, ParamStore& store) :
    inherited(store),
    fields{{std::unique_ptr<detail::Field>(
      new typename detail::FieldFor<Members>::type(definitions.columnName, definitions.member))...}}
  {}

  size_t fieldCount() override { return inherited::fieldCount() + fields.size(); }

  const ColumnSpec* fieldAt(size_t index) override
  {
    const size_t inheritedCount = inherited::fieldCount();
    if (index < inheritedCount) return inherited::fieldAt(index);
    index -= inheritedCount;
    return index < fields.size() ? &fields[index]->columnSpec : nullptr;
  }

  void readRow(sqlite3pp::query::iterator& row, int& index, uint64_t* commonFlags) override
  {
    inherited::readRow(row, index, commonFlags);
    for (auto& field : fields) field->load(row, index++);
  }

  void bindRow(sqlite3pp::statement& statement, int& index, const char* parentIdentifier,
    uint64_t commonFlags) override
  {
    inherited::bindRow(statement, index, parentIdentifier, commonFlags);
    for (auto& field : fields) field->bind(statement, index++);
  }

private:
  std::array<std::unique_ptr<detail::Field>, sizeof...(Members)> fields;   // owned, in column order
};

/// Typed storage in a table whose name is given at construction.
template <class Base, class... Members> class PersistentStorageWithTableName :
  public PersistentStorage<Base, Members...>
{
  using inherited = PersistentStorage<Base, Members...>;

public:
  PersistentStorageWithTableName(const std::string& tableName, FieldDefinition<Members>... definitions,
    ParamStore& store) :
    inherited(definitions..., store),
    tableName(tableName)
  {}

  const char* sqlTableName() override { return tableName.c_str(); }

private:
  std::string tableName;
};

/// Typed storage of the one row whose parent identifier is the given row id. A failed load leaves the
/// members as they were; a failed save leaves the stored row as it was and says so.
template <class Base, class... Members> class PersistentStorageWithRowId final :
  public PersistentStorageWithTableName<Base, Members...>
{
  using inherited = PersistentStorageWithTableName<Base, Members...>;

public:
  PersistentStorageWithRowId(const std::string& rowId, const std::string& tableName,
    FieldDefinition<Members>... definitions, ParamStore& store) :
    inherited(tableName, definitions..., store),
    rowId(rowId)
  {}

  /// Fills the members from the row when there is one.
  void load() { inherited::loadFromStore(rowId.c_str()); }

  /// Writes the members into the row, whether or not one of them changed; the store's error when
  /// it could not, and the object then stays dirty until a save goes through.
  [[nodiscard]] ErrorPtr save()
  {
    inherited::setDirty();
    return inherited::saveToStore(rowId.c_str(), true);
  }

private:
  std::string rowId;
};

} // namespace ruk
