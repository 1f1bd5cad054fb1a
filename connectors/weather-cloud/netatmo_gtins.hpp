#pragma once

#include <string>

namespace ruk {

/// Catalogue numbers (13-digit GTINs) of the weather device classes, shown as their OEM model GUID.
/// They are configuration of this build, in the restricted-circulation range.
namespace NetatmoGtin {

constexpr const char* indoorBase = "2000000000015";
constexpr const char* outdoorModule = "2000000000022";
constexpr const char* additionalIndoorModule = "2000000000039";
constexpr const char* healthyHomeCoach = "2000000000046";

} // namespace NetatmoGtin

/// "gs1:(01)" followed by the GTIN.
inline std::string gtinGuid(const char* gtin)
{
  return std::string("gs1:(01)") + gtin;
}

} // namespace ruk
