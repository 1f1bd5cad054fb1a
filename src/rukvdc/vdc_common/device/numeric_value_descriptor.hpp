#pragma once

#include "rukvdc/vdc_common/device/value_descriptor.hpp"

namespace ruk {

class NumericValueDescriptor;
using NumericValueDescriptorPtr = boost::intrusive_ptr<NumericValueDescriptor>;

/// A numeric, integer or boolean value with its range and resolution. A boolean holds a number;
/// any number other than 0 reads as true.
class NumericValueDescriptor : public ValueDescriptor
{
  typedef ValueDescriptor inherited;

public:
  NumericValueDescriptor(const std::string& name, VdcValueType type, UnitCode unit, double min, double max,
    double resolution, double defaultValue, bool hasDefault);

  /// Booleans: a bool or an integer. Numbers and integers: a finite number within min and max
  /// (both inclusive).
  ErrorPtr validateValue(ApiValuePtr value, bool makeInternal) override;
  bool getValue(ApiValuePtr out, bool asInternal, bool previous) override;
  /// Takes values outside the range unchecked.
  bool setDoubleValue(double newValue) override;
  bool updateDoubleValue(double newValue, double minChange) override;
  bool setInt32Value(int32_t newValue) override;

  double getMin() const { return min; }
  double getMax() const { return max; }
  double getResolution() const { return resolution; }

  /// Adds "min", "max" and "resolution", except for booleans.
  bool accessValue(PropertyAccessMode mode, const ApiValuePtr& propValue,
    const PropertyDescriptorPtr& descriptor) override;

private:
  double min;
  double max;
  double resolution;
  double value;
  double previousValue;
};

} // namespace ruk
