#pragma once

#include <memory>
#include <string>
#include <vector>

#include <boost/optional.hpp>
#include <boost/signals2/connection.hpp>

#include "netatmo_comm.hpp"
#include "netatmo_device_enumerator.hpp"
#include "rukvdc/vdc_common/host/vdc.hpp"

namespace ruk {

class NetatmoVdc;
using NetatmoVdcPtr = boost::intrusive_ptr<NetatmoVdc>;

/// The vDC of one weather-cloud account: owns the cloud client and the enumerator of the last scan.
/// The vkVM hands over the account's tokens and client credentials with "authenticate" and forgets
/// them with "disconnect"; "netatmoAccountStatus" and "netatmoUserEmail" show how the account stands.
class NetatmoVdc : public Vdc
{
  typedef Vdc inherited;

public:
  NetatmoVdc(int instanceNumber, VdcHost* vdcHost);
  /// The enumerator goes first, then the cloud client.
  ~NetatmoVdc() override;

  /// Creates the cloud client (which loads the stored account) and arms the re-collection every 30 minutes.
  void initialize(StatusCallback completedCB, bool factoryReset) override;
  const char* vdcClassId() const override { return "Netatmo_Container"; }
  int rescanModes() const override { return rescanIncremental | rescanNormal; }
  std::string vdcModelSuffix() const override { return "Netatmo"; }
  /// A non-incremental scan removes the devices first; 30 seconds after every scan the poll cycle restarts,
  /// unless a poll has started since the scan ended (that one has fed the scan's devices).
  ///
  /// A scan that failed runs again as soon as the account answers: with the stations answer of the next
  /// poll that gets one, which then ends there, or at once when a token renewal that had held up
  /// queries brings the account back. One that ran with a poll's answer and failed again leaves the poll
  /// cycle as it is: its next turn tries again.
  void scanForDevices(StatusCallback completedCB, RescanFlags flags) override;

  /// "authenticate" and "disconnect"; the rest as every vDC.
  ErrorPtr handleMethod(const VdcApiRequestPtr& request, const std::string& method, const ApiValuePtr& params) override;
  bool getDeviceIcon(std::string& icon, bool withData, const char* resolutionPrefix) const override;

  /// Also stores the account's row when an earlier write of the cloud client failed.
  ErrorPtr saveChildObjects() override;

  int propertyCount(int domain, const PropertyDescriptorPtr& parentDescriptor) override;
  PropertyDescriptorPtr descriptorAt(int propIndex, int domain, const PropertyDescriptorPtr& parentDescriptor) override;
  bool accessValue(PropertyAccessMode mode, const ApiValuePtr& propValue,
    const PropertyDescriptorPtr& descriptor) override;

  /// The cloud client; null before initialize.
  NetatmoComm* getComm() const { return comm.get(); }
  /// The enumerator of the last scan; null before the first.
  NetatmoDeviceEnumerator* getEnumerator() const { return enumerator.get(); }

private:
  [[nodiscard]] ErrorPtr authenticate(ApiValuePtr params);
  [[nodiscard]] ErrorPtr disconnectAccount();
  void schedulePollRestart();
  /// The account works again after a token renewal held it up: a scan it ended runs again, and no poll
  /// asks for the same data besides it.
  void accountRecovered();
  /// The stations answer of a poll: a scan that failed runs again with it. True when it did.
  bool resumeFailedScan(const std::string& stationsAnswer);
  bool isScanRunning() const { return enumerator && enumerator->isRunning(); }

  std::unique_ptr<NetatmoComm> comm;                   // owned; created by initialize
  std::unique_ptr<NetatmoDeviceEnumerator> enumerator; // owned; replaced at every scan
  std::vector<TimerTicket> pollRestartTickets;         // one per scan, until it fires
  boost::optional<RescanFlags> failedScan;             // of the last scan when it failed; none after a success
  boost::optional<std::string> stationsForNextScan;    // a poll's stations answer for the scan starting now
  boost::signals2::scoped_connection recoveryConnection;   // to the cloud client's recovery
};

} // namespace ruk
