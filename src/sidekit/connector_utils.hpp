#pragma once

#include <cstdint>
#include <string>

#include <boost/optional.hpp>

#include "rukutils/error.hpp"
#include "rukutils/json_object.hpp"

namespace ruk {

/// How a connector's peer was reachable at its last request.
enum ConnectionStatus : int {
  statusDisconnected = 0,   // the peer refused the credentials
  statusOffline = 1,        // the request could not be carried out
  statusConnected = 2,      // the peer answered
  statusUnknown = 3         // no request made yet
};

enum HttpMethod : int {
  httpGet = 0,
  httpPut = 1,
  httpPost = 2
};

/// "disconnected", "offline", "connected"; "unknown" for every other value.
std::string connectionStatusText(ConnectionStatus status);

/// The status a request's outcome stands for; every failure is logged at level 3 with its class.
ConnectionStatus connectionStatusFromError(ErrorPtr error);

/// The method as it stands in a request line; null for an unknown value.
const char* httpMethodName(HttpMethod method);

// Typed reads of an optional JSON member: empty when the object is null, the member is missing or
// JSON null; otherwise the member converted as JsonObject reads that type, whatever its JSON type.
boost::optional<std::string> getOptionalString(JsonObjectPtr object, const std::string& key);
boost::optional<int32_t> getOptionalInt(JsonObjectPtr object, const std::string& key);
boost::optional<double> getOptionalDouble(JsonObjectPtr object, const std::string& key);
boost::optional<bool> getOptionalBool(JsonObjectPtr object, const std::string& key);

} // namespace ruk
