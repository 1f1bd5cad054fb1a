/*
 * Implements the behaviour shared by every entity that the vkVM addresses by its kVUID. Reads of
 * the 22 common properties come through descriptorAt and accessValue, which chain onto
 * PropertyContainer and answer from the virtual text getters; only the name is writable. Incoming
 * methods enter at handleMethod, which starts an asynchronous accessProperty whose completion,
 * propertyAccessed, answers the request; notifications enter at handleNotification. Outgoing
 * traffic (pong, push notifications, vanish) goes through sendRequest, which adds the kVUID and
 * needs the host's session connection. Icons and settings preset files are read from disk after
 * their names are checked so they cannot leave their directory.
 */
#include "rukvdc/vdc_common/host/kv_addressable.hpp"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "rukutils/logger.hpp"
#include "rukutils/string_utils.hpp"
#include "rukvdc/vdc_common/api/vdc_api_error.hpp"

namespace ruk {

namespace {

// Only its address matters: every common row carries &commonKey as its object key and accessValue
// recognises a common property by that address, so the char's value is never read.
char commonKey; // the one level of the common properties

// Each enumerator is at once the row's index in commonProperties and its field key;
// numCommonProperties (22) sizes the table and is added to the inherited count, so a new field
// goes before it and needs its row at the same position.
enum CommonField : size_t {
  typeField, kvUidField, modelField, displayIdField, modelUIDField, modelVersionField, hardwareVersionField,
  hardwareGuidField, hardwareModelGuidField, oemGuidField, oemModelGuidField, vendorIdField, vendorNameField,
  configURLField, extraInfoField, descriptionField, statusTextField, opStateLevelField, opStateTextField,
  deviceIcon16Field, deviceIconNameField, nameField, numCommonProperties
};

// The array length is fixed by numCommonProperties, so a row left out would not fail to compile
// but leave a value-initialised row at the end.
const PropertyTableRow commonProperties[numCommonProperties] = {
  {"type", apiValueString, typeField, &commonKey},
  {"kVUID", apiValueBinary, kvUidField, &commonKey},
  {"model", apiValueString, modelField, &commonKey},
  {"displayId", apiValueString, displayIdField, &commonKey},
  {"modelUID", apiValueString, modelUIDField, &commonKey},
  {"modelVersion", apiValueString, modelVersionField, &commonKey},
  {"hardwareVersion", apiValueString, hardwareVersionField, &commonKey},
  {"hardwareGuid", apiValueString, hardwareGuidField, &commonKey},
  {"hardwareModelGuid", apiValueString, hardwareModelGuidField, &commonKey},
  {"oemGuid", apiValueString, oemGuidField, &commonKey},
  {"oemModelGuid", apiValueString, oemModelGuidField, &commonKey},
  {"vendorId", apiValueString, vendorIdField, &commonKey},
  {"vendorName", apiValueString, vendorNameField, &commonKey},
  {"configURL", apiValueString, configURLField, &commonKey},
  {"x-ruk-extraInfo", apiValueString, extraInfoField, &commonKey},
  {"x-ruk-description", apiValueString, descriptionField, &commonKey},
  {"x-ruk-statusText", apiValueString, statusTextField, &commonKey},
  {"x-ruk-opStateLevel", apiValueUint64, opStateLevelField, &commonKey},
  {"x-ruk-opStateText", apiValueString, opStateTextField, &commonKey},
  {"deviceIcon16", apiValueBinary, deviceIcon16Field, &commonKey},
  {"deviceIconName", apiValueString, deviceIconNameField, &commonKey},
  {"name", apiValueString, nameField, &commonKey},
};

/// A name stays when the new one is just its first 20 characters: the vkVM shortens names to that.
constexpr size_t vkvmNameLength = 20;

// Indexed by colour class 0 to 9; iconForClassColor checks that range before indexing, and classes
// 0 and 9 both give "white".
const char* const colorClassNames[10] = {
  "white", "yellow", "grey", "blue", "cyan", "magenta", "red", "green", "black", "white"
};

/// Sets a text into the value unless it is empty; false (left out of the answer) for an empty text.
bool setNonEmpty(const ApiValuePtr& value, const std::string& text)
{
  if (text.empty()) return false;
  value->setStringValue(text);
  return true;
}

// Refuses any '/', any ".." substring (also inside a name such as "a..b") and any embedded NUL, so
// the name stays one entry of its directory; an empty name passes.
bool isSafeFileName(const std::string& name)
{
  return name.find('/') == std::string::npos && name.find("..") == std::string::npos &&
    name.find('\0') == std::string::npos;
}

} // namespace

// A null host marks the host entity itself; getAddressableHost then finds the host through this
// object.
KvAddressable::KvAddressable(AddressableHost* host) : addressableHost(host) {}

AddressableHost* KvAddressable::getAddressableHost() const
{
  if (addressableHost) return addressableHost;
  // Cross-casts this object to its AddressableHost side, which exists only when the most-derived
  // class also derives from AddressableHost; while that class is still being constructed the cast
  // yields null.
  return dynamic_cast<AddressableHost*>(const_cast<KvAddressable*>(this));
}

// ---- texts

void KvAddressable::setName(const std::string& name)
{
  if (assignedName == name) return;
  // Keeps the stored name when the new one equals exactly its first 20 characters: stored "Living
  // room ceiling lamp" stays when "Living room ceiling " (20 characters) arrives, while 19 or 21
  // characters of it replace it. A stored name shorter than 20 characters never meets this rule.
  if (assignedName.size() >= vkvmNameLength && assignedName.compare(0, vkvmNameLength, name) == 0) return;
  assignedName = name;
}

std::string KvAddressable::modelVersion() const
{
  // Without a host (a host part under construction) the text is empty, which accessValue then
  // leaves out of answers.
  AddressableHost* host = getAddressableHost();
  return host ? host->modelVersion() : "";
}

std::string KvAddressable::configURL() const
{
  AddressableHost* host = getAddressableHost();
  return host ? host->configURL() : "";
}

std::string KvAddressable::displayId() const
{
  std::string guid = hardwareGUID();
  // Only the first colon separates the scheme, so "a:b:c" gives "b:c"; leading blanks after it are
  // trimmed, turning "macaddress:  AA:BB:CC" into "AA:BB:CC". Without a colon the whole GUID is
  // returned.
  size_t colon = guid.find(':');
  if (colon == std::string::npos) return guid;
  return trimBlanks(guid.substr(colon + 1), true, false);
}

std::string KvAddressable::vendorId() const
{
  std::string vendor = vendorName();
  // An empty vendor name gives an empty id, so both vendor properties drop out of answers
  // together.
  return vendor.empty() ? "" : "vendorname:" + vendor;
}

bool KvAddressable::getDeviceIcon(std::string& icon, bool withData, const char* resolutionPrefix) const
{
  // Base entities only know the generic "unknown" icon; with no icon directory its name is still
  // answered, its bytes are not.
  return getIcon("unknown", icon, withData, resolutionPrefix);
}

std::string KvAddressable::shortDesc() const
{
  std::string desc = kvUid.getString();
  std::string name = getName();
  // Example: kVUID text followed by " (Hall)"; without a name only the kVUID text remains.
  if (!name.empty()) appendFormat(desc, " (%s)", name.c_str());
  return desc;
}

std::string KvAddressable::announceStatusText() const
{
  return formatString("%s %s - %sannounced", entityType(), shortDesc().c_str(), isAnnounced() ? "" : "NOT YET ");
}

void KvAddressable::entityLog(int level, const char* format, ...) const
{
  // The prefix is built first and the caller's text appended, giving "<type> <shortDesc>: <text>";
  // building it calls shortDesc, so callers test LOGENABLED before calling.
  std::string message = formatString("%s %s: ", entityType(), shortDesc().c_str());
  va_list args;
  va_start(args, format);
  formatStringV(message, true, format, args);
  va_end(args);
  theLogger.emitLine(level, message.c_str());
}

// ---- common properties

int KvAddressable::propertyCount(int domain, const PropertyDescriptorPtr& parentDescriptor)
{
  // Adds the 22 common rows to whatever the parent container reports; descriptorAt must resolve
  // the same index range.
  return PropertyContainer::propertyCount(domain, parentDescriptor) + numCommonProperties;
}

PropertyDescriptorPtr KvAddressable::descriptorAt(int propIndex, int domain,
  const PropertyDescriptorPtr& parentDescriptor)
{
  return chainedDescriptorAt<PropertyContainer>(this, propIndex, domain, parentDescriptor, commonProperties);
}

bool KvAddressable::accessValue(PropertyAccessMode mode, const ApiValuePtr& propValue,
  const PropertyDescriptorPtr& descriptor)
{
  // Any descriptor without the commonKey object key belongs to an inherited or subclass level and
  // is handed on.
  if (!descriptor->hasObjectKey(&commonKey)) return PropertyContainer::accessValue(mode, propValue, descriptor);
  if (mode != accessRead) {
    // Every write mode, preload included, lands here; only the name field accepts one, and false
    // for any other common field is answered as a denied write (403 "Write access to ... denied"
    // in the tests).
    if (descriptor->fieldKey() != nameField) return false;
    setName(propValue->stringValue());
    return true;
  }
  // Declared before the switch because a case label may not jump past an initialised local.
  std::string icon;
  switch (descriptor->fieldKey()) {
    // Fields set directly are always in a read answer, even when empty; fields passed through
    // setNonEmpty drop out when their text is empty.
    case typeField: propValue->setStringValue(entityType()); return true;
    case kvUidField: propValue->setStringValue(kvUid.getString()); return true;
    case modelField: propValue->setStringValue(modelName()); return true;
    case displayIdField: propValue->setStringValue(displayId()); return true;
    case modelUIDField: propValue->setStringValue(modelUID()); return true;
    case modelVersionField: return setNonEmpty(propValue, modelVersion());
    case hardwareVersionField: return setNonEmpty(propValue, hardwareVersion());
    case hardwareGuidField: return setNonEmpty(propValue, hardwareGUID());
    case hardwareModelGuidField: return setNonEmpty(propValue, hardwareModelGUID());
    case oemGuidField: return setNonEmpty(propValue, oemGUID());
    case oemModelGuidField: return setNonEmpty(propValue, oemModelGUID());
    case vendorIdField: return setNonEmpty(propValue, vendorId());
    case vendorNameField: return setNonEmpty(propValue, vendorName());
    case configURLField: return setNonEmpty(propValue, configURL());
    case extraInfoField: return setNonEmpty(propValue, getExtraInfo());
    case descriptionField: propValue->setStringValue(description()); return true;
    case statusTextField: propValue->setStringValue(getStatusText()); return true;
    // A negative level (-1 by default) answers null; a level of 70 answers 70.
    case opStateLevelField: {
      int level = opStateLevel();
      if (level < 0) propValue->setNull();
      else propValue->setUint16Value(static_cast<uint16_t>(level));
      return true;
    }
    case opStateTextField: propValue->setStringValue(getOpStateText()); return true;
    case deviceIcon16Field:
      // With data: the icon16 file bytes; false (no icon directory, no file, or over maxIconBytes)
      // leaves the property out.
      if (!getDeviceIcon(icon, true, "icon16")) return false;
      propValue->setBinaryValue(icon);
      return true;
    case deviceIconNameField:
      // Name only: succeeds without an icon directory too, so a base entity answers "unknown".
      if (!getDeviceIcon(icon, false, "icon16")) return false;
      propValue->setStringValue(icon);
      return true;
    case nameField: propValue->setStringValue(getName()); return true;
  }
  // Reached only for a common field key with no case above.
  return false;
}

// ---- methods and notifications

ErrorPtr KvAddressable::handleMethod(const VdcApiRequestPtr& request, const std::string& method,
  const ApiValuePtr& params)
{
  // Both property methods share one path and differ only in the parameter read ("query" or
  // "properties") and the access mode.
  if (method == "getProperty" || method == "setProperty") {
    ApiValuePtr value;
    ErrorPtr err = checkParam(params, method == "getProperty" ? "query" : "properties", value);
    if (Error::notOK(err)) return err;
    PropertyAccessMode mode = accessRead;
    if (method == "setProperty") {
      ApiValuePtr preload = params->get("preload");
      // A true "preload" member selects accessWritePreload; an absent or false one gives
      // accessWrite.
      mode = preload && preload->boolValue() ? accessWritePreload : accessWrite;
    }
    // The intrusive pointer keeps the entity alive until the completion runs, which may be after
    // this call returns.
    KvAddressablePtr self(this);
    accessProperty(mode, value, 0, request ? request->getApiVersion() : 0,
      [self, request](ApiValuePtr result, ErrorPtr error) { self->propertyAccessed(request, result, error); });
    // No error here means the answer, including any access error, is sent later by
    // propertyAccessed.
    return ErrorPtr();
  }
  if (method == "genericRequest") {
    std::string methodName;
    ErrorPtr err = checkStringParam(params, "methodname", methodName);
    if (Error::notOK(err)) return err;
    ApiValuePtr methodParams = params->get("params");
    // A missing or non-object "params" is replaced by an empty object, in the request's own
    // encoding when it can make one, else built from the incoming params, so the handler always
    // receives an object.
    if (!methodParams || !methodParams->isType(apiValueObject)) {
      methodParams = request ? request->newApiValue() : ApiValuePtr();
      if (!methodParams) methodParams = params->newValue(apiValueNull);
      methodParams->setType(apiValueObject);
    }
    // dispatched like a method of that name, through the most derived class
    return handleMethod(request, methodName, methodParams);
  }
  // Also reached by genericRequest names that no override handles, since the recursive call ends
  // here.
  return VdcApiError::err(405, "unknown method '%s'", method.c_str());
}

void KvAddressable::propertyAccessed(const VdcApiRequestPtr& request, const ApiValuePtr& result, const ErrorPtr& error)
{
  // Without a request (an internal access) there is nobody to answer.
  if (!request) return;
  if (Error::notOK(error)) request->sendStatus(error);
  else request->sendResult(result);
}

void KvAddressable::methodCompleted(VdcApiRequestPtr request, ErrorPtr error)
{
  // A null error is sent as a success status; the tests read it as error code 0.
  if (request) request->sendStatus(error);
}

void KvAddressable::handleNotification(VdcApiConnectionPtr connection, const std::string& notification,
  ApiValuePtr params)
{
  (void)connection;
  (void)params;
  if (notification == "ping") {
    if (LOGENABLED(LOG_INFO_LVL)) entityLog(LOG_INFO_LVL, "ping -> checking presence...");
    KvAddressablePtr self(this);
    // The ping is answered only through the presence check; the captured pointer keeps the entity
    // alive if an override checks asynchronously.
    checkPresence([self](bool present) { self->presenceResultHandler(present); });
    return;
  }
  if (LOGENABLED(LOG_WARNING_LVL)) entityLog(LOG_WARNING_LVL, "unknown notification '%s'", notification.c_str());
}

void KvAddressable::checkPresence(PresenceCallback presenceResultHandler)
{
  // Answers synchronously, so in the base the pong goes out before handleNotification returns.
  if (presenceResultHandler) presenceResultHandler(true);
}

void KvAddressable::presenceResultHandler(bool present)
{
  if (present) {
    if (LOGENABLED(LOG_INFO_LVL)) entityLog(LOG_INFO_LVL, "is present -> sending pong");
    // The pong carries only the kVUID added by sendRequest and has no response handler, as it is a
    // notification.
    sendRequest("pong", ApiValuePtr(), VdcApiResponseCallback());
  }
  else {
    if (LOGENABLED(LOG_NOTICE_LVL)) entityLog(LOG_NOTICE_LVL, "is NOT present -> no Pong sent");
  }
}

// ---- talking to the vkVM

bool KvAddressable::sendRequest(const char* method, ApiValuePtr params, VdcApiResponseCallback responseCB)
{
  AddressableHost* host = getAddressableHost();
  // Without host or session connection nothing is sent or queued; the caller only learns it from
  // false.
  if (!host) return false;
  VdcApiConnectionPtr connection = host->getSessionConnection();
  if (!connection) return false;
  if (!params) {
    // Parameters are created by the connection so they are in its encoding.
    params = connection->newApiValue();
    if (!params) return false; // a connection without encoding cannot carry anything
    params->setType(apiValueObject);
  }
  // The kVUID is added as binary to caller-supplied params too, so the caller's object is changed.
  params->add("kVUID", params->newBinary(kvUid.getBinary()));
  return host->sendApiRequest(method, params, responseCB);
}

bool KvAddressable::pushNotification(ApiValuePtr propertyQuery, ApiValuePtr events, int domain, int apiVersion,
  bool deletedProperty)
{
  // Unannounced entities push nothing; only public ones log it.
  if (!isAnnounced()) {
    if (isPublic() && LOGENABLED(LOG_WARNING_LVL)) {
      entityLog(LOG_WARNING_LVL, "pushNotification suppressed - is not yet announced");
    }
    return false;
  }
  // Without a query only events are pushed; a deleted property cannot be read back, so its query
  // is sent as given; otherwise the queried properties are read and sent from the completion.
  if (!propertyQuery) {
    pushPropertyReady(events, ApiValuePtr(), ErrorPtr());
  }
  else if (deletedProperty) {
    // the query itself names what was deleted
    pushPropertyReady(events, propertyQuery, ErrorPtr());
  }
  else {
    KvAddressablePtr self(this);
    accessProperty(accessRead, propertyQuery, domain, apiVersion, [self, events](ApiValuePtr result, ErrorPtr error) {
      self->pushPropertyReady(events, result, error);
    });
  }
  // True means the push was started; a read error in the completion is only logged.
  return true;
}

void KvAddressable::pushPropertyReady(ApiValuePtr events, ApiValuePtr changedProperties, ErrorPtr error)
{
  if (Error::notOK(error)) {
    LOG(LOG_WARNING_LVL, "push failed because to-be-pushed property could not be accessed: %s",
      error->description().c_str());
    return;
  }
  ApiValuePtr params;
  // The params take the encoding of whichever value exists, changed properties first; with neither
  // they stay null and sendRequest builds an object holding only the kVUID.
  if (changedProperties) {
    params = changedProperties->newObject();
    params->add("changedproperties", changedProperties);
  }
  if (events) {
    if (!params) params = events->newObject();
    params->add("deviceevents", events);
  }
  sendRequest("pushNotification", params, VdcApiResponseCallback());
}

void KvAddressable::reportVanished()
{
  // Only the vkVM knows of announced entities, so others have nothing to vanish from.
  if (isAnnounced()) sendRequest("vanish", ApiValuePtr(), VdcApiResponseCallback());
}

// ---- method parameters

ErrorPtr KvAddressable::checkParam(const ApiValuePtr& params, const char* paramName, ApiValuePtr& value)
{
  // Null params count as missing too; a member that is present with a null value counts as
  // present.
  value = params ? params->get(paramName) : ApiValuePtr();
  if (!value) return VdcApiError::err(400, "Invalid Parameters - missing '%s'", paramName);
  return ErrorPtr();
}

ErrorPtr KvAddressable::checkStringParam(const ApiValuePtr& params, const char* paramName, std::string& value)
{
  ApiValuePtr member;
  ErrorPtr err = checkParam(params, paramName, member);
  // On error the output is left unchanged.
  if (Error::succeeded(err)) value = member->stringValue();
  return err;
}

ErrorPtr KvAddressable::checkBoolParam(const ApiValuePtr& params, const char* paramName, bool& value)
{
  ApiValuePtr member;
  ErrorPtr err = checkParam(params, paramName, member);
  if (Error::succeeded(err)) value = member->boolValue();
  return err;
}

ErrorPtr KvAddressable::checkKvUidParam(const ApiValuePtr& params, const char* paramName, KvUid& uid)
{
  ApiValuePtr member;
  ErrorPtr err = checkParam(params, paramName, member);
  if (Error::notOK(err)) return err;
  // one byte more than an identifier has tells a longer value from one that fits
  char bytes[KvUid::uidBytes + 1];
  // The length that binaryValueInto reports, at most 18, decides: 2 or 18 bytes leave uid unset,
  // and no error is returned for a wrong length, so callers test uid themselves.
  uid.setAsBinary(bytes, member->binaryValueInto(bytes, sizeof(bytes)));
  return err;
}

// ---- icons

bool KvAddressable::getIcon(const char* iconName, std::string& icon, bool withData, const char* resolutionPrefix) const
{
  const char* name = safeCStr(iconName);
  // A null prefix or name becomes text so the log line and the path never see a null pointer.
  const char* prefix = safeCStr(resolutionPrefix);
  LOG(LOG_DEBUG_LVL, "Trying to load icon named '%s/%s' for kVUID %s", prefix, name, kvUid.getString().c_str());
  AddressableHost* host = getAddressableHost();
  const char* iconDir = host ? safeCStr(host->getIconDir()) : "";
  // Without an icon directory no file can be checked: the name alone is answered, data cannot be.
  if (!*iconDir) {
    if (withData) return false;
    icon = name;
    return true;
  }
  // Both prefix and name become path parts and are both checked: name "../secret" or prefix ".."
  // fail.
  if (!isSafeFileName(name) || !isSafeFileName(prefix)) return false;
  std::string path = formatString("%s%s/%s.png", iconDir, prefix, name);
  FILE* file = std::fopen(path.c_str(), "r");
  if (!file) return false;
  // A name answer only needs the file to exist; its size does not matter.
  if (!withData) {
    std::fclose(file);
    icon = name;
    return true;
  }
  icon.clear();
  char buffer[4096];
  bool readError = false;
  // one byte beyond the limit tells a file that is too large
  while (icon.size() <= maxIconBytes) {
    // A short read ends the loop; ferror tells a read error from end of file.
    size_t got = std::fread(buffer, 1, sizeof(buffer), file);
    icon.append(buffer, got);
    if (got < sizeof(buffer)) {
      readError = std::ferror(file) != 0;
      break;
    }
  }
  std::fclose(file);
  if (readError) {
    icon.clear();
    return false;
  }
  // The buffer is cleared on every failure so a caller never sends partial bytes.
  if (icon.size() > maxIconBytes) {
    LOG(LOG_WARNING_LVL, "Icon file %s is larger than %zu bytes -> left out of the answer", path.c_str(),
      maxIconBytes);
    icon.clear();
    return false;
  }
  LOG(LOG_DEBUG_LVL, "- successfully loaded icon named '%s'", name);
  return true;
}

bool KvAddressable::iconForClassColor(const char* baseName, int colorClass, std::string& icon, bool withData,
  const char* resolutionPrefix) const
{
  const char* base = safeCStr(baseName);
  // Classes 0 to 9 use colour names (1 gives "lamp_yellow", 9 "lamp_white"); others use the
  // number, so 12 gives "lamp_12" and -1 "lamp_-1".
  std::string name = colorClass >= 0 && colorClass <= 9
    ? formatString("%s_%s", base, colorClassNames[colorClass])
    : formatString("%s_%d", base, colorClass);
  if (getIcon(name.c_str(), icon, withData, resolutionPrefix)) return true;
  // Falls back to "<base>_other" whenever the colour icon is missing or unreadable.
  return getIcon(formatString("%s_other", base).c_str(), icon, withData, resolutionPrefix);
}

// ---- settings preset files

std::string KvAddressable::pathInDirectory(const char* directory, const std::string& fileName)
{
  if (!isSafeFileName(fileName)) {
    LOG(LOG_WARNING_LVL, "File name '%s' refused: it could lead out of its directory", fileName.c_str());
    return "";
  }
  // Plain concatenation: the directory must already end in '/' or be empty; a null directory gives
  // just the file name.
  return std::string(safeCStr(directory)) + fileName;
}

bool KvAddressable::loadSettingsFromFile(const char* path, bool onlyExplicitlyOverridden)
{
  // Null or empty path: nothing to load, and nothing is logged.
  if (!path || !*path) return false;
  FILE* file = std::fopen(path, "r");
  if (!file) {
    // errno is read straight after fopen; ENOENT is normal for optional preset files and stays
    // silent, other failures such as ENOTDIR are logged.
    if (errno != ENOENT) LOG(LOG_ERR_LVL, "failed opening file %s - %s", path, std::strerror(errno));
    return false;
  }
  bool anyWritten = false;
  std::string line;
  int lineNo = 0;
  while (readTextLine(file, line)) {
    lineNo++;
    const char* cursor = line.c_str();
    // Each line, numbered from 1 for its messages, goes to applyCsvSettings with field key 0; a
    // true from any line marks the file as applied, so a file whose lines all fail or are skipped
    // returns false.
    if (applyCsvSettings(0, onlyExplicitlyOverridden, cursor, path, lineNo)) anyWritten = true;
  }
  std::fclose(file);
  if (anyWritten && LOGENABLED(LOG_INFO_LVL)) entityLog(LOG_INFO_LVL, "Customized settings from config file %s", path);
  return anyWritten;
}

} // namespace ruk
