#pragma once

#include "miele_device.hpp"

namespace ruk {

/// A dishwasher (appliance type 7): its program phase, program names, door, program id and times,
/// the start, stop and delayed-start actions and the three program events. All of it is its kind's
/// vocabulary; no key of its state documents is its own.
class MieleDeviceDishWasher : public MieleDevice
{
  typedef MieleDevice inherited;

public:
  MieleDeviceDishWasher(Vdc* vdc, MieleDeviceProperties properties);
};

} // namespace ruk
