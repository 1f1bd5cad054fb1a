#include "sidekit/connector_utils.hpp"

#include "rukutils/http_comm.hpp"
#include "rukutils/logger.hpp"

namespace ruk {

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
  if (Error::succeeded(error)) return statusConnected;
  // the domain goes first: a request that failed as such says nothing about the credentials
  if (error->inDomain(HttpCommError::domain())) {
    LOG(LOG_ERR_LVL, "HttpCommError %s %d", error->messageText(), error->codeValue());
    return statusOffline;
  }
  if (error->codeValue() == 401 || error->codeValue() == 403) {
    LOG(LOG_ERR_LVL, "Authorization Error %s %d", error->messageText(), error->codeValue());
    return statusDisconnected;
  }
  LOG(LOG_ERR_LVL, "Communication Error %s %d", error->messageText(), error->codeValue());
  return statusConnected;
}

const char* httpMethodName(HttpMethod method)
{
  switch (method) {
    case httpGet: return "GET";
    case httpPut: return "PUT";
    case httpPost: return "POST";
    default: return nullptr;
  }
}

namespace {

/// The member, or null when the object, the member or its value is missing.
JsonObjectPtr presentMember(const JsonObjectPtr& object, const std::string& key)
{
  if (!object) return nullptr;
  return object->get(key.c_str());
}

} // namespace

boost::optional<std::string> getOptionalString(JsonObjectPtr object, const std::string& key)
{
  JsonObjectPtr member = presentMember(object, key);
  if (!member) return boost::none;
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

} // namespace ruk
