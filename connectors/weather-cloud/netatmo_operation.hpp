#pragma once

#include <string>

#include <boost/optional.hpp>

#include "netatmo_comm.hpp"
#include "rukutils/http_comm.hpp"
#include "web_client.hpp"
#include "web_operation.hpp"

namespace ruk {

/// One read query of the cloud API. The access token and the API host are read each time the
/// request is sent, so a restarted operation carries the renewed token.
///
/// A service that stays silent past the query's deadline is an outage, as a read time-out of the
/// request is: the query then ends with such a time-out, not with the queue's. A query that finds the
/// transport carrying a token request (one past its own deadline still runs there) ends at once, as
/// the outage that this is, without reaching the service. A 403 or 429 that says the service's usage
/// limit is reached is no refusal of the token: it ends the query without a renewal.
class NetatmoOperation : public WebOperation<Client<HttpComm>>
{
  using inherited = WebOperation<Client<HttpComm>>;

public:
  NetatmoOperation(Client<HttpComm>& client, NetatmoComm::Query query, const std::string& accessToken,
    const std::string& apiHost, WebOperationResultCallback resultCallback, WebOperationAuthFunctor authFunctor);

  OperationPtr finalize() override;
  void abortOperation(ErrorPtr abortError) override;

  /// The query's URL with the access token; none without a token or for an unknown query.
  boost::optional<std::string> getUrl() const;

protected:
  void sendRequest() override;
  ErrorPtr answerOutcome(const std::string& answer, ErrorPtr answerError) override;

private:
  const std::string& accessToken;   // not owned; the cloud client's current token
  NetatmoComm::Query query;
  const std::string& apiHost;       // not owned; the cloud client's setting
};

} // namespace ruk
