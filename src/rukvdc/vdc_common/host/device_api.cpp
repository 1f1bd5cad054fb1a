// The vDC API methods a device answers and the notifications it turns into scene calls, control
// values, dimming, channel values and identification. Every number from the vkVM is checked against
// the range of what it becomes before it is converted: a value out of range is refused, never cut.

#include <cmath>
#include <cstdint>

#include "rukutils/logger.hpp"
#include "rukvdc/vdc_common/api/vdc_api_error.hpp"
#include "rukvdc/vdc_common/host/device.hpp"
#include "rukvdc/vdc_common/host/vdc.hpp"

namespace ruk {

namespace {

// A dimming started by a "dimChannel" notification stops by itself after five seconds unless a
// stop arrives first; the test DimmingStopsByItselfAfterFiveSeconds checks exactly this bound.
constexpr MicroSeconds dimNotificationAutoStop = 5 * Second;

/// The vDC API version whose channel ids a "setOutputChannelValue" write uses.
constexpr int channelValueApiVersion = 3;

// Every refused number is reported the same way, as status 400 naming the parameter, for example
// "Invalid Parameters - 'scene' out of range".
ErrorPtr outOfRange(const char* paramName)
{
  return VdcApiError::err(400, "Invalid Parameters - '%s' out of range", paramName);
}

/// A required integer parameter within [minimum, maximum].
ErrorPtr checkIntegerParam(ApiValuePtr params, const char* paramName, int64_t minimum, int64_t maximum,
  int64_t& value)
{
  ApiValuePtr member;
  // A missing parameter is refused here, with a message such as "Invalid Parameters - missing
  // 'scene'", before any range is looked at.
  ErrorPtr err = KvAddressable::checkParam(params, paramName, member);
  if (Error::notOK(err)) return err;
  // A number outside the bounds is refused, not clamped, and so is one that no 64-bit integer
  // holds; a scene of 1e300, for instance, is reported as out of range.
  if (!apiIntegerInRange(member, minimum, maximum, value)) return outOfRange(paramName);
  return ErrorPtr();
}

/// An optional integer parameter within [minimum, maximum]; value stays as it is when absent.
ErrorPtr checkOptionalIntegerParam(ApiValuePtr params, const char* paramName, int64_t minimum, int64_t maximum,
  int64_t& value)
{
  // Null params are treated the same as params without the member.
  ApiValuePtr member = params ? params->get(paramName) : ApiValuePtr();
  // An absent member is no error, and value keeps the caller's default; the teach-in variant, for
  // example, stays 0.
  if (!member) return ErrorPtr();
  if (!apiIntegerInRange(member, minimum, maximum, value)) return outOfRange(paramName);
  return ErrorPtr();
}

ErrorPtr checkSceneParam(ApiValuePtr params, SceneNumber& sceneNo)
{
  int64_t number = 0;
  // A scene number fits one byte: 0..255 passes, while 256, 273 or -239 are refused.
  ErrorPtr err = checkIntegerParam(params, "scene", 0, UINT8_MAX, number);
  // The narrowing cast cannot wrap, because the range was checked just before.
  if (Error::succeeded(err)) sceneNo = static_cast<SceneNumber>(number);
  return err;
}

/// A required number that must be finite: no channel, control value or time can take anything else.
ErrorPtr checkFiniteParam(ApiValuePtr params, const char* paramName, double& value)
{
  ApiValuePtr member;
  ErrorPtr err = KvAddressable::checkParam(params, paramName, member);
  if (Error::notOK(err)) return err;
  // NaN and both infinities pass this read and are only caught by the finiteness check below.
  value = member->doubleValue();
  if (!std::isfinite(value)) return VdcApiError::err(400, "Invalid Parameters - '%s' is not a finite number", paramName);
  return ErrorPtr();
}

} // namespace

// MARK: methods

ErrorPtr Device::handleMethod(const VdcApiRequestPtr& request, const std::string& method, const ApiValuePtr& params)
{
  if (method == "setConfiguration") {
    ApiValuePtr configurationId = params ? params->get("configurationId") : ApiValuePtr();
    // Refused with 400 before the device class is asked anything.
    if (!configurationId) return WebError::fromStatus(400, "missing configurationId parameter");
    // An error from the device class, such as an unknown configuration id, goes back to the caller
    // unchanged.
    ErrorPtr err = setConfiguration(configurationId->stringValue());
    if (Error::notOK(err)) return err;
    // The empty result is sent only after success; without a request nothing is answered.
    if (request) request->sendResult(ApiValuePtr());
    return ErrorPtr();
  }
  if (method == "x-ruk-removeDevice") {
    // A device that is not software removable is answered 403 and left in the host untouched.
    if (!isSoftwareRemovable()) return WebError::fromStatus(403, "device cannot be removed with this method");
    // the vDC and the host let go of the device while it vanishes; it must outlive its own call
    DevicePtr self(this);
    // The answer is sent before hasVanished, so the vkVM receives the result ahead of the "vanish"
    // message.
    if (request) request->sendResult(ApiValuePtr());
    // True forgets the parameters, so the device's stored settings rows are deleted as it goes.
    hasVanished(true);
    return ErrorPtr();
  }
  if (method == "x-ruk-teachInSignal") {
    int64_t variant = 0;
    // Only 0..255 is accepted; without "variant" the device is asked for variant 0.
    ErrorPtr err = checkOptionalIntegerParam(params, "variant", 0, UINT8_MAX, variant);
    if (Error::notOK(err)) return err;
    // sent as an unsigned byte: 255 stands for -1
    if (!teachInSignal(static_cast<int8_t>(static_cast<uint8_t>(variant)))) {
      // Also reached for a valid variant that the device class cannot send.
      return WebError::fromStatus(400, "device cannot send teach in signal of requested variant");
    }
    if (request) request->sendResult(ApiValuePtr());
    return ErrorPtr();
  }
  // Everything else, such as "getProperty", goes to the inherited handling, which answers an
  // unknown method with 405.
  return inherited::handleMethod(request, method, params);
}

// MARK: notifications

void Device::handleNotification(VdcApiConnectionPtr connection, const std::string& notification,
  ApiValuePtr params)
{
  ErrorPtr err;
  // Starts true; only notifiedSceneCall can clear it, for a notification that is none of the
  // device's.
  bool handled = true;
  if (notification == "setControlValue") {
    err = notifiedControlValue(params);
  }
  else if (notification == "dimChannel") {
    err = notifiedDimming(params);
  }
  else if (notification == "setOutputChannelValue") {
    err = notifiedChannelValue(params);
  }
  else if (notification == "identify") {
    DEVICE_LOG(*this, LOG_NOTICE_LVL, "Identify");
    identify();
  }
  else {
    // Scene notifications are matched last; any other name comes back with handled cleared.
    err = notifiedSceneCall(notification, params, handled);
  }
  if (!handled) {
    // A notification the device does not know is passed on, and it is logged there as unknown.
    inherited::handleNotification(connection, notification, params);
    return;
  }
  // Notifications get no answer, so a refusal is only logged, with the notification's name in
  // front.
  if (Error::notOK(err)) {
    DEVICE_LOG(*this, LOG_WARNING_LVL, "%s error: %s", notification.c_str(), err->description().c_str());
  }
}

ErrorPtr Device::notifiedSceneCall(const std::string& notification, ApiValuePtr params, bool& handled)
{
  // These five notifications all carry a one-byte "scene".
  handled = notification == "callScene" || notification == "saveScene" || notification == "undoScene" ||
    notification == "setLocalPriority" || notification == "callSceneMin";
  if (!handled) return ErrorPtr();
  SceneNumber sceneNo = 0;
  // The scene is checked before "force", so a call that lacks both reports the missing scene.
  ErrorPtr err = checkSceneParam(params, sceneNo);
  if (Error::notOK(err)) return err;
  if (notification == "callScene") {
    bool force = false;
    // Only callScene requires "force"; when it is missing, no scene is called at all.
    err = checkBoolParam(params, "force", force);
    if (Error::notOK(err)) return err;
    callScene(sceneNo, force);
  }
  else if (notification == "saveScene") {
    saveScene(sceneNo);
  }
  else if (notification == "undoScene") {
    undoScene(sceneNo);
  }
  else if (notification == "setLocalPriority") {
    setLocalPriority(sceneNo);
  }
  else {
    callSceneMin(sceneNo);
  }
  return ErrorPtr();
}

ErrorPtr Device::notifiedControlValue(ApiValuePtr params)
{
  std::string name;
  ErrorPtr err = checkStringParam(params, "name", name);
  if (Error::notOK(err)) return err;
  double value = 0;
  err = checkFiniteParam(params, "value", value);
  if (Error::notOK(err)) return err;
  // False means the output changed nothing that needs applying, so nothing is applied and no
  // notice is logged.
  if (!processControlValue(name, value)) return ErrorPtr();
  DEVICE_LOG(*this, LOG_NOTICE_LVL, "processControlValue(%s, %f) completed -> requests applying channels now",
    name.c_str(), value);
  // Running scene actions are cancelled before the channels changed by the control value are
  // applied.
  cancelSceneActions();
  requestApplyingChannels(SimpleCallback(), false, false);
  return ErrorPtr();
}

ErrorPtr Device::notifiedDimming(ApiValuePtr params)
{
  ChannelBehaviourPtr channel;
  // The channel is resolved first, so a call without any channel is refused before its mode is
  // looked at.
  ErrorPtr err = channelFromParams(params, channel);
  if (Error::notOK(err)) return err;
  int64_t mode = 0;
  // Any 32-bit mode is accepted and only its sign counts: 3 dims up, -7 dims down and 0 stops.
  err = checkIntegerParam(params, "mode", INT32_MIN, INT32_MAX, mode);
  if (Error::notOK(err)) return err;
  int64_t area = 0;
  // "area" is optional; when it is absent, the area stays 0.
  err = checkOptionalIntegerParam(params, "area", INT32_MIN, INT32_MAX, area);
  if (Error::notOK(err)) return err;
  VdcDimMode direction = mode < 0 ? dimModeDown : mode > 0 ? dimModeUp : dimModeStop;
  dimChannelForArea(channel, direction, static_cast<int>(area), dimNotificationAutoStop);
  return ErrorPtr();
}

ErrorPtr Device::notifiedChannelValue(ApiValuePtr params)
{
  ChannelBehaviourPtr channel;
  ErrorPtr err = channelFromParams(params, channel);
  if (Error::notOK(err)) return err;
  double value = 0;
  err = checkFiniteParam(params, "value", value);
  if (Error::notOK(err)) return err;
  // Without "apply_now" the value is applied at once.
  bool applyNow = true;
  ApiValuePtr applyNowValue = params->get("apply_now");
  if (applyNowValue) applyNow = applyNowValue->boolValue();
  // the channel's own property code stores the value; a write (not a preload) then applies it
  ApiValuePtr query = params->newObject();
  ApiValuePtr states = params->newObject();
  ApiValuePtr channelState = params->newObject();
  channelState->add("value", params->newDouble(value));
  states->add(channel->getApiId(channelValueApiVersion), channelState);
  query->add("channelStates", states);
  // The reference keeps the device alive until the asynchronous access calls back.
  DevicePtr self(this);
  // A preload only stores the value and leaves the channel waiting to be applied; a write applies
  // it as well.
  accessProperty(applyNow ? accessWrite : accessWritePreload, query, 0, channelValueApiVersion,
    [self](ApiValuePtr result, ErrorPtr error) {
      (void)result;
      if (Error::notOK(error)) {
        DEVICE_LOG(*self, LOG_WARNING_LVL, "setOutputChannelValue error: %s", error->description().c_str());
      }
    });
  // Success is reported at once; a failure of the property access shows up later, only in the log.
  return ErrorPtr();
}

ErrorPtr Device::channelFromParams(ApiValuePtr params, ChannelBehaviourPtr& channel)
{
  // On any refusal the channel is left null.
  channel.reset();
  // "channel" takes precedence, so "channelId" is looked at only when no "channel" is given.
  ApiValuePtr typeValue = params ? params->get("channel") : ApiValuePtr();
  if (typeValue) {
    int64_t type = 0;
    // A type beyond 32 bits, such as 4294967297, is refused instead of being cut.
    if (!apiIntegerInRange(typeValue, INT32_MIN, INT32_MAX, type)) return outOfRange("channel");
    channel = channelOfType(static_cast<ChannelType>(type), false);
  }
  else {
    ApiValuePtr idValue = params ? params->get("channelId") : ApiValuePtr();
    // The id is matched by channelWithId; the tests show that "#1" reaches the second channel.
    if (idValue) channel = channelWithId(idValue->stringValue(), false);
  }
  // a "channel" that matches nothing is not retried by "channelId"
  if (!channel) return VdcApiError::err(400, "Need to specify channel(type) or channelId");
  return ErrorPtr();
}

} // namespace ruk
