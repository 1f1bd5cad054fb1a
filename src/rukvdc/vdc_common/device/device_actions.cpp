#include "rukvdc/vdc_common/device/device_actions.hpp"

namespace ruk {

namespace {

char actionListLevelKey;    // a device's rows that show an action list

} // namespace

DeviceActions::DeviceActions() :
  NamedChildList(&actionListLevelKey)
{
}

PropertyObjectKey DeviceActions::actionListKey()
{
  return &actionListLevelKey;
}

} // namespace ruk
