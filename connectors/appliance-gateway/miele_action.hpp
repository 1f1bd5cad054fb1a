#pragma once

#include <cstdint>
#include <string>

#include "rukutils/json_object.hpp"
#include "rukvdc/vdc_common/device/device_action.hpp"

namespace ruk {

namespace Miele {

/// Command codes; each is sent as a JSON number under its state key.
enum ProcessAction : uint8_t {
  processStart = 1,
  processStop = 2
};

enum LightAction : uint8_t {
  lightOn = 1,
  lightOff = 2
};

} // namespace Miele

/// The command documents: {"ProcessAction": code} and {"Light": code}.
JsonObjectPtr makeCommandBody(Miele::ProcessAction action);
JsonObjectPtr makeCommandBody(Miele::LightAction action);

class MieleDevice;
class MieleAction;
using MieleActionPtr = boost::intrusive_ptr<MieleAction>;

/// A device action of an appliance: one command document sent to the appliance's state resource
/// through the gateway client of the device's vDC. The delayed-start action builds its document from
/// the call's "ParamDelayedStart" at every call.
class MieleAction : public DeviceAction
{
  typedef DeviceAction inherited;

public:
  MieleAction(MieleDevice& device, const std::string& id, const std::string& description, const std::string& url,
    JsonObjectPtr body);
  ~MieleAction() override;

  /// The gateway's outcome reaches done: its refusal, or the failure to deliver the command.
  void performCall(ApiValuePtr params, StatusCallback done) override;
  /// The command's completion; the answer itself is not used.
  void commandDone(StatusCallback done, JsonObjectPtr answer, ErrorPtr error);

  JsonObjectPtr getBody() const { return body; }

private:
  MieleDevice& mieleDevice;           // not owned; owns this action
  std::string url;                    // the appliance's state resource
  JsonObjectPtr body;                 // the command; null for delayed start until its first call
};

} // namespace ruk
