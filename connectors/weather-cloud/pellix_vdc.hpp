#pragma once

#include <memory>

#include <signal.h>

#include "rukvdc/vdc_common/app/vdc_host_app.hpp"

namespace ruk {

class NetatmoComm;

/// The weather-cloud daemon: the shared start-up with its own option rows and host, and one cloud
/// vDC when "netatmo-v2" is given.
///
/// A clean stop (SIGTERM, SIGINT, SIGHUP) during a token renewal waits a few seconds for its answer:
/// the service may have retired the refresh token the daemon holds, and only the answer carries the
/// new one. A second such signal stops at once and ends that wait. SIGUSR1 is answered at once and
/// leaves the wait as it is.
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
  void waitForTokenAnswer(NetatmoComm& comm, int signal, const siginfo_t& info);
  void stopNow(int signal, siginfo_t info);
  /// Whatever ends the stop's wait for the token answer: neither its timer nor its waiter stops again.
  void endStopWait();

  std::shared_ptr<bool> stopWait;   // owned while a stop waits for the token answer; its waiter holds it
                                    // weakly, as the client keeps the waiter past the stop
  TimerTicket stopTicket = 0;       // ends that wait; 0 when none
  bool stopped = false;             // a stop has been carried out: no later signal waits again
};

} // namespace ruk
