/*
 * Factory methods of the server: each call allocates a new PbufApiValue or VdcPbufApiConnection,
 * held by the returned pointer.
 */
#include "vdc_pbuf_api_server.hpp"

#include "pbuf_api_value.hpp"
#include "vdc_pbuf_api_connection.hpp"

namespace ruk {

ApiValuePtr VdcPbufApiServer::newApiValue()
{
  return ApiValuePtr(new PbufApiValue);
}

VdcApiConnectionPtr VdcPbufApiServer::newConnection()
{
  return VdcApiConnectionPtr(new VdcPbufApiConnection);
}

} // namespace ruk
