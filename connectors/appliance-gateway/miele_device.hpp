#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "miele_appliance_kind.hpp"
#include "miele_device_properties.hpp"
#include "rukutils/json_object.hpp"
#include "rukvdc/vdc_common/device/enum_value_descriptor.hpp"
#include "rukvdc/vdc_common/device/single_device.hpp"

namespace ruk {

class MieleComm;
class MieleDevice;
using MieleDevicePtr = boost::intrusive_ptr<MieleDevice>;

/// An appliance behind the gateway (washer, dishwasher, wine fridge, cooker hood), base of their
/// device classes. It holds what the enumeration learnt of the appliance, decides through the
/// per-model configuration file whether the model is supported, gives the appliance its identity
/// towards the vkVM, and builds the states, properties, events, actions and scenes that its kind
/// (MieleApplianceKind) names. Its second half polls the appliance's state document and turns each
/// key into a state change (pushed, with its program event) or a property value (read by the vkVM).
class MieleDevice : public SingleDevice
{
  typedef SingleDevice inherited;

public:
  /// Language of the program names.
  enum Language : int {
    languageEnglish = 0,
    languageGerman = 1
  };

  /// Installs the scene settings of the kind; configureDevice creates the states, actions and the rest.
  MieleDevice(Vdc* vdc, MieleDeviceProperties properties, const MieleApplianceKind& kind);
  ~MieleDevice() override;

  // ---- identity and life cycle

  /// Always present.
  void checkPresence(PresenceCallback presenceResultHandler) override;
  std::string modelName() const override { return deviceModel; }
  std::string modelVersion() const override { return releaseVersion; }
  std::string hardwareGUID() const override;
  std::string hardwareModelGUID() const override { return hardwareModelGuid; }
  std::string oemModelGUID() const override;
  std::string vendorName() const override;
  std::string description() const override;
  /// Configures the device at once; never calls the callback. False: the model is not supported.
  bool identifyDevice(IdentifyDeviceCallback identifyCB) override;
  /// Starts the first poll and completes without waiting for it.
  void initializeDevice(StatusCallback completedCB, bool factoryReset) override;
  /// An appliance is always present, so it never disconnects itself: done gets false.
  void disconnect(bool forgetParams, DisconnectCallback disconnectCB) override;
  std::string deviceTypeIdentifier() const override { return "miele"; }
  /// The kind's icon, else the generic one.
  bool getDeviceIcon(std::string& icon, bool withData, const char* resolutionPrefix) const override;

  // ---- what the device classes supply

  /// What the kind names (program phase, actions, events, shared states and properties), then the
  /// common configuration: group, action output, the per-model configuration file and the
  /// operation-mode and remote-control states. False: the model is not supported. Subclasses create
  /// their own states and properties first, then return this.
  virtual bool configureDevice();
  /// Applies one key of the state document; subclasses take their own keys and hand on the others.
  virtual void handleStateValue(const std::string& key, JsonObjectPtr value);
  /// Walks a polled state document; a failed poll changes nothing.
  virtual void handleStateResponse(JsonObjectPtr document, ErrorPtr error);
  /// The program's name from the kind's table; none: no name.
  std::optional<std::string> programNameEnglish(int programId) const;
  std::optional<std::string> programNameGerman(int programId) const;

  // ---- polling

  /// Queues a poll of the state document, unless one is queued or running already.
  void pollState();
  /// Not off and not in standby; a mode without value counts as operating.
  bool isOperating();
  /// Operating, and the program id has a value when the device has that property.
  bool isReady();
  void updateProgramId(JsonObjectPtr value);
  /// From /etc/default/locale, read at every call; German when it does not say.
  Language readLanguage();

  // ---- reached by the actions and tests

  /// The gateway client of the device's vDC, through which every poll and command goes.
  MieleComm& getMieleComm() const;
  const std::string& getStateUrl() const { return stateUrl; }
  const std::string& getDeviceId() const { return deviceId; }
  DeviceStatePtr getOperationModeState() const { return operationModeState; }
  DeviceStatePtr getRemoteControlState() const { return remoteControlState; }
  DeviceStatePtr getDoorState() const { return doorState; }
  DeviceStatePtr getLightingState() const { return lightingState; }
  DeviceStatePtr getProgramPhaseState() const { return programPhaseState; }
  ValueDescriptorPtr getProgramIdProperty() const { return programIdProperty; }
  ValueDescriptorPtr getRemainingTimeProperty() const { return remainingTimeProperty; }
  ValueDescriptorPtr getStartTimeProperty() const { return startTimeProperty; }

  /// Path of the file that holds the language of the program names.
  static const char* const localeFilePath;

protected:
  /// The kVUID: name-based over "mieleApplicanceId::" and the appliance's id.
  void deriveKvUid();
  /// A label-only enumeration named like the state; each label's value is its position.
  static EnumValueDescriptorPtr addEnumValues(const char* name, TableRows<const char*> labels);
  /// A state of this device, added to the device's states.
  DeviceStatePtr addState(const char* stateId, const char* description, ValueDescriptorPtr value);
  /// A state whose value is addEnumValues of the labels.
  DeviceStatePtr addEnumState(const char* stateId, const char* description, TableRows<const char*> labels);

  void createOperationModeState();
  void createRemoteControlState();
  void createDoorState();
  void createLightingState();
  void createProgramIdProperty();
  void createRemainingTimeProperty();
  void createStartTimeProperty();
  /// MieleEventBit: "EvProgramFinished", "EvProgramFailure", "EvProgramStarted", created failure first.
  void createEvents(uint8_t mask);
  /// MieleActionBit: start, stop, delayed start, light on, light off, created in this order.
  void createActions(uint8_t mask);
  /// A numeric property of that unit and range, step 1, no default, added to the device's properties.
  ValueDescriptorPtr addNumericProperty(const char* name, UnitCode unit, double min, double max);

  /// Sets the label on the state; on a change logs the message with what and pushes.
  bool setStateLabel(DeviceStatePtr state, const std::string& label, const char* logFormat, const std::string& what);
  /// Removes the state's value; when it had one, logs the text (unless null) and pushes.
  bool invalidateState(DeviceStatePtr state, const char* logText);
  /// Removes the property's value; when it had one, logs the text.
  void invalidateProperty(ValueDescriptorPtr property, const char* logText);
  /// The value read as an integer; on a change logs the format with the value's JSON text.
  bool updateNumber(ValueDescriptorPtr target, JsonObjectPtr value, const char* logFormat);
  /// Element 0 of the value, in hundredths of a degree, as whole degrees; on a change logs the format
  /// with the new value. A value without element 0 leaves the target as it was.
  bool updateWholeDegrees(ValueDescriptorPtr target, JsonObjectPtr value, const char* logFormat);

  std::string deviceId;
  std::string deviceModel;            // empty until the configuration file was read
  std::string hardwareModelGuid;      // always empty
  std::string gtin;                   // from the configuration file
  std::string stateUrl;               // target of every poll and command
  std::string releaseVersion;
  std::string techType;               // white space removed when configured

  const MieleApplianceKind& kind;     // not owned; static data

  // null: the model does not have it
  DeviceStatePtr operationModeState;
  DeviceStatePtr remoteControlState;
  DeviceStatePtr doorState;
  DeviceStatePtr lightingState;
  DeviceStatePtr programPhaseState;
  ValueDescriptorPtr programIdProperty;
  ValueDescriptorPtr remainingTimeProperty;
  ValueDescriptorPtr startTimeProperty;

private:
  /// The program phase, the actions, the events and the shared states and properties of the kind.
  void createKindFeatures();
  /// While the device is not ready, invalidates the program phase and hands every key on (false);
  /// while it is ready, takes the "ProgramPhase" key (true).
  bool handleProgramPhase(const std::string& key, JsonObjectPtr value);
  void updateOperationMode(JsonObjectPtr value);
  /// "RemainingTime" and "StartTime": [hours, minutes] into minutes.
  void updateMinutes(ValueDescriptorPtr property, JsonObjectPtr value, const char* logFormat);
};

/// Element `index` of a JSON array as an integer; false (nothing read) when the value is no array,
/// is too short or holds null there. State documents from the gateway may lack any of it.
bool jsonArrayInt(JsonObjectPtr value, int index, int32_t& number);

} // namespace ruk
