/*
 * Checks the Digest functions against a response computed here straight from the MD5 formula.
 * Challenge cases compare each parsed field with what the text carried. The Authorization tests
 * read the produced header back into name/value pairs and recompute the response from the cnonce
 * that header carried, since that cnonce is random. Refusal cases check that the count stays at 0
 * and nothing is written past the given size, and next-nonce cases cover extraction and the
 * 255-character cut. States are owned by unique_ptr with a free() deleter, as they come from
 * calloc.
 */
#include "rukutils/http_digest.hpp"

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include <gtest/gtest.h>

using namespace ruk;

namespace {

// MARK: reference digest, written out from the definition

std::string md5(const std::string& text)
{
  // Written apart from md5Hex, so an error there cannot hide in the reference.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest, &length, EVP_md5(), nullptr);
  static const char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; i++) {
    // High nibble first: the byte 0x3c gives "3c".
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 0xF];
  }
  return out;
}

std::string expectedResponse(const std::string& user, const std::string& realm, const std::string& password,
                             const std::string& method, const std::string& uri, const std::string& nonce,
                             const std::string& nc, const std::string& cnonce)
{
  // The same three steps as the implementation, written separately so the two must agree.
  std::string ha1 = md5(user + ":" + realm + ":" + password);
  std::string ha2 = md5(method + ":" + uri);
  return md5(ha1 + ":" + nonce + ":" + nc + ":" + cnonce + ":auth:" + ha2);
}

// Pins the reference formula to a known answer before it is used to judge the implementation.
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
  // Group 2 is a quoted value without inner quotes and group 3 a bare value up to a comma or
  // blank; names are letters only, so "Authorization:" is not taken as a pair.
  static const std::regex pair(R"re(([A-Za-z]+)=(?:"([^"]*)"|([^,\s]*)))re");
  for (auto it = std::sregex_iterator(header.begin(), header.end(), pair); it != std::sregex_iterator(); ++it) {
    // A later duplicate name overwrites an earlier one; an empty quoted value still counts as
    // matched.
    params[(*it)[1]] = (*it)[2].matched ? (*it)[2].str() : (*it)[3].str();
  }
  return params;
}

struct DigestStateDeleter
{
  // free() pairs with the calloc that made the state.
  void operator()(mg_digest_auth_info* s) const { std::free(s); }
};
using StatePtr = std::unique_ptr<mg_digest_auth_info, DigestStateDeleter>;

StatePtr stateFor(const char* params)
{
  return StatePtr(mg_new_digest_auth_info(params));
}

// Lets EXPECT_EQ compare and print null fields as text.
std::string orNull(const char* s) { return s ? s : "(null)"; }

// MARK: challenge parsing

struct ChallengeCase
{
  const char* name;
  const char* params;      // the challenge's text after "Digest "
  const char* realm;       // null: none, for each field
  const char* nonce;
  const char* qop;
  const char* opaque;
  const char* algorithm;
};

// Failure output names a case by its name instead of dumping its bytes.
void PrintTo(const ChallengeCase& c, std::ostream* os) { *os << c.name; }

class ChallengeParseTest : public ::testing::TestWithParam<ChallengeCase> {};

TEST_P(ChallengeParseTest, FieldsTakenFromTheChallenge)
{
  const ChallengeCase& c = GetParam();
  StatePtr state = stateFor(c.params);
  ASSERT_TRUE(state);
  EXPECT_EQ(orNull(c.realm), orNull(state->realm));
  EXPECT_EQ(orNull(c.nonce), orNull(state->nonce));
  EXPECT_EQ(orNull(c.qop), orNull(state->qop));
  EXPECT_EQ(orNull(c.opaque), orNull(state->opaque));
  EXPECT_EQ(orNull(c.algorithm), orNull(state->algorithm));
  EXPECT_EQ(0u, state->nc);
  // textlen includes the NUL, so the empty challenge gives 1.
  EXPECT_EQ(static_cast<int>(strlen(c.params)) + 1, state->textlen);
}

// A comma or space inside quotes stays in the value; "Realm" and "NONCE" are ignored; a trailing
// bare "stale" stops parsing after the earlier values; the empty challenge still yields a state
// with every field null.
INSTANTIATE_TEST_SUITE_P(Challenges, ChallengeParseTest, ::testing::Values(
  ChallengeCase{"Quoted", "realm=\"r 1\", nonce=\"n,1\", qop=\"auth\", opaque=\"o\"", "r 1", "n,1", "auth", "o",
                nullptr},
  ChallengeCase{"Unquoted", "realm=r1,nonce=n1,qop=auth,algorithm=MD5", "r1", "n1", "auth", nullptr, "MD5"},
  ChallengeCase{"BothQopValues", "realm=\"r\", nonce=\"n\", qop=\"auth,auth-int\"", "r", "n", "auth,auth-int",
                nullptr, nullptr},
  ChallengeCase{"EscapedQuoteKept", "realm=\"say \\\"hi\\\"\", nonce=\"n\", qop=\"auth\"", "say \\\"hi\\\"", "n",
                "auth", nullptr, nullptr},
  ChallengeCase{"NamesAreCaseSensitive", "Realm=\"x\", realm=\"y\", NONCE=\"z\", nonce=\"n\", qop=\"auth\"", "y",
                "n", "auth", nullptr, nullptr},
  ChallengeCase{"UnknownNamesIgnored", "foo=\"bar\", realm=\"r\", charset=UTF-8, nonce=\"n\", qop=\"auth\", "
                "userhash=false", "r", "n", "auth", nullptr, nullptr},
  ChallengeCase{"UnterminatedQuote", "realm=\"r\", nonce=\"n\", qop=\"auth\", opaque=\"abc", "r", "n", "auth", "abc",
                nullptr},
  ChallengeCase{"TrailingBackslash", "realm=\"r\", nonce=\"n\", qop=\"auth\", opaque=\"ab\\", "r", "n", "auth",
                "ab\\", nullptr},
  ChallengeCase{"NameWithoutValueEndsParsing", "realm=\"r\", nonce=\"n\", qop=\"auth\", stale", "r", "n", "auth",
                nullptr, nullptr},
  ChallengeCase{"Empty", "", nullptr, nullptr, nullptr, nullptr, nullptr}),
  [](const ::testing::TestParamInfo<ChallengeCase>& info) { return std::string(info.param.name); });

TEST(HttpDigestTest, NoChallengeNoState)
{
  // Only a null challenge yields no state.
  EXPECT_EQ(nullptr, mg_new_digest_auth_info(nullptr));
}

// MARK: the Authorization header

TEST(HttpDigestTest, AuthorizationAnswersPublishedChallenge)
{
  // the challenge of the standard's worked example, offering both qop values
  StatePtr s = stateFor("realm=\"testrealm@host.com\", qop=\"auth,auth-int\", "
                        "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"");
  // Large enough for the full header, opaque included.
  char header[1024];
  ASSERT_EQ(1, mg_make_digest_authorization(s.get(), "/dir/index.html", "GET", "Mufasa", "Circle Of Life", header,
                                            sizeof(header)));
  // The fields must appear in this order, with qop answered as "auth" although both values were
  // offered; response and cnonce vary, so only their 32-hex-digit shape is matched.
  static const std::regex line("Authorization: Digest username=\"Mufasa\", realm=\"testrealm@host\\.com\", "
                               "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", uri=\"/dir/index\\.html\", "
                               "response=\"[0-9a-f]{32}\", algorithm=\"MD5\", cnonce=\"[0-9a-f]{32}\", "
                               "nc=00000001, qop=\"auth\", opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"\r\n");
  ASSERT_TRUE(std::regex_match(header, line)) << header;
  auto p = authParams(header);
  // The response is recomputed with the cnonce the header carried, at count 00000001.
  EXPECT_EQ(expectedResponse("Mufasa", "testrealm@host.com", "Circle Of Life", "GET", "/dir/index.html",
                             "dcd98b7102dd2f0e8b11d0f600bfb0c093", "00000001", p["cnonce"]),
            p["response"]);
  // Exactly one header has been counted.
  EXPECT_EQ(1u, s->nc);
}

TEST(HttpDigestTest, WithoutOpaqueNoneIsSent)
{
  StatePtr s = stateFor("realm=\"r\", nonce=\"n\", qop=\"auth\"");
  char header[512];
  ASSERT_EQ(1, mg_make_digest_authorization(s.get(), "/", "GET", "u", "p", header, sizeof(header)));
  // No opaque pair at all, not even an empty one.
  EXPECT_EQ(0u, authParams(header).count("opaque"));
}

TEST(HttpDigestTest, ClientNonceIsFreshAndCountGoesOn)
{
  StatePtr s = stateFor("realm=\"r\", nonce=\"n\", qop=\"auth\"");
  char h1[512], h2[512];
  ASSERT_EQ(1, mg_make_digest_authorization(s.get(), "/", "GET", "u", "p", h1, sizeof(h1)));
  ASSERT_EQ(1, mg_make_digest_authorization(s.get(), "/", "GET", "u", "p", h2, sizeof(h2)));
  std::string c1 = authParams(h1)["cnonce"], c2 = authParams(h2)["cnonce"];
  // 16 random bytes appear as 32 lower-case hex digits.
  EXPECT_TRUE(std::regex_match(c1, std::regex("[0-9a-f]{32}"))) << c1;
  // Two fresh 16-byte random values are practically never equal.
  EXPECT_NE(c1, c2);
  // Each header carries the count after its own increment.
  EXPECT_EQ("00000001", authParams(h1)["nc"]);
  EXPECT_EQ("00000002", authParams(h2)["nc"]);
  EXPECT_EQ(2u, s->nc);
}

TEST(HttpDigestTest, NextNonceReplacesNonceWithoutResettingTheCount)
{
  StatePtr s = stateFor("realm=\"r\", nonce=\"first\", qop=\"auth\"");
  char header[512];
  ASSERT_EQ(1, mg_make_digest_authorization(s.get(), "/", "GET", "u", "p", header, sizeof(header)));
  // The next nonce is copied into the state's own nextnonce buffer, which holds 256 bytes.
  ASSERT_EQ(1, mg_get_next_nonce("qop=auth, rspauth=\"x\", nextnonce=\"second\"", s->nextnonce));
  // nonce now points into nextnonce instead of the challenge text, while the count stays at 1.
  s->nonce = s->nextnonce;
  ASSERT_EQ(1, mg_make_digest_authorization(s.get(), "/", "GET", "u", "p", header, sizeof(header)));
  auto p = authParams(header);
  EXPECT_EQ("second", p["nonce"]);
  // The count goes on to 2 across the nonce change.
  EXPECT_EQ("00000002", p["nc"]);
  EXPECT_EQ(expectedResponse("u", "r", "p", "GET", "/", "second", "00000002", p["cnonce"]), p["response"]);
}

struct RefusalCase
{
  const char* name;
  const char* params;    // of the challenge
  const char* user;
  // The size handed to the function; the test buffer is one byte larger.
  size_t bufferSize;
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class AuthorizationRefusalTest : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(AuthorizationRefusalTest, NoHeaderAndNoCount)
{
  const RefusalCase& c = GetParam();
  StatePtr s = stateFor(c.params);
  // The extra byte past the given size holds 'x', so any write beyond the limit shows.
  std::vector<char> buffer(c.bufferSize + 1, 'x');
  EXPECT_EQ(0, mg_make_digest_authorization(s.get(), "/", "GET", c.user, "p", buffer.data(), c.bufferSize));
  // A refused call counts nothing.
  EXPECT_EQ(0u, s->nc);
  EXPECT_EQ('x', buffer[c.bufferSize]);
}

// "token" contains no "auth"; the line break and quote in user are refused before hashing; with a
// 100-byte buffer the header, already over 100 characters from its response and cnonce alone, does
// not fit.
INSTANTIATE_TEST_SUITE_P(States, AuthorizationRefusalTest, ::testing::Values(
  RefusalCase{"NoQop", "realm=\"r\", nonce=\"n\"", "u", 512},
  RefusalCase{"QopWithoutAuth", "realm=\"r\", nonce=\"n\", qop=\"token\"", "u", 512},
  RefusalCase{"NoRealm", "nonce=\"n\", qop=\"auth\"", "u", 512},
  RefusalCase{"NoNonce", "realm=\"r\", qop=\"auth\"", "u", 512},
  RefusalCase{"NoUser", "realm=\"r\", nonce=\"n\", qop=\"auth\"", nullptr, 512},
  RefusalCase{"UserWithLineBreak", "realm=\"r\", nonce=\"n\", qop=\"auth\"", "u\r\nX-Injected: 1", 512},
  RefusalCase{"UserWithQuote", "realm=\"r\", nonce=\"n\", qop=\"auth\"", "u\", realm=\"x", 512},
  RefusalCase{"BufferTooSmall", "realm=\"r\", nonce=\"n\", qop=\"auth\"", "u", 100}),
  [](const ::testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

TEST(HttpDigestTest, NoStateNoHeader)
{
  char header[512];
  // A null state is refused before anything else is looked at.
  EXPECT_EQ(0, mg_make_digest_authorization(nullptr, "/", "GET", "u", "p", header, sizeof(header)));
}

// MARK: next nonce

struct NextNonceCase
{
  const char* name;
  const char* authInfo;   // the "Authentication-Info" value; null: none
  const char* nextNonce;  // null: none found
};

void PrintTo(const NextNonceCase& c, std::ostream* os) { *os << c.name; }

class NextNonceTest : public ::testing::TestWithParam<NextNonceCase> {};

TEST_P(NextNonceTest, TakenFromAuthenticationInfo)
{
  const NextNonceCase& c = GetParam();
  // Pre-filled, so a call that finds nothing can be seen to leave the buffer alone.
  char buffer[256] = "untouched";
  EXPECT_EQ(c.nextNonce ? 1 : 0, mg_get_next_nonce(c.authInfo, buffer));
  // On a result of 0 the buffer must still read "untouched".
  EXPECT_STREQ(c.nextNonce ? c.nextNonce : "untouched", buffer);
}

// 300 characters are more than the buffer takes; the expected result keeps 255.
const std::string longNonce(300, 'a');
const std::string longInfo = "nextnonce=\"" + longNonce + "\"";
const std::string longNonceKept(255, 'a');

// The quoted comma in rspauth must not split the pair; "NextNonce" is not matched because names
// are compared exactly; an empty nextnonce returns 0.
INSTANTIATE_TEST_SUITE_P(Headers, NextNonceTest, ::testing::Values(
  NextNonceCase{"Quoted", "qop=auth, rspauth=\"a,b\", cnonce=\"c\", nc=00000001, nextnonce=\"n2\"", "n2"},
  NextNonceCase{"Unquoted", "nextnonce=n3, qop=auth", "n3"},
  NextNonceCase{"Absent", "qop=auth, rspauth=\"x\"", nullptr},
  NextNonceCase{"Empty", "nextnonce=\"\"", nullptr},
  NextNonceCase{"NameIsCaseSensitive", "NextNonce=\"n4\"", nullptr},
  NextNonceCase{"NoHeader", nullptr, nullptr},
  NextNonceCase{"LongValueCut", longInfo.c_str(), longNonceKept.c_str()}),
  [](const ::testing::TestParamInfo<NextNonceCase>& info) { return std::string(info.param.name); });

} // namespace
