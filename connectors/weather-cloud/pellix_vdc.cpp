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


PellixVdc::~PellixVdc() = default;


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
  NetatmoComm* comm = cloudComm();
  if (signal == SIGUSR1 || stopPending || !comm || !comm->isTokenRequestOutstanding()) {
    inherited::signalOccurred(signal, info);
    return;
  }
  stopPending = true;
  siginfo_t copy = {};
  if (info) copy = *info;
  LOG(LOG_NOTICE_LVL, "Stopping once the token renewal under way has its answer (at most %lld seconds)",
    static_cast<long long>(tokenAnswerGrace / Second));
  stopTicket = mainLoop.scheduleOnce([this, signal, copy](MLTimer&, MicroSeconds) {
    stopTicket = 0;
    LOG(LOG_WARNING_LVL, "No token answer in time: stopping without it");
    stopNow(signal, copy);
  }, tokenAnswerGrace);
  comm->whenTokenRequestEnded([this, signal, copy]() { stopNow(signal, copy); });
}


void PellixVdc::stopNow(int signal, siginfo_t info)
{
  if (!stopPending) return;
  stopPending = false;
  mainLoop.cancelTimer(stopTicket);
  inherited::signalOccurred(signal, &info);
}

} // namespace ruk
