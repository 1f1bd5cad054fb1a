#pragma once

#include <cstddef>

namespace ruk {

/// The largest count that taken accepts, for a check that accepts every count up to some bound and
/// none beyond (a size bound applied to a text made of count parts); 0 when it takes not even 1.
/// Doubles, then bisects: some 2 log2(result) checks.
template <class Check> size_t largestTaken(Check taken)
{
  // taken up to low, not at high
  size_t low = 0;
  size_t high = 1;
  while (taken(high)) {
    low = high;
    high *= 2;
  }
  while (high - low > 1) {
    const size_t middle = low + (high - low) / 2;
    (taken(middle) ? low : high) = middle;
  }
  return low;
}

} // namespace ruk
