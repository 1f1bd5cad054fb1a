/*
 * Writes the SQL to a script beside the database, feeds it to sqlite3 through a shell pipe, and
 * returns the tool's combined output.
 */
#include "sqlite_cli.hpp"

#include <cstdio>
#include <fstream>

namespace ruk {

std::string sqliteCli(const std::string& databaseFile, const std::string& sql)
{
  std::string script = databaseFile + ".cli.sql";
  {
    // Scoped so that the stream flushes and closes before sqlite3 reads the file.
    std::ofstream out(script);
    out << sql << "\n";
  }
  std::string command = "sqlite3 -batch '" + databaseFile + "' < '" + script + "' 2>&1";
  std::string output;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[256];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) output.append(buffer, n);
    pclose(pipe);
  }
  std::remove(script.c_str());
  while (!output.empty() && output.back() == '\n') output.pop_back();
  return output;
}

} // namespace ruk
