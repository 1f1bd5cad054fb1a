/*
 * Gives every kind of descriptor its shared behaviour. It narrows numbers with clamping and
 * provides do-nothing setters for kinds a descriptor cannot hold. It also stamps the update and
 * change times, feeds an API value to the subclass setter that matches the declared type, and
 * reads values back through a value in the host's encoding. The description is exposed as
 * read-only properties of one table level. A setter stamps with setLastUpdate, compares, then
 * answers through setChanged, as the text descriptor does.
 */
#include "rukvdc/vdc_common/device/value_descriptor.hpp"

#include <cmath>
#include <iterator>
#include <limits>

#include "rukvdc/vdc_common/api/json_api_value.hpp"
#include "rukvdc/vdc_common/api/vdc_api_error.hpp"
#include "rukvdc/vdc_common/host/vdc_host.hpp"

namespace ruk {

namespace {

// Only the addresses of these two variables matter. Each marks the table level that a property
// descriptor belongs to.
char descriptionLevelKey; // the one level of a descriptor's own properties
char valuesLevelKey;      // the "values" group of enumerations

// Indexed by VdcValueType, so the order must stay that of the enum numbers 0 to 5. valueTypeName
// and parseValueType both rely on it.
const char* const valueTypeNames[] = {"unknown", "numeric", "integer", "boolean", "enumeration", "string"};

// Field keys are the row numbers.
const PropertyTableRow descriptionProperties[] = {
  {"type", apiValueString, 0, &descriptionLevelKey},
  {"siunit", apiValueString, 1, &descriptionLevelKey},
  {"symbol", apiValueString, 2, &descriptionLevelKey},
  {"min", apiValueDouble, 3, &descriptionLevelKey},
  {"max", apiValueDouble, 4, &descriptionLevelKey},
  {"resolution", apiValueDouble, 5, &descriptionLevelKey},
  {"default", apiValueNull, 6, &descriptionLevelKey},
  {"readonly", apiValueBool, 7, &descriptionLevelKey},
  {"optional", apiValueBool, 8, &descriptionLevelKey},
  {"values", apiValueObject | propFlagContainer, 9, &valuesLevelKey},
};

} // namespace

// NaN is checked first because every comparison with NaN is false, and casting it is undefined.
// Infinities fall into the limit checks. Example: 1e12 gives INT32_MAX, and -2.7 gives -2.
int32_t int32FromDouble(double value)
{
  if (std::isnan(value)) return 0;
  if (value <= static_cast<double>(std::numeric_limits<int32_t>::min())) return std::numeric_limits<int32_t>::min();
  if (value >= static_cast<double>(std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(value);
}

int32_t int32FromInt64(int64_t value)
{
  if (value < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  if (value > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(value);
}

// isOptional starts as the inverse of hasDefault. setOptional can change it later.
ValueDescriptor::ValueDescriptor(const std::string& name, VdcValueType type, UnitCode unit, bool hasDefault) :
  name(name),
  hasValue(hasDefault),
  isDefault(hasDefault),
  isOptional(!hasDefault),
  valueType(type),
  valueUnit(unit)
{
}

// MARK: setters of kinds a descriptor cannot hold

bool ValueDescriptor::setDoubleValue(double newValue)
{
  (void)newValue;
  // None of the base setters touches any state, so the update time stays 0 and the default flag
  // stays set.
  return false;
}

bool ValueDescriptor::updateDoubleValue(double newValue, double minChange)
{
  (void)newValue;
  (void)minChange;
  return false;
}

bool ValueDescriptor::setInt32Value(int32_t newValue)
{
  (void)newValue;
  return false;
}

bool ValueDescriptor::setStringValue(const std::string& newValue)
{
  (void)newValue;
  return false;
}

// MARK: value handling

bool ValueDescriptor::setLastUpdate(MicroSeconds time)
{
  // The answer is used by setters as "changed" for a first value. isDefault is cleared even when
  // the new value equals the default, so the "default" property disappears after any update.
  if (time == -1) time = MainLoop::now();
  lastUpdate = time;
  bool wasEmpty = !hasValue;
  hasValue = true;
  isDefault = false;
  return wasEmpty;
}

bool ValueDescriptor::setChanged(bool changed)
{
  // On the first call the change time is stamped even when nothing changed, so a descriptor that
  // has been set once never keeps a change time of 0.
  if (changed || lastChange == 0) lastChange = MainLoop::now();
  return changed;
}

bool ValueDescriptor::invalidate()
{
  bool hadValue = hasValue;
  hasValue = false;
  return hadValue;
}

bool ValueDescriptor::checkNull(ApiValuePtr value, ErrorPtr& error)
{
  // A missing pointer returns false with error untouched, so validateValue answers success. An
  // optional null does the same.
  if (!value) return false;
  if (!value->isNull()) return true;
  if (!isOptional) error = VdcApiError::err(415, "Non-optional value, null not allowed");
  return false;
}

bool ValueDescriptor::setValue(ApiValuePtr value)
{
  // The answer is whether a value was there. A null on a descriptor that already has no value
  // therefore answers false.
  if (!value || value->isNull()) return invalidate();
  // Dispatches on the declared type, not on the type the API value carries, so a JSON 7 for a
  // boolean goes through boolValue.
  switch (valueType) {
    case valueTypeNumeric:
      return setDoubleValue(value->doubleValue());
    case valueTypeInteger:
      // a double is accepted for an integer by its validation; read it as a number, then narrow
      return setInt32Value(int32FromDouble(value->doubleValue()));
    case valueTypeBoolean:
      // the protobuf form reads a bool as 0 through its numeric getters
      return setInt32Value(value->boolValue() ? 1 : 0);
    case valueTypeString:
      return setStringValue(value->stringValue());
    case valueTypeEnumeration:
    case valueTypeUnknown:
    default:
      // An enumeration label that validation turned into its number (makeInternal) is read here as
      // that number.
      return setInt32Value(int32FromInt64(value->int64Value()));
  }
}

ApiValuePtr ValueDescriptor::newHostApiValue()
{
  VdcHostPtr host = VdcHost::hostInstance();
  // Falls back to JSON when there is no host, or when the host supplies no value.
  ApiValuePtr value = host ? host->newApiValue() : ApiValuePtr();
  if (!value) value = new JsonApiValue;
  return value;
}

std::string ValueDescriptor::getStringValue(bool asInternal, bool previous)
{
  ApiValuePtr value = newHostApiValue();
  // The answer is ignored. Without a current value the fresh value stays null.
  getValue(value, asInternal, previous);
  return value->stringValue();
}

double ValueDescriptor::getDoubleValue(bool asInternal, bool previous)
{
  ApiValuePtr value = newHostApiValue();
  getValue(value, asInternal, previous);
  // Bool is checked first because the protobuf encoding reads a bool as 0 through its numeric
  // getters.
  if (value->isType(apiValueBool)) return value->boolValue() ? 1 : 0;
  return value->doubleValue();
}

int32_t ValueDescriptor::getInt32Value(bool asInternal, bool previous)
{
  ApiValuePtr value = newHostApiValue();
  getValue(value, asInternal, previous);
  if (value->isType(apiValueBool)) return value->boolValue() ? 1 : 0;
  // A double goes through the clamping conversion, so 5e12 gives INT32_MAX rather than a wrapped
  // number.
  if (value->isType(apiValueDouble)) return int32FromDouble(value->doubleValue());
  if (value->isType(apiValueUint64)) {
    uint64_t number = value->uint64Value();
    // A uint64 is never negative, so only the upper limit needs clamping.
    return number > static_cast<uint64_t>(std::numeric_limits<int32_t>::max()) ?
      std::numeric_limits<int32_t>::max() : static_cast<int32_t>(number);
  }
  return int32FromInt64(value->int64Value());
}

std::string ValueDescriptor::valueTypeName(VdcValueType type)
{
  // This guards the array index. Any number outside 0 to 5, such as 9 or -1, reads as "unknown".
  if (type < valueTypeUnknown || type > valueTypeString) return valueTypeNames[valueTypeUnknown];
  return valueTypeNames[type];
}

VdcValueType ValueDescriptor::parseValueType(const std::string& name)
{
  for (size_t i = 0; i < std::size(valueTypeNames); i++) {
    // The index is the type, because the name table follows the enum order.
    if (name == valueTypeNames[i]) return static_cast<VdcValueType>(i);
  }
  return valueTypeUnknown;
}

// MARK: property container

PropertyObjectKey ValueDescriptor::descriptionKey()
{
  return &descriptionLevelKey;
}

PropertyObjectKey ValueDescriptor::valuesKey()
{
  return &valuesLevelKey;
}

int ValueDescriptor::propertyCount(int domain, const PropertyDescriptorPtr& parentDescriptor)
{
  // The ten description rows come after whatever the inherited container counts.
  return inherited::propertyCount(domain, parentDescriptor) + static_cast<int>(std::size(descriptionProperties));
}

PropertyDescriptorPtr ValueDescriptor::descriptorAt(int propIndex, int domain,
  const PropertyDescriptorPtr& parentDescriptor)
{
  // Below the object's root, for example inside "values", the base offers no rows.
  if (!parentDescriptor->isRootOfObject()) return PropertyDescriptorPtr();
  return chainedDescriptorAt<inherited>(this, propIndex, domain, parentDescriptor, descriptionProperties);
}

bool ValueDescriptor::accessValue(PropertyAccessMode mode, const ApiValuePtr& propValue,
  const PropertyDescriptorPtr& descriptor)
{
  // Rows of another level, including the "values" row keyed by valuesLevelKey, go to the inherited
  // container.
  if (!descriptor->hasObjectKey(&descriptionLevelKey)) return inherited::accessValue(mode, propValue, descriptor);
  if (mode != accessRead) return false;
  switch (descriptor->fieldKey()) {
    case typeField:
      propValue->setStringValue(valueTypeName(valueType));
      return true;
    case siunitField:
    case symbolField:
      if (valueUnit == valueUnitNone) return false;
      // The symbol is wanted only for the symbol row. Without a unit, both rows are absent.
      propValue->setStringValue(unitName(valueUnit, descriptor->fieldKey() == symbolField));
      return true;
    case defaultField:
      // Shown only while the value is still the one given at construction.
      if (!isDefault) return false;
      return getValue(propValue, false, false);
    case readonlyField:
      if (!readOnly) return false;
      propValue->setBoolValue(true);
      return true;
    case optionalField:
      // A read-only descriptor never shows "optional", even when it accepts null.
      if (!isOptional || readOnly) return false;
      propValue->setBoolValue(true);
      return true;
    // min, max, resolution and any other row give nothing at this level.
    default:
      return false;
  }
}

} // namespace ruk
