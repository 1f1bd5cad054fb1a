#include "string_utils.hpp"

#include <vector>

namespace ruk {

void formatStringV(std::string& str, bool append, const char* format, va_list args)
{
  if (!append) str.clear();
  char buffer[128];
  va_list retry;
  va_copy(retry, args);
  int needed = vsnprintf(buffer, sizeof(buffer), format, args);
  if (needed < 0) {
    va_end(retry);
    return;
  }
  if (static_cast<size_t>(needed) < sizeof(buffer)) {
    str.append(buffer, static_cast<size_t>(needed));
  }
  else {
    std::vector<char> big(static_cast<size_t>(needed) + 1);
    vsnprintf(big.data(), big.size(), format, retry);
    str.append(big.data(), static_cast<size_t>(needed));
  }
  va_end(retry);
}

std::string formatString(const char* format, ...)
{
  std::string result;
  va_list args;
  va_start(args, format);
  formatStringV(result, false, format, args);
  va_end(args);
  return result;
}

void appendFormat(std::string& str, const char* format, ...)
{
  va_list args;
  va_start(args, format);
  formatStringV(str, true, format, args);
  va_end(args);
}

void appendPathFormat(std::string& path, const char* format, ...)
{
  if (!path.empty() && path.back() != '/') path += '/';
  va_list args;
  va_start(args, format);
  formatStringV(path, true, format, args);
  va_end(args);
}

} // namespace ruk
