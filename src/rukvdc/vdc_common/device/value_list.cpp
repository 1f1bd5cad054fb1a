/*
 * Exposes a list of value descriptors as one property object whose members are the descriptors,
 * each named by its descriptor's name. descriptorAt builds a member descriptor that carries the
 * element's index as its field key and this file's marker address as its object key. subContainer
 * recognises that marker and returns the descriptor at the stored index, passing every other
 * descriptor to the base class. Lookup by name is a linear scan.
 */
#include "rukvdc/vdc_common/device/value_list.hpp"

namespace ruk {

namespace {

// Only its address is used: it tags the descriptors made here so that subContainer can tell them
// from those of other levels.
char valueListElementLevelKey; // the elements of a value list

} // namespace

void ValueList::addValue(ValueDescriptorPtr value)
{
  values.push_back(value);
}

ValueDescriptorPtr ValueList::getValue(const std::string& name) const
{
  for (const ValueDescriptorPtr& value : values) {
    // Returns on the first match, so with duplicate names the earlier one added wins.
    if (value->getName() == name) return value;
  }
  // No descriptor with that name gives a null pointer.
  return ValueDescriptorPtr();
}

PropertyObjectKey ValueList::valueListElementKey()
{
  return &valueListElementLevelKey;
}

int ValueList::propertyCount(int domain, PropertyDescriptorPtr parentDescriptor)
{
  (void)domain;
  (void)parentDescriptor;
  return static_cast<int>(values.size());
}

PropertyDescriptorPtr ValueList::descriptorAt(int propIndex, int domain, PropertyDescriptorPtr parentDescriptor)
{
  (void)domain;
  // A negative index or one past the end yields a null descriptor rather than an element.
  if (propIndex < 0 || static_cast<size_t>(propIndex) >= values.size()) return PropertyDescriptorPtr();
  DynamicPropertyDescriptor* descriptor = new DynamicPropertyDescriptor(parentDescriptor);
  descriptor->propertyName = values[static_cast<size_t>(propIndex)]->getName();
  descriptor->propertyType = apiValueObject;
  // The index is stored here and read back as fieldKey() in subContainer to find the element
  // again.
  descriptor->propertyFieldKey = static_cast<size_t>(propIndex);
  descriptor->propertyObjectKey = &valueListElementLevelKey;
  return PropertyDescriptorPtr(descriptor);
}

PropertyContainerPtr ValueList::subContainer(PropertyDescriptorPtr& descriptor, int& domain)
{
  if (descriptor->hasObjectKey(&valueListElementLevelKey)) {
    // An index that no longer lies within the list gives a null container.
    if (descriptor->fieldKey() < values.size()) return values[descriptor->fieldKey()];
    return PropertyContainerPtr();
  }
  return inherited::subContainer(descriptor, domain);
}

} // namespace ruk
