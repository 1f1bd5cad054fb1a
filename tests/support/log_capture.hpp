#pragma once

#include <string>
#include <utility>
#include <vector>

namespace ruk {

/// Receives every log line, with its level, while it lives (all levels are enabled meanwhile); the
/// previous level and normal output come back afterwards. Lines from other threads are not collected.
class LogCapture
{
public:
  LogCapture();
  /// Collects at most up to the given level instead of all levels.
  explicit LogCapture(int level);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  /// Number of lines that contain the text.
  int count(const std::string& text) const;
  /// Number of lines of that level that contain the text.
  int count(int level, const std::string& text) const;
  /// True when a line of that level contains the text.
  bool has(int level, const std::string& text) const;
  /// The lines that contain the text, in the order they were logged.
  std::vector<std::string> matching(const std::string& text) const;
  /// True when a line written as "<level> <text>" contains the given text.
  bool contains(const std::string& levelAndText) const;
  /// Every line as "<level> <text>", in the order they were logged.
  std::vector<std::string> levelLines() const;
  /// Every line with its level, one a line, for failure messages.
  std::string text() const;

private:
  static void collect(void* context, int level, const char* prefix, const char* line);

  int oldLevel;
  std::vector<std::pair<int, std::string>> lines;
};

} // namespace ruk
