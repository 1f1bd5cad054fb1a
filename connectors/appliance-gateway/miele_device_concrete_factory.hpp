#pragma once

#include "miele_device_factory.hpp"

namespace ruk {

/// The factory of the daemon: washer (1), dishwasher (7), cooker hood (18) and wine fridge (33).
class MieleDeviceConcreteFactory : public MieleDeviceFactory
{
public:
  DevicePtr createDevice(Miele::DeviceType type, Vdc* vdc, MieleDeviceProperties properties) override;
};

} // namespace ruk
