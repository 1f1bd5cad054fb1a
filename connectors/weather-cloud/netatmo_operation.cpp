#include "netatmo_operation.hpp"

#include "rukutils/operation_queue.hpp"

namespace ruk {

namespace {

constexpr MicroSeconds queryTimeout = 10 * Second;

} // namespace

NetatmoOperation::NetatmoOperation(Client<HttpComm>& client, NetatmoComm::Query query, const std::string& accessToken,
  const std::string& apiHost, WebOperationResultCallback resultCallback, WebOperationAuthFunctor authFunctor) :
  inherited(client, httpGet, "", "", std::move(resultCallback), std::move(authFunctor)),
  accessToken(accessToken),
  query(query),
  apiHost(apiHost)
{
  setTimeout(queryTimeout);
}

boost::optional<std::string> NetatmoOperation::getUrl() const
{
  if (accessToken.empty()) return boost::none;
  const char* path;
  switch (query) {
    case NetatmoComm::getStationsData: path = "/api/getstationsdata"; break;
    case NetatmoComm::getHomeCoachsData: path = "/api/gethomecoachsdata"; break;
    default: return boost::none;
  }
  return "https://" + apiHost + path + "?access_token=" + HttpComm::urlEncode(accessToken, false);
}

void NetatmoOperation::sendRequest()
{
  boost::optional<std::string> target = getUrl();
  if (!target) {
    // the account was cleared while the operation waited
    abortOperation(ErrorPtr(new Error(403)));
    return;
  }
  if (client->httpComm.requestInProgress()) {
    // a token request past its deadline: it may rotate the refresh token any moment, and holds the
    // transport until its answer or the transport's own limit
    abortOperation(NetatmoCommError::renewalUnderWay());
    return;
  }
  url = *target;
  client->httpComm.clearRequestHeaders();
  client->httpComm.addRequestHeader("Connection", "close");
  issueRequest(requestData, "application/json", true, true);
}

ErrorPtr NetatmoOperation::answerOutcome(const std::string& answer, ErrorPtr answerError)
{
  // a renewal would only rotate the tokens, and the retry meet the same limit
  if (NetatmoComm::isUsageLimit(answer, answerError)) return NetatmoCommError::usageLimitReached(answerError);
  return answerError;
}

void NetatmoOperation::abortOperation(ErrorPtr abortError)
{
  if (isRequestUnderWay() && Error::isError(abortError, OQError::domain(), OQError::timedOut)) {
    abortError = HttpCommError::err(HttpCommError::readError, "HTTP read error: no answer within %lld seconds",
      static_cast<long long>(timeout / Second));
  }
  inherited::abortOperation(abortError);
}

OperationPtr NetatmoOperation::finalize()
{
  // a request of its own only: the transport may carry a token request past its deadline
  if (isRequestUnderWay()) client->httpComm.cancelRequest();
  return inherited::finalize();
}

} // namespace ruk
