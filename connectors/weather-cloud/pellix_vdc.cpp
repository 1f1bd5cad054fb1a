#include "pellix_vdc.hpp"

#include "netatmo_vdc.hpp"
#include "pellix_vdc_host.hpp"
#include "rukutils/logger.hpp"

namespace ruk {

namespace {

const OptionRow cloudOptions[] = {
  {0, "netatmo-v2", false, "enable support for netatmo v2"},
  {}
};

const char* const hostNameTemplate = "pellix-vdc-%s";

constexpr int cloudVdcInstance = 1;
// A renewal's answer takes well under a second; a stop waits this long for it at most.
constexpr MicroSeconds tokenAnswerGrace = 5 * Second;

} // namespace


PellixVdc::PellixVdc() : inherited(hostNameTemplate)
{
  composeOptionTable({identityOptions, cloudOptions, apiAndLogOptions, sqliteDirOptions, iconDirOptions,
    configDirOptions, publicationOptions});
}


PellixVdc::~PellixVdc()
{
  mainLoop.cancelTimer(stopTicket);
}


VdcHostPtr PellixVdc::createHost()
{
  return VdcHostPtr(new PellixVdcHost());
}


void PellixVdc::createVdcs()
{
  // one account per daemon: the vDC exists exactly when the option is given
  if (!getOption("netatmo-v2")) return;
  VdcPtr vdc(new NetatmoVdc(cloudVdcInstance, vdcHost.get()));
  vdc->addVdcToVdcHost();
}


NetatmoComm* PellixVdc::cloudComm() const
{
  if (!vdcHost) return nullptr;
  for (const auto& entry : vdcHost->getVdcs()) {
    NetatmoVdc* vdc = dynamic_cast<NetatmoVdc*>(entry.second.get());
    if (vdc) return vdc->getComm();
  }
  return nullptr;
}


void PellixVdc::signalOccurred(int signal, siginfo_t* info)
{
  if (signal == SIGUSR1) {
    inherited::signalOccurred(signal, info);
    return;
  }
  NetatmoComm* comm = cloudComm();
  if (stopped || stopWait || !comm || !comm->isTokenRequestOutstanding()) {
    // nothing to wait for, or a further stop signal, which does not wait again
    stopNow(signal, info ? *info : siginfo_t{});
    return;
  }
  waitForTokenAnswer(*comm, signal, info ? *info : siginfo_t{});
}


void PellixVdc::waitForTokenAnswer(NetatmoComm& comm, int signal, const siginfo_t& info)
{
  LOG(LOG_NOTICE_LVL, "Stopping once the token renewal under way has its answer (at most %lld seconds)",
    static_cast<long long>(tokenAnswerGrace / Second));
  stopWait = std::make_shared<bool>(true);
  stopTicket = mainLoop.scheduleOnce([this, signal, info](MLTimer&, MicroSeconds) {
    stopTicket = 0;
    LOG(LOG_WARNING_LVL, "No token answer in time: stopping without it");
    stopNow(signal, info);
  }, tokenAnswerGrace);
  std::weak_ptr<bool> wait = stopWait;
  comm.whenTokenRequestEnded([this, wait, signal, info]() {
    // a second signal or the grace has stopped already
    if (wait.expired()) return;
    stopNow(signal, info);
  });
}


void PellixVdc::stopNow(int signal, siginfo_t info)
{
  stopped = true;
  endStopWait();
  inherited::signalOccurred(signal, &info);
}


void PellixVdc::endStopWait()
{
  stopWait.reset();
  mainLoop.cancelTimer(stopTicket);
}

} // namespace ruk
