/*
 * The daemon's application class. The constructor puts together the command-line option table from
 * shared rows and two of its own, and createHost supplies the gateway host. createVdcs runs once
 * that host exists and reads its stored instance list to build one gateway vDC per listed number.
 * configureLogging and devicesCollected run the inherited step first and then add to it.
 */
#include "kv_vdc.hpp"

#include <algorithm>

#include "kv_vdc_host.hpp"
#include "miele_device_concrete_factory.hpp"
#include "miele_vdc.hpp"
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


void KvVdc::createVdcs()
{
  if (!getOption("miele")) return;
  // The cast holds because createHost is the only place the host is made, and it always makes a
  // KvVdcHost.
  KvVdcHost& host = static_cast<KvVdcHost&>(*vdcHost);
  const std::vector<int> instances = host.parseVdcConfiguration();
  // numbers outside 1 to the count, and repeated ones, create nothing more
  for (int instance = 1; instance <= host.getVdcCount(); instance++) {
    // binary_search needs a sorted list, which parseVdcConfiguration returns; with "3;1;" stored
    // and a count of 3, the list is {1, 3} and vDCs 1 and 3 are built.
    if (!std::binary_search(instances.begin(), instances.end(), instance)) continue;
    MieleVdcPtr vdc(new MieleVdc(instance, &host, std::make_unique<MieleDeviceConcreteFactory>()));
    vdc->addVdcToVdcHost();
  }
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
