/*
 * Helpers shared by service connectors: turning a request's outcome into a ConnectionStatus,
 * naming statuses and HTTP methods, and reading optional JSON members. connectionStatusFromError
 * checks the transport error domain before the HTTP code, so the order of its tests decides the
 * status. The four getters share presentMember and differ only in the conversion they apply to a
 * present member.
 */
#include "sidekit/connector_utils.hpp"

#include "rukutils/http_comm.hpp"
#include "rukutils/logger.hpp"

namespace ruk {

namespace {

/// The member when present and not JSON null.
JsonObjectPtr presentMember(const JsonObjectPtr& object, const std::string& key)
{
  if (!object) return JsonObjectPtr();
  // get yields no pointer for a missing member. The JsonNull and NotAnObject tests also expect
  // absence for JSON null and for an array.
  return object->get(key.c_str());
}

} // namespace


std::string connectionStatusText(ConnectionStatus status)
{
  switch (status) {
    case statusDisconnected: return "disconnected";
    case statusOffline: return "offline";
    case statusConnected: return "connected";
    default: return "unknown";
  }
}


ConnectionStatus connectionStatusFromError(ErrorPtr error)
{
  // A null error and an ok error both count as success.
  if (Error::succeeded(error)) return statusConnected;
  // the request itself failed: no connection, time-out, bad URL
  if (error->inDomain(HttpCommError::domain())) {
    LOG(LOG_ERR_LVL, "HttpCommError %s %d", error->messageText(), static_cast<int>(error->codeValue()));
    return statusOffline;
  }
  // Reached only for errors outside the HttpComm domain, so an HttpCommError carrying 403 still
  // gives offline.
  if (error->codeValue() == 401 || error->codeValue() == 403) {
    LOG(LOG_ERR_LVL, "Authorization Error %s %d", error->messageText(), static_cast<int>(error->codeValue()));
    return statusDisconnected;
  }
  // any other failure came with an answer of the service
  LOG(LOG_ERR_LVL, "Communication Error %s %d", error->messageText(), static_cast<int>(error->codeValue()));
  // This covers codes such as 500 and plain text errors alike.
  return statusConnected;
}


boost::optional<std::string> getOptionalString(JsonObjectPtr object, const std::string& key)
{
  JsonObjectPtr member = presentMember(object, key);
  if (!member) return boost::none;
  // Converted whatever the JSON type: the number 42.5 reads as "42.5", 42, 42.5 and true.
  return member->stringValue();
}


boost::optional<int32_t> getOptionalInt(JsonObjectPtr object, const std::string& key)
{
  JsonObjectPtr member = presentMember(object, key);
  if (!member) return boost::none;
  return member->int32Value();
}


boost::optional<double> getOptionalDouble(JsonObjectPtr object, const std::string& key)
{
  JsonObjectPtr member = presentMember(object, key);
  if (!member) return boost::none;
  return member->doubleValue();
}


boost::optional<bool> getOptionalBool(JsonObjectPtr object, const std::string& key)
{
  JsonObjectPtr member = presentMember(object, key);
  if (!member) return boost::none;
  return member->boolValue();
}


const char* httpMethodName(HttpMethod method)
{
  switch (method) {
    case httpGet: return "GET";
    case httpPut: return "PUT";
    case httpPost: return "POST";
    // Callers get a null pointer, not an empty string, for an unknown method.
    default: return nullptr;
  }
}

} // namespace ruk
