#pragma once

#include <string>

namespace ruk {

/// Runs SQL through the sqlite3 command-line tool on a database file, so that what a store wrote is
/// seen by a reader that shares no code with it. The tool's output (errors included) without its
/// final line ends.
std::string sqliteCli(const std::string& databaseFile, const std::string& sql);

} // namespace ruk
