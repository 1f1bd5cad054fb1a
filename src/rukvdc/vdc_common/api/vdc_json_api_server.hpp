#pragma once

#include "rukvdc/vdc_common/api/vdc_api_server.hpp"

namespace ruk {

/// The vDC API server in the JSON-RPC 2.0 encoding: newline-framed JSON texts on TCP with the method
/// names and parameter trees of the protobuf encoding. Neither daemon starts one.
class VdcJsonApiServer : public VdcApiServer
{
public:
  /// A new JsonApiValue.
  ApiValuePtr newApiValue() override;
  /// A new VdcJsonApiConnection.
  VdcApiConnectionPtr newConnection() override;
};

} // namespace ruk
