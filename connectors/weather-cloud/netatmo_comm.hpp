#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <boost/optional.hpp>
#include <boost/signals2/signal.hpp>

#include "inetatmo_comm.hpp"
#include "netatmo_answer_limits.hpp"
#include "persistent_storage.hpp"
#include "rukutils/error.hpp"
#include "rukutils/http_comm.hpp"
#include "rukutils/main_loop.hpp"
#include "rukutils/param_store.hpp"
#include "sidekit/connector_utils.hpp"
#include "web_client.hpp"
#include "web_operation.hpp"

namespace ruk {

/// Failures of the cloud client's own making; the code tells how the account stands.
class NetatmoCommError : public ErrorClass<NetatmoCommError>
{
public:
  enum : ErrorCode {
    busy = 1,                 // a token refresh could not start: a request is still running
    tokenEndpointDown = 2,    // the token endpoint gave no usable answer: the account stays as it is
    usageLimit = 3,           // the service takes no more requests of the account or app for now: the
                              // account stays as it is
    clientRefused = 4,        // the token endpoint refused the app's client id or secret: the tokens
                              // stay, but none can be renewed until the user acts
    authorizationFailed = 401 // the token could not be renewed: the account needs attention
  };

  using ErrorClass::ErrorClass;

  static const char* domain() { return "NetatmoComm"; }

  /// What a query or a renewal gets while the token request of an earlier renewal is still
  /// outstanding: an outage of the token endpoint, which leaves the account as it is.
  static ErrorPtr renewalUnderWay() { return err(tokenEndpointDown, "Token renewal still under way"); }
  /// What a query gets when the service answers that the usage limit is reached.
  static ErrorPtr usageLimitReached(const ErrorPtr& answerError)
  {
    return err(usageLimit, "Usage limit of the service reached (HTTP %d)",
      static_cast<int>(answerError->codeValue()));
  }
};

/// The account's credentials as the parameter store keeps them.
struct AccountData
{
  std::string accessToken;
  std::string refreshToken;
  std::string userEmail;
  std::string clientId;
  std::string clientSecret;
};

/// The weather service's cloud client: keeps the account's OAuth2 credentials in one row of the
/// parameter store, runs the two read queries as queued HTTPS operations, renews the access token
/// with the refresh-token grant when the service refuses it, and polls every device's measurements
/// for the devices every 600 seconds.
///
/// The service hands out a new refresh token with every renewal and refuses the one used: the new
/// one is stored at once. Only the token endpoint's refusal of the refresh token itself
/// ("invalid_grant") counts toward giving the account up and shows it disconnected. Its refusal of the
/// app's client id or secret shows it disconnected too, for the user to act, but counts nothing and
/// keeps the tokens. An outage of the service, throttling, a usage limit on any endpoint and every other
/// error answer leave the stored tokens as they are and show the account offline.
///
/// A token request that gets no answer within its deadline is an outage for the query waiting for
/// it, but the request itself runs on until its own limit: the service may have carried it out
/// already and retired the refresh token presented, so a late answer is taken like any other, and one
/// that brings an access token ends the outage. While it is outstanding no second renewal starts, and
/// no query goes out.
class NetatmoComm : public INetatmoComm
{
public:
  enum Query : int {
    getStationsData = 0,
    getHomeCoachsData = 1
  };

  /// An answer of the service as JSON; null when it is none, would take more than
  /// NetatmoAnswerLimits::maxAnswerWeight parsed or is no plain JSON (JsonObject::parseWeightBounded),
  /// with the reason in error when given.
  static JsonObjectPtr parseAnswer(const std::string& text, ErrorPtr* error = nullptr);
  /// True for an answer by which the service says that the account or the app has used up its requests
  /// for now: a 403 or 429 whose "error" has the code 26 (a number or its text) or says, in any case,
  /// that the usage is reached. Such an answer says nothing against the token it came with.
  static bool isUsageLimit(const std::string& text, const ErrorPtr& error);

  /// The service's own API host, used unless the setting names another one.
  static constexpr const char* defaultApiHost = "api.netatmo.com";

  /// Loads the stored account of the row at once; rowId is the owning vDC's kVUID text.
  NetatmoComm(ParamStore& store, const std::string& rowId);
  ~NetatmoComm() override;

  NetatmoComm(const NetatmoComm&) = delete;
  NetatmoComm& operator=(const NetatmoComm&) = delete;

  boost::signals2::connection registerCallback(NetatmoDataCallback callback) override;
  /// Called when a token renewal that cost queries (ended at its deadline, or held back while it was
  /// outstanding) brings an access token after all: whoever lost a query to it runs it again. The poll
  /// cycle does so by itself, after the callbacks.
  boost::signals2::connection registerRecoveryCallback(std::function<void()> callback);

  /// Runs the query; the callback gets the answer text and the outcome once, on the main thread.
  void apiQuery(Query query, WebOperationResultCallback callback);

  /// Asked with the stations answer of every poll that got one, once the devices have had it; true
  /// when it takes the rest of the poll over (a scan that failed runs again with that answer, and asks
  /// for the coaches itself): the poll then ends there.
  using StationsAnswerTaker = std::function<bool(const std::string& stationsAnswer)>;
  void setStationsAnswerTaker(StationsAnswerTaker taker) { stationsAnswerTaker = std::move(taker); }

  /// The poll is given up, for a scan that asks for the same data and restarts the poll cycle once it
  /// ends: a query of it that failed is not run again at a recovery, and a query of it still waiting
  /// to go out (queued, or held for a token renewal) is withdrawn; one already on the transport is
  /// left to end, but the poll goes no further.
  void forgoPoll();
  /// True when a poll started at the given time or later (MainLoop::now).
  bool pollStartedSince(MicroSeconds time) const { return lastPollStart != 0 && lastPollStart >= time; }

  /// Polls now and again every 600 seconds.
  void pollCycle();
  void restartPollCycle();
  void cancelPollTimer();
  void pollStationsData();
  void pollHomeCoachsData();

  /// Renews the access token with the stored refresh token; the callback gets the outcome once, at
  /// the latest at the token request's deadline.
  void refreshAccessToken(StatusCallback callback);
  /// True while a token request runs on the transport, from its start until its answer is taken or
  /// its limit ends it.
  bool isTokenRequestOutstanding() const { return tokenRequest.has_value(); }
  /// Calls done once no token request is outstanding any more, its answer taken and a rotated refresh
  /// token stored; at once when none is. A clean stop waits for it.
  void whenTokenRequestEnded(std::function<void()> done);

  /// Takes over and stores the whole account, which starts without refusals. When it cannot be stored,
  /// the account stays as it was and the store's error is returned: credentials that would be lost at
  /// the next start are not taken.
  [[nodiscard]] ErrorPtr setAccountData(const AccountData& data);
  /// Takes the address the cloud reported; one that cannot be stored now is stored with the next retry.
  void setUserEmail(const std::string& email);
  /// Stops polling, clears and stores the account. The account is cleared also when the store fails,
  /// whose error is returned; the cleared row is then stored with the next retry.
  [[nodiscard]] ErrorPtr disconnect();

  /// Stores the account when an earlier write failed and left it in memory alone (above all a rotated
  /// refresh token, the only one the service still accepts); the store's error when it still cannot.
  /// Every poll retries, and so does the vDC's save, which the host runs now and then and at a clean stop.
  [[nodiscard]] ErrorPtr storeUnsavedAccount();
  bool hasUnsavedAccount() const { return settings.isDirty(); }

  bool hasAccessToken() const { return !account.accessToken.empty(); }
  ConnectionStatus getAccountStatus() const { return accountStatus; }
  std::string getUserEmail() const { return account.userEmail; }

  /// Host (and port, "host:port") of the service's API and token endpoint, reached over HTTPS.
  void setApiHost(const std::string& host) { apiHost = host; }
  const std::string& getApiHost() const { return apiHost; }

  /// Takes the token endpoint's answer (or the failure to get one) and calls the callback once; without
  /// a callback (nobody waits for it any more, or nobody did) the account's status shows the outcome.
  void tokenAnswer(const std::string& text, ErrorPtr error, const StatusCallback& callback);

private:
  /// A token request from its start until its answer is taken, its limit passes or the account it
  /// belongs to goes.
  struct TokenRequest
  {
    StatusCallback waiter;                          // the renewal's caller; empty once told
    bool late = false;                              // its deadline has passed: an answer now is late
    TimerTicket deadlineTicket = 0;                 // ends the caller's wait; 0 once passed
    TimerTicket limitTicket = 0;                    // ends the request itself
    std::vector<std::function<void()>> endWaiters;  // told once it is over
  };
  /// How a token request ends.
  enum class TokenRequestEnd {
    answered,       // the transport delivered its answer, or its failure to get one
    limitPassed,    // no whole answer within the limit
    abandoned       // the account it would renew is no longer held
  };

  /// The query as an operation to queue; none when there is no access token, the callback then
  /// called at once.
  OperationPtr newQuery(Query query, WebOperationResultCallback callback);
  /// One query of the poll: kept in pollOperation until it answers, and its answer dropped when the
  /// poll was given up meanwhile.
  void runPollQuery(Query query, WebOperationResultCallback callback);
  /// The query's outcome with its answer looked at: an answer that would take more parsed than any
  /// document of the service ends the query with a JsonError.
  ErrorPtr checkedOutcome(const std::string& text, ErrorPtr error) const;
  void logRefusedAnswer(const ErrorPtr& refused) const;
  /// Takes the rotated refresh token of a renewal and stores the account; the store's error when it
  /// could not.
  [[nodiscard]] ErrorPtr storeRefreshToken(const std::string& token);
  void tokenDeadlinePassed();
  /// The one way a token request ends: its timers go, a request still on the transport is cancelled,
  /// the answer (when there is one) is taken, the renewal's caller is told when it still waits, and
  /// so is whoever waits for the request's end.
  void endTokenRequest(TokenRequestEnd how, const std::string& text = "", ErrorPtr error = ErrorPtr());
  /// The account works again after queries were lost to a renewal: they run again.
  void recoverLostQueries();

  TimerTicket pollTicket = 0;                     // pending poll timer; 0 when none
  boost::optional<TokenRequest> tokenRequest;     // the one on the transport; none when none is
  bool queriesLostToRenewal = false;              // a renewal ended or held back queries since the last token
  boost::optional<Query> failedPollQuery;         // the poll's query that failed last; none once another runs
  OperationPtr pollOperation;                     // the poll's query until it answers; null when none runs
  unsigned pollRound = 0;                         // counts the poll's queries and the polls given up
  MicroSeconds lastPollStart = 0;                 // when the last poll asked for the stations; 0: never
  StationsAnswerTaker stationsAnswerTaker;        // may be empty
  Client<HttpComm> client;                        // embedded; its queue owns the queued operations
  AccountData account;
  ConnectionStatus accountStatus = statusDisconnected;
  int32_t refreshAttempts = 0;                    // token refusals since the last renewal or new account
  boost::signals2::signal<void(JsonObjectPtr)> dataSignal;
  boost::signals2::signal<void()> recoverySignal;
  std::string apiHost = defaultApiHost;
  PersistentStorageWithRowId<PersistentParams, std::string, std::string, std::string, std::string, std::string>
    settings;                                     // the account's row, bound to the members of `account`;
                                                  // dirty while the row differs from them
};

} // namespace ruk
