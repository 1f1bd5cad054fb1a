#pragma once

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <type_traits>

#include <sqlite3.h>

/// A thin object layer over the SQLite C library: connection, prepared statements, row iteration
/// with typed column reads, a scoped transaction and one exception type. Every int result is
/// SQLite's own result code, passed on unchanged.
namespace sqlite3pp {

class database;
namespace ext {
class function;
class aggregate;
} // namespace ext

/// Raised only where a constructor or a row step cannot report a result code.
class database_error : public std::runtime_error
{
public:
  explicit database_error(const char* message);
  explicit database_error(database& db);   // the connection's current error text
};

/// One connection. A closed connection answers every call with SQLITE_MISUSE instead of handing a
/// null handle to the library, which would crash.
class database
{
  friend class statement;
  friend class transaction;
  friend class ext::function;
  friend class ext::aggregate;

public:
  using busy_handler = std::function<int(int)>;
  using commit_handler = std::function<int()>;
  using rollback_handler = std::function<void()>;
  using update_handler = std::function<void(int, const char*, const char*, long long int)>;
  using authorize_handler = std::function<int(int, const char*, const char*, const char*, const char*)>;

  explicit database(const char* dbname = nullptr);
  database(const database&) = delete;
  database& operator=(const database&) = delete;
  virtual ~database();

  int connect(const char* dbname);
  int connect(const char* dbname, int flags, const char* vfs);   // spare
  int disconnect();

  int attach(const char* dbname, const char* name);   // spare
  int detach(const char* name);                       // spare

  // spare: an empty callable unregisters
  void set_busy_handler(busy_handler handler);
  void set_commit_handler(commit_handler handler);
  void set_rollback_handler(rollback_handler handler);
  void set_update_handler(update_handler handler);
  void set_authorize_handler(authorize_handler handler);
  int set_busy_timeout(int ms);

  long long int last_insert_rowid() const;
  int error_code() const;
  const char* error_msg() const;

  int execute(const char* sql);
  /// Formats with SQLite's printf family (so %q, %Q and %w quote as SQLite defines them).
  int executef(const char* sql, ...);

private:
  void closeEvenIfBusy();

  sqlite3* db_ = nullptr;             // owned; null while closed
  busy_handler bh_;                   // called through trampolines with the member as user data
  commit_handler ch_;
  rollback_handler rh_;
  update_handler uh_;
  authorize_handler ah_;
};

/// One prepared statement; finalised when destroyed.
class statement
{
public:
  explicit statement(database& db, const char* stmt = nullptr);
  statement(const statement&) = delete;
  statement& operator=(const statement&) = delete;
  virtual ~statement();

  int prepare(const char* stmt);
  int finish();
  int step();
  int reset();

  int bind(int idx, int value);
  int bind(int idx, double value);
  int bind(int idx, long long int value);
  /// fstatic false: SQLite copies the text at once; true: the text must outlive the statement's use.
  int bind(int idx, const char* value, bool fstatic);
  int bind(int idx, const void* value, int n, bool fstatic);   // spare
  int bind(int idx);                                            // NULL

  /// Other integer and enumeration types: up to 32 bits signed as int, wider or unsigned 32-bit
  /// values as 64-bit, so that no value changes its sign on the way into the database.
  template <class T, class = std::enable_if_t<(std::is_integral_v<T> || std::is_enum_v<T>)
                                              && !std::is_same_v<T, int> && !std::is_same_v<T, long long int>>>
  int bind(int idx, T value)
  {
    if constexpr (sizeof(T) < sizeof(int) || (sizeof(T) == sizeof(int) && std::is_signed_v<T>)) {
      return bind(idx, static_cast<int>(value));
    }
    else {
      return bind(idx, static_cast<long long int>(value));
    }
  }

  // spare: the same by parameter name
  int bind(const char* name, int value);
  int bind(const char* name, double value);
  int bind(const char* name, long long int value);
  int bind(const char* name, const char* value, bool fstatic);
  int bind(const char* name, const void* value, int n, bool fstatic);
  int bind(const char* name);

  const char* tail() const { return tail_; }

protected:
  sqlite3* connection() const { return db_.db_; }

  database& db_;                      // not owned; outlives the statement
  sqlite3_stmt* stmt_ = nullptr;      // owned; null while nothing is prepared
  const char* tail_ = nullptr;        // into the text last prepared, behind its first statement

private:
  int bind_index(const char* name) const;
};

/// Binds values one after the other from a start position (spare). Keeps the first failure.
class bind_cursor
{
public:
  bind_cursor(statement& stmt, int idx) : stmt_(stmt), idx_(idx) {}
  template <class T> bind_cursor& operator<<(T value) { return record(stmt_.bind(idx_, value)); }
  bind_cursor& operator<<(const char* value) { return record(stmt_.bind(idx_, value, false)); }
  bind_cursor& operator<<(const std::string& value) { return record(stmt_.bind(idx_, value.c_str(), false)); }
  int rc() const { return rc_; }

private:
  bind_cursor& record(int rc)
  {
    if (rc_ == SQLITE_OK) rc_ = rc;
    ++idx_;
    return *this;
  }

  statement& stmt_;                   // not owned
  int idx_;                           // next parameter position
  int rc_ = SQLITE_OK;                // first failed bind
};

/// SQL that yields no rows.
class command : public statement
{
public:
  explicit command(database& db, const char* stmt = nullptr);

  /// One step; done is returned as 0, every other code (also a row) unchanged.
  int execute();
  /// Runs every statement of a text of several, each ended by a semicolon; a statement that yields
  /// a row ends the run with 100.
  int execute_all();
};

/// SQL that yields rows.
class query : public statement
{
public:
  /// The current row; reading a column never steps.
  class row
  {
  public:
    explicit row(sqlite3_stmt* stmt) : stmt_(stmt) {}

    int data_count() const;                 // spare
    int column_type(int idx) const;         // 1 integer, 2 float, 3 text, 4 blob, 5 NULL
    int column_bytes(int idx) const;        // spare

    template <class T> T get(int idx) const
    {
      if constexpr (std::is_same_v<T, std::string>) {
        const char* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, idx));
        // a NULL column reads as empty text rather than building a string from a null pointer
        if (!text) return std::string();
        return std::string(text, static_cast<size_t>(sqlite3_column_bytes(stmt_, idx)));
      }
      else if constexpr (std::is_same_v<T, const char*>) {
        return reinterpret_cast<const char*>(sqlite3_column_text(stmt_, idx));
      }
      else if constexpr (std::is_same_v<T, const void*>) {
        return sqlite3_column_blob(stmt_, idx);
      }
      else if constexpr (std::is_floating_point_v<T>) {
        return static_cast<T>(sqlite3_column_double(stmt_, idx));
      }
      else if constexpr (std::is_same_v<T, bool>) {
        return sqlite3_column_int(stmt_, idx) != 0;
      }
      else if constexpr ((std::is_integral_v<T> || std::is_enum_v<T>) && sizeof(T) > sizeof(int)) {
        return static_cast<T>(sqlite3_column_int64(stmt_, idx));
      }
      else {
        static_assert(std::is_integral_v<T> || std::is_enum_v<T>, "no column reader for this type");
        return static_cast<T>(sqlite3_column_int(stmt_, idx));
      }
    }

    /// False and the value untouched for a NULL column.
    template <class T> bool getIfNotNull(int idx, T& value) const
    {
      if (column_type(idx) == SQLITE_NULL) return false;
      value = get<T>(idx);
      return true;
    }

    template <class T> T getWithDefault(int idx, T defaultValue) const
    {
      if (column_type(idx) == SQLITE_NULL) return defaultValue;
      return get<T>(idx);
    }

  private:
    sqlite3_stmt* stmt_;                    // not owned; the query's handle
  };

  /// Reads columns one after the other (spare).
  class column_cursor
  {
  public:
    column_cursor(const row& r, int idx) : row_(r), idx_(idx) {}
    template <class T> column_cursor& operator>>(T& value)
    {
      value = row_.get<T>(idx_++);
      return *this;
    }

  private:
    const row& row_;                        // not owned
    int idx_;                               // next column
  };

  /// Row cursor; the end iterator holds the done code. Steps raise database_error on failure.
  class iterator
  {
  public:
    struct arrow
    {
      row r;
      const row* operator->() const { return &r; }
    };

    iterator() = default;
    explicit iterator(query* cmd);

    bool operator==(const iterator& other) const { return rc_ == other.rc_; }
    bool operator!=(const iterator& other) const { return rc_ != other.rc_; }
    iterator& operator++();
    row operator*() const;
    arrow operator->() const { return arrow{**this}; }

  private:
    void check();

    query* cmd_ = nullptr;                  // not owned; null in the end iterator
    int rc_ = SQLITE_DONE;                  // result of the last step
  };

  explicit query(database& db, const char* stmt = nullptr);

  int column_count() const;                 // spare
  const char* column_name(int idx) const;   // spare
  const char* column_decltype(int idx) const;   // spare

  iterator begin();
  iterator end();
};

/// A scoped transaction (spare); COMMIT or ROLLBACK when destroyed while still open.
class transaction
{
public:
  explicit transaction(database& db, bool fcommit = false, bool freserve = false);
  transaction(const transaction&) = delete;
  transaction& operator=(const transaction&) = delete;
  virtual ~transaction();

  int commit();
  int rollback();

private:
  database* db_;                      // not owned; null once committed or rolled back
  bool fcommit_;
};

} // namespace sqlite3pp
