#pragma once

#include <initializer_list>
#include <memory>
#include <vector>

#include "rukutils/cmd_line_app.hpp"
#include "rukutils/error.hpp"
#include "rukvdc/vdc_common/host/vdc.hpp"
#include "rukvdc/vdc_common/host/vdc_host.hpp"

namespace ruk {

/// The start-up that every vDC host daemon shares: turns the command line into a configured host with
/// its API server and parameter store, runs the loop, and once the host is initialised publishes it by
/// DNS-SD, starts its running phase and collects the devices; a failed initialisation ends the daemon
/// after a pause. A daemon derives from it, composes its option table from the shared option runs and
/// its own rows, creates its host and its vDCs.
class VdcHostApp : public CmdLineApp
{
  typedef CmdLineApp inherited;

public:
  ~VdcHostApp() override;

  /// The start-up sequence; returns the exit code.
  int main(int argc, char** argv) override;
  /// Starts the host's initialisation; runs as the loop's first timer.
  void initialize() override;
  /// Writes the settings that the periodic task has not written yet, whatever ended the loop.
  void cleanup(int exitCode) override;

  virtual void hostInitialized(ErrorPtr error);
  virtual void collectDevices(RescanFlags mode);
  /// Base: logs a failure, nothing on success.
  virtual void devicesCollected(ErrorPtr error);

  /// Starts DNS-SD and publishes the host unless discovery is switched off.
  void startDiscoveryManager();

protected:
  /// hostNameTemplate: the published host name when no "hostname" is given; "%s" takes the host's
  /// kVUID text. The daemons run on the main thread's loop.
  explicit VdcHostApp(const char* hostNameTemplate, MainLoop& loop = MainLoop::forCurrentThread());

  // ---- option rows that every daemon has, in runs that stand in this order in every table; each run
  // ends with an all-zero row

  static const OptionRow identityOptions[];     // "kvuid" to "vdcdescription"
  static const OptionRow apiAndLogOptions[];    // "vkvmport" to "dontlogerrors"
  static const OptionRow sqliteDirOptions[];    // "sqlitedir"
  static const OptionRow configDirOptions[];    // "configdir"
  static const OptionRow iconDirOptions[];      // "icondir"
  static const OptionRow publicationOptions[];  // "defaultvdcname" to "help"

  /// The option table: the runs one after the other (the usage text lists the rows in this order),
  /// with the shared synopsis. Call it before main.
  void composeOptionTable(std::initializer_list<const OptionRow*> runs);

  // ---- what each daemon supplies

  /// The daemon's host, created once the command line is accepted.
  virtual VdcHostPtr createHost() = 0;
  /// Creates and adds the daemon's vDCs once the host's settings are loaded. Base: none.
  virtual void createVdcs() {}

  // ---- the steps of main, in this order

  /// False (terminated) after an option error, "help", no option at all or a stray argument.
  bool parseOptions(int argc, char** argv);
  /// Log level, stderr level and whether errors repeat on stdout. A daemon may add its own settings.
  virtual void configureLogging();
  void delayStartup();
  void configureDirectories();
  void configureIdentity();
  void createApiServer();
  void applyDefaultVdcName();

  VdcHostPtr vdcHost;                      // owned from main on; null before

private:
  /// A completion from the host that only calls `step` while this application exists: the
  /// application is no counted object (the daemons keep it static), so it cannot be held instead.
  StatusCallback whileAlive(void (VdcHostApp::*step)(ErrorPtr));

  const char* defaultHostNameTemplate;     // static text
  std::vector<OptionRow> optionTable;      // the composed table, with its end row
  std::shared_ptr<bool> alive = std::make_shared<bool>(true);   // owned; completions hold it weakly
  TimerTicket quitTicket = 0;              // the pause before a failed start ends the daemon; 0: none
};

} // namespace ruk
