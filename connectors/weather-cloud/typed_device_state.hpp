#pragma once

#include <initializer_list>
#include <stdexcept>
#include <string>
#include <utility>

#include "rukvdc/vdc_common/device/device_state.hpp"
#include "rukvdc/vdc_common/device/enum_value_descriptor.hpp"

namespace ruk {

/// An enumeration descriptor whose labels and numbers are those of the enumeration type E, so that
/// the connector sets values by their C++ name.
template <class E> class TypedEnumValueDescriptor : public EnumValueDescriptor
{
  typedef EnumValueDescriptor inherited;

public:
  /// The pairs in the given order, none of them the default: no value until the first is set.
  TypedEnumValueDescriptor(const std::string& name, std::initializer_list<std::pair<const char*, E>> pairs) :
    inherited(name, false)
  {
    for (const auto& pair : pairs) addEnum(pair.first, static_cast<int>(pair.second), false);
  }

  /// True when the value changed (or there was none before).
  bool setValue(E newValue) { return setInt32Value(static_cast<int32_t>(newValue)); }
};

/// A device state whose value is a TypedEnumValueDescriptor<E>.
template <class E> class TypedDeviceState : public DeviceState
{
  typedef DeviceState inherited;

public:
  using Descriptor = TypedEnumValueDescriptor<E>;
  using DescriptorPtr = boost::intrusive_ptr<Descriptor>;

  TypedDeviceState(SingleDevice& device, const std::string& stateId, const std::string& description,
    DescriptorPtr descriptor, StateChangedCallback changedHandler) :
    inherited(device, stateId, description, descriptor, std::move(changedHandler)),
    typedValue(checked(descriptor))
  {}

  /// The state's value descriptor, typed.
  DescriptorPtr value() const { return typedValue; }

private:
  static DescriptorPtr checked(DescriptorPtr descriptor)
  {
    if (!descriptor) throw std::invalid_argument("TypedDeviceState : aStateDescriptor == nullptr");
    return descriptor;
  }

  DescriptorPtr typedValue;           // owned together with the DeviceState part
};

} // namespace ruk
