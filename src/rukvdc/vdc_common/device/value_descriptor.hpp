#pragma once

#include <cstdint>
#include <string>

#include "rukutils/error.hpp"
#include "rukutils/main_loop.hpp"
#include "rukutils/value_units.hpp"
#include "rukvdc/vdc_common/api/api_value.hpp"
#include "rukvdc/vdc_common/property/property_container.hpp"

namespace ruk {

/// Type of a described value; the numbers and names are those the vkVM sees.
enum VdcValueType : int {
  valueTypeUnknown = 0,
  valueTypeNumeric = 1,
  valueTypeInteger = 2,
  valueTypeBoolean = 3,
  valueTypeEnumeration = 4,
  valueTypeString = 5
};

/// The unit code of a value that has no unit: its "siunit" and "symbol" are not shown.
constexpr UnitCode valueUnitNone = 1;

/// Truncates towards zero; NaN gives 0, values beyond the range give the nearest limit.
int32_t int32FromDouble(double value);
/// Values beyond the range give the nearest limit.
int32_t int32FromInt64(int64_t value);

class ValueDescriptor;
using ValueDescriptorPtr = boost::intrusive_ptr<ValueDescriptor>;

/// One typed value that a device exposes or accepts (an action parameter, a state, a property): its
/// name, type, unit, limits or labels, the current and the previous value with the times of the last
/// update and change. Validates and converts what the vkVM sends, and shows its description as
/// read-only properties.
class ValueDescriptor : public PropertyContainer
{
  typedef PropertyContainer inherited;

public:
  /// hasDefault: the value given to the subclass's constructor is the current value, and the value
  /// is not optional; without it the descriptor starts without value and accepts an explicit null.
  ValueDescriptor(const std::string& name, VdcValueType type, UnitCode unit, bool hasDefault);

  // ---- what each kind of descriptor defines

  /// 415 errors; never stores. A missing value (null pointer) passes. makeInternal lets an
  /// enumeration turn a label into its number, in place.
  virtual ErrorPtr validateValue(ApiValuePtr value, bool makeInternal) = 0;
  /// Writes the current (or previous) value into out; false, leaving out alone, without value.
  virtual bool getValue(ApiValuePtr out, bool asInternal, bool previous) = 0;
  /// The setters answer whether the value changed; false, storing nothing, for a kind of value
  /// the descriptor cannot hold.
  virtual bool setDoubleValue(double newValue);
  /// Sets only when there is no value yet or the change exceeds minChange (negative: half the
  /// resolution); otherwise nothing, not even the update time, is touched.
  virtual bool updateDoubleValue(double newValue, double minChange);
  virtual bool setInt32Value(int32_t newValue);
  virtual bool setStringValue(const std::string& newValue);

  // ---- value handling

  /// Stamps the update time (-1: now); true when there was no value before. Afterwards the
  /// descriptor has a value that is no longer the default.
  bool setLastUpdate(MicroSeconds time = -1);
  /// Stamps the change time when changed, or when it was never stamped; answers changed.
  bool setChanged(bool changed);
  /// Removes the value; true when there was one. The times stay.
  bool invalidate();
  /// False for a missing value (no error) and for null (415 unless optional); true otherwise.
  bool checkNull(ApiValuePtr value, ErrorPtr& error);
  /// Stores a value as the API hands it over; null (or none) invalidates. Answers whether it changed.
  bool setValue(ApiValuePtr value);
  /// The value read through a value of the API server's encoding; empty or 0 without value.
  std::string getStringValue(bool asInternal = false, bool previous = false);
  double getDoubleValue(bool asInternal = false, bool previous = false);
  int32_t getInt32Value(bool asInternal = false, bool previous = false);

  static std::string valueTypeName(VdcValueType type);
  /// Exact, case-sensitive; 0 (unknown) when nothing matches.
  static VdcValueType parseValueType(const std::string& name);

  // ---- attributes

  const std::string& getName() const { return name; }
  VdcValueType getValueType() const { return valueType; }
  UnitCode getValueUnit() const { return valueUnit; }
  bool hasCurrentValue() const { return hasValue; }
  bool isDefaultValue() const { return isDefault; }
  void setOptional(bool optional) { isOptional = optional; }
  bool isOptionalValue() const { return isOptional; }
  void setReadOnly(bool readOnlyValue) { readOnly = readOnlyValue; }
  bool isReadOnly() const { return readOnly; }
  /// Kept for the owner; the descriptor itself never looks at it.
  void setNeedsFetch(bool needsFetchValue) { needsFetch = needsFetchValue; }
  bool getNeedsFetch() const { return needsFetch; }
  MicroSeconds getLastUpdate() const { return lastUpdate; }
  MicroSeconds getLastChange() const { return lastChange; }

  // ---- property container: the description, all read-only

  int propertyCount(int domain, const PropertyDescriptorPtr& parentDescriptor) override;
  PropertyDescriptorPtr descriptorAt(int propIndex, int domain, const PropertyDescriptorPtr& parentDescriptor) override;
  bool accessValue(PropertyAccessMode mode, const ApiValuePtr& propValue,
    const PropertyDescriptorPtr& descriptor) override;

protected:
  /// Field keys of the description rows.
  enum DescriptionField : size_t {
    typeField, siunitField, symbolField, minField, maxField, resolutionField, defaultField, readonlyField,
    optionalField, valuesField, numDescriptionFields
  };
  /// Marker of the description level.
  static PropertyObjectKey descriptionKey();
  /// Marker of the "values" level (enumerations list their labels there).
  static PropertyObjectKey valuesKey();
  /// A new null value of the API server's encoding (JSON without server).
  static ApiValuePtr newHostApiValue();

  std::string name;
  bool hasValue;                      // a current value exists
  bool isDefault;                     // the current value is the one given at construction
  bool isOptional;                    // an explicit null is accepted
  bool readOnly = false;
  bool needsFetch = false;            // the owner's flag
  VdcValueType valueType;
  UnitCode valueUnit;                 // valueUnitNone: no unit
  MicroSeconds lastUpdate = 0;        // 0 = never
  MicroSeconds lastChange = 0;        // 0 = never
};

} // namespace ruk
