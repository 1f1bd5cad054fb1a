#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "miele_types.hpp"
#include "rukutils/error.hpp"

namespace ruk {

/// What the enumeration learnt of one appliance; copied into its device.
struct MieleDeviceProperties
{
  std::string stateUrl;         // full URL of the appliance's state document (polls and commands)
  std::string techType;         // model designation
  std::string deviceId;         // the appliance's path without its "/" characters
  std::string releaseVersion;   // firmware text; empty when the gateway gave none
};

using MieleDeviceListEntry = std::pair<Miele::DeviceType, MieleDeviceProperties>;
/// The appliances of an enumeration, in the order they were found.
using MieleDeviceList = std::vector<MieleDeviceListEntry>;

/// Called on the main loop with a pass's appliances (empty on failure) and its outcome.
using MieleDeviceEnumeratorCallback = std::function<void(MieleDeviceList devices, ErrorPtr error)>;

} // namespace ruk
