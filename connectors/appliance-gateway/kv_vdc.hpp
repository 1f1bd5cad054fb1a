#pragma once

#include "rukvdc/vdc_common/app/vdc_host_app.hpp"

namespace ruk {

/// The appliance-gateway daemon: the shared start-up with its own option rows, host and log line.
class KvVdc : public VdcHostApp
{
  typedef VdcHostApp inherited;

public:
  KvVdc();
  ~KvVdc() override;

  /// Logs the host's description on success.
  void devicesCollected(ErrorPtr error) override;

protected:
  VdcHostPtr createHost() override;
  /// With "miele": one gateway vDC for each listed instance from 1 up to the host's vDC count.
  void createVdcs() override;
  /// Adds whether log lines show the time since the previous one.
  void configureLogging() override;
};

} // namespace ruk
