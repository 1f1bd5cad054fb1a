/*
 * Turns C++ callables into SQLite user-defined functions. A registry (function or aggregate) wraps
 * each callable in a shared_ptr. It hands SQLite a heap copy of that shared_ptr as user data, with
 * releaseShared as its deleter, and keeps a second copy in its own map under the function's name.
 * When SQL calls the function, a trampoline recovers the callable from the user data and wraps
 * SQLite's raw arguments in a context. It then runs the callable inside a guard that turns any
 * exception into an SQL error. A context is usable only during the one call it was built for.
 */
#include "rukutils/sqlite3pp_ext.hpp"

#include <cstring>

namespace sqlite3pp::ext {

namespace {

// SQLite holds its own reference to the callables, released when the function is replaced or the
// connection closes, so a registry may go before its database.
template <class T> void releaseShared(void* p)
{
  // Frees only the heap shared_ptr given to SQLite; the callable itself lives on while the
  // registry's map still holds its reference.
  delete static_cast<std::shared_ptr<T>*>(p);
}

// No exception may unwind through the C library.
void callGuarded(const function_handler& handler, context& c)
{
  try {
    handler(c);
  }
  catch (const std::exception& e) {
    // The statement's step then fails with this text as its message, which the connection's
    // error_msg reports afterwards.
    c.result_error(e.what());
  }
  catch (...) {
    c.result_error("exception in SQL function");
  }
}

void functionTrampoline(sqlite3_context* ctx, int nargs, sqlite3_value** values)
{
  // The user data is the heap shared_ptr passed at create; the double dereference reaches the
  // std::function it shares.
  auto* handler = static_cast<std::shared_ptr<function_handler>*>(sqlite3_user_data(ctx));
  context c(ctx, nargs, values);
  callGuarded(**handler, c);
}

void stepTrampoline(sqlite3_context* ctx, int nargs, sqlite3_value** values)
{
  auto* h = static_cast<std::shared_ptr<aggregate::handlers>*>(sqlite3_user_data(ctx));
  context c(ctx, nargs, values);
  // Runs once per row of the group, with that row's arguments.
  callGuarded((*h)->step, c);
}

void finalTrampoline(sqlite3_context* ctx)
{
  auto* h = static_cast<std::shared_ptr<aggregate::handlers>*>(sqlite3_user_data(ctx));
  context c(ctx);
  // Runs once at the end of a group and gets no arguments, so the final callable must not read
  // any; it has only aggregate_data and the result setters.
  callGuarded((*h)->final, c);
}

} // namespace

// MARK: context

context::context(sqlite3_context* ctx, int nargs, sqlite3_value** values) : ctx_(ctx), nargs_(nargs), values_(values) {}

int context::args_bytes(int idx) const
{
  // No index check here or in the other readers: idx must lie in 0 to args_count() - 1.
  return sqlite3_value_bytes(values_[idx]);
}

int context::args_type(int idx) const
{
  return sqlite3_value_type(values_[idx]);
}

int context::get_int(int idx) const
{
  return sqlite3_value_int(values_[idx]);
}

double context::get_double(int idx) const
{
  return sqlite3_value_double(values_[idx]);
}

long long int context::get_int64(int idx) const
{
  return sqlite3_value_int64(values_[idx]);
}

const char* context::get_text(int idx) const
{
  // Null for an SQL NULL argument, which callers must test before use.
  return reinterpret_cast<const char*>(sqlite3_value_text(values_[idx]));
}

std::string context::get_string(int idx) const
{
  const char* text = get_text(idx);
  if (!text) return std::string();
  // The text is fetched first and the byte count after, so the count refers to that UTF-8 form.
  // The explicit length keeps embedded NUL bytes.
  return std::string(text, static_cast<size_t>(sqlite3_value_bytes(values_[idx])));
}

const void* context::get_blob(int idx) const
{
  return sqlite3_value_blob(values_[idx]);
}

void context::result(int value)
{
  sqlite3_result_int(ctx_, value);
}

void context::result(double value)
{
  sqlite3_result_double(ctx_, value);
}

void context::result(long long int value)
{
  sqlite3_result_int64(ctx_, value);
}

void context::result(const std::string& value)
{
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so the string may be destroyed as soon as this
  // returns.
  sqlite3_result_text(ctx_, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
}

void context::result(const char* value, bool fstatic)
{
  if (!value) {
    sqlite3_result_null(ctx_);
    return;
  }
  // With fstatic the pointer must stay valid for as long as SQLite uses the result; otherwise it
  // is copied. A null pointer gives SQL NULL instead.
  sqlite3_result_text(ctx_, value, static_cast<int>(std::strlen(value)), fstatic ? SQLITE_STATIC : SQLITE_TRANSIENT);
}

void context::result(const void* value, int n, bool fstatic)
{
  // The same fstatic rule applies as for text; n is the byte count, so embedded zeros are kept.
  sqlite3_result_blob(ctx_, value, n, fstatic ? SQLITE_STATIC : SQLITE_TRANSIENT);
}

void context::result()
{
  sqlite3_result_null(ctx_);
}

void context::result_copy(int idx)
{
  // Passes the argument through unchanged, keeping its SQL type.
  sqlite3_result_value(ctx_, values_[idx]);
}

void context::result_error(const char* msg)
{
  // A null message becomes an empty one; -1 lets SQLite take the length up to the terminator.
  sqlite3_result_error(ctx_, msg ? msg : "", -1);
}

void* context::aggregate_data(int size)
{
  // The first call in a group allocates size zero-filled bytes, and later calls in the same group
  // return that block. SQLite frees the block after final but not anything stored in it.
  return sqlite3_aggregate_context(ctx_, size);
}

int context::aggregate_count()
{
  // The number of step calls made so far for the current group.
  return sqlite3_aggregate_count(ctx_);
}

// MARK: registries

int function::create(const char* name, function_handler handler, int nargs)
{
  // A closed database or a missing name is refused before SQLite is touched.
  if (!db_.db_ || !name) return SQLITE_MISUSE;
  auto shared = std::make_shared<function_handler>(std::move(handler));
  // SQLite owns this copy from here and frees it through releaseShared, also when registration
  // fails.
  auto* forSqlite = new std::shared_ptr<function_handler>(shared);
  // Only xFunc is given, which makes this a scalar function; nargs -1 would accept any argument
  // count.
  int rc = sqlite3_create_function_v2(db_.db_, name, nargs, SQLITE_UTF8, forSqlite, functionTrampoline, nullptr,
                                      nullptr, releaseShared<function_handler>);
  // A repeated name replaces the map entry and drops the older callable's registry reference. A
  // failed registration leaves the map untouched.
  if (rc == SQLITE_OK) handlers[name] = shared;
  return rc;
}

int aggregate::create(const char* name, function_handler step, function_handler final, int nargs)
{
  if (!db_.db_ || !name) return SQLITE_MISUSE;
  auto shared = std::make_shared<handlers>(handlers{std::move(step), std::move(final)});
  auto* forSqlite = new std::shared_ptr<handlers>(shared);
  // Passing step and final without xFunc makes SQLite treat this as an aggregate.
  int rc = sqlite3_create_function_v2(db_.db_, name, nargs, SQLITE_UTF8, forSqlite, nullptr, stepTrampoline,
                                      finalTrampoline, releaseShared<handlers>);
  if (rc == SQLITE_OK) aggregates[name] = shared;
  return rc;
}

} // namespace sqlite3pp::ext
