#pragma once

#include "kv_vdc_host.hpp"
#include "rukutils/cmd_line_app.hpp"
#include "rukvdc/vdc_common/host/vdc.hpp"

namespace ruk {

/// The appliance-gateway daemon: turns the command line into a configured host with its API server
/// and parameter store, runs the loop, and once the host is initialised publishes it by DNS-SD, starts
/// its running phase and collects the devices.
class KvVdc : public CmdLineApp
{
  typedef CmdLineApp inherited;

public:
  KvVdc();
  ~KvVdc() override;

  /// The start-up sequence; returns the exit code.
  int main(int argc, char** argv) override;
  /// Starts the host's initialisation; runs as the loop's first timer.
  void initialize() override;

  virtual void hostInitialized(ErrorPtr error);
  virtual void collectDevices(RescanFlags mode);
  virtual void devicesCollected(ErrorPtr error);

  /// Starts DNS-SD and publishes the host unless discovery is switched off.
  void startDiscoveryManager();

private:
  /// An explicit kVUID that does not parse is an option error.
  void checkKvUidOption();
  void configureLogging();
  void delayStartup();
  void configureDirectories();
  void configureIdentity();
  void createApiServer();
  void applyDefaultVdcName();

  KvVdcHostPtr vdcHost;      // owned from main on; null before
};

} // namespace ruk
