#pragma once

#include "rukvdc/vdc_common/api/vdc_api_server.hpp"

namespace ruk {

/// The vDC API server in the protobuf encoding, the one both daemons start.
class VdcPbufApiServer : public VdcApiServer
{
public:
  /// A new PbufApiValue.
  ApiValuePtr newApiValue() override;
  /// A new VdcPbufApiConnection.
  VdcApiConnectionPtr newConnection() override;
};

} // namespace ruk
