#pragma once

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "rukvdc/vdc_common/device/value_descriptor.hpp"

namespace ruk {

class EnumValueDescriptor;
using EnumValueDescriptorPtr = boost::intrusive_ptr<EnumValueDescriptor>;

/// An enumeration: labels with integer values. The vkVM sees labels; internally the number is used,
/// unless the descriptor is label-only, which never shows its numbers, not even internally.
class EnumValueDescriptor : public ValueDescriptor
{
  typedef ValueDescriptor inherited;

public:
  /// Without labels and without value.
  EnumValueDescriptor(const std::string& name, bool labelOnly);

  /// Appends a label; isDefault also makes its value the current one.
  void addEnum(const char* label, int enumValue, bool isDefault = false);
  /// A label-only enumeration with the values 0, 1, 2... in list order, none of them the default.
  static EnumValueDescriptorPtr fromLabels(const char* name, std::initializer_list<const char*> labels);

  /// The value must be one of the labels, exactly; with makeInternal (and not label-only) it becomes
  /// a uint64 holding the label's number.
  ErrorPtr validateValue(ApiValuePtr value, bool makeInternal) override;
  /// The label of the first pair with the value, or (asInternal, not label-only) the number as uint64.
  /// False without value and for a value that has no label.
  bool getValue(ApiValuePtr out, bool asInternal, bool previous) override;
  /// Truncated towards zero.
  bool setDoubleValue(double newValue) override;
  bool setInt32Value(int32_t newValue) override;
  /// By label; a text that is no label changes nothing and answers false.
  bool setStringValue(const std::string& newValue) override;
  bool setStringValueCaseInsensitive(const std::string& newValue);

  int propertyCount(int domain, const PropertyDescriptorPtr& parentDescriptor) override;
  PropertyDescriptorPtr descriptorAt(int propIndex, int domain, const PropertyDescriptorPtr& parentDescriptor) override;
  PropertyContainerPtr subContainer(PropertyDescriptorPtr& descriptor, int& domain) override;
  /// Lists every label of "values" with a null value.
  bool accessValue(PropertyAccessMode mode, const ApiValuePtr& propValue,
    const PropertyDescriptorPtr& descriptor) override;

private:
  using EnumPair = std::pair<std::string, int>;

  std::vector<EnumPair> enumValues;   // in order of addition
  int value = 0;
  int previousValue = 0;
  bool labelOnly;
};

} // namespace ruk
