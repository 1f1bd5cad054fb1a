/*
 * Converts unit codes to and from text, and renders durations as counts of calendar-like units. A
 * code holds an index into the prefix table in its high byte and an index into the unit table in
 * its low byte. unitName looks both up, falling back to no prefix or to the "none" unit for
 * indexes beyond the tables. parseUnit matches a leading prefix name and then requires the rest to
 * be a unit name. formatDurationAppend walks a table of fixed second counts downward from the
 * largest that fits and builds each unit's text through unitName. The step table's unit indexes
 * and the constants after it must therefore stay in line with the rows of the unit table.
 */
#include "rukutils/value_units.hpp"

#include "rukutils/string_utils.hpp"

#include <cmath>

namespace ruk {

namespace {

// One table row: the spelled-out name, which unitName and parseUnit use, and the symbol unitName
// gives when asSymbol is set.
struct UnitText
{
  const char* name;
  const char* symbol;
};

// These texts reach the vkVM as they stand, oddities included
// ("second" is "S", "grampercubicmeter" shares "Bq/m3").
const UnitText units[] = {
  { "unknown", "?" },
  { "none", "" },
  { "percent", "%" },
  { "ppm", "ppm" },
  { "meter", "m" },
  { "gram", "g" },
  { "second", "S" },
  { "ampere", "A" },
  { "kelvin", "K" },
  { "mole", "mol" },
  { "candle", "cd" },
  { "bequerel", "Bq" },
  { "watt", "W" },
  { "voltampere", "VA" },
  { "celsius", "\xC2\xB0" "C" },
  { "volt", "V" },
  { "lux", "lx" },
  { "liter", "l" },
  { "joule", "J" },
  { "pascal", "Pa" },
  { "degree", "\xC2\xB0" },
  { "bel", "B" },
  { "molpercubicmeter", "mol/m3" },
  { "frenchwaterhardness", "\xC2\xB0" "fH" },
  { "bequerelpercubicmeter", "Bq/m3" },
  { "grampercubicmeter", "Bq/m3" },
  { "meterpersecond", "m/s" },
  { "literpersecond", "l/s" },
  { "mperm2", "m/m2" },
  { "minute", "min" },
  { "hour", "h" },
  { "day", "d" },
  { "month", "mt" },
  { "year", "yr" },
  { "watthour", "Wh" },
  { "literperminute", "l/min" },
  { "mired", "mired" },
};
// The count comes from the array size, so a new row moves the bounds checks in unitName and
// parseUnit with it.
const unsigned numUnits = sizeof(units) / sizeof(units[0]);
// Index of "none", the fallback for a unit index past the table.
const unsigned unitNone = 1;

const UnitText prefixes[] = {
  { "yotta", "Y" },
  { "zetta", "Z" },
  { "exa", "E" },
  { "peta", "P" },
  { "tera", "T" },
  { "giga", "G" },
  { "mega", "M" },
  { "kilo", "k" },
  { "hecto", "h" },
  { "deca", "da" },
  { "", "" },
  { "deci", "d" },
  { "centi", "c" },
  { "milli", "m" },
  { "micro", "\xC2\xB5" },
  { "nano", "n" },
  { "pico", "p" },
  { "femto", "f" },
  { "atto", "a" },
  { "zepto", "z" },
  { "yocto", "y" },
};
const unsigned numPrefixes = sizeof(prefixes) / sizeof(prefixes[0]);
// Index of the row with empty name and symbol. unitName with it gives the bare unit, and parseUnit
// skips it because its name is empty.
const unsigned prefixNone = 10;

struct DurationStep
{
  // Fixed length of one step in seconds; unitIndex points into units for its name.
  double seconds;
  unsigned unitIndex;
};

// smallest first
const DurationStep durationSteps[] = {
  { 1, 6 },             // second
  { 60, 29 },           // minute
  { 3600, 30 },         // hour
  { 86400, 31 },        // day
  { 2628000, 32 },      // month of 365/12 days
  { 31536000, 33 },     // year of 365 days
};
// unitSecond and unitMinute must equal the indexes of "second" and "minute" in units, since
// formatDurationAppend compares against them to choose the ' and " notation.
const int numDurationSteps = sizeof(durationSteps) / sizeof(durationSteps[0]);
const unsigned unitSecond = 6;
const unsigned unitMinute = 29;

} // namespace

std::string unitName(UnitCode code, bool asSymbol)
{
  // For 0x070C the prefix index is 7, kilo, and the unit index is 12, watt.
  unsigned prefixIndex = code >> 8;
  unsigned unitIndex = code & 0xFF;
  // An index past either table falls back instead of reading beyond it: 0x150C has prefix 21 where
  // the last is 20, so it prints plain "watt".
  if (prefixIndex >= numPrefixes) prefixIndex = prefixNone;
  if (unitIndex >= numUnits) unitIndex = unitNone;
  const UnitText& prefix = prefixes[prefixIndex];
  const UnitText& unit = units[unitIndex];
  return formatString("%s%s", asSymbol ? prefix.symbol : prefix.name, asSymbol ? unit.symbol : unit.name);
}

UnitCode parseUnit(const std::string& text)
{
  unsigned prefixIndex = prefixNone;
  size_t unitStart = 0;
  // The first prefix whose name starts the text wins; the empty middle row is skipped, so an
  // unprefixed text keeps prefixNone.
  for (unsigned i = 0; i < numPrefixes; i++) {
    std::string name = prefixes[i].name;
    if (!name.empty() && text.compare(0, name.size(), name) == 0) {
      prefixIndex = i;
      unitStart = name.size();
      break;
    }
  }
  // a matched prefix is final: the rest alone must name the unit
  for (unsigned i = 0; i < numUnits; i++) {
    if (text.compare(unitStart, std::string::npos, units[i].name) == 0) {
      return static_cast<UnitCode>((prefixIndex << 8) | i);
    }
  }
  return 0;
}

std::string formatDuration(double seconds, int maxComponents, bool symbolic)
{
  std::string result;
  formatDurationAppend(result, seconds, maxComponents, symbolic);
  return result;
}

void formatDurationAppend(std::string& str, double seconds, int maxComponents, bool symbolic)
{
  // Dividing by the largest step bounds the largest count, and each later count comes from a
  // remainder below the previous step, so one check covers them all.
  int step = numDurationSteps - 1;
  // counts must fit a long; absurd or non-finite durations give nothing
  if (!std::isfinite(seconds) || seconds / durationSteps[step].seconds >= 9.0e18) return;
  while (step > 0 && durationSteps[step].seconds > seconds) step--;
  bool first = true;
  // Ends after maxComponents parts, after the seconds step, or once nothing remains: 7200 gives "2
  // hour" and stops at a zero remainder.
  while (maxComponents > 0 && step >= 0 && seconds > 0) {
    const DurationStep& d = durationSteps[step];
    // The cast truncates, so 59.5 gives 59 and the half second is dropped.
    long count = static_cast<long>(seconds / d.seconds);
    // In symbolic form, minutes and seconds print as 5' and 30" with no blank before them, while
    // other parts get a blank from the second part on. So 3930 becomes 1h5'30" symbolically, or "1
    // hour 5 minute 30 second" otherwise.
    if (symbolic && d.unitIndex == unitMinute) {
      appendFormat(str, "%ld'", count);
    }
    else if (symbolic && d.unitIndex == unitSecond) {
      appendFormat(str, "%ld\"", count);
    }
    else {
      if (!first) str += ' ';
      appendFormat(str, "%ld%s%s", count, symbolic ? "" : " ",
        unitName(static_cast<UnitCode>((prefixNone << 8) | d.unitIndex), symbolic).c_str());
    }
    first = false;
    // Subtract what was printed so the next, smaller step sees only the remainder.
    seconds -= count * d.seconds;
    step--;
    maxComponents--;
  }
}

} // namespace ruk
