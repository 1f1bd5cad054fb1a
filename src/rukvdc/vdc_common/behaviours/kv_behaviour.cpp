/*
 * Gives every behaviour of a device its identity (hardware name, API id, store key), loads and
 * saves its parameters through PersistentParams under a key built from the device UID and the
 * behaviour index, and pushes state changes to the session connection. In the property tree it
 * appends three groups after the inherited properties. Descriptions and states list the common
 * rows first, then the subclass's rows, while settings have only the subclass's rows. These come
 * from descriptionAt, settingsAt and stateAt, which by default serve the BehaviourRows given at
 * construction. accessValue answers reads of the common rows and passes all else on.
 */
#include "rukvdc/vdc_common/behaviours/kv_behaviour.hpp"

#include <cmath>

#include "rukutils/logger.hpp"
#include "rukutils/string_utils.hpp"
#include "rukvdc/vdc_common/host/device.hpp"
#include "rukvdc/vdc_common/host/vdc_host.hpp"

namespace ruk {

namespace {

// Only its address is used, as the object key that marks the common rows; its value is never read.
char behaviourKey;   // the common rows of every behaviour

// These keys only need to differ among rows carrying behaviourKey, because accessValue checks that
// object key before the field key. Name shares its value with descriptionsGroupKey, and error with
// statesGroupKey.
enum : size_t {
  nameFieldKey = descriptionsGroupKey,
  typeFieldKey,
  indexFieldKey,
  behaviourTypeFieldKey,
  errorFieldKey = statesGroupKey
};

const PropertyTableRow commonDescriptionRows[] = {
  {"name", apiValueString, nameFieldKey, &behaviourKey},
  {"type", apiValueString, typeFieldKey, &behaviourKey},
  {"kvIndex", apiValueUint64, indexFieldKey, &behaviourKey},
  {"x-ruk-behaviourType", apiValueString, behaviourTypeFieldKey, &behaviourKey}
};
// Derived from the array, so adding a row updates groupCount and descriptorAt by itself.
constexpr int numCommonDescriptionRows = sizeof(commonDescriptionRows) / sizeof(commonDescriptionRows[0]);

const PropertyTableRow commonStateRows[] = {
  {"error", apiValueUint64, errorFieldKey, &behaviourKey}
};
constexpr int numCommonStateRows = sizeof(commonStateRows) / sizeof(commonStateRows[0]);

// Indexed directly by getType(); entry 0 is returned for any type outside button to actionOutput.
const char* const typeNames[] = {"<undefined>", "buttonInput", "binaryInput", "sensor", "output", "actionOutput"};

} // namespace

KvBehaviour::KvBehaviour(Device& device, const std::string& behaviourId, BehaviourRows descriptionRows,
  BehaviourRows settingsRows, BehaviourRows stateRows) :
  PersistentParams(device.getVdcHost().paramStore()),
  device(device),
  behaviourId(behaviourId),
  ownDescriptionRows(descriptionRows),
  ownSettingsRows(settingsRows),
  ownStateRows(stateRows)
{
}

KvBehaviour::~KvBehaviour() = default;

// MARK: identity

std::string KvBehaviour::getHardwareName() const
{
  // An empty hardware name falls back to the behaviour id.
  return hardwareName.empty() ? behaviourId : hardwareName;
}

std::string KvBehaviour::valueSourceName() const
{
  std::string name = device.getAssignedName();
  if (name.empty()) {
    std::string uid = device.getKvUid().getString();
    // A UID longer than 10 characters is shortened to its first 8, "..." and its last 2. For
    // example, a 34-character UID becomes 13 characters.
    name = uid.size() > 10 ? uid.substr(0, 8) + "..." + uid.substr(uid.size() - 2) : uid;
  }
  return name + ": " + getHardwareName();
}

const char* KvBehaviour::getTypeName() const
{
  int type = getType();
  if (type < behaviourButton || type > behaviourActionOutput) return typeNames[0];
  return typeNames[type];
}

std::string KvBehaviour::getApiId(int apiVersion) const
{
  // From API 3 on, a non-empty behaviour id is used; otherwise the decimal index, so index 2 gives
  // "2".
  if (apiVersion >= 3 && !behaviourId.empty()) return behaviourId;
  return formatString("%zu", index);
}

std::string KvBehaviour::getDbKey() const
{
  // The key is "<uid>_<index>", so stored rows follow the behaviour's index. A behaviour at
  // another index reads other rows.
  return formatString("%s_%zu", device.getKvUid().getString().c_str(), index);
}

void KvBehaviour::setHardwareError(int errorCode)
{
  // An unchanged code returns early, so repeating the same error pushes nothing.
  if (errorCode == hardwareError) return;
  hardwareError = errorCode;
  hardwareErrorUpdated = MainLoop::now();
  pushBehaviourState();
}

std::string KvBehaviour::description() const
{
  std::string text = formatString("\n- behaviour hardware name: '%s'", getHardwareName().c_str());
  appendFormat(text, "\n- hardwareError: %d\n", hardwareError);
  return text;
}

// MARK: persistence

ErrorPtr KvBehaviour::load()
{
  // A failure is logged and also returned to the caller.
  ErrorPtr err = loadFromStore(getDbKey().c_str());
  if (Error::notOK(err)) {
    DEVICE_LOG(device, LOG_ERR_LVL, "Error loading behaviour %s: %s", displayTypeName().c_str(),
      err->description().c_str());
  }
  return err;
}

ErrorPtr KvBehaviour::save()
{
  ErrorPtr err = saveToStore(getDbKey().c_str(), false);
  if (Error::notOK(err)) {
    DEVICE_LOG(device, LOG_ERR_LVL, "Error saving behaviour %s: %s", displayTypeName().c_str(),
      err->description().c_str());
  }
  return err;
}

ErrorPtr KvBehaviour::forget()
{
  return deleteFromStore();
}

bool KvBehaviour::writeInterval(MicroSeconds& interval, double seconds)
{
  // an interval that runs backwards or never ends would stop every push for good
  if (!std::isfinite(seconds) || seconds < 0) return false;
  // For example, 1.5 seconds is stored as 1.5 * Second microseconds; NaN, infinity and negatives
  // are refused above.
  setField(interval, int64FromDouble(seconds * Second));
  return true;
}

// MARK: state push

bool KvBehaviour::pushBehaviourState()
{
  VdcApiConnectionPtr connection = device.getVdcHost().getSessionConnection();
  // Without a session connection, or when no value can be made, nothing is pushed and false is
  // returned.
  if (!connection) return false;
  ApiValuePtr query = connection->newApiValue();
  if (!query) return false;
  query->setType(apiValueObject);
  int apiVersion = connection->getApiVersion();
  BehaviourType type = getType();
  if (type == behaviourOutput || type == behaviourActionOutput) {
    // the device shows its one output's state as a plain object, not as a list
    query->add("outputState", query->newNull());
  }
  else {
    ApiValuePtr states = query->newObject();
    // Non-outputs push "<type>States" with a null under their API id, for example
    // {"sensorStates":{"0":null}} for sensor index 0 under API 2.
    states->add(getApiId(apiVersion), query->newNull());
    query->add(std::string(getTypeName()) + "States", states);
  }
  return device.pushNotification(query, ApiValuePtr(), 0, apiVersion);
}

// MARK: properties

size_t KvBehaviour::groupOf(const PropertyDescriptorPtr& parentDescriptor)
{
  // Without a parent the group is 0, for which groupCount gives 0 rows.
  if (!parentDescriptor) return 0;
  const PropertyDescriptorPtr& outer = parentDescriptor->parentDescriptor;
  // When the parent and its own parent share a non-zero object key, the outer level's field key
  // names the group; otherwise the parent's own does.
  if (outer && outer->objectKey() && outer->objectKey() == parentDescriptor->objectKey()) return outer->fieldKey();
  return parentDescriptor->fieldKey();
}

int KvBehaviour::groupCount(size_t group) const
{
  switch (group) {
    // Settings have no common rows, unlike descriptions and states.
    case descriptionsGroupKey: return descriptionCount() + numCommonDescriptionRows;
    case settingsGroupKey: return settingsCount();
    case statesGroupKey: return stateCount() + numCommonStateRows;
    default: return 0;
  }
}

int KvBehaviour::propertyCount(int domain, const PropertyDescriptorPtr& parentDescriptor)
{
  return inherited::propertyCount(domain, parentDescriptor) + groupCount(groupOf(parentDescriptor));
}

PropertyDescriptorPtr KvBehaviour::descriptorAt(int propIndex, int domain,
  const PropertyDescriptorPtr& parentDescriptor)
{
  int inheritedCount = inherited::propertyCount(domain, parentDescriptor);
  if (propIndex < inheritedCount) return inherited::descriptorAt(propIndex, domain, parentDescriptor);
  int index = propIndex - inheritedCount;
  size_t group = groupOf(parentDescriptor);
  // For example, with 4 common description rows, propIndex = inheritedCount + 5 gives
  // descriptionAt(1); an index past the group's count gives null.
  if (index < 0 || index >= groupCount(group)) return PropertyDescriptorPtr();
  switch (group) {
    case descriptionsGroupKey:
      if (index < numCommonDescriptionRows) {
        return new StaticPropertyDescriptor(&commonDescriptionRows[index], parentDescriptor);
      }
      return descriptionAt(index - numCommonDescriptionRows, parentDescriptor);
    case settingsGroupKey:
      return settingsAt(index, parentDescriptor);
    case statesGroupKey:
      if (index < numCommonStateRows) return new StaticPropertyDescriptor(&commonStateRows[index], parentDescriptor);
      return stateAt(index - numCommonStateRows, parentDescriptor);
    default:
      return PropertyDescriptorPtr();
  }
}

PropertyDescriptorPtr BehaviourRows::at(int index, PropertyDescriptorPtr parentDescriptor) const
{
  // An out-of-range index, including on an empty table, yields a null descriptor instead of
  // reading past the rows.
  if (index < 0 || index >= count) return PropertyDescriptorPtr();
  return new StaticPropertyDescriptor(&rows[index], std::move(parentDescriptor));
}

PropertyDescriptorPtr KvBehaviour::descriptionAt(int index, PropertyDescriptorPtr parentDescriptor)
{
  return ownDescriptionRows.at(index, std::move(parentDescriptor));
}

PropertyDescriptorPtr KvBehaviour::settingsAt(int index, PropertyDescriptorPtr parentDescriptor)
{
  return ownSettingsRows.at(index, std::move(parentDescriptor));
}

PropertyDescriptorPtr KvBehaviour::stateAt(int index, PropertyDescriptorPtr parentDescriptor)
{
  return ownStateRows.at(index, std::move(parentDescriptor));
}

bool KvBehaviour::accessValue(PropertyAccessMode mode, const ApiValuePtr& propValue,
  const PropertyDescriptorPtr& descriptor)
{
  // Common rows are read-only: writes, and rows without behaviourKey, go to the inherited handler.
  if (mode != accessRead || !descriptor->hasObjectKey(&behaviourKey)) {
    return inherited::accessValue(mode, propValue, descriptor);
  }
  switch (descriptor->fieldKey()) {
    case nameFieldKey: propValue->setStringValue(getHardwareName()); return true;
    case typeFieldKey: propValue->setStringValue(getTypeName()); return true;
    case indexFieldKey: propValue->setUint64Value(index); return true;
    case behaviourTypeFieldKey: propValue->setStringValue(behaviourTypeIdentifier()); return true;
    case errorFieldKey: propValue->setUint64Value(static_cast<uint64_t>(hardwareError)); return true;
    default: return inherited::accessValue(mode, propValue, descriptor);
  }
}

} // namespace ruk
