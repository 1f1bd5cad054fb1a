/*
 * Opens the thread's current network namespace first, so the destructor has a way back, then opens
 * /run/netns/<name> and switches the thread with setns. Any failed step leaves inside false and
 * records the cause in lastError.
 */
#include "netns_entry.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

namespace ruk {

NetnsEntry::NetnsEntry(const std::string& namespaceName)
{
  homeFd = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  if (homeFd < 0) {
    lastError = std::string("/proc/thread-self/ns/net: ") + strerror(errno);
    return;
  }
  const std::string path = "/run/netns/" + namespaceName;
  const int nsFd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (nsFd < 0) {
    lastError = path + ": " + strerror(errno);
    return;
  }
  if (setns(nsFd, CLONE_NEWNET) < 0) lastError = "setns " + path + ": " + strerror(errno);
  else inside = true;
  close(nsFd);
}

NetnsEntry::~NetnsEntry()
{
  if (inside && setns(homeFd, CLONE_NEWNET) < 0) {
    fprintf(stderr, "cannot return to the original network namespace: %s\n", strerror(errno));
    abort();
  }
  // homeFd is closed also when entering failed, once it was opened.
  if (homeFd >= 0) close(homeFd);
}

} // namespace ruk
