#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <string>

#include "rukutils/error.hpp"
#include "rukutils/kv_param_store.hpp"
#include "rukutils/main_loop.hpp"
#include "rukutils/persistent_params.hpp"
#include "rukvdc/vdc_common/api/api_value.hpp"
#include "rukvdc/vdc_common/api/vdc_api_connection.hpp"
#include "rukvdc/vdc_common/api/vdc_api_server.hpp"
#include "rukvdc/vdc_common/dnssd/discoverable_host.hpp"
#include "rukvdc/vdc_common/host/device.hpp"
#include "rukvdc/vdc_common/host/kv_addressable.hpp"
#include "rukvdc/vdc_common/host/kv_uid.hpp"
#include "rukvdc/vdc_common/host/vdc.hpp"

namespace ruk {

class ButtonBehaviour;
class ValueSource;

class VdcHost;
using VdcHostPtr = boost::intrusive_ptr<VdcHost>;

/// Events the host reports to its vDCs and its event monitor.
enum HostEvent : int {
  activitySignal = 0,
  descriptionChanged = 1,
  networkReconnected = 2,
  networkLost = 3,
  vkvmSessionStarted = 4,
  vkvmSessionEnded = 5,
  vdcsInitialized = 6,
  devicesCollected = 7,
  devicesInitialized = 8
};

/// A device was paired (learnIn) or unpaired, or pairing failed.
using LearnCallback = std::function<void(bool learnIn, ErrorPtr error)>;
/// A user acted on a device: regularly (a click, an input change) or to identify it.
using DeviceUserActionCallback = std::function<void(DevicePtr device, bool regular)>;
using VdcHostEventCallback = std::function<void(HostEvent event)>;

/// The targets of one notification that belong to one vDC (none for targets that are not devices).
struct NotificationGroup
{
  VdcPtr vdc;
  std::list<KvAddressablePtr> members;   // in the order they were added
};
/// All targets of one notification, grouped by vDC in the order the first of each was added.
using NotificationAudience = std::list<NotificationGroup>;

/// The root entity of a daemon: holds every vDC and device, keeps the one session with the vkVM,
/// routes its requests, announces the vDCs and devices, stores its own settings and owns the parameter
/// store that every persistent object writes into. One per process.
class VdcHost : public KvAddressable, public PersistentParams, public AddressableHost, public DiscoverableHost
{
  typedef KvAddressable inherited;
  friend class Vdc;

public:
  using VdcMap = std::map<KvUid, VdcPtr>;
  using DeviceMap = std::map<KvUid, DevicePtr>;

  /// Reads the MAC of the first non-loopback interface and becomes the shared host.
  VdcHost();
  ~VdcHost() override;

  /// The shared host; null before one was constructed.
  static VdcHostPtr hostInstance();

  KvParamStore& paramStore() { return hostParamStore; }
  /// A new null value in the API server's encoding (JSON without server), for values built outside a
  /// request.
  ApiValuePtr newApiValue();
  VdcApiConnectionPtr getSessionConnection() override { return sessionConnection; }
  bool hasSession() const { return sessionConnection != nullptr; }
  /// Hands the event to every vDC, then to the event monitor.
  void postEvent(HostEvent event);
  void setEventMonitor(VdcHostEventCallback monitor) { eventMonitor = std::move(monitor); }

  // ---- identity options, set before prepareForVdcs

  /// An interface name reads that interface's MAC (0 when it has none); an external kVUID is used
  /// instead of the derived one and never stored.
  void setIdMode(KvUidPtr externalKvUid, const std::string& ifNameForMac);
  void setNetworkInterfaceForConnectivity(const std::string& ifName) { connectivityIfName = ifName; }
  void setProductName(const std::string& name) { productName = name; }
  void setProductVersion(const std::string& version) { productVersion = version; }
  void setDeviceId(const std::string& id) { deviceId = id; }
  void setDescriptionTemplate(const std::string& text) { descriptionTemplate = text; }
  void setVdcModelNameTemplate(const std::string& text) { vdcModelNameTemplate = text; }
  std::string getDeviceId() const { return deviceId; }
  std::string getVdcModelNameTemplate() const { return vdcModelNameTemplate; }

  /// The program creates the server; the host installs its handlers and starts it in initialize.
  void setVdcApiServer(VdcApiServerPtr server) { vdcApiServer = server; }

  // ---- directories: a non-empty path always ends with "/"

  void setIconDir(const char* dir);
  const char* getIconDir() override { return iconDir.c_str(); }
  void setDataDirectory(const char* dir);
  const char* dataDirectory() const { return dataDir.c_str(); }
  void setConfigDir(const char* dir);
  const char* getConfigDir() const { return configDir.c_str(); }

  // ---- store and settings

  /// Opens the parameter store and settles the kVUID and settings; once, before any vDC exists.
  void prepareForVdcs(bool factoryReset);
  ErrorPtr loadAndFixKvUid();
  std::string paramStorePath() const;
  /// Writes the settings row when it changed; a failed write leaves it dirty for the next save.
  [[nodiscard]] ErrorPtr save();
  ErrorPtr forget();
  void loadSettingsFromFiles();

  const char* sqlTableName() override;
  size_t fieldCount() override;
  const ColumnSpec* fieldAt(size_t index) override;
  void readRow(sqlite3pp::query::iterator& row, int& index, uint64_t* commonFlags) override;
  void bindRow(sqlite3pp::statement& statement, int& index, const char* parentIdentifier,
    uint64_t commonFlags) override;

  // ---- texts that describe the host

  std::string modelName() const override;
  std::string modelVersion() const override { return productVersion; }
  std::string modelUID() const override;
  const char* entityType() const override { return "vDChost"; }
  std::string hardwareVersion() const override { return std::string(); }
  std::string hardwareGUID() const override { return std::string(); }
  std::string oemGUID() const override { return std::string(); }
  std::string vendorName() const override;
  std::string configURL() const override { return std::string(); }
  std::string description() const override;
  /// The name under which the host is published and shown in the start banner.
  std::string publishedDescription() const override;
  SocketCommPtr apiServerSocket() const override { return vdcApiServer; }
  std::string kvUidText() const override { return kvUid.getString(); }
  /// A changed name is marked for saving and reported as descriptionChanged.
  void setName(const std::string& name) override;

  // ---- properties

  int propertyCount(int domain, const PropertyDescriptorPtr& parentDescriptor) override;
  PropertyDescriptorPtr descriptorAt(int propIndex, int domain, const PropertyDescriptorPtr& parentDescriptor) override;
  PropertyDescriptorPtr descriptorNamed(const std::string& propMatch, int& startIndex, int domain,
    PropertyAccessMode mode, const PropertyDescriptorPtr& parentDescriptor) override;
  PropertyContainerPtr subContainer(PropertyDescriptorPtr& descriptor, int& domain) override;
  bool accessValue(PropertyAccessMode mode, const ApiValuePtr& propValue,
    const PropertyDescriptorPtr& descriptor) override;
  /// Fills the object with the value sources of all devices.
  bool createValueSourcesList(ApiValuePtr value);
  ValueSource* getValueSource(const std::string& valueSourceId);

  // ---- initialisation, running phase and device management

  /// Starts the API server and initialises every vDC; completedCB gets the API server's start error,
  /// otherwise no error (a failing vDC is recorded in the vDC).
  virtual void initialize(StatusCallback completedCB, bool factoryReset);
  /// Connectivity test now, periodic task from 1 s on.
  void startRunning();
  /// Writes every dirty setting of the host, its vDCs and devices; the periodic task does it when the
  /// API is quiet, and a daemon that ends does it once more so that nothing acknowledged is lost.
  void saveAll();
  /// Collects from every vDC, then initialises the collected devices. Ignored while a collection runs.
  void collectDevices(StatusCallback completedCB, RescanFlags mode);
  /// Registers (or replaces) a vDC under its kVUID.
  void addVdc(VdcPtr vdc);
  /// False for null and for a kVUID already registered.
  bool addDevice(DevicePtr device);
  void removeDevice(DevicePtr device, bool forget);
  /// A usable IPv4 address on the connectivity interface; reports changes.
  bool isNetworkConnected() override;
  uint32_t getIpV4Address() const;

  const VdcMap& getVdcs() const { return vdcs; }
  const DeviceMap& getDevices() const { return devices; }
  bool isCollecting() const { return collecting; }

  // ---- learning and user actions

  void startLearning(LearnCallback learnHandler, bool disableProximityCheck);
  void stopLearning();
  void reportLearnEvent(bool learnIn, ErrorPtr error);
  bool isLearning() const { return learningMode; }
  void setUserActionMonitor(DeviceUserActionCallback monitor) { userActionMonitor = std::move(monitor); }
  /// True when the action was consumed (by the monitor, or as an identification).
  bool signalDeviceUserAction(Device& device, bool regular);
  void checkForLocalClickHandling(ButtonBehaviour& button, int clickType);

  // ---- vkVM session and routing

  ErrorPtr handleMethod(const VdcApiRequestPtr& request, const std::string& method, const ApiValuePtr& params) override;
  void handleNotification(VdcApiConnectionPtr connection, const std::string& notification,
    ApiValuePtr params) override;
  /// Sends a method call (with a response handler) or notification in the session; false without one.
  bool sendApiRequest(const std::string& method, ApiValuePtr params,
    VdcApiResponseCallback responseHandler) override;
  /// Records vDC API traffic.
  void signalActivity();
  /// The host, a device or a vDC with that kVUID, in this order; null when none.
  KvAddressablePtr addressableForKvUid(const KvUid& kvUid);
  /// "vdc:<class id>[:<instance>]" names a vDC; anything else nothing.
  KvAddressablePtr addressableForItemSpec(const std::string& itemSpec);

  // ---- announcing

  /// Starts announcing when a session exists, no collection runs and nothing is pending.
  void startAnnouncing();
  /// Forgets every announcement.
  void resetAnnouncing();

protected:
  virtual void handleClickLocally(ButtonBehaviour& button, int clickType);

  // session and routing steps
  void vdcApiConnectionStatusHandler(VdcApiConnectionPtr connection, ErrorPtr& status);
  void vdcApiRequestHandler(const VdcApiConnectionPtr& connection, const VdcApiRequestPtr& request,
    const std::string& method, const ApiValuePtr& params);
  ErrorPtr helloHandler(VdcApiRequestPtr request, ApiValuePtr params);
  ErrorPtr byeHandler(VdcApiRequestPtr request, ApiValuePtr params);
  ErrorPtr handleMethodForParams(const VdcApiRequestPtr& request, const std::string& method, const ApiValuePtr& params);
  ErrorPtr removeHandler(VdcApiRequestPtr request, DevicePtr device);
  void removeResultHandler(DevicePtr device, VdcApiRequestPtr request, bool disconnected);
  ErrorPtr handleNotificationForParams(VdcApiConnectionPtr connection, const std::string& notification,
    ApiValuePtr params);
  void addTargetToAudience(NotificationAudience& audience, KvAddressablePtr target);
  ErrorPtr addToAudienceByKvUid(NotificationAudience& audience, const KvUid& kvUid);
  ErrorPtr addToAudienceByItemSpec(NotificationAudience& audience, const std::string& itemSpec);
  void addToAudienceByZoneAndGroup(NotificationAudience& audience, int zoneId, int group);
  void deliverToAudience(NotificationAudience& audience, VdcApiConnectionPtr connection,
    const std::string& notification, ApiValuePtr params);
  void endSession();
  void cancelHelloDeadline(const VdcApiConnectionPtr& connection);
  /// Closes a connection that has not opened a session in time.
  void helloTimedOut(VdcApiConnectionPtr connection);

  // announcing steps
  void announceNext();
  void announceResultHandler(KvAddressablePtr entity, VdcApiRequestPtr request, ErrorPtr& error,
    ApiValuePtr result);
  bool announceVdc(VdcPtr vdc, MicroSeconds now);
  bool announceDevice(DevicePtr device, MicroSeconds now);
  bool needsAnnouncement(KvAddressable& entity, MicroSeconds now);
  void armAnnounceTimer(MicroSeconds delay);
  void armRetryUnlessSessionEnded(bool hadSession);

  // initialisation and collection steps
  void initializeNextVdc(StatusCallback completedCB, bool factoryReset, VdcMap::iterator position);
  void vdcInitialized(StatusCallback completedCB, bool factoryReset, VdcMap::iterator position, ErrorPtr error);
  void collectFromNextVdc(StatusCallback completedCB, RescanFlags mode, VdcMap::iterator position);
  void vdcCollected(StatusCallback completedCB, RescanFlags mode, VdcMap::iterator position, ErrorPtr error);
  /// Initialises the first device whose kVUID lies behind `after` (from the first device when
  /// `fromStart`), so a device removed meanwhile cannot derail the walk.
  void initializeNextDevice(StatusCallback completedCB, bool fromStart, KvUid after);
  void deviceInitialized(StatusCallback completedCB, KvUid initialized, ErrorPtr error);
  void periodicTask(MicroSeconds now);
  /// True when the store is open; otherwise tries to open it again and reports the first failure.
  bool paramStoreUsable();
  /// When the store opens only after the start, a host row stored in it that this run could not
  /// load is kept instead of being replaced by the defaults.
  void keepUnloadedHostSettings();

  bool externalKvUid = false;         // the kVUID comes from outside and is never stored
  bool storedKvUidFound = false;      // the settings row carried a kVUID
  bool storePrepared = false;         // prepareForVdcs has tried to open the store
  bool hostSettingsLoaded = false;    // the settings row was read (or found absent) from an open store
  bool storeFailureReported = false;  // "cannot be saved" logged since the store was last usable
  bool saveFailureReported = false;   // the last periodic save had failures, and they were logged
  uint64_t mac;                       // source of the derived kVUID; 0 = none
  std::string connectivityIfName;     // empty: the first non-loopback interface
  DeviceMap devices;                  // owned (shared with their vDCs)
  KvParamStore hostParamStore;        // embedded; every persistent object of the daemon writes here
  std::string iconDir;
  std::string dataDir;
  std::string configDir;
  std::string productName;
  std::string productVersion;
  std::string deviceId;
  std::string descriptionTemplate;
  std::string vdcModelNameTemplate;
  bool collecting = false;
  bool walkingDevices = false;        // the device walk of a collection runs
  KvUid walkPosition;                 // of the device the walk initialises last; valid while walking
  TimerTicket announceTicket = 0;
  TimerTicket periodicTaskTicket = 0;
  MicroSeconds lastActivity = 0;
  MicroSeconds lastPeriodicRun = 0;
  bool learningMode = false;
  LearnCallback learnHandler;
  bool networkConnected = true;
  DeviceUserActionCallback userActionMonitor;
  VdcHostEventCallback eventMonitor;
  int maxApiVersion = 0;              // 0: the highest version this framework speaks
  KvUid connectedVkvm;                // of the last vkVM that opened a session
  VdcApiConnectionPtr sessionConnection;   // null: no session
  VdcMap vdcs;                        // owned
  VdcApiServerPtr vdcApiServer;       // owned; null when the program made none
  std::list<VdcApiConnectionPtr> apiConnections;   // open connections that carry our request handler
  std::map<VdcApiConnectionPtr, TimerTicket> helloDeadlines;   // connections that have not opened a session yet
};

} // namespace ruk
