/*
 * Holds an enumeration as an ordered list of label-number pairs and converts between the two
 * forms. The API side sees labels, while internal reads and validated writes use the number unless
 * the descriptor is label-only. Writes by number, double or label all end in setInt32Value, which
 * keeps the previous value. The "values" property lists the labels as read-only entries served by
 * this same object.
 */
#include "rukvdc/vdc_common/device/enum_value_descriptor.hpp"

#include "rukutils/string_utils.hpp"
#include "rukvdc/vdc_common/api/vdc_api_error.hpp"

namespace ruk {

EnumValueDescriptor::EnumValueDescriptor(const std::string& name, bool labelOnly) :
  inherited(name, valueTypeEnumeration, valueUnitNone, false),
  labelOnly(labelOnly)
{
}

void EnumValueDescriptor::addEnum(const char* label, int enumValue, bool isDefault)
{
  // A null label is stored as an empty string; duplicates are not rejected, so lookups by label
  // take the first match.
  enumValues.push_back(EnumPair(label ? label : "", enumValue));
  if (!isDefault) return;
  // A default also marks the descriptor as having a value.
  value = enumValue;
  hasValue = true;
  this->isDefault = true;
}

EnumValueDescriptorPtr EnumValueDescriptor::fromLabels(const char* name, std::initializer_list<const char*> labels)
{
  EnumValueDescriptorPtr descriptor(new EnumValueDescriptor(name ? name : "", true));
  int index = 0;
  // Numbers follow list order: fromLabels("mode", {"off", "on"}) gives off = 0 and on = 1.
  for (const char* label : labels) descriptor->addEnum(label, index++, false);
  return descriptor;
}

ErrorPtr EnumValueDescriptor::validateValue(ApiValuePtr value, bool makeInternal)
{
  ErrorPtr error;
  // A null value returns whatever checkNull put into error.
  if (!checkNull(value, error)) return error;
  if (!value->isType(apiValueString)) return VdcApiError::err(415, "enum label must be string");
  std::string label = value->stringValue();
  for (const EnumPair& pair : enumValues) {
    if (pair.first != label) continue;
    // E.g. label "on" with number 1 becomes uint64 1; a label-only descriptor leaves the string
    // "on" in place.
    if (makeInternal && !labelOnly) {
      value->setType(apiValueUint64);
      value->setUint64Value(static_cast<uint64_t>(pair.second));
    }
    return ErrorPtr();
  }
  return VdcApiError::err(415, "invalid enum label");
}

bool EnumValueDescriptor::getValue(ApiValuePtr out, bool asInternal, bool previous)
{
  if (!hasValue || !out) return false;
  int number = previous ? previousValue : value;
  if (asInternal && !labelOnly) {
    out->setType(apiValueUint64);
    out->setUint64Value(static_cast<uint64_t>(number));
    return true;
  }
  out->setType(apiValueString);
  // When two labels share a number, the one added first is reported.
  for (const EnumPair& pair : enumValues) {
    if (pair.second != number) continue;
    out->setStringValue(pair.first);
    return true;
  }
  // A number without a label yields an empty string and false.
  out->setStringValue("");
  return false;
}

bool EnumValueDescriptor::setDoubleValue(double newValue)
{
  return setInt32Value(int32FromDouble(newValue));
}

bool EnumValueDescriptor::setInt32Value(int32_t newValue)
{
  bool changed = false;
  // When setLastUpdate(-1) reports true, previous and current both take the new value, so the
  // comparison below then finds no difference.
  if (setLastUpdate(-1)) {
    previousValue = newValue;
    value = newValue;
    changed = true;
  }
  // Otherwise the old value becomes the previous one only on a real change; e.g. value 2 set to 3
  // leaves previous at 2.
  if (value != newValue) {
    previousValue = value;
    value = newValue;
    changed = true;
  }
  // The answer is whatever setChanged reports for the change flag.
  return setChanged(changed);
}

bool EnumValueDescriptor::setStringValue(const std::string& newValue)
{
  for (const EnumPair& pair : enumValues) {
    if (pair.first == newValue) return setInt32Value(pair.second);
  }
  return false;
}

bool EnumValueDescriptor::setStringValueCaseInsensitive(const std::string& newValue)
{
  std::string wanted = toLower(newValue);
  for (const EnumPair& pair : enumValues) {
    // Both sides are lowered, so "ON" matches the label "On".
    if (toLower(pair.first) == wanted) return setInt32Value(pair.second);
  }
  return false;
}

// MARK: property container

int EnumValueDescriptor::propertyCount(int domain, const PropertyDescriptorPtr& parentDescriptor)
{
  // Under "values" there is one entry per label.
  if (parentDescriptor->hasObjectKey(valuesKey())) return static_cast<int>(enumValues.size());
  return inherited::propertyCount(domain, parentDescriptor);
}

PropertyDescriptorPtr EnumValueDescriptor::descriptorAt(int propIndex, int domain,
  const PropertyDescriptorPtr& parentDescriptor)
{
  if (!parentDescriptor->hasObjectKey(valuesKey())) return inherited::descriptorAt(propIndex, domain, parentDescriptor);
  if (propIndex < 0 || static_cast<size_t>(propIndex) >= enumValues.size()) return PropertyDescriptorPtr();
  DynamicPropertyDescriptor* descriptor = new DynamicPropertyDescriptor(parentDescriptor);
  descriptor->propertyName = enumValues[static_cast<size_t>(propIndex)].first;
  descriptor->propertyType = apiValueNull;
  // The field key is the label's index in enumValues.
  descriptor->propertyFieldKey = static_cast<size_t>(propIndex);
  descriptor->propertyObjectKey = valuesKey();
  return PropertyDescriptorPtr(descriptor);
}

PropertyContainerPtr EnumValueDescriptor::subContainer(PropertyDescriptorPtr& descriptor, int& domain)
{
  // Rows under "values" are answered by this same object.
  if (descriptor->hasObjectKey(valuesKey())) return PropertyContainerPtr(this);
  return inherited::subContainer(descriptor, domain);
}

bool EnumValueDescriptor::accessValue(PropertyAccessMode mode, const ApiValuePtr& propValue,
  const PropertyDescriptorPtr& descriptor)
{
  // Reading a label row succeeds without setting propValue; writing it is refused.
  if (descriptor->hasObjectKey(valuesKey())) return mode == accessRead;
  return inherited::accessValue(mode, propValue, descriptor);
}

} // namespace ruk
