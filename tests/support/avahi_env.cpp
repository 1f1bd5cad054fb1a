/*
 * Helpers for tests that run against an Avahi daemon: they detect the environment from variables,
 * run a command and capture its stdout, start and stop background processes, and turn the parsable
 * output of avahi-browse into service records. runAndCapture spawns through posix_spawnp with a
 * close-on-exec pipe, reads to end-of-file and then reaps the child. browseServices builds on it,
 * splitting lines and fields and undoing the label and TXT escapes.
 */
#include "avahi_env.hpp"

#include <cctype>
#include <cerrno>
#include <cstdlib>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace ruk {

namespace {

// The pointers point into the strings of argv, so argv must outlive the result and stay unchanged;
// callers therefore pass a copy they own. The nullptr ends the list as exec expects.
std::vector<char*> cArgv(std::vector<std::string>& argv)
{
  std::vector<char*> result;
  for (std::string& arg : argv) result.push_back(&arg[0]);
  result.push_back(nullptr);
  return result;
}

// Retries waitpid when a signal interrupts it; any other failure, or an end by signal, gives -1.
int waitForExit(pid_t pid)
{
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Empty fields are kept: "a;;b" gives "a", "", "b", a trailing separator gives a trailing "", and
// an empty line gives one empty field.
std::vector<std::string> splitFields(const std::string& line, char separator)
{
  std::vector<std::string> fields;
  size_t start = 0;
  while (true) {
    size_t at = line.find(separator, start);
    fields.push_back(line.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) return fields;
    start = at + 1;
  }
}

// avahi-browse escapes labels: "\DDD" (decimal byte) or a backslash before the character itself
std::string unescapeLabel(const std::string& text)
{
  std::string result;
  for (size_t i = 0; i < text.size(); i++) {
    // A backslash at the very end has nothing to escape and is kept as it is.
    if (text[i] != '\\' || i + 1 >= text.size()) {
      result += text[i];
      continue;
    }
    // All three digits must be present, so "\032" becomes the byte 32 (a space) while "\.x"
    // becomes ".x".
    if (i + 3 < text.size() && isdigit(static_cast<unsigned char>(text[i + 1])) &&
        isdigit(static_cast<unsigned char>(text[i + 2])) && isdigit(static_cast<unsigned char>(text[i + 3]))) {
      result += static_cast<char>(std::stoi(text.substr(i + 1, 3)));
      i += 3;
    }
    else {
      result += text[++i];
    }
  }
  return result;
}

// "a=b" "flag": quoted records with backslash escapes, separated by blanks
std::vector<std::string> parseTxt(const std::string& text)
{
  std::vector<std::string> records;
  size_t i = 0;
  // Text outside quotes, such as the blanks between records, is skipped. An unterminated quote
  // still yields its record up to the end.
  while (i < text.size()) {
    if (text[i] != '"') {
      i++;
      continue;
    }
    std::string record;
    for (i++; i < text.size() && text[i] != '"'; i++) {
      // The escaped character is taken literally, so "x\"y" gives x"y and does not end the record.
      if (text[i] == '\\' && i + 1 < text.size()) i++;
      record += text[i];
    }
    records.push_back(record);
    i++;
  }
  return records;
}

} // namespace


bool inAvahiEnv()
{
  const char* env = getenv("RUK_AVAHI_ENV");
  // An empty value counts as unset.
  return env && *env;
}


bool avahiDaemonControl(const char* subcommand)
{
  const char* script = getenv("RUK_AVAHI_CTL");
  // Without the control script nothing is run and the control counts as failed.
  if (!script) return false;
  int exitCode = -1;
  runAndCapture({ script, subcommand }, exitCode);
  return exitCode == 0;
}


std::string runAndCapture(const std::vector<std::string>& argv, int& exitCode)
{
  exitCode = -1;
  int out[2];
  // O_CLOEXEC keeps the pipe out of the child except for the stdout copy that dup2 makes.
  if (pipe2(out, O_CLOEXEC) < 0) return "";
  std::vector<std::string> args = argv;
  std::vector<char*> cargs = cArgv(args);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  pid_t pid = -1;
  const int spawnError = posix_spawnp(&pid, cargs[0], &actions, nullptr, cargs.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent closes its write end, so the read below sees end-of-file once the child and its
  // descendants have closed stdout.
  close(out[1]);
  std::string output;
  if (spawnError == 0) {
    char buffer[1024];
    ssize_t n;
    // Reads until end-of-file and retries after EINTR. If the spawn failed, exitCode stays -1 and
    // the output is empty.
    while ((n = read(out[0], buffer, sizeof(buffer))) > 0 || (n < 0 && errno == EINTR)) {
      if (n > 0) output.append(buffer, static_cast<size_t>(n));
    }
    exitCode = waitForExit(pid);
  }
  close(out[0]);
  return output;
}


BackgroundProcess::BackgroundProcess(const std::vector<std::string>& argv)
{
  std::vector<std::string> args = argv;
  std::vector<char*> cargs = cArgv(args);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // keep the test's output readable
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // When the spawn fails, pid is -1 and stop does nothing.
  if (posix_spawnp(&pid, cargs[0], &actions, nullptr, cargs.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
}


BackgroundProcess::~BackgroundProcess()
{
  stop();
}


void BackgroundProcess::stop()
{
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  waitForExit(pid);
  // Resetting pid makes a second stop, including the one in the destructor, do nothing.
  pid = -1;
}


std::vector<BrowsedService> browseServices(const std::string& serviceType)
{
  int exitCode = -1;
  // -c: what the daemon has cached from the wire (its own announcements come back over the loopback);
  // answers at once instead of waiting a second for more answers
  const std::string output = runAndCapture({ "timeout", "10", "avahi-browse", "-rpc", serviceType }, exitCode);
  std::vector<BrowsedService> services;
  for (const std::string& line : splitFields(output, '\n')) {
    // Only resolved entries, which start with "=", carry the host, address, port and TXT fields.
    if (line.empty() || line[0] != '=') continue;
    // "=;iface;proto;name;type;domain;host;address;port;txt" - the txt field may contain ';'
    std::vector<std::string> fields = splitFields(line, ';');
    if (fields.size() < 10) continue;
    BrowsedService service;
    service.name = unescapeLabel(fields[3]);
    service.hostName = fields[6];
    service.address = fields[7];
    // atoi gives 0 for a field that is not a number.
    service.port = atoi(fields[8].c_str());
    std::string txt = fields[9];
    // Rejoins the pieces that the split cut apart inside the TXT field.
    for (size_t i = 10; i < fields.size(); i++) txt += ";" + fields[i];
    service.txtRecords = parseTxt(txt);
    services.push_back(service);
  }
  return services;
}

} // namespace ruk
