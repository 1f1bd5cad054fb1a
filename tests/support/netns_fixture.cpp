/*
 * Creates and deletes a uniquely named network namespace, adds interfaces to it, and runs code
 * inside it. Every ip call goes through runTool, which spawns the tool with its stdout and stderr
 * captured so a failure's output ends up in lastError. The ip method prefixes "-n <name>" so
 * commands act on this namespace. runChild forks a child that enters the namespace, runs the body
 * and writes a fixed-size buffer back through a pipe. The parent never switches namespaces.
 */
#include "netns_fixture.hpp"

#include <atomic>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace ruk {

namespace {

// A child that hangs (waiting for a packet that never comes) is killed after this long.
constexpr unsigned childTimeLimitSeconds = 20;

// Peers of veth pairs live far above the indexes tests use.
constexpr int peerIndexOffset = 200;

// Returns the first executable among fixed paths, or nullptr when none is found. The search runs
// again on each call.
const char* ipTool()
{
  static const char* const candidates[] = { "/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip" };
  for (const char* path : candidates) {
    if (access(path, X_OK) == 0) return path;
  }
  return nullptr;
}

// The process id plus a per-process counter keep names apart across parallel test processes and
// across fixtures in one process, for example "ruktest-4321-1" and then "ruktest-4321-2".
std::string uniqueName()
{
  static std::atomic<int> counter{0};
  return "ruktest-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
}

std::string joined(const std::vector<std::string>& argv)
{
  std::string text;
  for (const std::string& arg : argv) {
    if (!text.empty()) text += ' ';
    text += arg;
  }
  return text;
}

// Retries on EINTR and returns false on end of file or an error before size bytes arrive. That is
// how a child that died without writing its result shows up.
bool readFully(int fd, void* buffer, size_t size)
{
  uint8_t* at = static_cast<uint8_t*>(buffer);
  while (size > 0) {
    ssize_t n = read(fd, at, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool writeFully(int fd, const void* buffer, size_t size)
{
  const uint8_t* at = static_cast<const uint8_t*>(buffer);
  while (size > 0) {
    ssize_t n = write(fd, at, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

std::string describeStatus(int status)
{
  if (WIFEXITED(status)) return "exit code " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  return "status " + std::to_string(status);
}

} // namespace


NetnsFixture::NetnsFixture() : nsName(uniqueName())
{
  if (geteuid() != 0) {
    lastError = "creating a network namespace needs root, running as uid " + std::to_string(geteuid());
    return;
  }
  created = runTool({ "netns", "add", nsName });
}


NetnsFixture::~NetnsFixture()
{
  if (created) runTool({ "netns", "delete", nsName });
}


bool NetnsFixture::ip(const std::vector<std::string>& args)
{
  std::vector<std::string> argv = { "-n", nsName };
  argv.insert(argv.end(), args.begin(), args.end());
  return runTool(argv);
}


// Index example: with nextIndex 2, index 0 takes 2 and nextIndex becomes 3; an explicit 10 moves
// it to 11, and a later explicit 5 leaves it at 11. The static dummySupported is -1 until the
// first attempt, then 1 or 0 for the rest of the process.
int NetnsFixture::addInterface(const std::string& ifName, const std::string& mac, const std::string& cidr, int index)
{
  // one probe per process: the kernel either has dummy interfaces or not
  static int dummySupported = -1;
  if (index == 0) index = nextIndex;
  if (index >= nextIndex) nextIndex = index + 1;
  std::vector<std::string> common = { "link", "add", ifName, "index", std::to_string(index), "address", mac };
  bool added = false;
  if (dummySupported != 0) {
    std::vector<std::string> args = common;
    args.insert(args.end(), { "type", "dummy" });
    added = ip(args);
    if (dummySupported < 0) dummySupported = added ? 1 : 0;
  }
  // The veth fallback runs only when dummies are known to be unsupported, which includes the call
  // that just found this out. A failed add while dummies work returns 0. For index 3 the peer is
  // rukpeer3 with index 203, and it is brought up too.
  if (!added && dummySupported == 0) {
    std::string peer = "rukpeer" + std::to_string(index);
    std::vector<std::string> args = common;
    args.insert(args.end(), { "type", "veth", "peer", "name", peer, "index", std::to_string(index + peerIndexOffset) });
    added = ip(args) && ip({ "link", "set", peer, "up" });
  }
  if (!added) return 0;
  // dummy interfaces come without ARP, which would keep neighbour entries from being usable
  if (!ip({ "link", "set", ifName, "arp", "on", "up" })) return 0;
  // The address is added only when a cidr was given. Any failed step returns 0, even though the
  // link may already exist.
  if (!cidr.empty() && !ip({ "addr", "add", cidr, "dev", ifName })) return 0;
  return index;
}


// cargv points into the strings of argv, so argv must stay alive and unchanged until posix_spawn
// has returned.
bool NetnsFixture::runTool(const std::vector<std::string>& args)
{
  const char* tool = ipTool();
  if (!tool) {
    lastError = "the ip tool (iproute2) is not installed";
    return false;
  }
  std::vector<std::string> argv = { tool };
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  for (std::string& arg : argv) cargv.push_back(&arg[0]);
  cargv.push_back(nullptr);
  int out[2];
  if (pipe2(out, O_CLOEXEC) < 0) {
    lastError = std::string("pipe: ") + strerror(errno);
    return false;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The pipe is close-on-exec, but dup2 in the child gives stdout and stderr copies without that
  // flag, so only those reach the tool.
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
  pid_t pid;
  int spawnError = posix_spawn(&pid, tool, &actions, nullptr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent closes its write end so that read sees end of file once the tool exits; otherwise
  // the loop below would block forever.
  close(out[1]);
  std::string output;
  if (spawnError == 0) {
    char buffer[512];
    ssize_t n;
    // Reads until end of file, retrying on EINTR, so all of the tool's output is kept for the
    // error text.
    while ((n = read(out[0], buffer, sizeof(buffer))) > 0 || (n < 0 && errno == EINTR)) {
      if (n > 0) output.append(buffer, static_cast<size_t>(n));
    }
  }
  close(out[0]);
  if (spawnError != 0) {
    lastError = joined(argv) + ": " + strerror(spawnError);
    return false;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
  // Only exit code 0 counts as success. A signal or a nonzero code records the command, its status
  // and the captured output.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
  lastError = joined(argv) + " failed (" + describeStatus(status) + "): " + output;
  return false;
}


bool NetnsFixture::runChild(void* buffer, size_t size, const std::function<void(void*)>& body)
{
  if (!created) {
    lastError = "no namespace";
    return false;
  }
  std::string nsPath = "/run/netns/" + nsName;
  int nsFd = open(nsPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (nsFd < 0) {
    lastError = nsPath + ": " + strerror(errno);
    return false;
  }
  int result[2];
  if (pipe2(result, O_CLOEXEC) < 0) {
    lastError = std::string("pipe: ") + strerror(errno);
    close(nsFd);
    return false;
  }
  // nsFd and the pipe are set up before fork, so the child only has to call setns, run the body
  // and write its result.
  pid_t pid = fork();
  if (pid == 0) {
    // the child: no test framework calls, no return into the test program
    close(result[0]);
    // In the child, exit code 2 means setns failed and 3 means the result could not be written.
    // _exit keeps the child from running the test program's exit handlers. The alarm ends a hung
    // child with a signal.
    alarm(childTimeLimitSeconds);
    if (setns(nsFd, CLONE_NEWNET) < 0) _exit(2);
    body(buffer);
    _exit(writeFully(result[1], buffer, size) ? 0 : 3);
  }
  // errno is saved at once, because the close calls below may change it before a fork failure is
  // reported.
  int forkErrno = errno;
  close(nsFd);
  // Closing the parent's write end lets readFully see end of file when the child dies without
  // writing.
  close(result[1]);
  if (pid < 0) {
    close(result[0]);
    lastError = std::string("fork: ") + strerror(forkErrno);
    return false;
  }
  bool complete = readFully(result[0], buffer, size);
  close(result[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
  // Success needs the whole buffer and exit code 0; exit code 2 is reported as a refused setns.
  if (complete && WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
  lastError = "child in namespace " + nsName + " failed (" + describeStatus(status) +
              (WIFEXITED(status) && WEXITSTATUS(status) == 2 ? ", setns refused" : "") + ")";
  return false;
}

} // namespace ruk
