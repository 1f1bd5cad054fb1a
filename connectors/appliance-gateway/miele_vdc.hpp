#pragma once

#include <memory>
#include <string>

#include "miele_comm.hpp"
#include "miele_device_factory.hpp"
#include "rukvdc/vdc_common/host/vdc.hpp"

namespace ruk {

class MieleVdc;
using MieleVdcPtr = boost::intrusive_ptr<MieleVdc>;

/// The vDC of one appliance gateway: holds the gateway's address setting ("mieleHostIp"; empty:
/// found by DNS-SD), owns the gateway client and the device factory, turns the gateway's appliance
/// list into devices and polls every appliance every 2 seconds, for the life of the process.
class MieleVdc : public Vdc
{
  typedef Vdc inherited;

public:
  MieleVdc(int instanceNumber, VdcHost* vdcHost, std::unique_ptr<MieleDeviceFactory> factory);
  ~MieleVdc() override;

  // ---- persistence: the "mieleHostIp" column behind the vDC's own

  size_t fieldCount() override;
  const ColumnSpec* fieldAt(size_t index) override;
  void readRow(sqlite3pp::query::iterator& row, int& index, uint64_t* commonFlags) override;
  void bindRow(sqlite3pp::statement& statement, int& index, const char* parentIdentifier,
    uint64_t commonFlags) override;

  // ---- Vdc

  /// Loads the settings, arms the periodic re-collection and the polling. Completes without error
  /// also when the settings cannot be read: the vDC then runs on its defaults.
  void initialize(StatusCallback completedCB, bool factoryReset) override;
  const char* vdcClassId() const override { return "Miele_Container"; }
  int rescanModes() const override { return rescanIncremental | rescanNormal; }
  std::string vdcModelSuffix() const override { return "Miele"; }
  /// The gateway's "Info" text of the last finished enumeration.
  std::string hardwareVersion() const override;
  bool getDeviceIcon(std::string& icon, bool withData, const char* resolutionPrefix) const override;
  /// Starts an enumeration and completes at once; devices are added as the list arrives. Unless
  /// incremental, the present devices go first. The completion is not kept: it holds the vDC.
  void scanForDevices(StatusCallback completedCB, RescanFlags mode) override;

  // ---- property tree: "mieleHostIp" behind the vDC's own rows

  int propertyCount(int domain, const PropertyDescriptorPtr& parentDescriptor) override;
  PropertyDescriptorPtr descriptorAt(int propIndex, int domain, const PropertyDescriptorPtr& parentDescriptor) override;
  /// An address that is no host name, IPv4 address or bracketed IPv6 address (each with an optional
  /// port) is refused with 400, changing nothing.
  ErrorPtr checkWriteValue(PropertyAccessMode mode, const ApiValuePtr& propValue,
    const PropertyDescriptorPtr& descriptor) override;
  bool accessValue(PropertyAccessMode mode, const ApiValuePtr& propValue,
    const PropertyDescriptorPtr& descriptor) override;

  // ---- the gateway

  /// One polling pass: every appliance queues its poll; then the next pass is armed.
  void pollState();
  /// A new address: saved, the devices vanish (their settings stay) and the gateway is enumerated again.
  void setGatewayHostIp(const std::string& ip);
  const std::string& getGatewayHostIp() const { return mieleHostIp; }
  MieleComm& getMieleComm() const { return *mieleComm; }

private:
  void devicesListed(MieleDeviceList devices, ErrorPtr error);
  /// The address for this vDC and its client, without saving it.
  void useGatewayHostIp(const std::string& ip);
  /// The next polling pass, 2 seconds from now.
  void armNextPass();

  std::string mieleHostIp;                            // persistent; empty: find the gateway by DNS-SD
  std::unique_ptr<MieleDeviceFactory> deviceFactory;  // owned
  MieleCommPtr mieleComm;                             // owned; holds a copy of mieleHostIp
  TimerTicket pollTicket = 0;                         // the next polling pass; cancelled by the destructor
};

} // namespace ruk
