#include "rukvdc/vdc_common/property/property_container.hpp"

#include <cassert>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <optional>

#include "rukutils/logger.hpp"
#include "rukutils/string_utils.hpp"
#include "rukvdc/vdc_common/api/vdc_api_error.hpp"

namespace ruk {

namespace {

enum class IndexText { none, valid, outOfRange };

/// Reads a decimal index the way "%d" would find it (leading blanks and a sign allowed, text behind
/// the digits ignored), but checked: negative values and values beyond int are out of range.
IndexText parseIndex(const char* text, int& index)
{
  char* end = nullptr;
  errno = 0;
  long long value = std::strtoll(text, &end, 10);
  if (end == text) return IndexText::none;
  if (errno == ERANGE || value < 0 || value > INT_MAX) return IndexText::outOfRange;
  index = static_cast<int>(value);
  return IndexText::valid;
}

/// Levels of the walk now running on this thread. Counted by the walk itself rather than along the
/// descriptor chain, so that no container, however it builds its descriptors, can nest without end.
thread_local int walkDepth = 0;

class WalkLevel
{
public:
  WalkLevel() { walkDepth++; }
  ~WalkLevel() { walkDepth--; }
  WalkLevel(const WalkLevel&) = delete;
  WalkLevel& operator=(const WalkLevel&) = delete;
  bool tooDeep() const { return walkDepth > maxPropertyTreeDepth; }
};

/// Whether a number written to an integer property lies in the property's range, so that no
/// container converts a non-finite or oversized value.
bool numberFitsProperty(const ApiValuePtr& value, ValueKind propertyType)
{
  if (propertyType != apiValueInt64 && propertyType != apiValueUint64) return true;
  switch (value->getType()) {
    case apiValueDouble: {
      double d = value->doubleValue();
      if (!std::isfinite(d)) return false;
      if (propertyType == apiValueInt64) return d >= -9223372036854775808.0 && d < 9223372036854775808.0;
      return d >= 0.0 && d < 18446744073709551616.0;
    }
    case apiValueInt64:
      return propertyType == apiValueInt64 || value->int64Value() >= 0;
    case apiValueUint64:
      return propertyType == apiValueUint64 || value->uint64Value() <= static_cast<uint64_t>(INT64_MAX);
    default:
      return true;
  }
}

/// The name is just that character (compared without a call, as the walk asks it for every name).
bool isSingle(const std::string& name, char character)
{
  return name.size() == 1 && name[0] == character;
}

void appendCollected(std::string& collected, const std::string& text)
{
  if (!collected.empty()) collected += "; ";
  collected += text;
}

/// Shared between a preparation's completion and the loop that started it, to tell a completion
/// from inside prepareAccess from a later one.
struct PrepCompletion
{
  bool returned = false;    // prepareAccess has returned without completing
  bool completed = false;   // the completion ran
  ErrorPtr error;
};

} // namespace

// ---- base behaviour of the container operations

int PropertyContainer::propertyCount(int domain, const PropertyDescriptorPtr& parentDescriptor)
{
  (void)domain;
  (void)parentDescriptor;
  return 0;
}

PropertyDescriptorPtr PropertyContainer::descriptorAt(int propIndex, int domain,
  const PropertyDescriptorPtr& parentDescriptor)
{
  (void)propIndex;
  (void)domain;
  (void)parentDescriptor;
  return PropertyDescriptorPtr();
}

PropertyDescriptorPtr PropertyContainer::descriptorNamed(const std::string& propMatch, int& startIndex, int domain,
  PropertyAccessMode mode, const PropertyDescriptorPtr& parentDescriptor)
{
  (void)mode;
  int count = propertyCount(domain, parentDescriptor);
  if (startIndex < 0 || startIndex >= count) {
    startIndex = -1;
    return PropertyDescriptorPtr();
  }
  PropertyRowChain::Pattern pattern{propMatch.c_str(), propMatch.size(), false};
  if (propMatch.empty()) {
    pattern.prefix = true;
  }
  else if (propMatch.back() == '*') {
    pattern.prefix = true;
    pattern.length--;
  }
  else if (propMatch[0] == '#') {
    int index = 0;
    IndexText parsed = parseIndex(propMatch.c_str() + 1, index);
    if (parsed != IndexText::none) {
      pattern.prefix = true;
      pattern.length = 0;
      startIndex = parsed == IndexText::valid && index >= startIndex ? index : count;
    }
  }
  if (startIndex < count && pattern.length > 0) {
    // a name or prefix: most indexes do not match, and the chained rows tell which without descriptors
    PropertyRowChain::LevelMemory* memory = mode == accessRead ? PropertyRowChain::LevelMemory::current() : nullptr;
    const PropertyRowChain* chain = memory ? memory->recall(this, domain, parentDescriptor.get(), count) : nullptr;
    PropertyRowChain learned;
    PropertyDescriptorPtr first;
    if (!chain) {
      // the first index is asked for while the chain listens, which shows how the indexes after it are laid out
      first = learned.learn(*this, startIndex, domain, parentDescriptor, count);
      chain = &learned;
    }
    PropertyDescriptorPtr found;
    if (searchChainedRows(*chain, chain == &learned ? &first : nullptr, pattern, startIndex, count, domain,
          parentDescriptor, found)) {
      if (memory && chain == &learned && learned.isKnown()) memory->remember(learned, count);
      return found;
    }
    // the level does not follow its rows: search it plainly
    if (memory) memory->forget();
  }
  while (startIndex < count) {
    PropertyDescriptorPtr descriptor = descriptorAt(startIndex, domain, parentDescriptor);
    startIndex++;
    if (descriptor && pattern.matches(descriptor->name())) {
      if (startIndex >= count) startIndex = -1;
      return descriptor;
    }
  }
  startIndex = -1;
  return PropertyDescriptorPtr();
}

bool PropertyContainer::searchChainedRows(const PropertyRowChain& chain, PropertyDescriptorPtr* first,
  const PropertyRowChain::Pattern& pattern, int& startIndex, int count, int domain,
  const PropertyDescriptorPtr& parentDescriptor, PropertyDescriptorPtr& found)
{
  int index = startIndex;
  PropertyDescriptorPtr descriptor;
  bool matched = false;
  if (first) {
    descriptor = std::move(*first);
    matched = descriptor && pattern.matches(descriptor->name());
    if (!matched) index++;
  }
  while (!matched) {
    bool predicted = chain.isKnown() && index >= chain.opaqueEnd() && index < count;
    if (predicted) index = chain.nextMatch(pattern, index, count);
    if (index < 0 || index >= count) {
      startIndex = -1;
      return true;
    }
    descriptor = descriptorAt(index, domain, parentDescriptor);
    matched = descriptor && pattern.matches(descriptor->name());
    if (matched) break;
    if (predicted) return false; // startIndex untouched
    index++;
  }
  // A later index with the same name would match too; when the rows show none, the search ends here
  // rather than in one more call that finds nothing.
  int next = index + 1;
  if (next < count && chain.isKnown() && next >= chain.opaqueEnd() && chain.nextMatch(pattern, next, count) < 0) {
    next = count;
  }
  startIndex = next >= count ? -1 : next;
  found = std::move(descriptor);
  return true;
}

PropertyContainerPtr PropertyContainer::subContainer(PropertyDescriptorPtr& descriptor, int& domain)
{
  (void)descriptor;
  (void)domain;
  return PropertyContainerPtr();
}

void PropertyContainer::prepareAccess(PropertyAccessMode mode, PropertyDescriptorPtr descriptor,
  StatusCallback prepared)
{
  (void)mode;
  (void)descriptor;
  if (prepared) prepared(ErrorPtr());
}

void PropertyContainer::finishAccess(PropertyAccessMode mode, const PropertyDescriptorPtr& descriptor)
{
  (void)mode;
  (void)descriptor;
}

bool PropertyContainer::accessValue(PropertyAccessMode mode, const ApiValuePtr& propValue,
  const PropertyDescriptorPtr& descriptor)
{
  (void)mode;
  (void)propValue;
  (void)descriptor;
  return false;
}

ErrorPtr PropertyContainer::propertyWritten(PropertyAccessMode mode, const PropertyDescriptorPtr& descriptor,
  int domain,
  const PropertyContainerPtr& container)
{
  (void)mode;
  (void)descriptor;
  (void)domain;
  (void)container;
  return ErrorPtr();
}

ErrorPtr PropertyContainer::checkWriteValue(PropertyAccessMode mode, const ApiValuePtr& propValue,
  const PropertyDescriptorPtr& descriptor)
{
  (void)mode;
  (void)propValue;
  (void)descriptor;
  return ErrorPtr();
}

// ---- the walk

void PropertyContainer::accessProperty(PropertyAccessMode mode, ApiValuePtr query, int domain, int apiVersion,
  PropertyAccessCallback accessCompleteCB)
{
  PropertyDescriptorPtr root(new RootPropertyDescriptor(apiVersion));
  ApiValuePtr result;
  if (mode == accessRead && query) result = query->newObject();
  PropertyPrepList preparations;   // shared with the completions only when there are any
  ErrorPtr err = accessPropertyInternal(mode, query, result, domain, root, &preparations);
  if (preparations.empty()) {
    if (accessCompleteCB) accessCompleteCB(result, err);
    return;
  }
  // The first pass only found what needs preparing; its answer and error are dropped.
  prepareNext(std::make_shared<PropertyPrepList>(std::move(preparations)), mode, query, domain, root,
    accessCompleteCB, ErrorPtr());
}

void PropertyContainer::prepareNext(PropertyPrepListPtr prepList, PropertyAccessMode mode, ApiValuePtr query,
  int domain, PropertyDescriptorPtr parentDescriptor, PropertyAccessCallback accessCompleteCB, ErrorPtr prepError)
{
  PropertyContainerPtr keepAlive(this);
  // Preparations that complete at once are run in this loop rather than by recursion, so that a long
  // list cannot exhaust the stack.
  while (true) {
    if (Error::notOK(prepError)) {
      LOG(LOG_WARNING_LVL, "- prepraration of property failed with error: %s", prepError->description().c_str());
    }
    if (!prepList || prepList->empty()) break;
    PropertyPrep prep = prepList->front();
    prepList->pop_front();
    auto completion = std::make_shared<PrepCompletion>();
    prep.target->prepareAccess(mode, prep.descriptor,
      [keepAlive, completion, prepList, mode, query, domain, parentDescriptor, accessCompleteCB](ErrorPtr err) {
        if (completion->completed) return; // a completion called twice must not run the access twice
        completion->completed = true;
        if (!completion->returned) {
          completion->error = err;
          return;
        }
        keepAlive->prepareNext(prepList, mode, query, domain, parentDescriptor, accessCompleteCB, err);
      });
    if (!completion->completed) {
      completion->returned = true;
      return; // goes on from the completion
    }
    prepError = completion->error;
  }
  runSecondPass(mode, query, domain, parentDescriptor, accessCompleteCB);
}

void PropertyContainer::runSecondPass(PropertyAccessMode mode, ApiValuePtr query, int domain,
  PropertyDescriptorPtr parentDescriptor, const PropertyAccessCallback& accessCompleteCB)
{
  ApiValuePtr result;
  if (mode == accessRead && query) result = query->newObject();
  ErrorPtr err = accessPropertyInternal(mode, query, result, domain, parentDescriptor, nullptr);
  if (accessCompleteCB) accessCompleteCB(result, err);
}

ErrorPtr PropertyContainer::accessPropertyInternal(PropertyAccessMode mode, ApiValuePtr query,
  const ApiValuePtr& result, int domain, const PropertyDescriptorPtr& parentDescriptor, PropertyPrepList* prepList)
{
  assert(parentDescriptor);
  if (!parentDescriptor) return VdcApiError::err(500, "property access without parent descriptor");
  WalkLevel level;
  if (level.tooDeep()) {
    return VdcApiError::err(413, "Property tree deeper than %d levels", maxPropertyTreeDepth);
  }
  if (mode == accessRead && query && query->isNull()) {
    // a null query reads everything
    ApiValuePtr all = query->newObject();
    all->add("", query->newNull());
    query = all;
  }
  if (!query || !query->isType(apiValueObject)) {
    return VdcApiError::err(415, "Query or Value written must be object");
  }
  if (mode == accessRead) {
    if (!result) return VdcApiError::err(415, "accessing property for read must provide result object");
    result->setType(apiValueObject);
  }
  // a read asks this level for name after name: what the first search learned serves the others
  std::optional<PropertyRowChain::LevelMemory> levelMemory;
  if (mode == accessRead) levelMemory.emplace();
  ErrorPtr err;
  std::string collected;   // 404 texts of this level, over all members
  std::string propName;
  ApiValuePtr propValue;
  query->rewindMembers();
  while (query->nextMember(propName, propValue)) {
    if (!propValue) propValue = query->newNull();
    if (mode == accessRead && isSingle(propName, '#')) {
      ApiValuePtr count = propValue->newValue(apiValueInt64);
      count->setInt64Value(propertyCount(domain, parentDescriptor));
      result->add("#", count);
      continue;
    }
    bool matchAll = isMatchAll(propName);
    int startIndex = 0;
    bool foundAny = false;
    do {
      int previousIndex = startIndex;
      PropertyDescriptorPtr descriptor = descriptorNamed(propName, startIndex, domain, mode, parentDescriptor);
      if (!descriptor) {
        // unknown names are only reported for writes
        if (!matchAll && !foundAny && mode != accessRead) {
          appendCollected(collected, formatString("Unknown property '%s' -> ignored", propName.c_str()));
        }
        break;
      }
      foundAny = true;
      // a search that does not advance would never end
      if (startIndex != -1 && startIndex <= previousIndex) startIndex = -1;
      if (prepList && descriptor->needsPreparation(mode)) {
        prepList->push_back(PropertyPrep{PropertyContainerPtr(this), descriptor});
        if (mode == accessRead) result->add(descriptor->name(), propValue->newNull());
        continue;
      }
      accessOneDescriptor(mode, propName, propValue, result, domain, descriptor, prepList, err, collected);
    } while (Error::succeeded(err) && startIndex != -1);
    if (!collected.empty()) err = VdcApiError::err(404, "%s", collected.c_str());
  }
  return err;
}

void PropertyContainer::accessOneDescriptor(PropertyAccessMode mode, const std::string& propName,
  const ApiValuePtr& value, const ApiValuePtr& result, int domain, const PropertyDescriptorPtr& descriptor,
  PropertyPrepList* prepList, ErrorPtr& err, std::string& collectedText)
{
  if (mode == accessWrite && descriptor->isDeletable() && value->isNull()) {
    if (!accessValue(accessDelete, value, descriptor)) {
      err = VdcApiError::err(403, "Cannot delete '%s'", descriptor->name());
    }
  }
  else if (!descriptor->isStructured()) {
    if (mode == accessRead) {
      ApiValuePtr leaf = value->newValue(descriptor->type());
      if (accessValue(accessRead, leaf, descriptor)) result->add(descriptor->name(), std::move(leaf));
    }
    else if (value->isNull() && !descriptor->isDeletable()) {
      err = VdcApiError::err(403, "Writing null to '%s' is not allowed", descriptor->name());
    }
    else if (!numberFitsProperty(value, descriptor->type())) {
      err = VdcApiError::err(415, "Value for '%s' is out of range", descriptor->name());
    }
    else if (ErrorPtr refusal = checkWriteValue(mode, value, descriptor); Error::notOK(refusal)) {
      err = refusal;
    }
    else if (!accessValue(mode, value, descriptor)) {
      err = VdcApiError::err(403, "Write access to '%s' denied", descriptor->name());
    }
  }
  else {
    ApiValuePtr subQuery;
    if (value->isType(apiValueObject)) {
      subQuery = value;
    }
    else if (mode != accessRead) {
      // Only an object can be written into a structured property; expanding anything else to all of its
      // sub-properties would write (and delete) them all.
      if (value->isNull()) err = VdcApiError::err(403, "Cannot delete or invalidate '%s'", descriptor->name());
      else err = VdcApiError::err(415, "Query or Value written must be object");
    }
    else if (!isSingle(propName, '*') && (!isMatchAll(propName) || descriptor->isWildcardAddressable())) {
      subQuery = value->newValue(apiValueObject);
      subQuery->add("", value->newNull());
    }
    // "*" reads the leaves of a level without expanding its structured properties, and "" does not
    // expand a property that is not wildcard addressable.
    if (subQuery) {
      int subDomain = domain;
      PropertyDescriptorPtr subDescriptor = descriptor;
      PropertyContainerPtr container = subContainer(subDescriptor, subDomain);
      if (container && subDescriptor) {
        if (container.get() != this) subDescriptor->rootOfObject = true;
        if (mode == accessRead) {
          ApiValuePtr subAnswer = value->newValue(apiValueObject);
          err = container->accessPropertyInternal(mode, std::move(subQuery), subAnswer, subDomain, subDescriptor,
            prepList);
          if (Error::succeeded(err)) result->add(subDescriptor->name(), std::move(subAnswer));
        }
        else {
          err = container->accessPropertyInternal(mode, std::move(subQuery), ApiValuePtr(), subDomain, subDescriptor,
            prepList);
          if (Error::succeeded(err)) err = propertyWritten(mode, subDescriptor, domain, container);
        }
        // a 404 from below never stops this level; it is folded into this level's text
        if (Error::isError(err, VdcApiError::domain(), 404)) {
          appendCollected(collectedText, formatString("Error(s) accessing subproperties of '%s' : { %s }",
            propName.c_str(), err->description().c_str()));
          err.reset();
        }
      }
    }
  }
  if (descriptor->needsPreparation(mode)) finishAccess(mode, descriptor);
}

// ---- name matching

bool PropertyContainer::isMatchAll(const std::string& name)
{
  return name.empty() || isSingle(name, '*');
}

bool PropertyContainer::isNamedPropSpec(const std::string& name)
{
  return !isMatchAll(name) && name[0] != '#';
}

bool PropertyContainer::getNextPropIndex(const std::string& name, int& startIndex)
{
  if (isMatchAll(name)) return false;
  bool plainNumber = name[0] != '#';
  int index = 0;
  switch (parseIndex(name.c_str() + (plainNumber ? 0 : 1), index)) {
    case IndexText::none:
      startIndex = -1;
      return false;
    case IndexText::outOfRange:
      startIndex = -1; // no such element
      break;
    case IndexText::valid:
      // an index below the previous one was already delivered
      startIndex = index < startIndex ? -1 : index;
      break;
  }
  return plainNumber;
}

PropertyDescriptorPtr PropertyContainer::descriptorByNumber(const std::string& propMatch, int& startIndex,
  int domain, const PropertyDescriptorPtr& parentDescriptor, PropertyObjectKey objectKey)
{
  getNextPropIndex(propMatch, startIndex);
  int count = propertyCount(domain, parentDescriptor);
  PropertyDescriptorPtr result;
  if (startIndex >= 0 && startIndex < count) {
    DynamicPropertyDescriptor* element = new DynamicPropertyDescriptor(parentDescriptor);
    result = element;
    element->propertyName = formatString("%d", startIndex);
    element->propertyType = parentDescriptor ? parentDescriptor->type() : apiValueObject;
    element->propertyFieldKey = static_cast<size_t>(startIndex);
    element->propertyObjectKey = objectKey;
    startIndex++;
  }
  if (startIndex >= count) startIndex = -1;
  return result;
}

} // namespace ruk
