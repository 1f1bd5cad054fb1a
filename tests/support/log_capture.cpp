#include "log_capture.hpp"

#include "logger.hpp"

namespace ruk {

LogCapture::LogCapture() : oldLevel(theLogger.getLogLevel())
{
  theLogger.setLogLevel(LOG_DEBUG_LVL);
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

bool LogCapture::has(int level, const std::string& text) const
{
  for (const auto& line : lines) {
    if (line.first == level && line.second.find(text) != std::string::npos) return true;
  }
  return false;
}

void LogCapture::collect(void* context, int level, const char*, const char* line)
{
  static_cast<LogCapture*>(context)->lines.emplace_back(level, line);
}

} // namespace ruk
