#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "rukutils/error.hpp"
#include "rukutils/logger.hpp"
#include "rukutils/main_loop.hpp"
#include "rukvdc/vdc_common/api/vdc_api_connection.hpp"
#include "rukvdc/vdc_common/behaviours/channel_behaviour.hpp"
#include "rukvdc/vdc_common/behaviours/kv_behaviour.hpp"
#include "rukvdc/vdc_common/behaviours/output_behaviour.hpp"
#include "rukvdc/vdc_common/device/device_settings.hpp"
#include "rukvdc/vdc_common/device/kv_scene.hpp"
#include "rukvdc/vdc_common/device/model_features.hpp"
#include "rukvdc/vdc_common/device/scene_device_settings.hpp"
#include "rukvdc/vdc_common/host/kv_addressable.hpp"

/// An entity log line of the device (or any addressable entity), formatted only when the level is on.
#define DEVICE_LOG(entity, lvl, ...) \
  do { \
    if (LOGENABLED(lvl)) (entity).entityLog(lvl, __VA_ARGS__); \
  } while (0)

namespace ruk {

class VdcHost;
class Vdc;
class Device;
using DevicePtr = boost::intrusive_ptr<Device>;

/// Outcome of a device's identification: the identified device, or an error.
using IdentifyDeviceCallback = std::function<void(ErrorPtr error, Device* device)>;
/// Whether a device could be disconnected.
using DisconnectCallback = std::function<void(bool disconnected)>;

class DeviceConfigurationDescriptor;
using DeviceConfigurationDescriptorPtr = boost::intrusive_ptr<DeviceConfigurationDescriptor>;
using DeviceConfigurationList = std::vector<DeviceConfigurationDescriptorPtr>;

/// One configuration a device class offers ("configurationDescriptions"); its one property is the
/// description text.
class DeviceConfigurationDescriptor : public PropertyContainer
{
  typedef PropertyContainer inherited;

public:
  DeviceConfigurationDescriptor(const std::string& id, const std::string& description) :
    configurationId(id), configurationDescription(description) {}

  const std::string& getId() const { return configurationId; }

  int propertyCount(int domain, const PropertyDescriptorPtr& parentDescriptor) override;
  PropertyDescriptorPtr descriptorAt(int propIndex, int domain, const PropertyDescriptorPtr& parentDescriptor) override;
  bool accessValue(PropertyAccessMode mode, const ApiValuePtr& propValue,
    const PropertyDescriptorPtr& descriptor) override;

private:
  std::string configurationId;        // the element's name
  std::string configurationDescription;
};

/// Direction of dimming.
using VdcDimMode = int;
enum : int {
  dimModeDown = -1,
  dimModeStop = 0,
  dimModeUp = 1
};

/// A virtual device that a vDC presents to the vkVM: its link to the vDC, its behaviours (button
/// inputs, binary inputs, sensors, one output), its settings row with the scene table, identity and
/// model features, loading, saving and forgetting, its life cycle in the host, scene calls and dimming,
/// and the serializer through which every channel value reaches the hardware.
class Device : public KvAddressable
{
  typedef KvAddressable inherited;

public:
  /// Installs plain device settings; device classes replace them with setDeviceSettings.
  explicit Device(Vdc* vdc);
  /// Cancels the device's timers: nothing fires on a freed device.
  ~Device() override;

  Vdc& getVdc() const { return *ownerVdc; }
  /// The host of the device's vDC.
  VdcHost& getVdcHost() const;

  // ---- structure

  /// Installs the settings; null installs plain DeviceSettings.
  void setDeviceSettings(DeviceSettingsPtr newSettings);
  DeviceSettingsPtr getDeviceSettings() const { return settings; }
  /// The settings as scene settings; null for plain settings.
  SceneDeviceSettingsPtr getSceneDeviceSettings() const;
  /// Files the behaviour by its type: numbered, with a unique id, or as the one output.
  void addBehaviour(KvBehaviourPtr behaviour);
  const std::vector<KvBehaviourPtr>& getButtons() const { return buttonBehaviours; }
  const std::vector<KvBehaviourPtr>& getInputs() const { return inputBehaviours; }
  const std::vector<KvBehaviourPtr>& getSensors() const { return sensorBehaviours; }
  OutputBehaviourPtr getOutput() const { return outputBehaviour; }
  /// The zone of the settings.
  virtual uint16_t getZoneID();
  void setPrimaryGroup(int group) { primaryGroup = group; }
  int getPrimaryGroup() const { return primaryGroup; }
  bool getProgMode() const { return progMode; }
  /// The values captured before the last scene call; null before the first.
  KvScenePtr getUndoCapture() const { return undoCapture; }

  // ---- channels (through the output; 0 or null without one)

  int channelCount() const;
  ChannelBehaviourPtr channelAt(int index, bool pendingApplyOnly) const;
  ChannelBehaviourPtr channelOfType(ChannelType type, bool pendingApplyOnly) const;
  ChannelBehaviourPtr channelWithId(const std::string& id, bool pendingApplyOnly) const;
  bool needsToApplyChannels() const;

  // ---- texts and icons

  static int colorClassFromGroup(int group);
  /// The lowest member group 1..9 of the output, else the first button's, sensor's or binary
  /// input's group, mapped to a colour class; the primary group when that gives none.
  int iconColorClass() const;

  void setName(const std::string& name) override;
  std::string modelName() const override { return "vkVD - virtual device"; }
  std::string modelUID() const override;
  const char* entityType() const override { return "vkVD"; }
  std::string vendorName() const override;
  bool getDeviceIcon(std::string& icon, bool withData, const char* resolutionPrefix) const override;
  std::string getStatusText() const override;
  std::string description() const override;

  // ---- identification and life cycle

  /// Starts identifying the hardware. True: identified at once, no callback follows.
  virtual bool identifyDevice(IdentifyDeviceCallback identifyCB) = 0;
  /// Loads the settings row (with the scenes), the behaviours' rows and the settings preset files;
  /// whatever fails is logged and the rest still loads. The first failure.
  virtual ErrorPtr load();
  /// Base: completes at once without error.
  virtual void initializeDevice(StatusCallback completedCB, bool factoryReset);
  /// Writes the settings and behaviour rows that changed; a row that fails stays dirty for the next
  /// save, the others are still written. The first failure.
  [[nodiscard]] virtual ErrorPtr save();
  /// Deletes the settings and behaviour rows, all of them even when one fails. The first failure.
  virtual ErrorPtr forget();
  virtual bool isDirty();
  virtual void clearDirty();
  /// Base: removes the device from its vDC (and so from the host), then reports success.
  virtual void disconnect(bool forgetParams, DisconnectCallback disconnectCB);
  virtual std::string deviceTypeIdentifier() const { return "unspecified"; }
  virtual std::string deviceClass() const { return ""; }
  virtual uint32_t deviceClassVersion() const { return 0; }
  /// The output's answer, unless it leaves the feature undecided.
  virtual Tristate featureEnabled(ModelFeature feature);
  /// Sends the teach-in signal of the variant; base: cannot.
  virtual bool teachInSignal(int8_t variant) { (void)variant; return false; }
  virtual bool isSoftwareRemovable() const { return false; }
  /// Appends the type, primary group, behaviour types and one 'T'/'F' per model feature.
  virtual void addToModelUIDHash(std::string& hashInput);
  virtual std::string getConfigurationId() const { return ""; }
  virtual ErrorPtr setConfiguration(const std::string& configurationId);
  /// Fills the list with the configurations offered; base: none.
  virtual void getConfigurationDescriptions(DeviceConfigurationList& configurations, StatusCallback statusCB);

  void finishIdentification(IdentifyDeviceCallback identifyCB, ErrorPtr error, Device* device);
  void identificationSucceeded(IdentifyDeviceCallback identifyCB, Device* device);
  void identificationFailed(IdentifyDeviceCallback identifyCB, ErrorPtr error);
  /// Sends "announcedevice" naming the owning vDC; false when it could not be sent.
  bool announce(VdcApiResponseCallback responseHandler);
  /// Reports "vanish" to the vkVM (when announced), then disconnects.
  void hasVanished(bool forgetParams);
  void scheduleVanish(bool forgetParams, MicroSeconds delay);
  /// Applies the device's settings preset files ("devicesettings_<name>.csv").
  void loadSettingsFromFiles();

  // ---- scene calls, control values, dimming

  static SceneNumber mainSceneForArea(int area);
  static SceneNumber offSceneForArea(int area);
  void callScene(SceneNumber sceneNo, bool force);
  void undoScene(SceneNumber sceneNo);
  void setLocalPriority(SceneNumber sceneNo);
  void callSceneMin(SceneNumber sceneNo);
  void saveScene(SceneNumber sceneNo);
  /// Dims with the area and local-priority rules (skipped for a negative area); stops by itself
  /// after autoStopAfter.
  void dimChannelForArea(ChannelBehaviourPtr channel, VdcDimMode direction, int area, MicroSeconds autoStopAfter);

  /// True when the output changed channel values that must be applied; false without output.
  virtual bool processControlValue(const std::string& name, double value);
  /// Generic step dimming: one step of 300 ms worth of the channel's dim rate every 300 ms.
  virtual void dimChannel(ChannelBehaviourPtr channel, VdcDimMode direction);
  virtual void identify();
  /// False ends a scene call before any channel is touched.
  virtual bool prepareSceneCall(KvScenePtr scene) { (void)scene; return true; }
  /// Called after scene values were loaded into the channels; false skips their apply.
  virtual bool beginSceneApply(KvScenePtr scene) { (void)scene; return true; }
  virtual void runSceneActions(KvScenePtr scene, SimpleCallback done);
  virtual void cancelSceneActions();

  // ---- vDC API

  /// "setConfiguration", "x-ruk-removeDevice" and "x-ruk-teachInSignal"; anything else as every
  /// addressable entity does.
  ErrorPtr handleMethod(const VdcApiRequestPtr& request, const std::string& method, const ApiValuePtr& params) override;
  /// Scene calls, scene saving, undo, local priority, control values, dimming, channel values and
  /// identification; failures are only logged.
  void handleNotification(VdcApiConnectionPtr connection, const std::string& notification,
    ApiValuePtr params) override;
  /// The channel that "channel" (a type; 0 is the first channel) or else "channelId" names.
  ErrorPtr channelFromParams(ApiValuePtr params, ChannelBehaviourPtr& channel);

  // ---- property tree: the device's own rows, then its behaviours, channels, output, scenes, undo
  // state, model features and configurations. The device's own level is the one whose parent
  // descriptor is the root of the device's object; a device class appends its rows there through
  // chainedDescriptorAt<Device>, with markers of its own, and hands every other level to Device.

  int propertyCount(int domain, const PropertyDescriptorPtr& parentDescriptor) override;
  PropertyDescriptorPtr descriptorAt(int propIndex, int domain, const PropertyDescriptorPtr& parentDescriptor) override;
  PropertyDescriptorPtr descriptorNamed(const std::string& propMatch, int& startIndex, int domain,
    PropertyAccessMode mode, const PropertyDescriptorPtr& parentDescriptor) override;
  PropertyContainerPtr subContainer(PropertyDescriptorPtr& descriptor, int& domain) override;
  /// Reading "configurationDescriptions" first fetches the configurations.
  void prepareAccess(PropertyAccessMode mode, PropertyDescriptorPtr descriptor, StatusCallback prepared) override;
  void finishAccess(PropertyAccessMode mode, const PropertyDescriptorPtr& descriptor) override;
  bool accessValue(PropertyAccessMode mode, const ApiValuePtr& propValue,
    const PropertyDescriptorPtr& descriptor) override;
  /// A zone beyond 16 bits is refused rather than cut.
  ErrorPtr checkWriteValue(PropertyAccessMode mode, const ApiValuePtr& propValue,
    const PropertyDescriptorPtr& descriptor) override;

  /// A changed scene written through the property tree goes into the scene table; a written
  /// "channelStates" is applied once, after all its channels were stored.
  ErrorPtr propertyWritten(PropertyAccessMode mode, const PropertyDescriptorPtr& descriptor, int domain,
    const PropertyContainerPtr& container) override;

  // ---- apply and update serializer

  /// Writes the pending channel values; applied runs when they are on the hardware, or at once when
  /// the request is superseded or not served. modeChange passes even while the output is disabled.
  void requestApplyingChannels(SimpleCallback applied, bool forDimming, bool modeChange = false);
  /// Re-reads the channel values; updated runs once they are current.
  void requestUpdatingChannels(SimpleCallback updated);
  /// Calls back once no apply is running.
  void waitForApplyComplete(SimpleCallback applyComplete);
  bool isApplying() const { return applyRunning; }
  bool isUpdating() const { return updateRunning; }

  /// Writes every channel that needs applying to the hardware, then calls done exactly once, on the
  /// main loop. Base: nothing to write.
  virtual void applyChannelValues(SimpleCallback done, bool forDimming);
  /// Reads the channel values back from the hardware, then calls done exactly once, on the main loop.
  virtual void syncChannelValues(SimpleCallback done);

  // ---- markers of the device's property levels that writes are recognised by

  static char channelListKey;         // "channelDescriptions", "channelSettings", "channelStates" and elements
  static char sceneListKey;           // "scenes" and its elements

protected:
  Vdc* ownerVdc;                      // back pointer; the vDC outlives its devices' membership
  std::vector<KvBehaviourPtr> buttonBehaviours;   // owned, in order of addition
  std::vector<KvBehaviourPtr> inputBehaviours;    // owned, in order of addition
  std::vector<KvBehaviourPtr> sensorBehaviours;   // owned, in order of addition
  OutputBehaviourPtr outputBehaviour; // owned; null without output
  DeviceSettingsPtr settings;         // owned; never null after construction
  bool progMode = false;
  KvScenePtr undoCapture;             // owned; values from before the last scene call
  int primaryGroup = 8;
  DeviceConfigurationList configurationList;   // filled only while "configurationDescriptions" is read

private:
  void addToList(std::vector<KvBehaviourPtr>& list, KvBehaviourPtr behaviour);
  /// Buttons, binary inputs, sensors, then the output.
  void forEachBehaviour(const std::function<void(KvBehaviour&)>& action);

  // property tree
  const std::vector<KvBehaviourPtr>* behaviourList(const PropertyDescriptorPtr& listDescriptor) const;
  int elementCount(const PropertyDescriptorPtr& listDescriptor);
  bool accessDeviceValue(PropertyAccessMode mode, ApiValuePtr propValue, size_t field);

  // notifications
  ErrorPtr notifiedSceneCall(const std::string& notification, ApiValuePtr params, bool& handled);
  ErrorPtr notifiedControlValue(ApiValuePtr params);
  ErrorPtr notifiedDimming(ApiValuePtr params);
  ErrorPtr notifiedChannelValue(ApiValuePtr params);

  // scene call steps
  void callSceneApply(OutputBehaviourPtr output, KvScenePtr scene);
  void sceneValuesApplied(KvScenePtr scene);
  void sceneActionsComplete(KvScenePtr scene);
  void saveSceneValuesCaptured(KvScenePtr scene);
  void updateSceneIfDirty(KvScenePtr scene);
  void dimAutostop(ChannelBehaviourPtr channel);
  void dimStep(ChannelBehaviourPtr channel, double increment, MicroSeconds now);
  void dimStepApplied(ChannelBehaviourPtr channel, MicroSeconds nextStepTime, double increment);

  // serializer steps
  void startApply(bool forDimming);
  void hardwareApplyDone(unsigned serial);
  void hardwareUpdateDone(unsigned serial);
  void applyingChannelsComplete();
  bool checkForReapply();
  void endUpdatingChannels();
  void serializerWatchdog();
  static void forkDoneCB(SimpleCallback first, SimpleCallback added);

  TimerTicket dimAutoStopTicket = 0;  // auto-stop of area dimming
  VdcDimMode dimModeNow = dimModeStop;   // direction last started by area dimming
  ChannelBehaviourPtr dimChannelNow;  // channel last dimmed by area dimming
  TimerTicket dimStepTicket = 0;      // next generic dim step
  bool dimmingActive = false;         // generic dimming runs
  uint8_t lastDimArea = 0;            // area of the last area dimming
  VdcDimMode lastAreaDimMode = dimModeStop;   // direction of the last area dimming
  TimerTicket vanishTicket = 0;       // scheduled vanish

  SimpleCallback applyDoneCallback;   // of the running or pending apply
  SimpleCallback applyWaiter;         // installed by waitForApplyComplete
  bool applyRunning = false;          // an apply runs or is postponed behind an update
  int missedApplies = 0;              // requests that came while an apply or update ran
  SimpleCallback updateDoneCallback;  // of the running update
  bool updateRunning = false;         // a read-back from the hardware runs
  TimerTicket watchdogTicket = 0;     // shared by apply and update
  unsigned hardwareSerial = 0;        // numbers hardware operations, so a late completion is known
  unsigned pendingApplySerial = 0;    // of the hardware write in progress; 0: none
  unsigned pendingUpdateSerial = 0;   // of the hardware read-back in progress; 0: none
};

} // namespace ruk
