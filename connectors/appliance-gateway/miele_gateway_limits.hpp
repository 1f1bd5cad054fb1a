#pragma once

#include <cstddef>

#include "rukutils/json_web_client.hpp"

namespace ruk {

/// What one answer of the gateway may cost. Its documents (the root document, the appliance lists,
/// identification and state documents) are a few KiB each and take some 4 to 8 KiB parsed; the list of
/// 256 appliances, the most one pass asks for, takes 300 KiB. The bounds leave a margin of three times
/// that list and over a hundred times any other document, while a broken or hostile gateway cannot make
/// one answer take more than about 1.5 MiB (its body and its parsed tree, whatever its shape) nor one
/// parse more than a few milliseconds of the main loop.
namespace MieleGatewayLimits {

constexpr size_t maxBodyBytes = 256 * 1024;
/// The heap that parsing one answer may take (JsonObject::weigh), in bytes.
constexpr size_t maxAnswerWeight = 1024 * 1024;
/// Appliances one enumeration pass asks for. A gateway serves a household's appliances; each one
/// listed costs two requests, and each presented one some KiB and a poll every 2 seconds.
constexpr size_t maxAppliances = 256;

inline void apply(JsonWebClient& client)
{
  client.setResponseSizeLimit(maxBodyBytes);
  client.setAnswerWeightLimit(maxAnswerWeight);
}

} // namespace MieleGatewayLimits

} // namespace ruk
