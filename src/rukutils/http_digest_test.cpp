#include "http_digest.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <gtest/gtest.h>

using namespace ruk;

namespace {

// MARK: reference digest, written out from the definition

std::string md5(const std::string& text)
{
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest, &length, EVP_md5(), nullptr);
  static const char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; i++) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 0xF];
  }
  return out;
}

std::string expectedResponse(const std::string& user, const std::string& realm, const std::string& password,
                             const std::string& method, const std::string& uri, const std::string& nonce,
                             const std::string& nc, const std::string& cnonce)
{
  std::string ha1 = md5(user + ":" + realm + ":" + password);
  std::string ha2 = md5(method + ":" + uri);
  return md5(ha1 + ":" + nonce + ":" + nc + ":" + cnonce + ":auth:" + ha2);
}

TEST(HttpDigestTest, ReferenceDigestMatchesPublishedExample)
{
  // the worked example of the Digest authentication standard
  EXPECT_EQ("6629fae49393a05397450978507c4ef1",
            expectedResponse("Mufasa", "testrealm@host.com", "Circle Of Life", "GET", "/dir/index.html",
                             "dcd98b7102dd2f0e8b11d0f600bfb0c093", "00000001", "0a4f113b"));
}

/// name=value and name="value" pairs of an Authorization header.
std::map<std::string, std::string> authParams(const std::string& header)
{
  std::map<std::string, std::string> params;
  static const std::regex pair(R"re(([A-Za-z]+)=(?:"([^"]*)"|([^,\s]*)))re");
  for (auto it = std::sregex_iterator(header.begin(), header.end(), pair); it != std::sregex_iterator(); ++it) {
    params[(*it)[1]] = (*it)[2].matched ? (*it)[2].str() : (*it)[3].str();
  }
  return params;
}

std::string headerOf(const std::string& request, const std::string& name)
{
  std::string key = "\r\n" + name + ": ";
  size_t start = request.find(key);
  if (start == std::string::npos) return "";
  start += key.size();
  return request.substr(start, request.find("\r\n", start) - start);
}

// MARK: a Digest-protected server on 127.0.0.1

/// Checks each request's Authorization independently and answers 200 or 401 with a challenge.
class DigestServer
{
public:
  std::string realm = "kv@gateway";
  std::string nonce = "n0nce-1";
  std::string qopOffer = "auth";
  std::string opaque = "0p4que";
  std::string user = "admin";
  std::string password = "s3cret";
  std::string nextNonce;               // announced after the next success when set
  std::string challengeOverride;       // the whole WWW-Authenticate value, when set
  std::string rawReply;                // answers every request with this when set

  DigestServer()
  {
    listenFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    listen(listenFd, 8);
    socklen_t len = sizeof(addr);
    getsockname(listenFd, reinterpret_cast<sockaddr*>(&addr), &len);
    listenPort = ntohs(addr.sin_port);
    if (pipe2(wakePipe, O_CLOEXEC) != 0) wakePipe[0] = wakePipe[1] = -1;
    thread = std::thread([this] { run(); });
  }

  ~DigestServer()
  {
    (void)!write(wakePipe[1], "x", 1);
    thread.join();
    close(listenFd);
    close(wakePipe[0]);
    close(wakePipe[1]);
  }

  int port() const { return listenPort; }

  std::vector<std::string> requests()
  {
    std::lock_guard<std::mutex> lock(mutex);
    return received;
  }

  /// Settings may change between requests, never while one runs.
  std::mutex mutex;

private:
  std::string challenge()
  {
    if (!challengeOverride.empty()) return challengeOverride;
    return "Digest realm=\"" + realm + "\", nonce=\"" + nonce + "\", qop=\"" + qopOffer + "\", opaque=\"" + opaque +
           "\", algorithm=MD5";
  }

  std::string answer(const std::string& request)
  {
    if (!rawReply.empty()) return rawReply;
    const std::string refused = "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: " + challenge() +
                                "\r\nContent-Length: 6\r\n\r\ndenied";
    std::string auth = headerOf(request, "Authorization");
    if (auth.rfind("Digest ", 0) != 0) return refused;
    auto p = authParams(auth);
    std::string method = request.substr(0, request.find(' '));
    std::string uri = request.substr(method.size() + 1, request.find(' ', method.size() + 1) - method.size() - 1);
    bool ok = p["username"] == user && p["realm"] == realm && p["nonce"] == nonce && p["uri"] == uri &&
              p["qop"] == "auth" && p["opaque"] == opaque && p["algorithm"] == "MD5" &&
              p["response"] == expectedResponse(user, realm, password, method, uri, nonce, p["nc"], p["cnonce"]);
    if (!ok) return refused;
    std::string extra;
    if (!nextNonce.empty()) {
      extra = "Authentication-Info: qop=auth, rspauth=\"x\", nextnonce=\"" + nextNonce + "\"\r\n";
      nonce = nextNonce;
      nextNonce.clear();
    }
    return "HTTP/1.1 200 OK\r\n" + extra + "Content-Length: 7\r\n\r\nwelcome";
  }

  bool waitReadable(int fd)
  {
    struct pollfd pfds[2] = {{fd, POLLIN, 0}, {wakePipe[0], POLLIN, 0}};
    while (poll(pfds, 2, -1) < 0 && errno == EINTR) {}
    return !(pfds[1].revents & POLLIN);
  }

  void run()
  {
    while (waitReadable(listenFd)) {
      int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::string request;
      char buf[4096];
      while (request.find("\r\n\r\n") == std::string::npos && waitReadable(fd)) {
        ssize_t n = recv(fd, buf, sizeof(buf), 0);
        if (n <= 0) break;
        request.append(buf, static_cast<size_t>(n));
      }
      std::string reply;
      {
        std::lock_guard<std::mutex> lock(mutex);
        received.push_back(request);
        reply = answer(request);
      }
      (void)!send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
      close(fd);
    }
  }

  int listenFd = -1;
  int listenPort = 0;
  int wakePipe[2] = {-1, -1};
  std::thread thread;
  std::vector<std::string> received;
};

struct DigestStateDeleter
{
  void operator()(mg_digest_auth_info* s) const { std::free(s); }
};

class DigestExchangeTest : public ::testing::Test
{
protected:
  void TearDown() override { std::free(state); }

  /// One GET through mg_download_auth: the status (0 without connection); the body is left unread.
  int get(const char* user, const char* password, const char* path = "/Rest/state", bool keepState = true)
  {
    mg_client_options opts = {"127.0.0.1", server.port(), nullptr, nullptr, 5.0};
    std::strcpy(ebuf, "unset");
    mg_connection* conn = mg_download_auth(&opts, 0, "GET", path, user, password, keepState ? &state : nullptr, ebuf,
                                           sizeof(ebuf), "Content-Length: 0\r\n%s\r\n", "X-Extra: 1\r\n");
    if (!conn) return 0;
    int status = mg_get_response_info(conn)->status_code;
    mg_close_connection(conn);
    return status;
  }

  std::map<std::string, std::string> authOf(size_t requestIndex)
  {
    auto reqs = server.requests();
    if (requestIndex >= reqs.size()) return {};
    return authParams(headerOf(reqs[requestIndex], "Authorization"));
  }

  DigestServer server;
  mg_digest_auth_info* state = nullptr;   // kept between requests, as the HTTP client keeps it
  char ebuf[100];
};

TEST_F(DigestExchangeTest, ChallengeAnsweredOnceThenStateAuthenticatesAtOnce)
{
  EXPECT_EQ(200, get("admin", "s3cret"));
  auto reqs = server.requests();
  ASSERT_EQ(2u, reqs.size());
  EXPECT_EQ("GET /Rest/state HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\nX-Extra: 1\r\n\r\n", reqs[0]);
  static const std::regex line("GET /Rest/state HTTP/1\\.1\r\nHost: 127\\.0\\.0\\.1\r\n"
                               "Authorization: Digest username=\"admin\", realm=\"kv@gateway\", nonce=\"n0nce-1\", "
                               "uri=\"/Rest/state\", response=\"[0-9a-f]{32}\", algorithm=\"MD5\", "
                               "cnonce=\"[0-9a-f]{32}\", nc=00000001, qop=\"auth\", opaque=\"0p4que\"\r\n"
                               "Content-Length: 0\r\nX-Extra: 1\r\n\r\n");
  EXPECT_TRUE(std::regex_match(reqs[1], line)) << reqs[1];
  ASSERT_TRUE(state);
  EXPECT_EQ(1u, state->nc);

  EXPECT_EQ(200, get("admin", "s3cret", "/Rest/other"));
  ASSERT_EQ(3u, server.requests().size());
  EXPECT_EQ("00000002", authOf(2)["nc"]);
  EXPECT_EQ("/Rest/other", authOf(2)["uri"]);
  EXPECT_EQ(2u, state->nc);
}

TEST_F(DigestExchangeTest, WithoutCredentialsTheRefusalIsTheAnswer)
{
  EXPECT_EQ(401, get(nullptr, nullptr));
  EXPECT_EQ(401, get("admin", nullptr));
  EXPECT_EQ(2u, server.requests().size());
  EXPECT_FALSE(state);
  EXPECT_STREQ("", ebuf);
}

TEST_F(DigestExchangeTest, BasicChallengeIsNotAnswered)
{
  server.challengeOverride = "Basic realm=\"kv\"";
  EXPECT_EQ(401, get("admin", "s3cret"));
  EXPECT_EQ(1u, server.requests().size());
  EXPECT_FALSE(state);
}

TEST_F(DigestExchangeTest, WrongPasswordIsRefusedAfterOneRetry)
{
  EXPECT_EQ(401, get("admin", "wrong"));
  EXPECT_EQ(2u, server.requests().size());
  ASSERT_TRUE(state);   // kept: the next request tries it at once
  EXPECT_EQ(401, get("admin", "wrong"));
  EXPECT_EQ(4u, server.requests().size());
}

TEST_F(DigestExchangeTest, StaleNonceIsRetriedOnceWithTheFreshChallenge)
{
  ASSERT_EQ(200, get("admin", "s3cret"));
  {
    std::lock_guard<std::mutex> lock(server.mutex);
    server.nonce = "n0nce-2";
  }
  EXPECT_EQ(200, get("admin", "s3cret"));
  ASSERT_EQ(4u, server.requests().size());
  EXPECT_EQ("n0nce-1", authOf(2)["nonce"]);
  EXPECT_EQ("00000002", authOf(2)["nc"]);
  EXPECT_EQ("n0nce-2", authOf(3)["nonce"]);
  EXPECT_EQ("00000001", authOf(3)["nc"]);
}

TEST_F(DigestExchangeTest, NextNonceIsTakenWithoutResettingTheCount)
{
  server.nextNonce = "next-n0nce";
  ASSERT_EQ(200, get("admin", "s3cret"));
  ASSERT_TRUE(state);
  EXPECT_STREQ("next-n0nce", state->nonce);
  EXPECT_EQ(200, get("admin", "s3cret"));
  ASSERT_EQ(3u, server.requests().size());
  EXPECT_EQ("next-n0nce", authOf(2)["nonce"]);
  EXPECT_EQ("00000002", authOf(2)["nc"]);
}

TEST_F(DigestExchangeTest, BothQopValuesOfferedAnsweredWithAuth)
{
  server.qopOffer = "auth,auth-int";
  EXPECT_EQ(200, get("admin", "s3cret"));
  EXPECT_EQ("auth", authOf(1)["qop"]);
}

TEST_F(DigestExchangeTest, ChallengeWithoutQopEndsWithoutConnectionAndText)
{
  server.challengeOverride = "Digest realm=\"kv@gateway\", nonce=\"n\"";
  EXPECT_EQ(0, get("admin", "s3cret"));
  EXPECT_STREQ("", ebuf);
  EXPECT_EQ(1u, server.requests().size());
  EXPECT_FALSE(state);
}

TEST_F(DigestExchangeTest, StateIsNotKeptWithoutAPlaceForIt)
{
  EXPECT_EQ(200, get("admin", "s3cret", "/a", false));
  EXPECT_EQ(200, get("admin", "s3cret", "/b", false));
  EXPECT_EQ(4u, server.requests().size());
  EXPECT_FALSE(state);
}

TEST_F(DigestExchangeTest, UnparsableResponseIsReported)
{
  server.rawReply = "nonsense\r\n\r\n";
  EXPECT_EQ(0, get("admin", "s3cret"));
  EXPECT_STREQ("Error parsing response: 400", ebuf);
}

TEST_F(DigestExchangeTest, LineBreaksInPathAreRefusedBeforeSending)
{
  EXPECT_EQ(0, get("admin", "s3cret", "/a HTTP/1.1\r\nX-Injected: 1\r\n"));
  EXPECT_STREQ("Invalid method or path", ebuf);
  EXPECT_EQ(0u, server.requests().size());
}

TEST(HttpDigestTest, KeptStateIsDroppedWhenNoConnectionResults)
{
  // a port that is bound but never listening refuses connections
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  socklen_t len = sizeof(addr);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  mg_client_options opts = {"127.0.0.1", ntohs(addr.sin_port), nullptr, nullptr, 5.0};
  auto* kept = static_cast<mg_digest_auth_info*>(std::calloc(1, sizeof(mg_digest_auth_info)));
  char ebuf[100];
  EXPECT_FALSE(mg_download_auth(&opts, 0, "GET", "/", "u", "p", &kept, ebuf, sizeof(ebuf), "\r\n"));
  EXPECT_FALSE(kept);
  EXPECT_GT(strlen(ebuf), 0u);
  close(fd);
}

// MARK: challenge parsing

struct ChallengeCase
{
  const char* name;
  const char* challenge;
  const char* realm;
  const char* nonce;
  const char* opaque;      // null: none
  const char* algorithm;   // null: none
};

void PrintTo(const ChallengeCase& c, std::ostream* os) { *os << c.name; }

class ChallengeParseTest : public ::testing::TestWithParam<ChallengeCase> {};

std::string orNull(const char* s) { return s ? s : "(null)"; }

TEST_P(ChallengeParseTest, FieldsTakenFromTheChallenge)
{
  const ChallengeCase& c = GetParam();
  DigestServer server;
  server.challengeOverride = c.challenge;   // every request is refused with it
  mg_client_options opts = {"127.0.0.1", server.port(), nullptr, nullptr, 5.0};
  mg_digest_auth_info* state = nullptr;
  char ebuf[100];
  mg_connection* conn = mg_download_auth(&opts, 0, "GET", "/", "u", "p", &state, ebuf, sizeof(ebuf), "\r\n");
  ASSERT_TRUE(conn) << ebuf;
  EXPECT_EQ(401, mg_get_response_info(conn)->status_code);
  mg_close_connection(conn);
  ASSERT_TRUE(state);
  std::unique_ptr<mg_digest_auth_info, DigestStateDeleter> owner(state);
  EXPECT_EQ(orNull(c.realm), orNull(state->realm));
  EXPECT_EQ(orNull(c.nonce), orNull(state->nonce));
  EXPECT_EQ(orNull(c.opaque), orNull(state->opaque));
  EXPECT_EQ(orNull(c.algorithm), orNull(state->algorithm));
  EXPECT_EQ(1u, state->nc);
  EXPECT_EQ(static_cast<int>(strlen(c.challenge)) - 6, state->textlen);
}

INSTANTIATE_TEST_SUITE_P(Challenges, ChallengeParseTest, ::testing::Values(
  ChallengeCase{"Quoted", "Digest realm=\"r 1\", nonce=\"n,1\", qop=\"auth\", opaque=\"o\"", "r 1", "n,1", "o", nullptr},
  ChallengeCase{"Unquoted", "Digest realm=r1,nonce=n1,qop=auth,algorithm=MD5", "r1", "n1", nullptr, "MD5"},
  ChallengeCase{"EscapedQuoteKept", "Digest realm=\"say \\\"hi\\\"\", nonce=\"n\", qop=\"auth\"", "say \\\"hi\\\"",
                "n", nullptr, nullptr},
  ChallengeCase{"NamesAreCaseSensitive", "Digest Realm=\"x\", realm=\"y\", NONCE=\"z\", nonce=\"n\", qop=\"auth\"",
                "y", "n", nullptr, nullptr},
  ChallengeCase{"UnknownNamesIgnored", "Digest foo=\"bar\", realm=\"r\", charset=UTF-8, nonce=\"n\", qop=\"auth\", "
                "userhash=false", "r", "n", nullptr, nullptr},
  ChallengeCase{"SchemeWithoutCase", "DIGEST realm=\"r\", nonce=\"n\", qop=\"auth\"", "r", "n", nullptr, nullptr},
  ChallengeCase{"UnterminatedQuote", "Digest realm=\"r\", nonce=\"n\", qop=\"auth\", opaque=\"abc", "r", "n", "abc",
                nullptr},
  ChallengeCase{"TrailingBackslash", "Digest realm=\"r\", nonce=\"n\", qop=\"auth\", opaque=\"ab\\", "r", "n", "ab\\",
                nullptr},
  ChallengeCase{"NameWithoutValueEndsParsing", "Digest realm=\"r\", nonce=\"n\", qop=\"auth\", stale", "r", "n",
                nullptr, nullptr}),
  [](const ::testing::TestParamInfo<ChallengeCase>& info) { return std::string(info.param.name); });

// MARK: the Authorization header itself

mg_digest_auth_info* stateFor(const char* challenge)
{
  // as the exchange builds it: the block with the parameter text behind the fields
  size_t textSize = strlen(challenge) + 1;
  auto* s = static_cast<mg_digest_auth_info*>(std::calloc(1, sizeof(mg_digest_auth_info) + textSize));
  s->text = reinterpret_cast<char*>(s + 1);
  s->textlen = static_cast<int>(textSize);
  std::memcpy(s->text, challenge, textSize);
  return s;
}

TEST(HttpDigestTest, AuthorizationResponseMatchesIndependentDigest)
{
  std::unique_ptr<mg_digest_auth_info, DigestStateDeleter> s(stateFor("x"));
  char realm[] = "testrealm@host.com", nonce[] = "dcd98b7102dd2f0e8b11d0f600bfb0c093", qop[] = "auth";
  s->realm = realm;
  s->nonce = nonce;
  s->qop = qop;
  char header[1024];
  ASSERT_EQ(1, mg_make_digest_authorization(s.get(), "/dir/index.html", "GET", "Mufasa", "Circle Of Life", header,
                                            sizeof(header)));
  std::string text = header;
  ASSERT_EQ(0u, text.rfind("Authorization: Digest ", 0));
  ASSERT_EQ("\r\n", text.substr(text.size() - 2));
  auto p = authParams(text);
  EXPECT_EQ("00000001", p["nc"]);
  EXPECT_EQ(0u, p.count("opaque"));
  EXPECT_EQ(expectedResponse("Mufasa", "testrealm@host.com", "Circle Of Life", "GET", "/dir/index.html",
                             "dcd98b7102dd2f0e8b11d0f600bfb0c093", p["nc"], p["cnonce"]),
            p["response"]);
}

TEST(HttpDigestTest, ClientNonceIsFreshEachTime)
{
  std::unique_ptr<mg_digest_auth_info, DigestStateDeleter> s(stateFor("x"));
  char realm[] = "r", nonce[] = "n", qop[] = "auth";
  s->realm = realm;
  s->nonce = nonce;
  s->qop = qop;
  char h1[512], h2[512];
  ASSERT_EQ(1, mg_make_digest_authorization(s.get(), "/", "GET", "u", "p", h1, sizeof(h1)));
  ASSERT_EQ(1, mg_make_digest_authorization(s.get(), "/", "GET", "u", "p", h2, sizeof(h2)));
  std::string c1 = authParams(h1)["cnonce"], c2 = authParams(h2)["cnonce"];
  EXPECT_TRUE(std::regex_match(c1, std::regex("[0-9a-f]{32}"))) << c1;
  EXPECT_NE(c1, c2);
  EXPECT_EQ("00000002", authParams(h2)["nc"]);
  EXPECT_EQ(2u, s->nc);
}

struct RefusalCase
{
  const char* name;
  const char* qop;       // of the state; null: none
  const char* user;
  size_t bufferSize;
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class AuthorizationRefusalTest : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(AuthorizationRefusalTest, NoHeaderAndNoCount)
{
  const RefusalCase& c = GetParam();
  std::unique_ptr<mg_digest_auth_info, DigestStateDeleter> s(stateFor("x"));
  char realm[] = "r", nonce[] = "n";
  std::string qop = c.qop ? c.qop : "";
  s->realm = realm;
  s->nonce = nonce;
  s->qop = c.qop ? &qop[0] : nullptr;
  std::vector<char> buffer(c.bufferSize + 1, 'x');
  EXPECT_EQ(0, mg_make_digest_authorization(s.get(), "/", "GET", c.user, "p", buffer.data(), c.bufferSize));
  EXPECT_EQ(0u, s->nc);
  EXPECT_EQ('x', buffer[c.bufferSize]);
}

INSTANTIATE_TEST_SUITE_P(States, AuthorizationRefusalTest, ::testing::Values(
  RefusalCase{"NoQop", nullptr, "u", 512},
  RefusalCase{"QopWithoutAuth", "token", "u", 512},
  RefusalCase{"NoUser", "auth", nullptr, 512},
  RefusalCase{"UserWithLineBreak", "auth", "u\r\nX-Injected: 1", 512},
  RefusalCase{"BufferTooSmall", "auth", "u", 100}),
  [](const ::testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

} // namespace
