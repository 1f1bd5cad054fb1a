/*
 * A property tree for tests, built from two container classes that answer the base class's
 * callbacks by looking at the object key of the parent or the descriptor. Each key is the address
 * of its own static char, so one TestPropertyContainer serves its top rows, its "settings" group
 * and both element lists, and hands out TestListElement objects, each with its own table, as the
 * containers of single elements. Reading or writing "lazy" only succeeds between prepareAccess,
 * which sets prepared either at once or later from the main loop, and finishAccess, which clears
 * it. The counters and modesSeen record what the walk asked, so tests can check the calls and
 * their order.
 */
#pragma once

// A small property container hierarchy for tests of the property tree and of everything that walks it.
// Header-only, so that any test program linking rukvdc can use it.

#include <string>
#include <vector>

#include "rukutils/main_loop.hpp"
#include "rukvdc/vdc_common/property/property_container.hpp"

namespace ruk {

/// One element of TestPropertyContainer's lists: an integer "value" (read-write) and a "label"
/// (read-only).
class TestListElement : public PropertyContainer
{
public:
  TestListElement(int64_t v, const std::string& l) : value(v), label(l) {}

  // Always two, whatever the domain or parent, because an element has no groups of its own.
  int propertyCount(int, const PropertyDescriptorPtr&) override { return 2; }

  PropertyDescriptorPtr descriptorAt(int propIndex, int, const PropertyDescriptorPtr& parentDescriptor) override
  {
    if (propIndex < 0 || propIndex >= 2) return PropertyDescriptorPtr();
    // Descriptors point into the static table, which lives for the whole program, so they can
    // outlive the element.
    return new StaticPropertyDescriptor(&rows()[propIndex], parentDescriptor);
  }

  bool accessValue(PropertyAccessMode mode, const ApiValuePtr& propValue,
    const PropertyDescriptorPtr& descriptor) override
  {
    // Only rows tagged with elementKey are handled here; inherited rows go to the base.
    if (!descriptor->hasObjectKey(&elementKey())) return PropertyContainer::accessValue(mode, propValue, descriptor);
    switch (descriptor->fieldKey()) {
      case 0:
        // A write takes the int64 value of whatever was passed; there is no type check here.
        if (mode == accessRead) propValue->setInt64Value(value);
        else value = propValue->int64Value();
        return true;
      case 1:
        // The label is read-only, so any write or delete is refused.
        if (mode != accessRead) return false;
        propValue->setStringValue(label);
        return true;
    }
    return false;
  }

  static const char& elementKey()
  {
    // Only the address of this char matters, as a key unique to this table; its value is never
    // read.
    static char key;
    return key;
  }

  static const PropertyTableRow* rows()
  {
    static const PropertyTableRow table[] = {
      {"value", apiValueInt64, 0, &elementKey()},
      {"label", apiValueString, 1, &elementKey()},
    };
    return table;
  }

  int64_t value;
  std::string label;
};
using TestListElementPtr = boost::intrusive_ptr<TestListElement>;

/// A container with leaves of every kind, a group of its own values, two element lists (one not
/// wildcard addressable, one with deletable elements), a property that needs an asynchronous
/// preparation completed from the main loop, and an optional nested container of the same class.
/// It counts what the walk asks of it.
class TestPropertyContainer : public PropertyContainer
{
public:
  // The top field keys run from 0 to 9, so numTopRows (10) sizes the table and the count. The
  // settings keys are 100 and 101, which keeps them apart from the top keys.
  enum Field : size_t {
    fName, fCount, fRatio, fFlag, fAnything, fSettings, fItems, fHidden, fLazy, fNested, numTopRows,
    fColor = 100, fLevel = 101
  };

  // ---- values
  std::string name = "box";
  int64_t count = 7;
  double ratio = 0.5;
  bool flag = false;
  std::string color = "red";
  uint64_t level = 3;
  std::string lazyText = "lazy";
  std::vector<TestListElementPtr> items;    // deletable elements, addressed by number
  std::vector<TestListElementPtr> hidden;   // not expanded by the empty name
  boost::intrusive_ptr<TestPropertyContainer> nested;

  // ---- behaviour switches
  MicroSeconds prepDelay = 0;               // > 0: the preparation completes later from the main loop
  ErrorPtr prepError;                       // the preparation's result
  ErrorPtr writtenError;                    // what propertyWritten answers

  // ---- counters
  int prepareCount = 0;
  int finishCount = 0;
  int lazyAccessCount = 0;
  int countWrites = 0;
  int propertyWrittenCount = 0;
  std::vector<PropertyAccessMode> modesSeen;   // of the writes to "count", "name" and element deletes
  // Set by the preparation of "lazy" and cleared by finishAccess; while it is false, any access to
  // "lazy" fails.
  bool prepared = false;

  // The items get indexes 0 to 2 and the one hidden element gets index 0.
  TestPropertyContainer()
  {
    items.push_back(new TestListElement(10, "ten"));
    items.push_back(new TestListElement(20, "twenty"));
    items.push_back(new TestListElement(30, "thirty"));
    hidden.push_back(new TestListElement(99, "hidden"));
  }

  // Six distinct addresses, one for each group a descriptor can belong to.
  static const char& topKey() { static char key; return key; }
  static const char& settingsKey() { static char key; return key; }
  static const char& itemsKey() { static char key; return key; }
  static const char& hiddenKey() { static char key; return key; }
  static const char& elementOfItemsKey() { static char key; return key; }
  static const char& elementOfHiddenKey() { static char key; return key; }

  static const PropertyTableRow* topRows()
  {
    // Row i must have field key i, because descriptorAt picks rows by position and accessValue
    // switches on the field key.
    static const PropertyTableRow table[numTopRows] = {
      {"name", apiValueString, fName, &topKey()},
      {"count", apiValueInt64, fCount, &topKey()},
      {"ratio", apiValueDouble, fRatio, &topKey()},
      {"flag", apiValueBool, fFlag, &topKey()},
      {"anything", apiValueNull, fAnything, &topKey()},
      {"settings", apiValueObject, fSettings, &settingsKey()},
      {"items", apiValueObject | propFlagContainer, fItems, &itemsKey()},
      {"hidden", apiValueObject | propFlagContainer | propFlagNoWildcard, fHidden, &hiddenKey()},
      {"lazy", apiValueString | propFlagNeedsReadPrep | propFlagNeedsWritePrep, fLazy, &topKey()},
      {"nested", apiValueObject, fNested, &topKey()},
    };
    return table;
  }

  static const PropertyTableRow* settingsRows()
  {
    static const PropertyTableRow table[2] = {
      {"color", apiValueString, fColor, &settingsKey()},
      {"level", apiValueUint64, fLevel, &settingsKey()},
    };
    return table;
  }

  // Null when the parent is neither list, which means the top level or the settings group.
  std::vector<TestListElementPtr>* listFor(const PropertyDescriptorPtr& parent)
  {
    if (parent->hasObjectKey(&itemsKey())) return &items;
    if (parent->hasObjectKey(&hiddenKey())) return &hidden;
    return nullptr;
  }

  int propertyCount(int domain, const PropertyDescriptorPtr& parentDescriptor) override
  {
    // The same object answers for the settings group, so the parent decides which set is counted.
    if (parentDescriptor->hasObjectKey(&settingsKey())) return 2;
    if (auto list = listFor(parentDescriptor)) return static_cast<int>(list->size());
    // Base properties come first, then the ten own rows; for example, with 3 inherited, the count
    // is 13 and "name" sits at index 3.
    return PropertyContainer::propertyCount(domain, parentDescriptor) + numTopRows;
  }

  PropertyDescriptorPtr descriptorAt(int propIndex, int domain, const PropertyDescriptorPtr& parentDescriptor) override
  {
    if (parentDescriptor->hasObjectKey(&settingsKey())) {
      if (propIndex < 0 || propIndex >= 2) return PropertyDescriptorPtr();
      return new StaticPropertyDescriptor(&settingsRows()[propIndex], parentDescriptor);
    }
    if (auto list = listFor(parentDescriptor)) {
      if (propIndex < 0 || propIndex >= static_cast<int>(list->size())) return PropertyDescriptorPtr();
      return elementDescriptor(propIndex, parentDescriptor);
    }
    int inherited = PropertyContainer::propertyCount(domain, parentDescriptor);
    // With 3 inherited, index 12 gives row 9 ("nested") and index 13 gives null.
    if (propIndex < inherited) return PropertyContainer::descriptorAt(propIndex, domain, parentDescriptor);
    if (propIndex - inherited >= static_cast<int>(numTopRows)) return PropertyDescriptorPtr();
    return new StaticPropertyDescriptor(&topRows()[propIndex - inherited], parentDescriptor);
  }

  PropertyDescriptorPtr descriptorNamed(const std::string& propMatch, int& startIndex, int domain,
    PropertyAccessMode mode, const PropertyDescriptorPtr& parentDescriptor) override
  {
    // Items are looked up by number and marked deletable; hidden and every other level use the
    // base's name matching.
    if (parentDescriptor->hasObjectKey(&itemsKey())) {
      PropertyDescriptorPtr d = descriptorByNumber(propMatch, startIndex, domain, parentDescriptor,
        &elementOfItemsKey());
      // Only dynamic descriptors carry the flag; any other result is returned unchanged.
      if (auto dyn = dynamic_cast<DynamicPropertyDescriptor*>(d.get())) dyn->deletable = true;
      return d;
    }
    return PropertyContainer::descriptorNamed(propMatch, startIndex, domain, mode, parentDescriptor);
  }

  PropertyContainerPtr subContainer(PropertyDescriptorPtr& descriptor, int& domain) override
  {
    (void)domain;
    // The settings group and both lists are served by this object itself, so later calls again
    // tell them apart by the descriptor.
    if (descriptor->hasObjectKey(&settingsKey()) || descriptor->isArrayContainer()) return this;
    // The element's field key is its index in the vector.
    if (descriptor->hasObjectKey(&elementOfItemsKey())) return elementAt(items, descriptor->fieldKey());
    if (descriptor->hasObjectKey(&elementOfHiddenKey())) return elementAt(hidden, descriptor->fieldKey());
    // Null when no nested container was set.
    if (descriptor->hasObjectKey(&topKey()) && descriptor->fieldKey() == fNested) return nested;
    return PropertyContainerPtr();
  }

  void prepareAccess(PropertyAccessMode mode, PropertyDescriptorPtr descriptor, StatusCallback done) override
  {
    // Only "lazy" gets the custom preparation; all other rows use the base's.
    if (!(descriptor->hasObjectKey(&topKey()) && descriptor->fieldKey() == fLazy)) {
      PropertyContainer::prepareAccess(mode, descriptor, done);
      return;
    }
    prepareCount++;
    // With no delay, the callback runs before prepareAccess returns.
    if (prepDelay <= 0) {
      prepared = true;
      done(prepError);
      return;
    }
    // The intrusive pointer keeps the container alive until the timer fires, even if the test has
    // dropped it.
    boost::intrusive_ptr<TestPropertyContainer> self(this);
    MainLoop::forCurrentThread().scheduleOnce([self, done](MLTimer&, MicroSeconds) {
      self->prepared = true;
      done(self->prepError);
    }, prepDelay);
  }

  void finishAccess(PropertyAccessMode mode, const PropertyDescriptorPtr& descriptor) override
  {
    // After this, a new access to "lazy" needs a new preparation.
    if (descriptor->hasObjectKey(&topKey()) && descriptor->fieldKey() == fLazy) {
      finishCount++;
      prepared = false;
    }
    PropertyContainer::finishAccess(mode, descriptor);
  }

  bool accessValue(PropertyAccessMode mode, const ApiValuePtr& value, const PropertyDescriptorPtr& descriptor) override
  {
    // The delete removes the element by its index, so the later elements move down one number. An
    // index out of range still reports success.
    if (descriptor->hasObjectKey(&elementOfItemsKey()) && mode == accessDelete) {
      modesSeen.push_back(mode);
      if (descriptor->fieldKey() < items.size()) items.erase(items.begin() + descriptor->fieldKey());
      return true;
    }
    if (descriptor->hasObjectKey(&settingsKey())) return accessSettings(mode, value, descriptor);
    // Rows of other groups, such as inherited ones, go to the base.
    if (!descriptor->hasObjectKey(&topKey())) return PropertyContainer::accessValue(mode, value, descriptor);
    bool read = mode == accessRead;
    switch (descriptor->fieldKey()) {
      case fName:
        // Unlike "count", "name" records reads as well as writes.
        modesSeen.push_back(mode);
        if (read) value->setStringValue(name);
        else name = value->stringValue();
        return true;
      case fCount:
        if (read) {
          value->setInt64Value(count);
          return true;
        }
        modesSeen.push_back(mode);
        // countWrites counts only writes; reads are not recorded.
        countWrites++;
        count = value->int64Value();
        return true;
      case fRatio:
        if (!read) return false; // read-only
        value->setDoubleValue(ratio);
        return true;
      case fFlag:
        if (read) value->setBoolValue(flag);
        else flag = value->boolValue();
        return true;
      case fAnything:
        if (!read) return false;
        // The table declares this row as null, so the reader changes the type itself.
        value->setType(apiValueString); // the type is decided at read time
        value->setStringValue("decided late");
        return true;
      case fLazy:
        // Counted before the check, so failed accesses are counted too.
        lazyAccessCount++;
        if (!prepared) return false; // only available after preparation
        if (read) value->setStringValue(lazyText);
        else lazyText = value->stringValue();
        return true;
    }
    return false;
  }

  ErrorPtr propertyWritten(PropertyAccessMode mode, const PropertyDescriptorPtr& descriptor, int domain,
    const PropertyContainerPtr& container) override
  {
    (void)mode;
    (void)descriptor;
    (void)domain;
    (void)container;
    // Counted on every call; a test sets writtenError to make the write report that error.
    propertyWrittenCount++;
    return writtenError;
  }

private:
  static PropertyContainerPtr elementAt(const std::vector<TestListElementPtr>& list, size_t index)
  {
    // A stale index, for example after a delete, gives a null container.
    return index < list.size() ? list[index] : PropertyContainerPtr();
  }

  PropertyDescriptorPtr elementDescriptor(int index, const PropertyDescriptorPtr& parentDescriptor)
  {
    // The name is the decimal index (for example "2"). The field key carries that index for
    // subContainer and accessValue, and the object key tells items from hidden.
    DynamicPropertyDescriptor* d = new DynamicPropertyDescriptor(parentDescriptor);
    d->propertyName = std::to_string(index);
    d->propertyType = apiValueObject;
    d->propertyFieldKey = static_cast<size_t>(index);
    d->propertyObjectKey = parentDescriptor->hasObjectKey(&itemsKey()) ? &elementOfItemsKey() : &elementOfHiddenKey();
    // Only elements of items can be deleted.
    d->deletable = parentDescriptor->hasObjectKey(&itemsKey());
    return d;
  }

  bool accessSettings(PropertyAccessMode mode, ApiValuePtr value, PropertyDescriptorPtr descriptor)
  {
    bool read = mode == accessRead;
    // Settings rows are told apart by their field keys 100 and 101; any other key is refused.
    if (descriptor->fieldKey() == fColor) {
      if (read) value->setStringValue(color);
      else color = value->stringValue();
      return true;
    }
    if (descriptor->fieldKey() == fLevel) {
      if (read) value->setUint64Value(level);
      else level = value->uint64Value();
      return true;
    }
    return false;
  }
};
using TestPropertyContainerPtr = boost::intrusive_ptr<TestPropertyContainer>;

} // namespace ruk
