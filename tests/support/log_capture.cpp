/*
 * Installs the static collect as the logger's handler, with this object as its context, for the
 * object's whole life, and keeps each line as a level and text pair. Every query then scans those
 * pairs by substring, in logged order. The destructor removes the handler before putting back the
 * level saved when the object was made.
 */
#include "log_capture.hpp"

#include "rukutils/logger.hpp"

namespace ruk {

LogCapture::LogCapture() : LogCapture(LOG_DEBUG_LVL) {}

// oldLevel is read in the initializer, before setLogLevel below changes it, so the destructor can
// restore the caller's level.
LogCapture::LogCapture(int level) : oldLevel(theLogger.getLogLevel())
{
  theLogger.setLogLevel(level);
  theLogger.setLogHandler(&LogCapture::collect, this);
}

LogCapture::~LogCapture()
{
  theLogger.setLogHandler(nullptr, nullptr);
  theLogger.setLogLevel(oldLevel);
}

int LogCapture::count(const std::string& text) const
{
  int n = 0;
  for (const auto& line : lines) {
    if (line.second.find(text) != std::string::npos) n++;
  }
  return n;
}

int LogCapture::count(int level, const std::string& text) const
{
  int n = 0;
  for (const auto& line : lines) {
    if (line.first == level && line.second.find(text) != std::string::npos) n++;
  }
  return n;
}

bool LogCapture::has(int level, const std::string& text) const
{
  return count(level, text) > 0;
}

std::vector<std::string> LogCapture::matching(const std::string& text) const
{
  std::vector<std::string> found;
  for (const auto& line : lines) {
    if (line.second.find(text) != std::string::npos) found.push_back(line.second);
  }
  return found;
}

// Matches against "<level> <text>" strings, so a level 4 line "ready" becomes "4 ready" and
// contains("4 rea") is true.
bool LogCapture::contains(const std::string& levelAndText) const
{
  for (const std::string& line : levelLines()) {
    if (line.find(levelAndText) != std::string::npos) return true;
  }
  return false;
}

std::vector<std::string> LogCapture::levelLines() const
{
  std::vector<std::string> all;
  for (const auto& line : lines) all.push_back(std::to_string(line.first) + " " + line.second);
  return all;
}

std::string LogCapture::text() const
{
  std::string all;
  for (const auto& line : lines) all += "  [" + std::to_string(line.first) + "] " + line.second + "\n";
  return all;
}

// A null line is stored as an empty string, so it still counts as a line.
void LogCapture::collect(void* context, int level, const char*, const char* line)
{
  static_cast<LogCapture*>(context)->lines.emplace_back(level, line ? line : "");
}

} // namespace ruk
