#pragma once

#include "rukutils/json_comm.hpp"
#include "rukvdc/vdc_common/api/vdc_api_server.hpp"

namespace ruk {

/// The vDC API server in the JSON-RPC 2.0 encoding: newline-framed JSON texts on TCP with the method
/// names and parameter trees of the protobuf encoding. Neither daemon starts one.
///
/// It serves any number of connections; the requests they are receiving share one budget
/// (JsonComm::defaultReceiveBudget), so that what they hold together is bounded.
class VdcJsonApiServer : public VdcApiServer
{
public:
  /// A new JsonApiValue.
  ApiValuePtr newApiValue() override;
  /// A new VdcJsonApiConnection, drawing on the server's budget.
  VdcApiConnectionPtr newConnection() override;

private:
  JsonReceiveBudgetPtr receiveBudget{new JsonReceiveBudget(JsonComm::defaultReceiveBudget)};   // shared
};

} // namespace ruk
