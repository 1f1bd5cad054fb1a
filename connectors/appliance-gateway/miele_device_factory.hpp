#pragma once

#include "miele_device_properties.hpp"
#include "miele_types.hpp"
#include "rukvdc/vdc_common/host/device.hpp"

namespace ruk {

class Vdc;

/// Makes the device that presents an enumerated appliance; the gateway vDC owns one and asks it for
/// each entry of an enumeration's list.
class MieleDeviceFactory
{
public:
  virtual ~MieleDeviceFactory() = default;

  /// A new, not yet identified device for the appliance type; null for a type it does not present.
  virtual DevicePtr createDevice(Miele::DeviceType type, Vdc* vdc, MieleDeviceProperties properties) = 0;
};

} // namespace ruk
