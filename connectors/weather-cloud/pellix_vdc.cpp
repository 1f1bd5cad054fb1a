#include "pellix_vdc.hpp"

#include "netatmo_vdc.hpp"
#include "pellix_vdc_host.hpp"

namespace ruk {

namespace {

const OptionRow cloudOptions[] = {
  {0, "netatmo-v2", false, "enable support for netatmo v2"},
  {}
};

const char* const hostNameTemplate = "pellix-vdc-%s";

constexpr int cloudVdcInstance = 1;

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

} // namespace ruk
