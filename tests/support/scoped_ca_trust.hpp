#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace ruk {

/// While it lives, the TLS clients of this process trust the one CA file given (SSL_CERT_FILE names it,
/// SSL_CERT_DIR is unset); the environment is restored after.
class ScopedCaTrust
{
public:
  explicit ScopedCaTrust(const std::string& caFile) : savedFile(saved("SSL_CERT_FILE")), savedDir(saved("SSL_CERT_DIR"))
  {
    setenv("SSL_CERT_FILE", caFile.c_str(), 1);
    unsetenv("SSL_CERT_DIR");
  }
  ~ScopedCaTrust()
  {
    restore("SSL_CERT_FILE", savedFile);
    restore("SSL_CERT_DIR", savedDir);
  }
  ScopedCaTrust(const ScopedCaTrust&) = delete;
  ScopedCaTrust& operator=(const ScopedCaTrust&) = delete;

private:
  static std::optional<std::string> saved(const char* name)
  {
    const char* value = getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
  }
  static void restore(const char* name, const std::optional<std::string>& value)
  {
    if (value) setenv(name, value->c_str(), 1);
    else unsetenv(name);
  }

  std::optional<std::string> savedFile;
  std::optional<std::string> savedDir;
};

} // namespace ruk
