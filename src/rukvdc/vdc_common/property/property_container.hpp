#pragma once

#include <functional>
#include <list>
#include <memory>
#include <string>

#include "rukutils/error.hpp"
#include "rukutils/rukobj.hpp"
#include "rukvdc/vdc_common/api/api_value.hpp"
#include "rukvdc/vdc_common/property/property_descriptor.hpp"
#include "rukvdc/vdc_common/property/property_row_chain.hpp"

namespace ruk {

class PropertyContainer;
using PropertyContainerPtr = boost::intrusive_ptr<PropertyContainer>;

/// Completion of an access: the answer tree for reads (null for writes) and the error.
using PropertyAccessCallback = std::function<void(ApiValuePtr result, ErrorPtr error)>;

/// One pending asynchronous preparation of an access.
struct PropertyPrep
{
  PropertyContainerPtr target;          // the container that found the descriptor
  PropertyDescriptorPtr descriptor;
};
using PropertyPrepList = std::list<PropertyPrep>;   // in queue order
using PropertyPrepListPtr = std::shared_ptr<PropertyPrepList>;

/// Deepest level the walk descends to; a deeper tree (or a container that nests into itself without
/// end) is refused with an error instead of exhausting the stack.
constexpr int maxPropertyTreeDepth = maxApiValueDepth;

/// The API version that settings preset files are written with.
constexpr int settingsFileApiVersion = 3;

/// An object whose properties are read and written through the property tree. It stores no tree:
/// it describes its properties on demand through descriptors and reads or writes each leaf when asked.
/// Every read and write, from the vkVM, a push notification or a settings preset file, goes through
/// accessProperty.
class PropertyContainer : public RukObj
{
public:
  // ---- the ten operations every property-bearing class answers

  /// Number of properties at the level that parentDescriptor stands for.
  virtual int propertyCount(int domain, const PropertyDescriptorPtr& parentDescriptor);
  /// Descriptor of the property with that index at that level, or null.
  virtual PropertyDescriptorPtr descriptorAt(int propIndex, int domain, const PropertyDescriptorPtr& parentDescriptor);
  /// The next descriptor from startIndex on whose name matches propMatch; advances startIndex, which
  /// becomes -1 when the search is over (always so when null is returned).
  virtual PropertyDescriptorPtr descriptorNamed(const std::string& propMatch, int& startIndex, int domain,
    PropertyAccessMode mode, const PropertyDescriptorPtr& parentDescriptor);
  /// The container holding the sub-properties of a structured property (this object, another
  /// object, or null for none); may replace the descriptor and change the domain for the levels below.
  virtual PropertyContainerPtr subContainer(PropertyDescriptorPtr& descriptor, int& domain);
  /// Makes the property ready, then calls prepared (possibly later from the main loop).
  virtual void prepareAccess(PropertyAccessMode mode, PropertyDescriptorPtr descriptor, StatusCallback prepared);
  /// Releases what prepareAccess built, after the prepared property was accessed.
  virtual void finishAccess(PropertyAccessMode mode, const PropertyDescriptorPtr& descriptor);
  /// Reads the leaf into propValue, or takes it from propValue. False: left out of a read answer,
  /// refused for a write.
  virtual bool accessValue(PropertyAccessMode mode, const ApiValuePtr& propValue,
    const PropertyDescriptorPtr& descriptor);
  /// Called on the owner of a structured property after its sub-container was written successfully.
  virtual ErrorPtr propertyWritten(PropertyAccessMode mode, const PropertyDescriptorPtr& descriptor, int domain,
    const PropertyContainerPtr& container);
  /// Looks at a value before accessValue takes it into a leaf; an error refuses the write with that
  /// error instead of the generic refusal, for values a container must not cut to fit. Base: no check.
  virtual ErrorPtr checkWriteValue(PropertyAccessMode mode, const ApiValuePtr& propValue,
    const PropertyDescriptorPtr& descriptor);

  // ---- access

  /// Entry point of every access; completes before it returns, or later from the main loop when a
  /// property needs an asynchronous preparation.
  void accessProperty(PropertyAccessMode mode, ApiValuePtr query, int domain, int apiVersion,
    PropertyAccessCallback accessCompleteCB);
  /// The walk over one level. parentDescriptor must not be null; prepList (not owned) collects the
  /// preparations of the first pass and is null in the second.
  /// (Counted pointers are taken by reference wherever the callee does not keep them, here and in the
  /// container operations above: the walk passes them through many levels.)
  ErrorPtr accessPropertyInternal(PropertyAccessMode mode, ApiValuePtr query, const ApiValuePtr& result, int domain,
    const PropertyDescriptorPtr& parentDescriptor, PropertyPrepList* prepList);
  /// Runs the queued preparations one after the other, then the whole access again.
  void prepareNext(PropertyPrepListPtr prepList, PropertyAccessMode mode, ApiValuePtr query, int domain,
    PropertyDescriptorPtr parentDescriptor, PropertyAccessCallback accessCompleteCB, ErrorPtr prepError);

  // ---- name matching, for containers that address their own elements

  /// "*" or empty.
  static bool isMatchAll(const std::string& name);
  /// Neither match-all nor beginning with "#".
  static bool isNamedPropSpec(const std::string& name);
  /// For a plain or "#"-prefixed number: startIndex becomes that number (-1 when there is none, when
  /// it is out of range, or when it lies below the previous startIndex). True for a plain number.
  /// A match-all name leaves startIndex as it is and gives false.
  static bool getNextPropIndex(const std::string& name, int& startIndex);
  /// Numbered elements: "" and "*" enumerate them, a number with or without "#" addresses one.
  PropertyDescriptorPtr descriptorByNumber(const std::string& propMatch, int& startIndex, int domain,
    const PropertyDescriptorPtr& parentDescriptor, PropertyObjectKey objectKey);

  // ---- settings preset files

  /// Applies the path/value pairs of one settings file line from cursor on, each written as a
  /// "setProperty" would. True when at least one pair was written. fileName and lineNo only serve
  /// the log texts.
  bool applyCsvSettings(int domain, bool onlyExplicitlyOverridden, const char*& cursor, const char* fileName,
    int lineNo);

protected:
  /// descriptorAt of a level that adds the rows `own` behind the properties of its base class `Base`:
  /// `return chainedDescriptorAt<inherited>(this, propIndex, domain, parentDescriptor, ownRows);`
  /// (its propertyCount adds std::size(own)).
  /// The name search of the default descriptorNamed reads the rows of the chained levels in place, so
  /// descriptorAt must hand every index of such a level to this helper, having decided only by domain
  /// and parent (never by index) to do so, and return what it returns.
  template <class Base, size_t N>
  static PropertyDescriptorPtr chainedDescriptorAt(Base* self, int propIndex, int domain,
    const PropertyDescriptorPtr& parentDescriptor, const PropertyTableRow (&own)[N])
  {
    int inheritedCount = self->Base::propertyCount(domain, parentDescriptor);
    PropertyRowChain::noteLevel(self, own, N, inheritedCount, domain, parentDescriptor.get());
    if (propIndex < inheritedCount) return self->Base::descriptorAt(propIndex, domain, parentDescriptor);
    propIndex -= inheritedCount;
    if (propIndex < 0 || static_cast<size_t>(propIndex) >= N) return PropertyDescriptorPtr();
    return PropertyDescriptorPtr(new StaticPropertyDescriptor(&own[propIndex], parentDescriptor));
  }

private:
  /// The named search of descriptorNamed over the rows of a chain; false (startIndex untouched) when the
  /// level's descriptors do not follow those rows. `first`, when given, is the descriptor at startIndex,
  /// which the chain was learned with.
  bool searchChainedRows(const PropertyRowChain& chain, PropertyDescriptorPtr* first,
    const PropertyRowChain::Pattern& pattern, int& startIndex, int count, int domain,
    const PropertyDescriptorPtr& parentDescriptor, PropertyDescriptorPtr& found);
  void accessOneDescriptor(PropertyAccessMode mode, const std::string& propName, const ApiValuePtr& value,
    const ApiValuePtr& result, int domain, const PropertyDescriptorPtr& descriptor,
    PropertyPrepList* prepList, ErrorPtr& error, std::string& collectedText);
  void runSecondPass(PropertyAccessMode mode, ApiValuePtr query, int domain, PropertyDescriptorPtr parentDescriptor,
    const PropertyAccessCallback& accessCompleteCB);
};

} // namespace ruk
