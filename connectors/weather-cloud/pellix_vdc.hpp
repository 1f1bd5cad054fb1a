#pragma once

#include <signal.h>

#include "rukvdc/vdc_common/app/vdc_host_app.hpp"

namespace ruk {

class NetatmoComm;

/// The weather-cloud daemon: the shared start-up with its own option rows and host, and one cloud
/// vDC when "netatmo-v2" is given.
///
/// A clean stop (SIGTERM, SIGINT, SIGHUP) during a token renewal waits a few seconds for its answer:
/// the service may have retired the refresh token the daemon holds, and only the answer carries the
/// new one. A second such signal stops at once.
class PellixVdc : public VdcHostApp
{
  typedef VdcHostApp inherited;

public:
  PellixVdc();
  ~PellixVdc() override;

  void signalOccurred(int signal, siginfo_t* info) override;

protected:
  VdcHostPtr createHost() override;
  void createVdcs() override;

private:
  /// The cloud vDC's client; null without the vDC or before its initialisation.
  NetatmoComm* cloudComm() const;
  void stopNow(int signal, siginfo_t info);

  bool stopPending = false;         // a stop waits for the token answer
  TimerTicket stopTicket = 0;       // ends that wait; 0 when none
};

} // namespace ruk
