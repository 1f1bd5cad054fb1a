#pragma once

#include <cstddef>
#include <cstring>

#include "rukvdc/vdc_common/property/property_descriptor.hpp"

namespace ruk {

class PropertyContainer;

/// How the indexes of one property level map onto constant table rows, learned while the container's
/// descriptorAt runs for one index: every chainedDescriptorAt it passes through reports its rows and
/// the count of the base class below them. A name search then compares row names in place, instead of
/// building a descriptor for every index and recounting the inherited properties for each.
///
/// The chain is only trusted when the levels it heard cover the level without gap up to the container's
/// count: then no class above or between them answers indexes of its own. Indexes below the lowest level
/// heard are answered by its base by other means ("opaque"). Offsets are counts of the moment, so a
/// chain is learned anew for each search, and kept only while a read walks one level (LevelMemory).
class PropertyRowChain
{
public:
  class LevelMemory;   // below

  /// A name pattern of a search: an exact name, or a prefix (an empty prefix matches every name).
  struct Pattern
  {
    const char* text;              // not owned; `length` characters and a terminating NUL
    size_t length;
    bool prefix;                   // compared over `length` characters only

    /// Compares as std::string == name (exact) or strncmp over `length` (prefix) would, a null name
    /// being empty.
    bool matches(const char* name) const
    {
      if (!name) name = "";
      return prefix ? std::strncmp(name, text, length) == 0 : isExactly(name);
    }
    /// name (not null) equals the text exactly.
    bool isExactly(const char* name) const
    {
      // text is a string's characters, so text[0] can be read even when length is 0; most names differ
      // in their first character
      if (name[0] != text[0]) return false;
      // a text with a NUL inside differs from every name there
      return std::strlen(name) == length && std::memcmp(name, text, length) == 0;
    }
  };

  /// Runs container.descriptorAt (propIndex, domain, parentDescriptor), listening to the chained levels
  /// it passes through for that container and that parent, and returns what descriptorAt returned.
  /// count is the container's propertyCount for that level.
  PropertyDescriptorPtr learn(PropertyContainer& container, int propIndex, int domain,
    const PropertyDescriptorPtr& parentDescriptor, int count);

  /// Whether the last learn heard chained levels that lay out the whole level from opaqueEnd on.
  bool isKnown() const { return valid; }
  /// Indexes below this one are answered by the base below every chained level.
  int opaqueEnd() const { return levelCount > 0 ? levels[levelCount - 1].offset : 0; }
  /// The first index from `from` on and below `end` whose row matches; -1 when there is none.
  /// `from` must be at or above opaqueEnd.
  int nextMatch(const Pattern& pattern, int from, int end) const;

  /// Called by chainedDescriptorAt at every level it passes through; does nothing unless a learn runs
  /// on this thread.
  static void noteLevel(const PropertyContainer* container, const PropertyTableRow* rows, size_t rowCount,
    int offset, int domain, const PropertyDescriptor* parentDescriptor)
  {
    if (listening) listening->addLevel(container, rows, rowCount, offset, domain, parentDescriptor);
  }

private:
  struct Level
  {
    const PropertyTableRow* rows;   // not owned; constant table
    int rowCount;
    int offset;                     // index of the first row: the base class's count
  };
  static constexpr int maxLevels = 16;

  void addLevel(const PropertyContainer* container, const PropertyTableRow* rows, size_t rowCount, int offset,
    int domain, const PropertyDescriptor* parentDescriptor);
  bool coversWithoutGap(int count) const;
  // what the learn listens for
  const PropertyContainer* container = nullptr;   // not owned
  int domain = 0;
  const PropertyDescriptor* parentDescriptor = nullptr;   // not owned; held by the caller of learn

  Level levels[maxLevels];          // from the most derived class down, in the order they were passed
  int levelCount = 0;
  bool valid = false;                // while learning: nothing contradicted one chain so far

  int learnIndex = 0;               // the index descriptorAt was asked for

  inline static thread_local PropertyRowChain* listening = nullptr;   // the learn running on this thread
};

/// While a read walks one level of one container, the chain that the search for the level's first
/// name learned serves the searches for its further names. It holds as long as the level's count is
/// the same: the chained levels' row counts are constants, so the count fixes every offset (and a
/// prediction is still checked against the descriptor it leads to). The memory is the thread's
/// current one from construction to destruction, then the one before is again.
class PropertyRowChain::LevelMemory
{
public:
  LevelMemory() : previous(currentMemory) { currentMemory = this; }
  ~LevelMemory() { currentMemory = previous; }
  LevelMemory(const LevelMemory&) = delete;
  LevelMemory& operator=(const LevelMemory&) = delete;

  /// The memory of the level being walked on this thread; null outside of a read's walk.
  static LevelMemory* current() { return currentMemory; }
  /// The chain remembered for that level with that count; null when there is none.
  const PropertyRowChain* recall(const PropertyContainer* container, int domain, const PropertyDescriptor* parent,
    int count) const
  {
    bool same = remembered && count == rememberedCount && chain.container == container && chain.domain == domain &&
      chain.parentDescriptor == parent;
    return same ? &chain : nullptr;
  }
  /// Keeps a chain that isKnown, learned for a level whose count is `count`.
  void remember(const PropertyRowChain& learned, int count)
  {
    chain = learned;
    rememberedCount = count;
    remembered = true;
  }
  void forget() { remembered = false; }

private:
  PropertyRowChain chain;
  int rememberedCount = 0;
  bool remembered = false;
  LevelMemory* previous;             // not owned; restored when this one ends
  inline static thread_local LevelMemory* currentMemory = nullptr;
};

} // namespace ruk
