#pragma once

#include "rukvdc/vdc_common/host/vdc_host.hpp"

namespace ruk {

class PellixVdcHost;
using PellixVdcHostPtr = boost::intrusive_ptr<PellixVdcHost>;

/// The weather-cloud daemon's host: the framework's host with the daemon's product identity. It keeps
/// nothing of its own in the settings row.
class PellixVdcHost : public VdcHost
{
  typedef VdcHost inherited;

public:
  PellixVdcHost();
  ~PellixVdcHost() override;
};

} // namespace ruk
