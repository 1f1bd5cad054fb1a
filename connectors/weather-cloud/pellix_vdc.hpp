#pragma once

#include "rukvdc/vdc_common/app/vdc_host_app.hpp"

namespace ruk {

/// The weather-cloud daemon: the shared start-up with its own option rows and host, and one cloud
/// vDC when "netatmo-v2" is given.
class PellixVdc : public VdcHostApp
{
  typedef VdcHostApp inherited;

public:
  PellixVdc();
  ~PellixVdc() override;

protected:
  VdcHostPtr createHost() override;
  void createVdcs() override;
};

} // namespace ruk
