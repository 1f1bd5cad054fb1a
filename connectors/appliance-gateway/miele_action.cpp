/*
 * Builds JSON command documents and sends them for device actions. makeCommandBody puts a code
 * under the state key's name. A MieleAction keeps a target URL and a body. performCall either
 * sends the fixed body or, for delayed start, rebuilds the body from the call's parameter. It then
 * hands the body to the device's gateway client, whose answer comes back through commandDone to
 * the caller's callback. An error found before sending goes to the callback at once, and nothing
 * is sent.
 */
#include "miele_action.hpp"

#include "miele_comm.hpp"
#include "miele_device.hpp"
#include "miele_types.hpp"
#include "rukutils/string_utils.hpp"

namespace ruk {

namespace {

const char* const delayedStartActionId = "std.ActionChangeDelayedStart";
const char* const delayedStartParam = "ParamDelayedStart";

JsonObjectPtr commandBody(Miele::StateKey key, int code)
{
  return JsonObject::parseText(formatString("{ \"%s\": %d }", Miele::stateKeyNames[key], code).c_str());
}

} // namespace


JsonObjectPtr makeCommandBody(Miele::ProcessAction action)
{
  return commandBody(Miele::keyProcessAction, action);
}


JsonObjectPtr makeCommandBody(Miele::LightAction action)
{
  return commandBody(Miele::keyLight, action);
}


MieleAction::MieleAction(MieleDevice& device, const std::string& id, const std::string& description,
  const std::string& url, JsonObjectPtr body) :
  inherited(device, id, description, "", ""),
  mieleDevice(device),
  url(url),
  body(std::move(body))
{}


MieleAction::~MieleAction() = default;


void MieleAction::performCall(ApiValuePtr params, StatusCallback done)
{
  ErrorPtr error;
  // The body is rebuilt on every delayed-start call, so a call without the parameter fails even
  // when an earlier call left a body.
  if (actionId == delayedStartActionId) {
    ApiValuePtr delay = params ? params->get(delayedStartParam) : ApiValuePtr();
    if (delay) {
      // the gateway takes the delay as [hours, minutes]
      const int32_t minutes = delay->int32Value();
      // For example, 90 minutes gives [1, 30].
      body = JsonObject::parseText(formatString("{\"%s\": [%d, %d]}", Miele::stateKeyNames[Miele::keyStartTime],
        minutes / 60, minutes % 60).c_str());
    }
    else {
      error = TextError::err("ParamDelayedStart not found");
    }
  }
  if (!body) error = TextError::err("Invalid request body");
  if (Error::notOK(error)) {
    if (done) done(error);
    return;
  }
  // the action may go with its device before the gateway answers
  MieleActionPtr self(this);
  mieleDevice.getMieleComm().sendCommand(url, body, [self, done](JsonObjectPtr answer, ErrorPtr commandError) {
    self->commandDone(done, answer, commandError);
  });
}


void MieleAction::commandDone(StatusCallback done, JsonObjectPtr answer, ErrorPtr error)
{
  (void)answer;
  if (done) done(error);
}

} // namespace ruk
