#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "rukutils/error.hpp"
#include "rukutils/main_loop.hpp"
#include "rukvdc/vdc_common/api/vdc_api_connection.hpp"
#include "rukvdc/vdc_common/host/kv_addressable.hpp"

namespace ruk {

class VdcHost;
class Vdc;
class Device;
using DevicePtr = boost::intrusive_ptr<Device>;

/// Outcome of a device's identification: the identified device, or an error.
using IdentifyDeviceCallback = std::function<void(ErrorPtr error, Device* device)>;
/// Whether a device could be disconnected.
using DisconnectCallback = std::function<void(bool disconnected)>;

/// A virtual device that a vDC presents to the vkVM: its link to the vDC, its life cycle in the host
/// (identification, loading, initialisation, announcement, removal) and its persistence hooks.
class Device : public KvAddressable
{
  typedef KvAddressable inherited;

public:
  explicit Device(Vdc* vdc);
  ~Device() override;

  Vdc& getVdc() const { return *ownerVdc; }
  /// The host of the device's vDC.
  VdcHost& getVdcHost() const;

  const char* entityType() const override { return "vkVD"; }

  /// Starts identifying the hardware. True: identified at once, no callback follows.
  virtual bool identifyDevice(IdentifyDeviceCallback identifyCB) = 0;
  /// Loads the device's stored settings.
  virtual ErrorPtr load();
  /// Base: completes at once without error.
  virtual void initializeDevice(StatusCallback completedCB, bool factoryReset);
  /// Writes settings that changed.
  virtual ErrorPtr save();
  /// Deletes the stored settings.
  virtual ErrorPtr forget();
  virtual bool isDirty() { return false; }
  virtual void clearDirty() {}
  /// Base: removes the device from its vDC (and so from the host), then reports success.
  virtual void disconnect(bool forgetParams, DisconnectCallback disconnectCB);

  /// The zone the device is placed in; 0 for none.
  virtual uint16_t getZoneID() { return 0; }

  /// Sends "announcedevice" naming the owning vDC; false when it could not be sent.
  bool announce(VdcApiResponseCallback responseHandler);
  /// Reports "vanish" to the vkVM (when announced), then disconnects.
  void hasVanished(bool forgetParams);

protected:
  Vdc* ownerVdc;                      // back pointer; the vDC outlives its devices' membership
};

} // namespace ruk
