// A minimal daemon on the application frame, for the end-to-end tests: it parses its command line like
// the daemons do, announces on stdout when its loop runs and when it cleans up, and can quit by itself.
#include <cstdio>

#include "rukutils/cmd_line_app.hpp"
#include "rukutils/logger.hpp"

using namespace ruk;

namespace {

class ProbeApp : public CmdLineApp
{
public:
  int main(int argc, char** argv) override
  {
    static const OptionRow options[] = {
      {'l', "loglevel", true, "level;log level"},
      {0, "fail", false, "quit with an error once running"},
      {0, "succeed", false, "quit with success once running"},
      {'h', "help", false, "show this text"},
      {0, nullptr, false, nullptr}};
    setOptionTable("Usage: %1$s [options]\n", options);
    parseCommandLine(argc, argv);
    if (!isTerminated() && (optionCount() == 0 || argumentCount() > 0)) {
      showUsage();
      quit(0);
    }
    int level;
    if (getIntOption("loglevel", level)) theLogger.setLogLevel(level);
    return run();
  }

  void initialize() override
  {
    std::printf("ready\n");
    std::fflush(stdout);
    if (getOption("fail")) quitWithError(TextError::err("probe failure"));
    else if (getOption("succeed")) quitWithError(ErrorPtr());
  }

  void cleanup(int exitCode) override
  {
    std::printf("cleanup %d\n", exitCode);
    std::fflush(stdout);
  }
};

} // namespace

int main(int argc, char** argv)
{
  ProbeApp app;
  return app.main(argc, argv);
}
