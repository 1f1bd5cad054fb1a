#pragma once

#include <cstdint>
#include <string>

namespace ruk {

/// Unit of a value, channel or sensor: high byte the SI prefix index (10 = no prefix),
/// low byte the unit index; so a plain unit is 0x0A00 plus its index (0x0A0C watt).
typedef uint16_t UnitCode;

/// Prefix and unit name ("kilowatt"), or with `asSymbol` their symbols ("kW").
/// Unknown prefixes count as none, unknown units as "none".
std::string unitName(UnitCode code, bool asSymbol);

/// The code of a unit name with an optional prefix name ("kilowatt"); 0 when the text
/// names no unit. Case-sensitive; symbols are not accepted.
UnitCode parseUnit(const std::string& text);

/// A duration as up to `maxComponents` calendar-like parts from the largest that fits,
/// e.g. "1 hour 5 minute 30 second", or symbolic "1h5'30\"". Nothing for 0 or less.
std::string formatDuration(double seconds, int maxComponents, bool symbolic);
void formatDurationAppend(std::string& str, double seconds, int maxComponents, bool symbolic);

} // namespace ruk
