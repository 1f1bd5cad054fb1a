#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>

namespace ruk {

// Formatting
void formatStringV(std::string& str, bool append, const char* format, va_list args)
  __attribute__((format(printf, 3, 0)));
std::string formatString(const char* format, ...) __attribute__((format(printf, 1, 2)));
void appendFormat(std::string& str, const char* format, ...) __attribute__((format(printf, 2, 3)));
/// Appends "/" first when the path is not empty and does not end with one.
void appendPathFormat(std::string& path, const char* format, ...) __attribute__((format(printf, 2, 3)));

} // namespace ruk
