#pragma once

#include <string>
#include <vector>

#include "rukvdc/vdc_common/device/named_child_list.hpp"
#include "rukvdc/vdc_common/device/value_descriptor.hpp"

namespace ruk {

class ValueList;
using ValueListPtr = boost::intrusive_ptr<ValueList>;

/// An ordered collection of value descriptors, shown as one object with a member per descriptor
/// (named by the descriptor) holding that descriptor's properties. Names need not be unique; lookup
/// finds the first.
class ValueList : public NamedChildList<ValueDescriptor, &ValueDescriptor::getName>
{
public:
  ValueList() = default;

  void addValue(ValueDescriptorPtr value) { children.push_back(value); }
  /// The first descriptor with exactly that name; null when none.
  ValueDescriptorPtr getValue(const std::string& name) const { return childNamed(name); }
  const std::vector<ValueDescriptorPtr>& getValues() const { return children; }
};

} // namespace ruk
