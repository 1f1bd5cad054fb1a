#pragma once

#include <cstddef>

#include "rukutils/json_web_client.hpp"

namespace ruk {

/// What one answer of the gateway may cost. Its documents (the root document, the appliance lists,
/// identification and state documents) are a few KiB each; the bounds leave a margin of fifty times
/// that, while a broken or hostile gateway cannot make one answer cost more than about 1.5 MiB.
namespace MieleGatewayLimits {

constexpr size_t maxBodyBytes = 256 * 1024;
/// JSON values (JsonObject::countValues) of one answer; parsed, each costs up to about 80 bytes.
constexpr size_t maxJsonValues = 16384;
/// Appliances one enumeration pass asks for. A gateway serves a household's appliances; each one
/// listed costs two requests, and each presented one some KiB and a poll every 2 seconds.
constexpr size_t maxAppliances = 256;

inline void apply(JsonWebClient& client)
{
  client.setResponseSizeLimit(maxBodyBytes);
  client.setAnswerValueLimit(maxJsonValues);
}

} // namespace MieleGatewayLimits

} // namespace ruk
