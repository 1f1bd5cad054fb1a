#pragma once

#include <map>
#include <memory>
#include <string>

#include "rukutils/sqlite3pp.hpp"

/// SQL functions written in C++ (spare: nothing in the daemons registers one).
namespace sqlite3pp::ext {

/// One call of an SQL function: its arguments and its result.
class context
{
public:
  explicit context(sqlite3_context* ctx, int nargs = 0, sqlite3_value** values = nullptr);

  int args_count() const { return nargs_; }
  int args_bytes(int idx) const;
  int args_type(int idx) const;

  int get_int(int idx) const;
  double get_double(int idx) const;
  long long int get_int64(int idx) const;
  const char* get_text(int idx) const;
  std::string get_string(int idx) const;   // empty for NULL
  const void* get_blob(int idx) const;

  void result(int value);
  void result(double value);
  void result(long long int value);
  void result(const std::string& value);
  void result(const char* value, bool fstatic);
  void result(const void* value, int n, bool fstatic);
  void result();                           // NULL
  void result_copy(int idx);
  void result_error(const char* msg);

  void* aggregate_data(int size);
  int aggregate_count();

private:
  sqlite3_context* ctx_;                   // not owned; valid during the call
  int nargs_;
  sqlite3_value** values_;                 // not owned
};

using function_handler = std::function<void(context&)>;

/// Scalar functions of one database, by name; a newer one replaces an older one of the same name.
class function
{
public:
  explicit function(database& db) : db_(db) {}
  int create(const char* name, function_handler handler, int nargs = 0);

private:
  database& db_;                                                     // not owned
  std::map<std::string, std::shared_ptr<function_handler>> handlers; // shared with SQLite
};

/// Aggregate functions of one database: a step callable per row and a final one.
class aggregate
{
public:
  struct handlers
  {
    function_handler step;
    function_handler final;
  };

  explicit aggregate(database& db) : db_(db) {}
  int create(const char* name, function_handler step, function_handler final, int nargs = 0);

private:
  database& db_;                                            // not owned
  std::map<std::string, std::shared_ptr<handlers>> aggregates; // shared with SQLite
};

} // namespace sqlite3pp::ext
