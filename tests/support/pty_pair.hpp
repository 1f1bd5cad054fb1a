#pragma once

#include <string>

#include <termios.h>

namespace ruk {

/// A pseudo-terminal pair: the code under test opens the line end (`linePath`) as its serial device, the
/// test plays the device on the master end. `ready()` is false and `error()` says why when none could be
/// had.
class PtyPair
{
public:
  PtyPair();
  /// Closes the master end (the line sees a hang-up).
  ~PtyPair();
  PtyPair(const PtyPair&) = delete;
  PtyPair& operator=(const PtyPair&) = delete;

  bool ready() const { return masterFd >= 0; }
  const std::string& error() const { return lastError; }
  /// The line end's device path (/dev/pts/N); it vanishes with the master end.
  const std::string& linePath() const { return slavePath; }

  /// The device sends these bytes to the line.
  bool send(const std::string& bytes);
  /// Appends what the line has sent so far (never blocks).
  void collect(std::string& received);
  /// The line's terminal settings as the code under test left them.
  bool lineSettings(struct termios& settings) const;
  /// The device goes away: the master end closes, the line hangs up.
  void hangUp();

private:
  int masterFd = -1;      // owned; non-blocking
  std::string slavePath;
  std::string lastError;
};

} // namespace ruk
