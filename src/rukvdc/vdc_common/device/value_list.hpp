#pragma once

#include <string>
#include <vector>

#include "rukvdc/vdc_common/device/value_descriptor.hpp"
#include "rukvdc/vdc_common/property/property_container.hpp"

namespace ruk {

class ValueList;
using ValueListPtr = boost::intrusive_ptr<ValueList>;

/// An ordered collection of value descriptors, shown as one object with a member per descriptor
/// (named by the descriptor) holding that descriptor's properties. Names need not be unique; lookup
/// finds the first.
class ValueList : public PropertyContainer
{
  typedef PropertyContainer inherited;

public:
  ValueList() = default;

  void addValue(ValueDescriptorPtr value);
  /// The first descriptor with exactly that name; null when none.
  ValueDescriptorPtr getValue(const std::string& name) const;
  const std::vector<ValueDescriptorPtr>& getValues() const { return values; }

  int propertyCount(int domain, PropertyDescriptorPtr parentDescriptor) override;
  PropertyDescriptorPtr descriptorAt(int propIndex, int domain, PropertyDescriptorPtr parentDescriptor) override;
  PropertyContainerPtr subContainer(PropertyDescriptorPtr& descriptor, int& domain) override;

protected:
  /// Marker of the list's elements.
  static PropertyObjectKey valueListElementKey();

  std::vector<ValueDescriptorPtr> values;   // owned, in order of addition
};

} // namespace ruk
