/*
 * Makes a uniquely named directory under the system temporary directory with mkdtemp, removes it
 * recursively on destruction, and writes files into it.
 */
#include "temp_dir.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>

#include <gtest/gtest.h>

namespace ruk {

ScopedTempDir::ScopedTempDir(const char* prefix)
{
  std::error_code ec;
  std::filesystem::path base = std::filesystem::temp_directory_path(ec);
  if (ec) base = "/tmp";
  std::string pattern = (base / (std::string(prefix) + "-XXXXXX")).string();
  // mkdtemp fills in the six Xs in place, so pattern then holds the name of the directory it made.
  created = mkdtemp(&pattern[0]) != nullptr;
  if (!created) ADD_FAILURE() << "cannot make a temporary directory from " << pattern << ": " << strerror(errno);
  dir = pattern;
}

ScopedTempDir::~ScopedTempDir()
{
  // A directory that was never made is not removed, so a failed construction deletes nothing.
  if (!created) return;
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

std::string ScopedTempDir::writeFile(const std::string& name, const std::string& content) const
{
  const std::string full = pathOf(name);
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(full).parent_path(), ec);
  std::ofstream(full, std::ios::binary) << content;
  return full;
}

} // namespace ruk
