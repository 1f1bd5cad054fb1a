#include "rukutils/application.hpp"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "rukutils/logger.hpp"

namespace ruk {

namespace {

Application* sharedApplication = nullptr;

// What the handler writes: one record per signal, small enough for an atomic pipe write.
struct SignalRecord
{
  int signal;
  siginfo_t info;
};
static_assert(sizeof(SignalRecord) <= PIPE_BUF, "signal records must be written atomically");

// Read by the signal handler: a lock-free atomic is safe to use there.
std::atomic<int> signalWriteFd{-1};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler needs a lock-free descriptor");

const int handledSignals[] = {SIGHUP, SIGINT, SIGTERM, SIGUSR1};

// Only what is safe in a signal handler: one write to the non-blocking pipe. When the pipe is full
// the record is dropped; errno is left as the interrupted code had it.
void signalHandler(int signal, siginfo_t* info, void*)
{
  const int savedErrno = errno;
  const int fd = signalWriteFd.load();
  if (fd >= 0) {
    SignalRecord record;
    std::memset(&record, 0, sizeof(record));
    record.signal = signal;
    if (info) record.info = *info;
    const ssize_t written = write(fd, &record, sizeof(record));
    (void)written;
  }
  errno = savedErrno;
}

std::string joinPath(const std::string& directory, const std::string& name)
{
  if (name.empty()) return directory;
  if (name[0] == '/') return name;
  return directory + "/" + name;
}

std::string withoutTrailingSlash(const std::string& path)
{
  if (path.size() >= 2 && path.back() == '/') return path.substr(0, path.size() - 1);
  return path;
}

} // namespace

Application::Application() : Application(MainLoop::forCurrentThread()) {}

Application::Application(MainLoop& loop) : mainLoop(loop)
{
  sharedApplication = this;
  installSignalHandling();
}

Application::~Application()
{
  removeSignalHandling();
  if (sharedApplication == this) sharedApplication = nullptr;
}

void Application::installSignalHandling()
{
  int fds[2];
  if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) {
    LOG(LOG_ERR_LVL, "Cannot create signal pipe: %s", strerror(errno));
    return;
  }
  signalPipeRead = fds[0];
  signalPipeWrite = fds[1];
  signalWriteFd.store(signalPipeWrite);
  mainLoop.watchFd(signalPipeRead, POLLIN, [this](int fd, int pollFlags) { return signalPipeHandler(fd, pollFlags); });

  struct sigaction action;
  std::memset(&action, 0, sizeof(action));
  action.sa_sigaction = signalHandler;
  sigemptyset(&action.sa_mask);
  // restarting keeps other blocking calls from failing with EINTR; poll() is interrupted regardless
  action.sa_flags = SA_SIGINFO | SA_RESTART;
  for (int sig : handledSignals) sigaction(sig, &action, nullptr);
  signal(SIGCHLD, SIG_DFL);
  // a peer that hangs up must not kill the daemon; the failed write reports EPIPE instead
  signal(SIGPIPE, SIG_IGN);
}

void Application::removeSignalHandling()
{
  if (signalPipeRead < 0) return;
  int ours = signalPipeWrite;
  // only the application whose pipe the handler writes to takes the handler away again
  if (signalWriteFd.compare_exchange_strong(ours, -1)) {
    for (int sig : handledSignals) signal(sig, SIG_DFL);
  }
  mainLoop.unwatchFd(signalPipeRead);
  close(signalPipeRead);
  close(signalPipeWrite);
  signalPipeRead = -1;
  signalPipeWrite = -1;
}

bool Application::signalPipeHandler(int fd, int pollFlags)
{
  if ((pollFlags & POLLIN) == 0) return true;
  SignalRecord record;
  // records are written whole, so each read returns a whole one until the pipe is empty
  while (read(fd, &record, sizeof(record)) == static_cast<ssize_t>(sizeof(record))) {
    signalOccurred(record.signal, &record.info);
  }
  return true;
}

int Application::main(int, char**)
{
  return 0;
}

void Application::initialize() {}

void Application::cleanup(int) {}

void Application::signalOccurred(int signal, siginfo_t* info)
{
  if (signal == SIGUSR1) {
    LOG(LOG_NOTICE_LVL, "SIGUSR1 requests %s", mainLoop.description().c_str());
    mainLoop.statisticsReset();
    return;
  }
  LOG(LOG_ERR_LVL, "Terminating because pid %d sent signal %d", info ? static_cast<int>(info->si_pid) : 0, signal);
  mainLoop.terminate(1);
}

Application* Application::sharedInstance()
{
  return sharedApplication;
}

bool Application::isRunning()
{
  return sharedApplication && sharedApplication->mainLoop.isRunning();
}

bool Application::isTerminated()
{
  return !sharedApplication || sharedApplication->mainLoop.isTerminated();
}

int Application::run()
{
  mainLoop.scheduleOnce([this](MLTimer&, MicroSeconds) { initialize(); }, 0);
  const int exitCode = mainLoop.run(false);
  LOG(LOG_INFO_LVL, "Terminated: %s", mainLoop.description().c_str());
  cleanup(exitCode);
  mainLoop.cancelWorkers();
  return exitCode;
}

void Application::quit(int exitCode)
{
  mainLoop.terminate(exitCode);
}

void Application::quitWithError(ErrorPtr error)
{
  if (Error::succeeded(error)) {
    mainLoop.terminate(0);
    return;
  }
  LOG(LOG_ERR_LVL, "Terminating because of error: %s", error->description().c_str());
  mainLoop.terminate(1);
}

std::string Application::resourcePath(const std::string& name) const
{
  return joinPath(resourceDirectory, name);
}

std::string Application::dataPath(const std::string& name) const
{
  return joinPath(dataDirectory, name);
}

void Application::setResourcePath(const std::string& path)
{
  resourceDirectory = withoutTrailingSlash(path);
}

void Application::setDataPath(const std::string& path)
{
  dataDirectory = withoutTrailingSlash(path);
}

void Application::daemonize()
{
  if (getppid() == 1) return;
  // nothing buffered may be written twice, by the parent and again by the child
  fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) exit(1);
  if (pid > 0) exit(0);
  umask(0);
  if (setsid() < 0) exit(1);
  if (chdir("/") < 0) exit(1);
  if (!freopen("/dev/null", "r", stdin)) {}
  if (!freopen("/dev/null", "w", stdout)) {}
  if (!freopen("/dev/null", "w", stderr)) {}
}

} // namespace ruk
