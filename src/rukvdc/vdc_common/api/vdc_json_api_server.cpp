/*
 * Creates the JSON encoding's values and connections; each connection whose socket is a JsonComm
 * draws on the single receive budget this server holds.
 */
#include "rukvdc/vdc_common/api/vdc_json_api_server.hpp"

#include "rukvdc/vdc_common/api/json_api_value.hpp"
#include "rukvdc/vdc_common/api/vdc_json_api_connection.hpp"

namespace ruk {

ApiValuePtr VdcJsonApiServer::newApiValue()
{
  return ApiValuePtr(new JsonApiValue);
}

VdcApiConnectionPtr VdcJsonApiServer::newConnection()
{
  VdcApiConnectionPtr connection(new VdcJsonApiConnection);
  // A socket of another type casts to null, and the connection is returned without a budget.
  JsonCommPtr comm = boost::dynamic_pointer_cast<JsonComm>(connection->socketConnection());
  if (comm) comm->setReceiveBudget(receiveBudget);
  return connection;
}

} // namespace ruk
