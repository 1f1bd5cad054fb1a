#pragma once

#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "rukutils/error.hpp"
#include "rukutils/main_loop.hpp"
#include "rukutils/persistent_params.hpp"
#include "rukvdc/vdc_common/api/vdc_api_connection.hpp"
#include "rukvdc/vdc_common/device/model_features.hpp"
#include "rukvdc/vdc_common/host/device.hpp"
#include "rukvdc/vdc_common/host/kv_addressable.hpp"

namespace ruk {

class VdcHost;
class Vdc;
using VdcPtr = boost::intrusive_ptr<Vdc>;

/// What one device collection asks of a connector; the bits are the connector's to interpret.
enum RescanFlags : int {
  rescanIncremental = 0x01,
  rescanNormal = 0x02,
  rescanExhaustive = 0x04,
  rescanClearSettings = 0x08
};

enum HostEvent : int;   // declared with the host

/// Failures of a vDC's device handling.
class VdcError : public ErrorClass<VdcError>
{
public:
  enum : ErrorCode {
    noDevice = 1,           // identification ended without a device
    alreadyCollecting = 3
  };

  using ErrorClass::ErrorClass;

  static const char* domain() { return "DeviceClass"; }
};

/// The container of the devices of one foreign technology, one instance per gateway or account. A
/// connector subclasses it with its class identifier, model suffix and device scan.
class Vdc : public PersistentParams, public KvAddressable
{
  typedef KvAddressable inherited;

public:
  /// Registers nothing yet: the program calls addVdcToVdcHost once the object is built.
  Vdc(int instanceNumber, VdcHost* vdcHost);
  ~Vdc() override;

  // ---- persistence (table "VdcSettings", one row per vDC keyed by its kVUID text)

  const char* sqlTableName() override;
  size_t fieldCount() override;
  const ColumnSpec* fieldAt(size_t index) override;
  void readRow(sqlite3pp::query::iterator& row, int& index, uint64_t* commonFlags) override;
  void bindRow(sqlite3pp::statement& statement, int& index, const char* parentIdentifier,
    uint64_t commonFlags) override;

  /// The settings row, then the preset files; a load failure is logged and returned.
  ErrorPtr load();
  /// A failed write leaves the row dirty for the next save.
  [[nodiscard]] ErrorPtr save();
  ErrorPtr forget();
  void loadSettingsFromFiles();

  // ---- what a connector supplies or may change

  /// Base: completes at once without error.
  virtual void initialize(StatusCallback completedCB, bool factoryReset);
  virtual const char* vdcClassId() const = 0;
  /// True keeps the vDC unannounced while it holds no device.
  virtual bool invisibleWhenEmpty() { return false; }
  virtual bool dynamicDefinitions() { return false; }
  /// The RescanFlags bits that "scanDevices" can make use of.
  virtual int rescanModes() const { return 0; }
  virtual void handleGlobalEvent(HostEvent event) { (void)event; }
  virtual void removeDevices(bool forget);
  virtual void setLearnMode(bool enableLearning, bool disableProximityCheck, Tristate onlyEstablish);
  virtual void removeDevice(DevicePtr device, bool forget);
  virtual std::string vdcModelSuffix() const = 0;
  virtual std::string vdcModelVersion() const { return std::string(); }
  /// Scans for devices and calls completedCB when done; may complete at once and add devices later.
  virtual void scanForDevices(StatusCallback completedCB, RescanFlags flags) = 0;

  // ---- KvAddressable

  std::string getName() const override;
  void setName(const std::string& name) override;
  ErrorPtr handleMethod(const VdcApiRequestPtr& request, const std::string& method, const ApiValuePtr& params) override;
  std::string modelName() const override;
  std::string modelVersion() const override;
  std::string modelUID() const override;
  const char* entityType() const override { return "vDC"; }
  std::string hardwareVersion() const override { return std::string(); }
  std::string hardwareGUID() const override { return std::string(); }
  std::string oemGUID() const override { return std::string(); }
  std::string vendorName() const override;
  bool getDeviceIcon(std::string& icon, bool withData, const char* resolutionPrefix) const override;
  std::string description() const override;
  std::string getStatusText() const override;

  // ---- PropertyContainer

  int propertyCount(int domain, const PropertyDescriptorPtr& parentDescriptor) override;
  PropertyDescriptorPtr descriptorAt(int propIndex, int domain, const PropertyDescriptorPtr& parentDescriptor) override;
  PropertyDescriptorPtr descriptorNamed(const std::string& propMatch, int& startIndex, int domain,
    PropertyAccessMode mode, const PropertyDescriptorPtr& parentDescriptor) override;
  PropertyContainerPtr subContainer(PropertyDescriptorPtr& descriptor, int& domain) override;
  bool accessValue(PropertyAccessMode mode, const ApiValuePtr& propValue,
    const PropertyDescriptorPtr& descriptor) override;

  // ---- identity and registration

  /// Derives the kVUID and registers the vDC with its host.
  void addVdcToVdcHost();
  /// The name-based kVUID of "<class id>.<instance>" in the host's kVUID as name space.
  void deriveKvUid();
  std::string vdcInstanceId() const;
  int getInstanceNumber() const { return instanceNumber; }
  /// The host that holds this vDC.
  VdcHost& getVdcHost() const { return *ownerHost; }
  const char* dataDirectory() const;
  ErrorPtr getVdcErr() const { return vdcErr; }
  void setVdcErr(ErrorPtr error) { vdcErr = error; }

  // ---- devices

  size_t numDevices() const { return devices.size(); }
  /// The devices in the order they were added.
  const std::vector<DevicePtr>& getDevices() const { return devices; }

  /// Runs scanForDevices unless the vDC failed to initialise or already collects.
  void collectDevices(StatusCallback completedCB, RescanFlags flags);
  void setRecollectInterval(MicroSeconds interval, RescanFlags mode);
  void scheduleRecollect(RescanFlags mode, MicroSeconds delay);

  /// Asks the device to identify itself, retrying maxRetries times retryDelay apart.
  void identifyDevice(DevicePtr device, IdentifyDeviceCallback identifyCB, int maxRetries, MicroSeconds retryDelay);
  /// For devices that identify at once; true when the host took the device.
  bool addDeviceIfIdentified(DevicePtr device);
  void identifyAndAddDevice(DevicePtr device, StatusCallback completedCB, int maxRetries, MicroSeconds retryDelay);
  /// One device after the other, addDelay apart.
  void identifyAndAddDevices(std::list<DevicePtr> devicesToAdd, StatusCallback completedCB, int maxRetries,
    MicroSeconds retryDelay, MicroSeconds addDelay);

protected:
  VdcHost* ownerHost;                 // back pointer; the host owns the vDC
  int instanceNumber;                 // distinguishes vDCs of one class in a host
  int vdcFlags = 0;                   // persisted for connectors
  uint16_t defaultZoneID = 0;         // persisted; property "zoneID"
  std::vector<DevicePtr> devices;     // owned (with the host), in order of addition

private:
  void vdcCollected(StatusCallback completedCB, ErrorPtr error);
  void armRecollectTimer();
  void initiateRecollect(RescanFlags mode);
  void identifyDeviceResult(DevicePtr device, IdentifyDeviceCallback identifyCB, int maxRetries,
    MicroSeconds retryDelay, ErrorPtr error, Device* identified);
  void addIdentifiedDevice(DevicePtr device);
  void startPairing(VdcApiRequestPtr request, MicroSeconds timeout, Tristate onlyEstablish,
    bool disableProximityCheck);
  /// Ends a pairing of this vDC that still waits: its time-out is cancelled, its request answered.
  void abortPairing();
  void pairingTimedOut();
  void pairingResult(VdcApiRequestPtr request, bool learnIn, ErrorPtr error);
  void answerPairing(ErrorPtr status);

  TimerTicket pairingTicket = 0;      // pairing time-out; 0 when none
  VdcApiRequestPtr pairingRequest;    // the "pair" request still waiting for its answer
  MicroSeconds recollectInterval = 0; // 0: no periodic re-collection
  RescanFlags recollectMode = rescanIncremental;
  TimerTicket recollectTicket = 0;
  bool collecting = false;            // a collection runs
  ErrorPtr vdcErr;                    // outcome of initialize, set by the host
};

} // namespace ruk
