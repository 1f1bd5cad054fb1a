#pragma once

#include <cstdint>
#include <string>

#include <boost/optional.hpp>

#include "rukutils/error.hpp"
#include "rukutils/json_object.hpp"

namespace ruk {

/// What a client knows of its service after its last request.
enum ConnectionStatus : int {
  statusDisconnected = 0,   // the service refused the credentials
  statusOffline = 1,        // the request could not be carried out
  statusConnected = 2,      // the service answered
  statusUnknown = 3         // no request yet
};

enum HttpMethod : int {
  httpGet = 0,
  httpPut = 1,
  httpPost = 2
};

/// "disconnected", "offline", "connected", or "unknown" for any other value.
std::string connectionStatusText(ConnectionStatus status);
/// The status a request's outcome shows; every failure is logged at level 3.
ConnectionStatus connectionStatusFromError(ErrorPtr error);

/// Empty when the object is null, lacks the member or the member is JSON null; otherwise the
/// member read as that type, whatever its JSON type.
boost::optional<std::string> getOptionalString(JsonObjectPtr object, const std::string& key);
boost::optional<int32_t> getOptionalInt(JsonObjectPtr object, const std::string& key);
boost::optional<double> getOptionalDouble(JsonObjectPtr object, const std::string& key);
boost::optional<bool> getOptionalBool(JsonObjectPtr object, const std::string& key);

/// "GET", "PUT", "POST"; null for any other value.
const char* httpMethodName(HttpMethod method);

} // namespace ruk
