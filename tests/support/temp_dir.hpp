#pragma once

#include <string>

namespace ruk {

/// A fresh directory in the system's temporary directory, removed with everything in it when the
/// object goes away. When it cannot be made, the test fails with the reason, and the path names a
/// directory that does not exist, so that nothing the test writes lands elsewhere.
class ScopedTempDir
{
public:
  /// The prefix starts the directory's name, to tell whose a leftover is.
  explicit ScopedTempDir(const char* prefix = "ruk-test");
  ~ScopedTempDir();
  ScopedTempDir(const ScopedTempDir&) = delete;
  ScopedTempDir& operator=(const ScopedTempDir&) = delete;

  const std::string& path() const { return dir; }
  /// The path with a final "/", as the host keeps its directories.
  std::string withSlash() const { return dir + "/"; }
  /// The path of a file or directory inside.
  std::string pathOf(const std::string& name) const { return dir + "/" + name; }
  /// Writes the file, with the directories on its way, and returns its path.
  std::string writeFile(const std::string& name, const std::string& content) const;

private:
  std::string dir;
  bool created = false;   // only a directory made here is removed
};

} // namespace ruk
