/*
 * Holds a string value for the vkVM. Only strings pass validation, and null passes only when
 * optional. The setter records the previous text and reports a change through the base class's
 * update and change stamps.
 */
#include "rukvdc/vdc_common/device/text_value_descriptor.hpp"

#include "rukvdc/vdc_common/api/vdc_api_error.hpp"

namespace ruk {

TextValueDescriptor::TextValueDescriptor(const std::string& name, bool hasDefault, const std::string& defaultValue) :
  inherited(name, valueTypeString, valueUnitNone, hasDefault),
  value(defaultValue)
{
}

ErrorPtr TextValueDescriptor::validateValue(ApiValuePtr value, bool makeInternal)
{
  (void)makeInternal;
  ErrorPtr error;
  // A missing value and an optional null both leave error empty, so both pass.
  if (!checkNull(value, error)) return error;
  if (!value->isType(apiValueString)) return VdcApiError::err(415, "invalid string");
  return ErrorPtr();
}

bool TextValueDescriptor::getValue(ApiValuePtr out, bool asInternal, bool previous)
{
  (void)asInternal;
  // Without a current value, or with no target, out is left as it was.
  if (!hasValue || !out) return false;
  out->setType(apiValueString);
  out->setStringValue(previous ? previousValue : value);
  return true;
}

// The order matters: setLastUpdate stamps first. On a first value it sets previous and current to
// the new text, so the comparison below finds nothing more. Example: "a" then "b" leaves previous
// "a". "a" twice stamps the update but reports no change.
bool TextValueDescriptor::setStringValue(const std::string& newValue)
{
  bool changed = false;
  if (setLastUpdate(-1)) {
    previousValue = newValue;
    value = newValue;
    changed = true;
  }
  if (value != newValue) {
    previousValue = value;
    value = newValue;
    changed = true;
  }
  return setChanged(changed);
}

} // namespace ruk
