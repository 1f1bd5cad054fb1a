/*
 * Gives the weather-cloud daemon's host its product name, version, description template and vDC
 * model name template, all set once in the constructor over the framework host's.
 */
#include "pellix_vdc_host.hpp"

namespace ruk {

namespace {

const char* const defaultProductName = "pellix-vdc";
const char* const defaultProductVersion = "1.3.9+gitr265+9e94b23";
const char* const defaultDescriptionTemplate = "%M @ %S";
const char* const defaultVdcModelNameTemplate = "kV %m";

} // namespace

PellixVdcHost::PellixVdcHost() :
  inherited()
{
  setProductName(defaultProductName);
  setProductVersion(defaultProductVersion);
  setDescriptionTemplate(defaultDescriptionTemplate);
  setVdcModelNameTemplate(defaultVdcModelNameTemplate);
}

PellixVdcHost::~PellixVdcHost() = default;

} // namespace ruk
