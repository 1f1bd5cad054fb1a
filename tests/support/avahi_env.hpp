#pragma once

#include <string>
#include <vector>

#include <sys/types.h>

namespace ruk {

/// Helpers for tests that run under tests/support/avahi_env.sh (a private avahi-daemon on a private
/// system bus, loopback only).

/// Whether the process runs inside the environment (RUK_AVAHI_ENV is set).
bool inAvahiEnv();

/// Runs a subcommand of the environment script ("daemon-start", "daemon-stop", "daemon-kill",
/// "daemon-restart"); true when it succeeded. Blocks until the script is done (it bounds its own waits).
bool avahiDaemonControl(const char* subcommand);

/// Runs a program to its end (searched in PATH) and returns its standard output; the exit code goes
/// to `exitCode` (-1 when it could not run or was killed). Callers bound the run time themselves,
/// e.g. with the `timeout` program.
std::string runAndCapture(const std::vector<std::string>& argv, int& exitCode);

/// A program running in the background for the duration of a test; SIGTERM and reaped on destruction.
class BackgroundProcess
{
public:
  explicit BackgroundProcess(const std::vector<std::string>& argv);
  ~BackgroundProcess();
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  bool running() const { return pid > 0; }
  /// Terminates and reaps the process (idempotent).
  void stop();

private:
  pid_t pid = -1;
};

/// One resolved line of `avahi-browse -rp`: "=;iface;proto;name;type;domain;host;address;port;txt".
struct BrowsedService
{
  std::string name;        // escapes as avahi-browse prints them (a blank is "\032")
  std::string hostName;
  std::string address;
  int port = 0;
  std::vector<std::string> txtRecords;  // without their quotes
};

/// Resolved services of a type as the environment's daemon has them in its cache now (avahi-browse
/// -rpc, bounded to a few seconds). Withdrawn services linger for about a second: poll for a change.
std::vector<BrowsedService> browseServices(const std::string& serviceType);

} // namespace ruk
