#pragma once

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>

#include <sys/time.h>

#include "rukutils/rukobj.hpp"

namespace ruk {

// syslog levels
enum : int {
  LOG_EMERG_LVL = 0,
  LOG_ALERT_LVL = 1,
  LOG_CRIT_LVL = 2,
  LOG_ERR_LVL = 3,
  LOG_WARNING_LVL = 4,
  LOG_NOTICE_LVL = 5,
  LOG_INFO_LVL = 6,
  LOG_DEBUG_LVL = 7
};

/// Receives every output line instead of the file and the streams; runs with the logger's mutex held
/// and must not log.
using LoggerCallback = void (*)(void* context, int level, const char* prefix, const char* line);

/// The one process-wide logger; the only object used from several threads, serialised by one mutex
/// that covers a whole message.
class Logger : public RukObj
{
public:
  Logger();
  ~Logger() override;

  bool levelEnabled(int level) const { return level <= logLevel || level <= stderrLevel; }
  bool consoleEnabled(int level) const { return level <= logLevel; }

  void log(int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
  /// Writes one preformatted message; takes the mutex itself, so any thread may call it.
  void emitLine(int level, const char* message);
  void logErrno(int level, int errnoValue = 0);

  void setLogLevel(int level);
  void setStderrLevel(int level, bool alsoToStdout);
  void setShowDeltas(bool showDeltas) { deltaTime = showDeltas; }
  void setLogHandler(LoggerCallback handler, void* context);
  void setLogFile(const char* path);

  int getLogLevel() const { return logLevel; }
  int getStderrLevel() const { return stderrLevel; }

private:
  void logOutput(int level, const char* prefix, const char* line);

  std::mutex outputMutex;                  // one whole message at a time
  struct timeval lastLineTime;             // of the previous message, under outputMutex
  std::atomic<int> logLevel{7};           // thresholds are read by every thread before formatting
  std::atomic<int> stderrLevel{3};
  std::atomic<bool> deltaTime{false};
  std::atomic<bool> errToStdout{true};
  LoggerCallback logHandler = nullptr;
  void* logHandlerContext = nullptr;       // not owned
  FILE* logFile = nullptr;                 // owned
};

extern Logger theLogger;

} // namespace ruk

// Log statements test the level before their arguments are formatted.
#define LOG(lvl, ...) \
  do { \
    if (::ruk::theLogger.levelEnabled(lvl)) ::ruk::theLogger.log(lvl, __VA_ARGS__); \
  } while (0)
#define LOGENABLED(lvl) (::ruk::theLogger.levelEnabled(lvl))
