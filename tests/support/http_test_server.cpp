/*
 * Starts a Python server script as a child with its stdin and stdout on pipes, passing one
 * --listen per listener, and reads the first line it prints, "PORTS p1 p2 ...", to learn the ports
 * in listener order. The child's stdin pipe stays open while it runs. stop closes that pipe, sends
 * SIGTERM, waits up to about five seconds, then kills and reaps. start calls stop first, so a
 * running server is replaced.
 */
#include "http_test_server.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace ruk {

namespace {

constexpr int startTimeoutMs = 10000;

/// Reads one line from fd, waiting at most timeoutMs in all.
bool readLine(int fd, std::string& line, int timeoutMs)
{
  line.clear();
  while (true) {
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0) return false;
    char c;
    // Reads one byte at a time so nothing after the newline is consumed.
    ssize_t n = read(fd, &c, 1);
    if (n <= 0) return false;
    if (c == '\n') return true;
    line += c;
  }
}

} // namespace

bool HttpTestServer::start(const std::string& scriptPath, const std::vector<std::string>& listeners,
  const std::vector<std::string>& extraArgs)
{
  stop();
  int toServer[2];
  int fromServer[2];
  // O_CLOEXEC keeps these ends out of other children; the dup2 actions give the child its 0 and 1
  // without that flag.
  if (pipe2(toServer, O_CLOEXEC) != 0) return false;
  if (pipe2(fromServer, O_CLOEXEC) != 0) {
    close(toServer[0]);
    close(toServer[1]);
    return false;
  }
  std::vector<std::string> args = {"/usr/bin/python3", scriptPath};
  for (const auto& listener : listeners) {
    args.push_back("--listen");
    args.push_back(listener);
  }
  args.insert(args.end(), extraArgs.begin(), extraArgs.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, toServer[0], 0);
  posix_spawn_file_actions_adddup2(&actions, fromServer[1], 1);
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // Closing the parent's copies of the child's ends matters: otherwise a child that dies early
  // would never produce end of stream and readLine would wait out its timeout.
  close(toServer[0]);
  close(fromServer[1]);
  // Held until stop, whose close gives the child end of input.
  stdinFd = toServer[1];
  if (rc != 0) {
    pid = -1;
    close(fromServer[0]);
    // With pid already -1, stop only closes stdinFd and clears ports.
    stop();
    return false;
  }
  std::string line;
  const bool gotLine = readLine(fromServer[0], line, startTimeoutMs);
  close(fromServer[0]);
  if (!gotLine || line.compare(0, 6, "PORTS ") != 0) {
    stop();
    return false;
  }
  std::istringstream words(line.substr(6));
  unsigned port;
  while (words >> port) ports.push_back(static_cast<uint16_t>(port));
  // A count that differs from the listeners counts as a failed start.
  return ports.size() == listeners.size();
}

void HttpTestServer::stop()
{
  if (stdinFd >= 0) {
    close(stdinFd);
    stdinFd = -1;
  }
  if (pid > 0) {
    kill(pid, SIGTERM);
    // a server stuck in its own shutdown (a handler thread that does not end) must not hang the test
    int status;
    bool ended = false;
    // At most 500 checks 10 ms apart, about five seconds, before SIGKILL.
    for (int waited = 0; !ended && waited < 5000; waited += 10) {
      const pid_t result = waitpid(pid, &status, WNOHANG);
      // An error other than EINTR means there is no child left to wait for.
      ended = result == pid || (result < 0 && errno != EINTR);
      if (!ended) usleep(10000);
    }
    if (!ended) {
      kill(pid, SIGKILL);
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    }
    pid = -1;
  }
  ports.clear();
}

} // namespace ruk
