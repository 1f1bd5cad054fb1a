/*
 * Turns the appliance type reported by the gateway into one of four device classes, each bound to
 * its kind. Any other type yields a null DevicePtr.
 */
#include "miele_device_concrete_factory.hpp"

#include "miele_device_dish_washer.hpp"
#include "miele_device_hood.hpp"
#include "miele_device_washer.hpp"
#include "miele_device_wine_fridge.hpp"

namespace ruk {

DevicePtr MieleDeviceConcreteFactory::createDevice(Miele::DeviceType type, Vdc* vdc, MieleDeviceProperties properties)
{
  switch (type) {
    case Miele::deviceTypeWasher: return DevicePtr(new MieleDeviceWasher(vdc, properties));
    case Miele::deviceTypeDishWasher: return DevicePtr(new MieleDeviceDishWasher(vdc, properties));
    case Miele::deviceTypeHood: return DevicePtr(new MieleDeviceHood(vdc, properties));
    case Miele::deviceTypeWineFridge: return DevicePtr(new MieleDeviceWineFridge(vdc, properties));
    default: return DevicePtr();
  }
}

} // namespace ruk
