#pragma once

#include <functional>
#include <string>

#include "rukutils/error.hpp"
#include "rukvdc/vdc_common/device/value_descriptor.hpp"
#include "rukvdc/vdc_common/device/value_list.hpp"

namespace ruk {

class SingleDevice;

/// Runs after a write through "deviceProperties" changed a property's value.
using PropertyChangedCallback = std::function<void(ValueDescriptorPtr property)>;
/// Runs before a property that needs fetching is read; updates the value, then calls done.
using PropertyFetchCallback = std::function<void(ValueDescriptorPtr property, StatusCallback done)>;

class DeviceProperties;
using DevicePropertiesPtr = boost::intrusive_ptr<DeviceProperties>;

/// The named, typed values of a single device that the vkVM reads and, unless read-only, writes (a
/// serial number, a software version, a setting of the appliance): described in
/// "devicePropertyDescriptions", their values in "deviceProperties".
class DeviceProperties : public ValueList
{
  typedef ValueList inherited;

public:
  explicit DeviceProperties(SingleDevice& device);

  /// Marker of the device's "devicePropertyDescriptions" row.
  static PropertyObjectKey descriptionsKey();
  /// Marker of the device's "deviceProperties" row.
  static PropertyObjectKey valuesKey();

  /// Sets the descriptor's flags from the arguments and appends it.
  void addProperty(ValueDescriptorPtr property, bool readOnly = false, bool needsFetch = false, bool optional = false);
  /// By descriptor name; null when absent.
  ValueDescriptorPtr getProperty(const std::string& name) const { return getValue(name); }
  /// Pushes the property's current value; false without a vkVM session or when nothing went out.
  bool pushProperty(ValueDescriptorPtr property);
  /// Appends ":" and every property's name: the properties are part of the model's identity.
  void addToModelUIDHash(std::string& hashText) const;

  void setPropertyChangedHandler(PropertyChangedCallback handler) { propertyChangedHandler = handler; }
  void setPropertyFetchHandler(PropertyFetchCallback handler) { propertyFetchHandler = handler; }

  // ---- property container: the descriptions as a value list, the values as leaves of any kind

  PropertyDescriptorPtr descriptorAt(int propIndex, int domain, const PropertyDescriptorPtr& parentDescriptor) override;
  /// A read of a value that needs fetching waits for the fetch handler.
  void prepareAccess(PropertyAccessMode mode, PropertyDescriptorPtr descriptor, StatusCallback prepared) override;
  bool accessValue(PropertyAccessMode mode, const ApiValuePtr& propValue,
    const PropertyDescriptorPtr& descriptor) override;

private:
  /// An element of the values group, with a value behind its field key.
  ValueDescriptorPtr valueOfElement(const PropertyDescriptorPtr& descriptor) const;

  PropertyChangedCallback propertyChangedHandler;   // may be empty
  PropertyFetchCallback propertyFetchHandler;       // may be empty
  SingleDevice& device;               // not owned; owns this list
};

} // namespace ruk
