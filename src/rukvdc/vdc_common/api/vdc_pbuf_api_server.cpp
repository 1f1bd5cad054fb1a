/*
 * Makes the protobuf-encoded vDC API server hand out a newly created PbufApiValue or
 * VdcPbufApiConnection on every call.
 */
#include "rukvdc/vdc_common/api/vdc_pbuf_api_server.hpp"

#include "rukvdc/vdc_common/api/pbuf_api_value.hpp"
#include "rukvdc/vdc_common/api/vdc_pbuf_api_connection.hpp"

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
