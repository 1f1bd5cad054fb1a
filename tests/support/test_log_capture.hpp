#pragma once

// Log lines captured for tests that check what was logged. Header-only, so that any test program can
// use it.

#include <string>
#include <vector>

#include "logger.hpp"

namespace ruk {

/// Takes every log line emitted while it lives, as "<level> <text>", instead of the normal output.
/// Constructed with a level, it sets the logger's level to it for that time.
class LogCapture
{
public:
  LogCapture() : LogCapture(theLogger.getLogLevel()) {}
  explicit LogCapture(int level) : oldLevel(theLogger.getLogLevel())
  {
    theLogger.setLogLevel(level);
    theLogger.setLogHandler(&LogCapture::capture, this);
  }
  ~LogCapture()
  {
    theLogger.setLogHandler(nullptr, nullptr);
    theLogger.setLogLevel(oldLevel);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  /// Number of lines containing the text.
  int count(const std::string& text) const
  {
    int n = 0;
    for (const std::string& line : lines) {
      if (line.find(text) != std::string::npos) n++;
    }
    return n;
  }
  bool contains(const std::string& text) const { return count(text) > 0; }

  std::vector<std::string> lines;   // in the order emitted

private:
  static void capture(void* context, int level, const char*, const char* line)
  {
    static_cast<LogCapture*>(context)->lines.push_back(std::to_string(level) + " " + line);
  }

  int oldLevel;
};

} // namespace ruk
