#pragma once

// A vDC and a device for tests of the host and of device containers: every hook they offer the host
// is recorded, and identification, initialisation and scanning can be made to complete at once, later
// (when the test says so) or with an error.

#include <string>
#include <vector>

#include "rukvdc/vdc_common/host/device.hpp"
#include "rukvdc/vdc_common/host/vdc.hpp"
#include "rukvdc/vdc_common/host/vdc_host.hpp"

namespace ruk {

class TestVdc;
using TestVdcPtr = boost::intrusive_ptr<TestVdc>;

/// A vDC whose initialisation and device scan the test drives.
class TestVdc : public Vdc
{
public:
  TestVdc(VdcHost& host, int instance, const std::string& classId = "Test_Container") :
    Vdc(instance, &host), classId(classId)
  {
  }

  const char* vdcClassId() const override { return classId.c_str(); }
  std::string vdcModelSuffix() const override { return "Test"; }
  bool invisibleWhenEmpty() override { return invisible; }
  bool isPublic() const override { return isPublicVdc; }

  void initialize(StatusCallback completedCB, bool factoryReset) override
  {
    initializeCalls++;
    lastFactoryReset = factoryReset;
    if (completedCB) completedCB(initializeError);
  }

  /// Completes at once unless holdScan is set; then completeScan finishes it.
  void scanForDevices(StatusCallback completedCB, RescanFlags flags) override
  {
    scanFlags.push_back(flags);
    if (holdScan) {
      pendingScan = completedCB;
      return;
    }
    if (completedCB) completedCB(scanError);
  }

  void completeScan(ErrorPtr error = ErrorPtr())
  {
    StatusCallback callback = pendingScan;
    pendingScan = nullptr;
    if (callback) callback(error);
  }

  void setLearnMode(bool enableLearning, bool disableProximityCheck, Tristate onlyEstablish) override
  {
    learnModeCalls.push_back({enableLearning, disableProximityCheck, onlyEstablish});
  }

  void handleGlobalEvent(HostEvent event) override { events.push_back(event); }

  /// The device list as the host and the vkVM see it, appended like a connector does.
  void appendDevice(DevicePtr device) { devices.push_back(device); }

  struct LearnModeCall
  {
    bool enableLearning;
    bool disableProximityCheck;
    Tristate onlyEstablish;
  };

  std::string classId;
  bool invisible = false;
  bool isPublicVdc = true;
  bool holdScan = false;
  ErrorPtr initializeError;
  ErrorPtr scanError;
  StatusCallback pendingScan;
  int initializeCalls = 0;
  bool lastFactoryReset = false;
  std::vector<RescanFlags> scanFlags;
  std::vector<LearnModeCall> learnModeCalls;
  std::vector<HostEvent> events;
};

class TestDevice;
using TestDevicePtr = boost::intrusive_ptr<TestDevice>;

/// A device whose kVUID is derived from a name (so tests can make duplicates) and whose life-cycle
/// hooks are counted.
class TestDevice : public Device
{
public:
  TestDevice(Vdc& vdc, const std::string& deviceName) : Device(&vdc)
  {
    kvUid.deriveFromName(deviceName, vdc.getKvUid());
    initializeName(deviceName);
    liveCount()++;
  }
  ~TestDevice() override { liveCount()--; }

  /// Number of test devices alive in this process.
  static int& liveCount()
  {
    static int count = 0;
    return count;
  }

  std::string modelName() const override { return "test device"; }
  std::string modelUID() const override { return "test-model"; }
  std::string description() const override { return announceStatusText(); }
  bool isPublic() const override { return isPublicDevice; }
  uint16_t getZoneID() override { return zoneID; }

  /// Instant unless identifyLater is set; failures answer through the callback.
  bool identifyDevice(IdentifyDeviceCallback identifyCB) override
  {
    identifyCalls++;
    if (Error::notOK(identifyError)) {
      if (identifyCB) identifyCB(identifyError, nullptr);
      return false;
    }
    if (identifyLater) {
      pendingIdentify = identifyCB;
      return false;
    }
    return true;
  }

  /// Finishes an identification held back by identifyLater.
  void completeIdentify(ErrorPtr error, Device* identified)
  {
    IdentifyDeviceCallback callback = pendingIdentify;
    pendingIdentify = nullptr;   // it holds this device
    if (callback) callback(error, identified);
  }

  ErrorPtr load() override
  {
    loadCalls++;
    return ErrorPtr();
  }
  ErrorPtr save() override
  {
    saveCalls++;
    return ErrorPtr();
  }
  ErrorPtr forget() override
  {
    forgetCalls++;
    return ErrorPtr();
  }

  /// Completes at once unless holdInitialize is set; then completeInitialize finishes it.
  void initializeDevice(StatusCallback completedCB, bool factoryReset) override
  {
    (void)factoryReset;
    initializeCalls++;
    if (holdInitialize) {
      pendingInitialize = completedCB;
      return;
    }
    if (completedCB) completedCB(initializeError);
  }

  void completeInitialize(ErrorPtr error = ErrorPtr())
  {
    StatusCallback callback = pendingInitialize;
    pendingInitialize = nullptr;
    if (callback) callback(error);
  }

  void disconnect(bool forgetParams, DisconnectCallback disconnectCB) override
  {
    disconnectCalls++;
    if (refuseDisconnect) {
      if (disconnectCB) disconnectCB(false);
      return;
    }
    Device::disconnect(forgetParams, disconnectCB);
  }

  void handleNotification(VdcApiConnectionPtr connection, const std::string& notification,
    ApiValuePtr params) override
  {
    notifications.push_back(notification);
    Device::handleNotification(connection, notification, params);
  }

  bool isPublicDevice = true;
  uint16_t zoneID = 0;
  bool identifyLater = false;
  ErrorPtr identifyError;
  IdentifyDeviceCallback pendingIdentify;
  bool holdInitialize = false;
  ErrorPtr initializeError;
  StatusCallback pendingInitialize;
  bool refuseDisconnect = false;
  int identifyCalls = 0;
  int loadCalls = 0;
  int saveCalls = 0;
  int forgetCalls = 0;
  int initializeCalls = 0;
  int disconnectCalls = 0;
  std::vector<std::string> notifications;
};

} // namespace ruk
