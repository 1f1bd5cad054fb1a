#include "kv_vdc.hpp"

#include "kv_vdc_host.hpp"
#include "rukutils/logger.hpp"

namespace ruk {

namespace {

const OptionRow gatewayOptions[] = {
  {0, "miele", true, "auto;Enable support for Miele Controller"},
  {}
};

const OptionRow logDeltaOptions[] = {
  {0, "deltatstamps", false, "show timestamp delta between log lines"},
  {}
};

const char* const hostNameTemplate = "kv-vdc-%s";

} // namespace


KvVdc::KvVdc() : inherited(hostNameTemplate)
{
  composeOptionTable({identityOptions, gatewayOptions, apiAndLogOptions, logDeltaOptions, sqliteDirOptions,
    configDirOptions, iconDirOptions, publicationOptions});
}


KvVdc::~KvVdc() = default;


VdcHostPtr KvVdc::createHost()
{
  return VdcHostPtr(new KvVdcHost());
}


void KvVdc::configureLogging()
{
  inherited::configureLogging();
  theLogger.setShowDeltas(getOption("deltatstamps") != nullptr);
}


void KvVdc::devicesCollected(ErrorPtr error)
{
  inherited::devicesCollected(error);
  if (Error::succeeded(error)) LOG(LOG_INFO_LVL, "%s", vdcHost->description().c_str());
}

} // namespace ruk
