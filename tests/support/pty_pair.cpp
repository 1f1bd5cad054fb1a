/*
 * Opens a pseudo-terminal master in non-blocking mode, grants and unlocks it, and records the
 * slave path for code under test to open. send writes to the master, collect drains what is
 * readable, and hangUp closes the master, which the destructor also does.
 */
#include "pty_pair.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace ruk {

PtyPair::PtyPair()
{
  const int fd = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    lastError = std::string("posix_openpt: ") + strerror(errno);
    return;
  }
  char name[128];
  if (grantpt(fd) < 0 || unlockpt(fd) < 0 || ptsname_r(fd, name, sizeof(name)) != 0) {
    lastError = std::string("pseudo-terminal set-up: ") + strerror(errno);
    close(fd);
    return;
  }
  // Close-on-exec is set so processes the test spawns do not inherit the master.
  fcntl(fd, F_SETFD, FD_CLOEXEC);
  masterFd = fd;
  slavePath = name;
}

PtyPair::~PtyPair()
{
  hangUp();
}

bool PtyPair::send(const std::string& bytes)
{
  if (masterFd < 0) return false;
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(masterFd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // The master is non-blocking, so a full buffer gives EAGAIN here and send returns false
    // instead of waiting.
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Appends to received without clearing it, and stops at the first read that returns nothing or
// fails with anything but EINTR.
void PtyPair::collect(std::string& received)
{
  if (masterFd < 0) return;
  char buffer[256];
  ssize_t n;
  // EIO while the line end is not open, EAGAIN when nothing is there
  while ((n = read(masterFd, buffer, sizeof(buffer))) > 0 || (n < 0 && errno == EINTR)) {
    if (n > 0) received.append(buffer, static_cast<size_t>(n));
  }
}

bool PtyPair::lineSettings(struct termios& settings) const
{
  // on the master end, the terminal calls reach the line end's settings
  return masterFd >= 0 && tcgetattr(masterFd, &settings) == 0;
}

void PtyPair::hangUp()
{
  if (masterFd < 0) return;
  close(masterFd);
  masterFd = -1;
}

} // namespace ruk
