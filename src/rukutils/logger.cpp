/*
 * Formats printf-style messages into timestamped, level-tagged lines and sends them to one sink.
 * log checks the thresholds, formats, and passes the text to emitLine. emitLine holds the mutex
 * for the whole message, builds the prefix, splits the text at newlines and escapes control bytes.
 * It then hands each line to logOutput, which uses a handler if one is set, otherwise the file,
 * otherwise stderr and stdout.
 */
#include "rukutils/logger.hpp"

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <ctime>

#include "rukutils/string_utils.hpp"

namespace ruk {

Logger theLogger;

namespace {
// Indexed by level 0..7; emitLine uses '?' for any other level.
const char levelLetters[] = "*!CEWNID";
// Width of "[YYYY-MM-DD HH:MM:SS.mmm X] ": 20 + 4 + 4 = 28; the delta field "%6lldmS" adds at
// least 8, giving 36.
const size_t plainIndent = 28;
const size_t deltaIndent = 36;
}

Logger::Logger()
{
  // Seeds the delta so the first message measures from construction.
  gettimeofday(&lastLineTime, nullptr);
}

Logger::~Logger()
{
  if (logFile) fclose(logFile);
}

void Logger::log(int level, const char* format, ...)
{
  if (!levelEnabled(level)) return;
  std::string message;
  va_list args;
  va_start(args, format);
  formatStringV(message, false, format, args);
  va_end(args);
  emitLine(level, message.c_str());
}

void Logger::logErrno(int level, int errnoValue)
{
  // Zero means "use the current errno".
  if (errnoValue == 0) errnoValue = errno;
  log(level, "System error message: %s\n", strerror(errnoValue));
}

void Logger::setLogLevel(int level)
{
  // Out-of-range values are ignored and the previous threshold stays.
  if (level < 0 || level > 7) return;
  logLevel = level;
}

void Logger::setStderrLevel(int level, bool alsoToStdout)
{
  if (level < 0 || level > 7) return;
  stderrLevel = level;
  errToStdout = alsoToStdout;
}

void Logger::setLogHandler(LoggerCallback handler, void* context)
{
  std::lock_guard<std::mutex> lock(outputMutex);
  logHandler = handler;
  logHandlerContext = context;
}

void Logger::setLogFile(const char* path)
{
  std::lock_guard<std::mutex> lock(outputMutex);
  if (logFile) {
    fclose(logFile);
    logFile = nullptr;
  }
  // A failed fopen leaves logFile null, so output falls back to the streams.
  if (path) logFile = fopen(path, "a");
}

void Logger::emitLine(int level, const char* message)
{
  if (!levelEnabled(level)) return;
  std::lock_guard<std::mutex> lock(outputMutex);
  struct timeval now;
  gettimeofday(&now, nullptr);
  struct tm local;
  localtime_r(&now.tv_sec, &local);
  char stamp[40];
  strftime(stamp, sizeof(stamp), "[%Y-%m-%d %H:%M:%S", &local);
  std::string prefix = stamp;
  appendFormat(prefix, ".%03d", static_cast<int>(now.tv_usec / 1000));
  if (deltaTime) {
    // Counted in microseconds since the previous message; a 1.5 s gap prints "  1500mS".
    double deltaUs = (static_cast<double>(now.tv_sec) * 1000000 + now.tv_usec) -
                     (static_cast<double>(lastLineTime.tv_sec) * 1000000 + lastLineTime.tv_usec);
    appendFormat(prefix, "%6lldmS", static_cast<long long>(deltaUs / 1000));
  }
  lastLineTime = now;
  char letter = (level >= 0 && level <= 7) ? levelLetters[level] : '?';
  appendFormat(prefix, " %c] ", letter);

  const char* p = message;
  // Each leading newline becomes a blank line with no prefix, so the stamp lands on the first text
  // line.
  while (*p == '\n') {
    logOutput(level, "", "");
    ++p;
  }
  const std::string indent(deltaTime ? deltaIndent : plainIndent, ' ');
  std::string line;
  for (; *p; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (c == '\n') {
      logOutput(level, prefix.c_str(), line.c_str());
      line.clear();
      // Continuation lines get spaces as wide as the stamp, so their text lines up.
      prefix = indent;
    }
    else if ((c >= 0x20 && c < 0x7F) || c >= 0x80) {
      line += static_cast<char>(c);
    }
    else {
      // Bytes 0x00-0x1F and 0x7F become "\xNN"; bytes from 0x80 pass unchanged, so UTF-8 survives.
      appendFormat(line, "\\x%02x", c);
    }
  }
  // Always emitted, so a trailing newline produces a final empty, indented line.
  logOutput(level, prefix.c_str(), line.c_str());
}

void Logger::logOutput(int level, const char* prefix, const char* line)
{
  if (logHandler) {
    logHandler(logHandlerContext, level, prefix, line);
    return;
  }
  if (logFile) {
    if (level <= logLevel) {
      fprintf(logFile, "%s%s\n", prefix, line);
      fflush(logFile);
    }
    return;
  }
  // With logLevel 5 and stderrLevel 3, level 3 goes to stderr (and also to stdout only if
  // errToStdout), level 5 only to stdout, level 7 nowhere.
  if (level <= stderrLevel) {
    fprintf(stderr, "%s%s\n", prefix, line);
    fflush(stderr);
  }
  if (level <= logLevel && (level > stderrLevel || errToStdout)) {
    fprintf(stdout, "%s%s\n", prefix, line);
    fflush(stdout);
  }
}

} // namespace ruk
