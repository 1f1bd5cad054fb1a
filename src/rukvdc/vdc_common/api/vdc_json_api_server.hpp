#pragma once

#include "rukvdc/vdc_common/api/vdc_api_server.hpp"

namespace ruk {

/// The vDC API server in the JSON-RPC 2.0 encoding: newline-framed JSON texts on TCP with the method
/// names and parameter trees of the protobuf encoding. Neither daemon starts one.
///
/// It serves at most connectionsAtOnce connections at a time; further ones wait in the listen backlog
/// until one of them closes.
class VdcJsonApiServer : public VdcApiServer
{
public:
  /// Each connection may hold a value being parsed up to JsonComm::defaultMaxValueWeight, and what it
  /// has queued for its peer; this bounds what they hold together. A vkVM needs one connection, and a
  /// second vkVM is only told that the session is taken.
  static constexpr size_t connectionsAtOnce = 3;

  VdcJsonApiServer();

  /// A new JsonApiValue.
  ApiValuePtr newApiValue() override;
  /// A new VdcJsonApiConnection.
  VdcApiConnectionPtr newConnection() override;
};

} // namespace ruk
