/*
 * Holds a number, integer or boolean value as a double together with its previous value. Incoming
 * API values are checked against the type and the range, and on reading the stored double is
 * rendered as a bool, an int64 or a double. setInt32Value and updateDoubleValue both funnel into
 * setDoubleValue, which keeps previousValue and reports changes through the base's setLastUpdate
 * and setChanged. Reads of the description add min, max and resolution for non-boolean types.
 */
#include "rukvdc/vdc_common/device/numeric_value_descriptor.hpp"

#include <cmath>

#include "rukvdc/vdc_common/api/vdc_api_error.hpp"

namespace ruk {

// The current and previous values both start at the default; hasDefault is passed on to the base.
NumericValueDescriptor::NumericValueDescriptor(const std::string& name, VdcValueType type, UnitCode unit,
  double min, double max, double resolution, double defaultValue, bool hasDefault) :
  inherited(name, type, unit, hasDefault),
  min(min),
  max(max),
  resolution(resolution),
  value(defaultValue),
  previousValue(defaultValue)
{
}

ErrorPtr NumericValueDescriptor::validateValue(ApiValuePtr value, bool makeInternal)
{
  (void)makeInternal;
  ErrorPtr error;
  // When checkNull returns false, the error it set is returned as it is.
  if (!checkNull(value, error)) return error;
  if (valueType == valueTypeBoolean) {
    // Booleans accept a bool or any integer without a range check, while a double is refused.
    if (!value->isType(apiValueBool) && !value->isType(apiValueInt64) && !value->isType(apiValueUint64)) {
      return VdcApiError::err(415, "invalid boolean");
    }
    return ErrorPtr();
  }
  if (valueType != valueTypeNumeric && valueType != valueTypeInteger) return VdcApiError::err(415, "invalid number");
  // only numbers count: a text or a bool would read as some number and slip through the range check
  if (!value->isType(apiValueInt64) && !value->isType(apiValueUint64) && !value->isType(apiValueDouble)) {
    return VdcApiError::err(415, "invalid number");
  }
  double number = value->doubleValue();
  // NaN must be refused before the range test, because it compares false against both bounds and
  // would pass that test.
  if (!std::isfinite(number)) return VdcApiError::err(415, "invalid number");
  // Both bounds are inclusive: with min 0 and max 100, a value of 100 passes and 100.5 fails.
  if (number < min || number > max) return VdcApiError::err(415, "number out of range");
  return ErrorPtr();
}

bool NumericValueDescriptor::getValue(ApiValuePtr out, bool asInternal, bool previous)
{
  (void)asInternal;
  // Nothing is written while no value is present or no output is given.
  if (!hasValue || !out) return false;
  double number = previous ? previousValue : value;
  switch (valueType) {
    case valueTypeBoolean:
      out->setType(apiValueBool);
      out->setBoolValue(number != 0);
      break;
    case valueTypeInteger:
      out->setType(apiValueInt64);
      out->setInt64Value(int64FromDouble(number));
      break;
    default:
      out->setType(apiValueDouble);
      out->setDoubleValue(number);
      break;
  }
  return true;
}

bool NumericValueDescriptor::setDoubleValue(double newValue)
{
  bool changed = false;
  // When setLastUpdate(-1) reports true, the current and previous values both take the new value
  // and the call counts as a change.
  if (setLastUpdate(-1)) {
    previousValue = newValue;
    value = newValue;
    changed = true;
  }
  // Otherwise only a different value moves the old one into previousValue; an equal value leaves
  // both untouched.
  if (value != newValue) {
    previousValue = value;
    value = newValue;
    changed = true;
  }
  return setChanged(changed);
}

bool NumericValueDescriptor::updateDoubleValue(double newValue, double minChange)
{
  // A negative minChange means half the resolution: with resolution 0.1, a new value must differ
  // by more than 0.05.
  if (minChange < 0) minChange = resolution / 2;
  // Without a value present, the update is always taken.
  if (!hasValue || std::fabs(newValue - value) > minChange) return setDoubleValue(newValue);
  return false;
}

bool NumericValueDescriptor::setInt32Value(int32_t newValue)
{
  return setDoubleValue(newValue);
}

bool NumericValueDescriptor::accessValue(PropertyAccessMode mode, const ApiValuePtr& propValue,
  const PropertyDescriptorPtr& descriptor)
{
  if (mode == accessRead && descriptor->hasObjectKey(descriptionKey())) {
    size_t field = descriptor->fieldKey();
    if (field == minField || field == maxField || field == resolutionField) {
      // Booleans have no range fields, so false leaves these three out of the answer.
      if (valueType == valueTypeBoolean) return false;
      propValue->setDoubleValue(field == minField ? min : field == maxField ? max : resolution);
      return true;
    }
  }
  return inherited::accessValue(mode, propValue, descriptor);
}

} // namespace ruk
