#pragma once

#include <string>

#include <signal.h>

#include "rukutils/error.hpp"
#include "rukutils/main_loop.hpp"
#include "rukutils/rukobj.hpp"

namespace ruk {

class Application;
using ApplicationPtr = boost::intrusive_ptr<Application>;

/// The frame of a daemon: the one shared application of the process, running the main thread's loop with
/// its own initialisation as the first timer and ending with an exit code. Termination and statistics
/// signals reach it on the main thread through a pipe.
class Application : public RukObj
{
public:
  /// On the calling thread's loop.
  Application();
  explicit Application(MainLoop& loop);
  ~Application() override;

  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  /// The program's main routine; base returns 0.
  virtual int main(int argc, char** argv);
  /// Runs once, as the first timer of run; base does nothing.
  virtual void initialize();
  /// Runs after the loop has ended; base does nothing.
  virtual void cleanup(int exitCode);
  /// Called on the main thread for SIGHUP, SIGINT, SIGTERM and SIGUSR1 with a copy of the signal's info.
  virtual void signalOccurred(int signal, siginfo_t* info);

  static Application* sharedInstance();
  static bool isRunning();
  /// Also true when there is no shared application.
  static bool isTerminated();

  /// Runs the loop until it is terminated, then cleanup; returns the exit code. A loop terminated
  /// before run ends at once with its exit code.
  int run();
  void quit(int exitCode);
  /// Success terminates with 0; an error is logged and terminates with 1.
  void quitWithError(ErrorPtr error);

  /// An empty name gives the directory, an absolute name is returned unchanged, else directory/name.
  std::string resourcePath(const std::string& name = "") const;
  std::string dataPath(const std::string& name = "") const;
  void setResourcePath(const std::string& path);
  void setDataPath(const std::string& path);

  /// Detaches the process into the background, unless its parent is process 1 already.
  static void daemonize();

protected:
  MainLoop& mainLoop;                  // not owned; the main thread's loop lives until the process ends

private:
  void installSignalHandling();
  void removeSignalHandling();
  bool signalPipeHandler(int fd, int pollFlags);

  std::string resourceDirectory = ".";
  std::string dataDirectory;
  int signalPipeRead = -1;             // owned, watched on mainLoop
  int signalPipeWrite = -1;            // owned, written only by the signal handler
};

} // namespace ruk
