#include "netatmo_comm.hpp"

#include <algorithm>
#include <cctype>

#include "netatmo_answers.hpp"
#include "netatmo_operation.hpp"
#include "rukutils/logger.hpp"
#include "rukutils/string_utils.hpp"

namespace ruk {

namespace {

constexpr MicroSeconds pollInterval = 600 * Second;
// While a renewal runs, the query waiting for it has no deadline and the transport carries nothing
// else: a token endpoint that accepts the request and then stays silent is an outage for that query
// from here on. The request itself goes on: the service may have carried it out already.
constexpr MicroSeconds tokenRequestDeadline = 20 * Second;
// How long a token request may run in all, however its answer trickles in: while it runs no query
// goes out. A silent peer meets the transport's idle limit at the same time.
constexpr MicroSeconds tokenRequestLimit = 60 * Second;
// After this many refusals by the token endpoint the next renewal gives the account up.
constexpr int32_t maxRefreshRefusals = 3;
constexpr const char* tokenPath = "/oauth2/token";
constexpr const char* tokenContentType = "application/x-www-form-urlencoded;charset=UTF-8";
constexpr size_t maxShownErrorCodeLength = 40;
// the service's error code for an account or app that has used up its requests for now
constexpr int64_t usageLimitCode = 26;

void appendFormField(std::string& body, const char* name, const std::string& value)
{
  if (!body.empty()) body += '&';
  body += name;
  body += '=';
  body += HttpComm::urlEncode(value, true);
}

/// A non-empty string member, or null.
JsonObjectPtr textMember(const JsonObjectPtr& object, const char* key)
{
  JsonObjectPtr member = object->get(key);
  if (!member || !member->isType(json_type_string) || member->stringLength() == 0) return nullptr;
  return member;
}

/// The word by which the token endpoint refuses a request outright: the "error" string of a 400 or
/// 401; "" for any other answer.
std::string refusalCode(const JsonObjectPtr& answer, const ErrorPtr& error)
{
  if (!error || !error->inDomain(WebError::domain())) return "";
  if (error->codeValue() != 400 && error->codeValue() != 401) return "";
  if (!answer || !answer->isType(json_type_object)) return "";
  JsonObjectPtr code = answer->get("error");
  if (!code || !code->isType(json_type_string)) return "";
  return code->stringValue();
}

/// The token endpoint's refusal of the refresh token itself. Whatever else it answers (throttling, a
/// usage limit, a request it finds malformed, trouble of its own) says nothing against the stored
/// token, which stays.
bool isGrantRefusal(const std::string& refusal)
{
  return refusal == "invalid_grant";
}

/// The token endpoint's refusal of the app's client id or secret: nothing against the account's
/// tokens, but no renewal works until the user hands over the app's credentials anew.
bool isClientRefusal(const std::string& refusal)
{
  return refusal == "invalid_client" || refusal == "unauthorized_client";
}

/// An error answer's code as " ('too_many_requests')" when it is a plain word; nothing else of the
/// answer goes into an error text, which is logged.
std::string errorCodeShown(const JsonObjectPtr& answer)
{
  if (!answer || !answer->isType(json_type_object)) return "";
  JsonObjectPtr code = answer->get("error");
  if (!code || !code->isType(json_type_string)) return "";
  std::string text = code->stringValue();
  if (text.empty() || text.size() > maxShownErrorCodeLength) return "";
  if (!std::all_of(text.begin(), text.end(), [](char c) { return std::islower(static_cast<unsigned char>(c)) || c == '_'; })) {
    return "";
  }
  return " ('" + text + "')";
}

/// The outcome of a renewal whose token request got no answer: the stored tokens stay.
ErrorPtr tokenEndpointNotReached(const ErrorPtr& transportError)
{
  return transportError->withPrefix("Authentication failure: token endpoint not reached: ");
}

/// The service's code for a used-up quota, as a number (26, 26.0) or as its text ("26").
bool isUsageLimitCode(const JsonObjectPtr& code)
{
  if (!code) return false;
  switch (code->type()) {
    case json_type_int: return code->int64Value() == usageLimitCode;
    case json_type_double: return code->doubleValue() == static_cast<double>(usageLimitCode);
    case json_type_string: return code->stringValue() == std::to_string(usageLimitCode);
    default: return false;
  }
}

/// An answer refused for what it would take parsed.
bool isRefusedAnswer(const ErrorPtr& error)
{
  return Error::isError(error, JsonError::domain(), json_tokener_error_size);
}

/// How the account stands after a query ended with the error. A renewal that found the token endpoint
/// out of service has cost nothing, and neither has a usage limit: the account is offline, not
/// disconnected. Refused client credentials leave the tokens, but need the user: disconnected. An answer refused for
/// its shape is as broken as one the transport refused for its size.
ConnectionStatus accountStatusAfter(const ErrorPtr& error)
{
  // the answer that said so was logged as a usage limit already (Client::updateStatus), once
  if (Error::isError(error, NetatmoCommError::domain(), NetatmoCommError::usageLimit)) return statusOffline;
  ConnectionStatus status = connectionStatusFromError(error);   // logs a failure
  if (Error::isError(error, NetatmoCommError::domain(), NetatmoCommError::tokenEndpointDown)) return statusOffline;
  if (Error::isError(error, NetatmoCommError::domain(), NetatmoCommError::clientRefused)) return statusDisconnected;
  if (isRefusedAnswer(error)) return statusOffline;
  return status;
}

} // namespace

// MARK: set-up

NetatmoComm::NetatmoComm(ParamStore& store, const std::string& rowId) :
  settings(rowId, "CommSettings",
    {"accessToken", account.accessToken},
    {"refreshToken", account.refreshToken},
    {"userEmail", account.userEmail},
    {"clientId", account.clientId},
    {"clientSecret", account.clientSecret},
    store)
{
  client.markAsEmbedded();
  client.httpComm.setResponseSizeLimit(NetatmoAnswerLimits::maxBodyBytes);
  settings.load();
}

NetatmoComm::~NetatmoComm()
{
  cancelPollTimer();
  if (tokenRequest) {
    MainLoop& loop = MainLoop::forCurrentThread();
    loop.cancelTimer(tokenRequest->deadlineTicket);
    loop.cancelTimer(tokenRequest->limitTicket);
    // nobody is told: whoever waits goes with the client
    tokenRequest = boost::none;
  }
  // queued operations and a running request refer to the account: they end before it goes
  pollOperation.reset();
  client.httpComm.cancelRequest();
  client.terminate();
}

boost::signals2::connection NetatmoComm::registerCallback(NetatmoDataCallback callback)
{
  return dataSignal.connect(std::move(callback));
}

boost::signals2::connection NetatmoComm::registerRecoveryCallback(std::function<void()> callback)
{
  return recoverySignal.connect(std::move(callback));
}

// MARK: queries

void NetatmoComm::apiQuery(Query query, WebOperationResultCallback callback)
{
  OperationPtr operation = newQuery(query, std::move(callback));
  if (operation) client.enqueueAndProcess(operation);
}

OperationPtr NetatmoComm::newQuery(Query query, WebOperationResultCallback callback)
{
  if (!hasAccessToken()) {
    if (callback) callback("", TextError::err("apiQuery: No Access Token"));
    return nullptr;
  }
  return OperationPtr(new NetatmoOperation(client, query, account.accessToken, apiHost,
    [this, callback](const std::string& text, ErrorPtr error) {
      error = checkedOutcome(text, error);
      accountStatus = accountStatusAfter(error);
      // held back by a renewal still outstanding: it runs again once that brings a token
      if (tokenRequest &&
          Error::isError(error, NetatmoCommError::domain(), NetatmoCommError::tokenEndpointDown)) {
        queriesLostToRenewal = true;
      }
      if (callback) callback(text, error);
    },
    [this](StatusCallback retry) { refreshAccessToken(std::move(retry)); }));
}

ErrorPtr NetatmoComm::checkedOutcome(const std::string& text, ErrorPtr error) const
{
  if (Error::notOK(error)) return error;
  // a text that is no plain JSON goes on: whoever reads it finds no JSON in it
  ErrorPtr refused = JsonObject::checkWeight(text.data(), text.size(), NetatmoAnswerLimits::maxAnswerWeight);
  if (!isRefusedAnswer(refused)) return error;
  logRefusedAnswer(refused);
  return refused;
}

void NetatmoComm::logRefusedAnswer(const ErrorPtr& refused) const
{
  LOG(LOG_WARNING_LVL, "NetatmoComm: answer from %s refused: %s", apiHost.c_str(), refused->messageText());
}

bool NetatmoComm::isUsageLimit(const std::string& text, const ErrorPtr& error)
{
  if (!error || !error->inDomain(WebError::domain())) return false;
  if (error->codeValue() != 403 && error->codeValue() != 429) return false;
  // only what the answer says in its "error" is read: whatever else it carries, also more than may
  // be parsed, does not hide a usage limit
  std::string errorText;
  if (!topLevelMemberText(text, "error", errorText)) return false;
  JsonObjectPtr reported = parseAnswer(errorText);
  if (!reported) return false;
  JsonObjectPtr message = reported;
  if (reported->isType(json_type_object)) {
    if (isUsageLimitCode(reported->get("code"))) return true;
    message = reported->get("message");
  }
  // "User usage reached", "Maximum api usage reached (26)"
  return message && message->isType(json_type_string) &&
    message->lowercaseStringValue().find("usage reached") != std::string::npos;
}

JsonObjectPtr NetatmoComm::parseAnswer(const std::string& text, ErrorPtr* error)
{
  return JsonObject::parseWeightBounded(text.c_str(), text.size(), NetatmoAnswerLimits::maxAnswerWeight, error);
}

// MARK: polling

void NetatmoComm::pollCycle()
{
  ErrorPtr unstored = storeUnsavedAccount();
  if (Error::notOK(unstored)) {
    LOG(LOG_ERR_LVL, "NetatmoComm: account still not stored, trying again later: %s", unstored->description().c_str());
  }
  pollStationsData();
  // armed before the queries answer, whatever they bring; one started again replaces its timer, which
  // the destructor could not cancel otherwise
  MainLoop::forCurrentThread().replaceTimer(pollTicket, [this](MLTimer&, MicroSeconds) {
    pollTicket = 0;
    pollCycle();
  }, pollInterval, 0);
}

void NetatmoComm::restartPollCycle()
{
  cancelPollTimer();
  pollCycle();
}

void NetatmoComm::cancelPollTimer()
{
  MainLoop::forCurrentThread().cancelTimer(pollTicket);
}

void NetatmoComm::pollStationsData()
{
  lastPollStart = MainLoop::now();
  runPollQuery(getStationsData, [this](const std::string& text, ErrorPtr error) {
    if (Error::notOK(error)) {
      failedPollQuery = getStationsData;
      return;
    }
    JsonObjectPtr answer = parseAnswer(text);
    if (answer) dataSignal(getBodyDevices(answer));
    if (stationsAnswerTaker && stationsAnswerTaker(text)) return;
    pollHomeCoachsData();
  });
}

void NetatmoComm::pollHomeCoachsData()
{
  runPollQuery(getHomeCoachsData, [this](const std::string& text, ErrorPtr error) {
    if (Error::notOK(error)) {
      failedPollQuery = getHomeCoachsData;
      return;
    }
    JsonObjectPtr answer = parseAnswer(text);
    if (answer) dataSignal(getBodyDevices(answer));
  });
}

void NetatmoComm::runPollQuery(Query query, WebOperationResultCallback callback)
{
  // a poll under way supersedes one that failed, or one whose query still waits: the query runs once
  forgoPoll();
  const unsigned round = ++pollRound;
  // kept before it is queued: the queue may end it at once (a token request still outstanding)
  pollOperation = newQuery(query, [this, round, callback](const std::string& text, ErrorPtr error) {
    if (round != pollRound) return;   // given up meanwhile
    pollOperation.reset();
    callback(text, error);
  });
  if (pollOperation) client.enqueueAndProcess(pollOperation);
}

void NetatmoComm::forgoPoll()
{
  failedPollQuery = boost::none;
  if (!pollOperation) return;
  OperationPtr given = pollOperation;
  pollOperation.reset();
  pollRound++;
  // one on the transport has cost its request already: its answer comes and is dropped
  if (!static_cast<NetatmoOperation*>(given.get())->isRequestUnderWay()) given->abortOperation(ErrorPtr());
}

// MARK: token renewal

void NetatmoComm::refreshAccessToken(StatusCallback callback)
{
  if (tokenRequest) {
    // it would present the refresh token that the outstanding request may have retired already
    if (callback) callback(NetatmoCommError::renewalUnderWay());
    return;
  }
  if (refreshAttempts >= maxRefreshRefusals) {
    LOG(LOG_ERR_LVL, "Refresh Access Token not succeded. Account '%s' is going to be disconnected.",
      account.userEmail.c_str());
    ErrorPtr cleared = disconnect();
    if (Error::notOK(cleared)) LOG(LOG_ERR_LVL, "NetatmoComm: %s", cleared->description().c_str());
    refreshAttempts = 0;
    if (callback) callback(NetatmoCommError::err(NetatmoCommError::authorizationFailed,
      "Max retries exceeded for refresh token"));
    return;
  }
  if (account.refreshToken.empty()) {
    LOG(LOG_ERR_LVL, "NetatmoComm::refreshAccessToken no refresh token available");
    if (callback) callback(NetatmoCommError::err(NetatmoCommError::authorizationFailed,
      "No refresh token is available"));
    return;
  }
  std::string body;
  appendFormField(body, "grant_type", "refresh_token");
  appendFormField(body, "refresh_token", account.refreshToken);
  appendFormField(body, "client_id", account.clientId);
  appendFormField(body, "client_secret", account.clientSecret);
  const std::string tokenUrl = "https://" + apiHost + tokenPath;
  // no time-out of the transport's own: the limit below ends the request, however its answer comes
  const bool started = client.httpComm.startRequest(tokenUrl.c_str(),
    [this](const std::string& text, ErrorPtr error) { endTokenRequest(TokenRequestEnd::answered, text, error); },
    "POST", body.c_str(), tokenContentType, -1, false, false);
  if (!started) {
    if (callback) {
      callback(NetatmoCommError::err(NetatmoCommError::busy, "Token refresh not started: a request is still running"));
    }
    return;
  }
  tokenRequest = TokenRequest();
  tokenRequest->waiter = std::move(callback);
  MainLoop& loop = MainLoop::forCurrentThread();
  tokenRequest->deadlineTicket = loop.scheduleOnce([this](MLTimer&, MicroSeconds) { tokenDeadlinePassed(); },
    tokenRequestDeadline, 0);
  tokenRequest->limitTicket = loop.scheduleOnce([this](MLTimer&, MicroSeconds) {
    tokenRequest->limitTicket = 0;
    endTokenRequest(TokenRequestEnd::limitPassed);
  }, tokenRequestLimit, 0);
}

void NetatmoComm::whenTokenRequestEnded(std::function<void()> done)
{
  if (!done) return;
  if (!tokenRequest) {
    done();
    return;
  }
  tokenRequest->endWaiters.push_back(std::move(done));
}

void NetatmoComm::tokenDeadlinePassed()
{
  // the timers of a request go with it: this one is still outstanding
  tokenRequest->deadlineTicket = 0;
  tokenRequest->late = true;
  StatusCallback waiter = std::move(tokenRequest->waiter);
  tokenRequest->waiter = nullptr;
  if (!waiter) return;
  const long long seconds = static_cast<long long>(tokenRequestDeadline / Second);
  LOG(LOG_WARNING_LVL, "NetatmoComm: no token answer within %lld seconds: the query ends, the request goes on",
    seconds);
  queriesLostToRenewal = true;
  waiter(tokenEndpointNotReached(
    HttpCommError::err(HttpCommError::readError, "no answer within %lld seconds", seconds)));
}

void NetatmoComm::endTokenRequest(TokenRequestEnd how, const std::string& text, ErrorPtr error)
{
  if (!tokenRequest) return;
  // taken out first: whatever it calls may start the next renewal
  TokenRequest ended = std::move(*tokenRequest);
  tokenRequest = boost::none;
  MainLoop& loop = MainLoop::forCurrentThread();
  loop.cancelTimer(ended.deadlineTicket);
  loop.cancelTimer(ended.limitTicket);
  StatusCallback waiter = std::move(ended.waiter);
  ErrorPtr outcome;   // for a caller still waiting
  switch (how) {
    case TokenRequestEnd::answered:
      if (ended.late) {
        if (text.empty() && error && error->inDomain(HttpCommError::domain())) {
          LOG(LOG_NOTICE_LVL, "NetatmoComm: token request ended after the deadline without an answer: %s",
            error->description().c_str());
        }
        else {
          LOG(LOG_NOTICE_LVL, "NetatmoComm: token answer after the deadline");
        }
      }
      tokenAnswer(text, error, waiter);
      waiter = nullptr;
      break;
    case TokenRequestEnd::limitPassed: {
      client.httpComm.cancelRequest();
      const long long seconds = static_cast<long long>(tokenRequestLimit / Second);
      LOG(LOG_WARNING_LVL, "NetatmoComm: token request ended: no whole answer within %lld seconds", seconds);
      accountStatus = statusOffline;
      outcome = tokenEndpointNotReached(
        HttpCommError::err(HttpCommError::readError, "no whole answer within %lld seconds", seconds));
      break;
    }
    case TokenRequestEnd::abandoned:
      client.httpComm.cancelRequest();
      outcome = NetatmoCommError::err(NetatmoCommError::authorizationFailed,
        "Authentication failure: the account changed during the token renewal");
      break;
  }
  if (waiter) waiter(outcome);
  if (tokenRequest) {
    // the next renewal is under way already: its end is the one awaited
    for (auto& done : ended.endWaiters) tokenRequest->endWaiters.push_back(std::move(done));
    return;
  }
  for (auto& done : ended.endWaiters) done();
}

void NetatmoComm::tokenAnswer(const std::string& text, ErrorPtr error, const StatusCallback& callback)
{
  ErrorPtr parseError;
  JsonObjectPtr answer = parseAnswer(text, &parseError);
  JsonObjectPtr newAccessToken = answer && answer->isType(json_type_object) ? textMember(answer, "access_token") : nullptr;
  if (newAccessToken) {
    account.accessToken = newAccessToken->stringValue();
    refreshAttempts = 0;
    JsonObjectPtr newRefreshToken = textMember(answer, "refresh_token");
    ErrorPtr stored = newRefreshToken ? storeRefreshToken(newRefreshToken->stringValue()) : ErrorPtr();
    if (Error::notOK(stored)) {
      // the renewal itself went well: the token serves from memory until a retry stores it
      LOG(LOG_ERR_LVL, "NetatmoComm: access token renewed, but the new refresh token could not be stored: %s",
        stored->description().c_str());
    }
    else {
      LOG(LOG_INFO_LVL, "NetatmoComm: access token renewed%s", newRefreshToken ? ", new refresh token stored" : "");
    }
    // with no query waiting, nothing else tells that the account works again
    if (callback) callback(ErrorPtr());
    else accountStatus = statusConnected;
    recoverLostQueries();
    return;
  }
  // No error text carries the answer itself: it may hold the secrets of the exchange.
  const std::string refusal = refusalCode(answer, error);
  ErrorPtr failure;
  if (error && error->inDomain(HttpCommError::domain())) {
    // no answer at all: the stored tokens stay, the next query tries again
    failure = tokenEndpointNotReached(error);
  }
  else if (isGrantRefusal(refusal)) {
    refreshAttempts++;
    failure = NetatmoCommError::err(NetatmoCommError::authorizationFailed,
      "Authentication failure: token refused ('invalid_grant')");
  }
  else if (isClientRefusal(refusal)) {
    // not counted: the account's tokens are not what was refused, and clearing them would not help
    LOG(LOG_ERR_LVL, "NetatmoComm: the service refused the app's client id or secret ('%s'): "
      "the account must be authenticated again", refusal.c_str());
    failure = NetatmoCommError::err(NetatmoCommError::clientRefused,
      "Authentication failure: client refused ('%s')", refusal.c_str());
  }
  else {
    // an answer past the bounds of any of the service's is refused (and logged) as a query's answer is
    const bool refused = isRefusedAnswer(parseError);
    if (refused) logRefusedAnswer(parseError);
    const std::string reason = refused ? std::string("refused: ") + parseError->messageText()
      : error ? error->description() + errorCodeShown(answer) : (answer ? "JSON without access token" : "no JSON");
    failure = NetatmoCommError::err(NetatmoCommError::tokenEndpointDown,
      "Authentication failure: no usable token answer (%s)", reason.c_str());
  }
  if (callback) {
    callback(failure);
    return;
  }
  // with no query waiting, the account reads as that query would have left it
  accountStatus = accountStatusAfter(failure);
  LOG(LOG_WARNING_LVL, "NetatmoComm: %s", failure->description().c_str());
}

void NetatmoComm::recoverLostQueries()
{
  if (!queriesLostToRenewal) return;
  queriesLostToRenewal = false;
  LOG(LOG_NOTICE_LVL, "NetatmoComm: the account works again: the queries the token renewal held up run again");
  // first: a scan that runs again takes the place of the failed poll
  recoverySignal();
  if (failedPollQuery) {
    const Query query = *failedPollQuery;
    failedPollQuery = boost::none;
    if (query == getStationsData) pollStationsData();
    else pollHomeCoachsData();
  }
}

ErrorPtr NetatmoComm::storeRefreshToken(const std::string& token)
{
  // The refresh token just used is dead at the service: the new one must reach the store, or a
  // restart loses the account. One that cannot be stored now stays in memory, and the row stays
  // dirty for the next poll and the next save of the host.
  account.refreshToken = token;
  return settings.save();
}

// MARK: account

ErrorPtr NetatmoComm::setAccountData(const AccountData& data)
{
  const AccountData previous = account;
  const bool previousUnsaved = hasUnsavedAccount();
  account = data;
  ErrorPtr error = settings.save();
  if (Error::notOK(error)) {
    account = previous;
    // the row still holds what it held before: only an account that was not stored yet waits for a retry
    if (!previousUnsaved) settings.clearDirty();
    return error->withPrefix("Cannot store the account: ");
  }
  // the refusals counted were those of the account just replaced, and so is a renewal under way
  refreshAttempts = 0;
  queriesLostToRenewal = false;
  endTokenRequest(TokenRequestEnd::abandoned);
  return ErrorPtr();
}

void NetatmoComm::setUserEmail(const std::string& email)
{
  account.userEmail = email;
  ErrorPtr error = settings.save();
  if (Error::notOK(error)) LOG(LOG_ERR_LVL, "NetatmoComm: user e-mail could not be stored: %s", error->description().c_str());
}

ErrorPtr NetatmoComm::disconnect()
{
  cancelPollTimer();
  account = AccountData();
  accountStatus = statusDisconnected;
  ErrorPtr error = settings.save();
  queriesLostToRenewal = false;
  failedPollQuery = boost::none;
  endTokenRequest(TokenRequestEnd::abandoned);
  if (Error::notOK(error)) return error->withPrefix("Cannot store the cleared account: ");
  return ErrorPtr();
}

ErrorPtr NetatmoComm::storeUnsavedAccount()
{
  if (!hasUnsavedAccount()) return ErrorPtr();
  ErrorPtr error = settings.save();
  if (Error::succeeded(error)) LOG(LOG_NOTICE_LVL, "NetatmoComm: account stored after an earlier failure");
  return error;
}

} // namespace ruk
