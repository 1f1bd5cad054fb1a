/*
 * Shows a single device's properties twice in the property tree: as descriptions under one group
 * marker and as bare values under another, told apart by the object key of the parent descriptor.
 * A read of a value that needs fetching is held in prepareAccess until the fetch handler calls
 * back, and only then does accessValue read it. Writes are refused when read-only, validated,
 * stored, and reported to the changed handler when the value changed. pushProperty builds a query
 * that names one property, and the device's push notification sends it.
 */
#include "rukvdc/vdc_common/device/device_properties.hpp"

#include "rukutils/logger.hpp"
#include "rukvdc/vdc_common/device/single_device.hpp"
#include "rukvdc/vdc_common/host/vdc_host.hpp"

namespace ruk {

namespace {

// Only the address of each char is used, as a unique marker compared against object keys.
char propertyDescriptionsGroupKey; // the device's "devicePropertyDescriptions" row
char propertyValuesGroupKey;       // the device's "deviceProperties" row

// True when the parent is the "deviceProperties" row, so the element under it is a value rather
// than a description.
bool isValuesLevel(const PropertyDescriptorPtr& parentDescriptor)
{
  return parentDescriptor && parentDescriptor->hasObjectKey(&propertyValuesGroupKey);
}

} // namespace

DeviceProperties::DeviceProperties(SingleDevice& device) :
  device(device)
{
}

PropertyObjectKey DeviceProperties::descriptionsKey()
{
  return &propertyDescriptionsGroupKey;
}

PropertyObjectKey DeviceProperties::valuesKey()
{
  return &propertyValuesGroupKey;
}

// A null descriptor is ignored; the flags are set before addValue, so the descriptor carries them
// from the moment it is listed.
void DeviceProperties::addProperty(ValueDescriptorPtr property, bool readOnly, bool needsFetch, bool optional)
{
  if (!property) return;
  property->setReadOnly(readOnly);
  property->setNeedsFetch(needsFetch);
  property->setOptional(optional);
  addValue(property);
}

bool DeviceProperties::pushProperty(ValueDescriptorPtr property)
{
  if (!property) return false;
  VdcApiConnectionPtr connection = device.getVdcHost().getSessionConnection();
  if (!connection) return false;
  ApiValuePtr query = connection->newApiValue();
  if (!query) return false;
  query->setType(apiValueObject);
  ApiValuePtr propertiesQuery = query->newObject();
  // A null member asks for the property by name; the test shows the push then carries the current
  // value, as in {"deviceProperties":{"spin":800}}.
  propertiesQuery->add(property->getName(), query->newNull());
  query->add("deviceProperties", propertiesQuery);
  return device.pushNotification(query, ApiValuePtr(), 0, connection->getApiVersion());
}

void DeviceProperties::addToModelUIDHash(std::string& hashText) const
{
  appendNames(hashText);
}

// MARK: property container

PropertyDescriptorPtr DeviceProperties::descriptorAt(int propIndex, int domain,
  const PropertyDescriptorPtr& parentDescriptor)
{
  // The base descriptor is reused and changed only under the values row; descriptions keep the
  // list's own shape.
  PropertyDescriptorPtr descriptor = inherited::descriptorAt(propIndex, domain, parentDescriptor);
  if (descriptor && isValuesLevel(parentDescriptor)) {
    // the member holds the value itself; writing null reaches the value, which checks its optional flag
    DynamicPropertyDescriptor* element = static_cast<DynamicPropertyDescriptor*>(descriptor.get());
    // Null type lets the member hold a value of any kind; needsReadPrep makes the tree call
    // prepareAccess so a fetch can run first.
    element->propertyType = apiValueNull;
    element->deletable = true;
    element->needsReadPrep = children[static_cast<size_t>(propIndex)]->getNeedsFetch();
  }
  return descriptor;
}

ValueDescriptorPtr DeviceProperties::valueOfElement(const PropertyDescriptorPtr& descriptor) const
{
  // Only elements whose parent is the values row map to a value; description rows and all other
  // descriptors get null and go to the base class.
  if (!descriptor->hasObjectKey(elementKey()) || !isValuesLevel(descriptor->parentDescriptor)) {
    return ValueDescriptorPtr();
  }
  return childOf(descriptor);
}

void DeviceProperties::prepareAccess(PropertyAccessMode mode, PropertyDescriptorPtr descriptor, StatusCallback prepared)
{
  ValueDescriptorPtr property = valueOfElement(descriptor);
  // On this path the base prepareAccess is skipped, so the fetch handler itself must call
  // prepared, or the read never completes.
  if (mode == accessRead && property && property->getNeedsFetch() && propertyFetchHandler) {
    propertyFetchHandler(property, prepared);
    return;
  }
  inherited::prepareAccess(mode, descriptor, prepared);
}

bool DeviceProperties::accessValue(PropertyAccessMode mode, const ApiValuePtr& propValue,
  const PropertyDescriptorPtr& descriptor)
{
  ValueDescriptorPtr property = valueOfElement(descriptor);
  if (!property) return inherited::accessValue(mode, propValue, descriptor);
  if (mode == accessRead) {
    // A descriptor with no value to give reads as null instead of failing.
    if (!property->getValue(propValue, false, false)) propValue->setNull();
    return true;
  }
  if (property->isReadOnly()) return false;
  ErrorPtr error = property->validateValue(propValue, true);
  if (Error::notOK(error)) {
    DEVICE_LOG(device, LOG_ERR_LVL, "Cannot set property '%s': %s", property->getName().c_str(),
      error->description().c_str());
    return false;
  }
  // The changed handler runs only when setValue reports a change; writing the same value still
  // returns true without a notice.
  if (property->setValue(propValue) && propertyChangedHandler) propertyChangedHandler(property);
  return true;
}

} // namespace ruk
