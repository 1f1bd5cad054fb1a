#include "rukvdc/vdc_common/property/property_row_chain.hpp"

#include <algorithm>
#include <climits>

#include "rukvdc/vdc_common/property/property_container.hpp"

namespace ruk {

namespace {

/// Makes a chain the thread's listener for as long as it lives, restoring the one before (a
/// descriptorAt may itself search names on another level).
class Listening
{
public:
  Listening(PropertyRowChain*& slot, PropertyRowChain* chain) : listenerSlot(slot), previous(slot) { slot = chain; }
  ~Listening() { listenerSlot = previous; }
  Listening(const Listening&) = delete;
  Listening& operator=(const Listening&) = delete;

private:
  PropertyRowChain*& listenerSlot;   // the thread's listener
  PropertyRowChain* previous;
};

} // namespace

PropertyDescriptorPtr PropertyRowChain::learn(PropertyContainer& container, int propIndex, int domain,
  const PropertyDescriptorPtr& parentDescriptor, int count)
{
  this->container = &container;
  this->domain = domain;
  this->parentDescriptor = parentDescriptor.get();
  learnIndex = propIndex;
  levelCount = 0;
  valid = true;
  PropertyDescriptorPtr descriptor;
  {
    Listening listening(PropertyRowChain::listening, this);
    descriptor = container.descriptorAt(propIndex, domain, parentDescriptor);
  }
  valid = valid && coversWithoutGap(count);
  return descriptor;
}

bool PropertyRowChain::coversWithoutGap(int count) const
{
  // A class above the chained levels, or between two of them, that answers indexes of its own would
  // leave a gap (its propertyCount adds its rows); so would a level that answers fewer rows than it has.
  if (levelCount == 0) return false;
  long long end = count;
  for (int level = 0; level < levelCount; level++) {
    if (static_cast<long long>(levels[level].offset) + levels[level].rowCount != end) return false;
    end = levels[level].offset;
  }
  return true;
}

void PropertyRowChain::addLevel(const PropertyContainer* levelContainer, const PropertyTableRow* rows,
  size_t rowCount, int offset, int levelDomain, const PropertyDescriptor* levelParent)
{
  if (!valid) return;
  // Another object's or another level's chain, a level not reached by passing the index down from the
  // one above, or an unusually deep chain: nothing learned can be trusted.
  bool sameLevel = levelContainer == container && levelDomain == domain && levelParent == parentDescriptor;
  bool passedDown = levelCount == 0 || learnIndex < levels[levelCount - 1].offset;
  if (!sameLevel || !passedDown || levelCount >= maxLevels || rowCount > static_cast<size_t>(INT_MAX)) {
    valid = false;
    return;
  }
  levels[levelCount++] = Level{rows, static_cast<int>(rowCount), offset};
}

int PropertyRowChain::nextMatch(const Pattern& pattern, int from, int end) const
{
  // The levels lie one above the other without gap, the lowest holding the lowest indexes.
  for (int level = levelCount - 1; level >= 0; level--) {
    const Level& l = levels[level];
    int first = std::max(from, l.offset);
    int last = std::min(end, l.offset + l.rowCount);
    if (first >= last) continue;
    const PropertyTableRow* row = l.rows + (first - l.offset);
    if (pattern.prefix) {
      for (int index = first; index < last; index++, row++) {
        if (pattern.matches(row->propertyName)) return index;
      }
    }
    else {
      // most rows differ from an exact name in their first character
      for (int index = first; index < last; index++, row++) {
        if (row->propertyName ? pattern.isExactly(row->propertyName) : pattern.length == 0) return index;
      }
    }
  }
  return -1;
}

} // namespace ruk
