#pragma once

#include <string>

#include "rukutils/error.hpp"
#include "rukvdc/vdc_common/api/api_value.hpp"
#include "rukvdc/vdc_common/device/value_descriptor.hpp"
#include "rukvdc/vdc_common/device/value_list.hpp"
#include "rukvdc/vdc_common/property/property_container.hpp"

namespace ruk {

class Device;

class DeviceAction;
using DeviceActionPtr = boost::intrusive_ptr<DeviceAction>;

/// A named operation of a device with typed parameters (starting a program, say). Calls are checked
/// against the parameter descriptions and completed with defaults before the device-specific work,
/// performCall, runs.
class DeviceAction : public PropertyContainer
{
  typedef PropertyContainer inherited;

public:
  /// Warns about identifiers beginning with "std.", which belong to standard actions.
  DeviceAction(Device& device, const std::string& actionId, const std::string& description,
    const std::string& title, const std::string& category);

  /// Appends a parameter; it is optional exactly when it is not mandatory.
  virtual void addParameter(ValueDescriptorPtr parameter, bool mandatory);
  /// True: a parameter given with an invalid value is passed on as null, when null is acceptable.
  virtual bool nullifyInvalidParams() { return false; }
  /// The device-specific work, given the checked and completed parameters. Base: 501.
  virtual void performCall(ApiValuePtr params, StatusCallback completed);

  /// Checks and completes params (an object; none counts as an empty one), then performCall.
  /// Failures reach completed, and performCall is not called.
  void call(ApiValuePtr params, StatusCallback completed);

  const std::string& getId() const { return actionId; }
  const std::string& getDescription() const { return description; }
  const std::string& getTitle() const { return title; }
  ValueListPtr getParams() const { return params; }
  Device& getDevice() const { return device; }

  // ---- property container: "description", "title", "params", "category", read-only

  int propertyCount(int domain, const PropertyDescriptorPtr& parentDescriptor) override;
  PropertyDescriptorPtr descriptorAt(int propIndex, int domain, const PropertyDescriptorPtr& parentDescriptor) override;
  PropertyContainerPtr subContainer(PropertyDescriptorPtr& descriptor, int& domain) override;
  bool accessValue(PropertyAccessMode mode, const ApiValuePtr& propValue,
    const PropertyDescriptorPtr& descriptor) override;

protected:
  std::string actionId;               // unique within the device
  std::string description;
  std::string title;                  // may be empty
  std::string category;               // may be empty
  ValueListPtr params;                // owned; the parameter descriptions in order
  Device& device;                     // not owned; owns this action

private:
  /// Checks one described parameter of params, filling in its default when it is missing.
  ErrorPtr checkParameter(ApiValuePtr params, const ValueDescriptorPtr& parameter);
};

} // namespace ruk
