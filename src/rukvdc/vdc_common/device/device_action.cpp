/*
 * Checks and completes the parameters of a device action, then hands them to the device-specific
 * work. call treats missing params as an empty object and rejects anything that is not an object
 * with a 400. Otherwise it walks the parameter descriptions in order through checkParameter and
 * stops at the first failure, which goes to the completion callback; performCall runs only when
 * every parameter passed. The same object serves its description, title, params and category as
 * read-only properties, with params handed off to the owned ValueList as a sub-container.
 */
#include "rukvdc/vdc_common/device/device_action.hpp"

#include <iterator>

#include "rukutils/logger.hpp"
#include "rukvdc/vdc_common/api/json_api_value.hpp"
#include "rukvdc/vdc_common/api/vdc_api_error.hpp"
#include "rukvdc/vdc_common/host/device.hpp"

namespace ruk {

namespace {

// Only its address is used: it is the object key of this class's own table rows, so subContainer
// and accessValue can tell those descriptors from inherited ones.
char actionLevelKey; // the one level of an action's own properties

// The field keys stored in the table rows; accessValue switches on them and subContainer uses
// paramsField.
enum ActionField : size_t { descriptionField, titleField, paramsField, categoryField };

// Row order is the order the four properties are listed, after the inherited ones, at the root of
// the object.
const PropertyTableRow actionProperties[] = {
  {"description", apiValueString, descriptionField, &actionLevelKey},
  {"title", apiValueString, titleField, &actionLevelKey},
  {"params", apiValueObject, paramsField, &actionLevelKey},
  {"category", apiValueString, categoryField, &actionLevelKey},
};

} // namespace

DeviceAction::DeviceAction(Device& device, const std::string& actionId, const std::string& description,
  const std::string& title, const std::string& category) :
  actionId(actionId),
  description(description),
  title(title),
  category(category),
  params(new ValueList),
  device(device)
{
  // compare returns 0 only when the first four characters are "std."; the action is still built
  // and works normally.
  if (actionId.compare(0, 4, "std.") == 0 && LOGENABLED(LOG_WARNING_LVL)) {
    device.entityLog(LOG_WARNING_LVL, "old style device implementation: actions should not have 'std.' prefix in the id!");
  }
}

void DeviceAction::addParameter(ValueDescriptorPtr parameter, bool mandatory)
{
  // A mandatory parameter becomes non-optional, so checkParameter reports a missing one with 415.
  parameter->setOptional(!mandatory);
  params->addValue(parameter);
}

void DeviceAction::performCall(ApiValuePtr callParams, StatusCallback completed)
{
  (void)callParams;
  // Without a callback the 501 reaches no one.
  if (completed) completed(VdcApiError::err(501, "dummy action - not implemented"));
}

// MARK: calling

void DeviceAction::call(ApiValuePtr callParams, StatusCallback completed)
{
  // A null pointer counts as an empty object, so defaults and the mandatory checks still apply. A
  // JSON null is a non-null pointer and fails the object test below.
  if (!callParams) {
    callParams = new JsonApiValue;
    callParams->setType(apiValueObject);
  }
  if (!callParams->isType(apiValueObject)) {
    // members could neither be read nor filled in
    if (completed) completed(VdcApiError::err(400, "params needs to be an object"));
    return;
  }
  // Descriptor order decides which error wins; after the first failure later parameters are
  // neither checked nor filled in.
  for (const ValueDescriptorPtr& parameter : params->getValues()) {
    ErrorPtr error = checkParameter(callParams, parameter);
    if (Error::succeeded(error)) continue;
    // Only errors in the VdcApiError domain get the name prefix and keep their code, e.g. 415
    // "number out of range" becomes "parameter 'level': number out of range". Errors in other
    // domains pass unchanged.
    if (error->inDomain(VdcApiError::domain())) {
      error = VdcApiError::err(error->codeValue(), "parameter '%s': %s", parameter->getName().c_str(),
        error->messageText());
    }
    if (completed) completed(error);
    return;
  }
  // Logged after completion, so filled-in defaults appear.
  LOG(LOG_INFO_LVL, "- calling with expanded params: %s:%s", actionId.c_str(), callParams->description().c_str());
  performCall(callParams, completed);
}

ErrorPtr DeviceAction::checkParameter(ApiValuePtr callParams, const ValueDescriptorPtr& parameter)
{
  const std::string& name = parameter->getName();
  ApiValuePtr value = callParams->get(name);
  if (value) {
    // The kind before validation is kept to spot the conversion below; in the tests the label
    // "manual" comes back as the integer 1.
    ValueKind givenKind = value->getType();
    ErrorPtr error = parameter->validateValue(value, true);
    if (Error::succeeded(error)) {
      // a conversion to the internal form may have replaced what the member holds
      if (value->getType() != givenKind) callParams->add(name, value);
      return ErrorPtr();
    }
    // With nullifying off, or when the given value already is null, the validation error stands.
    if (!nullifyInvalidParams() || value->isNull()) return error;
    ApiValuePtr nullValue = callParams->newNull();
    // Null must itself be acceptable: a mandatory parameter rejects it, so a bad mandatory value
    // still fails with its own error.
    if (Error::notOK(parameter->validateValue(nullValue, true))) return error;
    // the action asked for null in place of what it cannot use: never hand it the invalid value
    callParams->add(name, nullValue);
    return ErrorPtr();
  }
  // Absent member: the descriptor writes its value into a fresh null.
  value = callParams->newNull();
  // No value from the descriptor: fail if mandatory, otherwise add a new null.
  if (!parameter->getValue(value, false, false)) {
    if (!parameter->isOptionalValue()) return VdcApiError::err(415, "missing value for non-optional parameter");
    value = callParams->newNull();
  }
  // Filled-in members are added after the ones the caller gave.
  callParams->add(name, value);
  return ErrorPtr();
}

// MARK: property container

int DeviceAction::propertyCount(int domain, const PropertyDescriptorPtr& parentDescriptor)
{
  int count = inherited::propertyCount(domain, parentDescriptor);
  // The own four rows count only at the object root; deeper levels use the inherited count alone.
  if (parentDescriptor->isRootOfObject()) count += static_cast<int>(std::size(actionProperties));
  return count;
}

PropertyDescriptorPtr DeviceAction::descriptorAt(int propIndex, int domain,
  const PropertyDescriptorPtr& parentDescriptor)
{
  if (!parentDescriptor->isRootOfObject()) return inherited::descriptorAt(propIndex, domain, parentDescriptor);
  return chainedDescriptorAt<inherited>(this, propIndex, domain, parentDescriptor, actionProperties);
}

PropertyContainerPtr DeviceAction::subContainer(PropertyDescriptorPtr& descriptor, int& domain)
{
  // params is served as a nested container, one member per parameter description.
  if (descriptor->hasObjectKey(&actionLevelKey) && descriptor->fieldKey() == paramsField) return params;
  return inherited::subContainer(descriptor, domain);
}

bool DeviceAction::accessValue(PropertyAccessMode mode, const ApiValuePtr& propValue,
  const PropertyDescriptorPtr& descriptor)
{
  if (!descriptor->hasObjectKey(&actionLevelKey)) return inherited::accessValue(mode, propValue, descriptor);
  // Every write to the own rows is refused.
  if (mode != accessRead) return false;
  switch (descriptor->fieldKey()) {
    case descriptionField:
      propValue->setStringValue(description);
      return true;
    case titleField:
      // An empty title or category makes the property absent rather than an empty string.
      if (title.empty()) return false;
      propValue->setStringValue(title);
      return true;
    case categoryField:
      if (category.empty()) return false;
      propValue->setStringValue(category);
      return true;
    // paramsField ends here, since it is reached as a sub-container and not as a value.
    default:
      return false;
  }
}

} // namespace ruk
