/*
 * Google Test cases for the reference counting of RukObj and for the Error classes. They cover
 * description text, the success tests, domain and code matching, the null results of the zero-code
 * factories, and withPrefix copying. Probe reports its own destruction through a referenced flag,
 * so a test can see when the last intrusive_ptr deletes it. The prefix suite runs one body over
 * each error class. DetailedError checks that a copy keeps state the base class knows nothing
 * about.
 */
#include "rukutils/error.hpp"

#include <cerrno>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

using namespace ruk;

namespace {

struct Probe : public RukObj
{
  // The flag is held by reference and must outlive the Probe.
  explicit Probe(bool& deleted) : deletedFlag(deleted) {}
  ~Probe() override { deletedFlag = true; }
  bool& deletedFlag;
};

} // namespace

TEST(RukObjTest, LastPointerDeletesObject)
{
  bool deleted = false;
  Probe* raw = new Probe(deleted);
  // The test expects a fresh object to count 0 until a pointer takes it.
  EXPECT_EQ(0, raw->currentRefCount());
  {
    boost::intrusive_ptr<Probe> p(raw);
    EXPECT_EQ(1, p->currentRefCount());
    boost::intrusive_ptr<Probe> q = p;
    EXPECT_EQ(2, p->currentRefCount());
  }
  // Both pointers left scope, so the count went back to 0 and the object was deleted.
  EXPECT_TRUE(deleted);
}

TEST(RukObjTest, EmbeddedObjectSurvivesPointerDrops)
{
  bool deleted = false;
  {
    // owned by the unique_ptr, the way an embedded member is owned by its enclosing object
    std::unique_ptr<Probe> embedded(new Probe(deleted));
    // Afterwards the test expects pointers to leave the count at embeddedCount, and deletion is
    // left to the unique_ptr.
    embedded->markAsEmbedded();
    for (int i = 0; i < 10; i++) {
      boost::intrusive_ptr<Probe> p(embedded.get());
      boost::intrusive_ptr<Probe> q = p;
    }
    EXPECT_FALSE(deleted);
    EXPECT_EQ(RukObj::embeddedCount, embedded->currentRefCount());
  }
  EXPECT_TRUE(deleted); // by its owner, never by a release
}

TEST(ErrorTest, DescriptionAndSuccessTests)
{
  EXPECT_EQ("<none>", Error::text(ErrorPtr()));
  // Formatting "" gives an empty message, so the description starts with "Error".
  ErrorPtr empty = TextError::err("%s", "");
  EXPECT_EQ("Error (TextError:1)", empty->description());
  EXPECT_TRUE(Error::succeeded(ErrorPtr()));
  // ok() returns a non-null error with code 0, which still counts as success.
  EXPECT_TRUE(Error::succeeded(Error::ok()));
  EXPECT_FALSE(Error::succeeded(Error::err(1, "x")));
  EXPECT_EQ("boom 42 (Error_baseClass:7)", Error::err(7, "boom %d", 42)->description());
}

TEST(ErrorTest, IsErrorMatchesDomainAndCode)
{
  ErrorPtr web = WebError::fromStatus(404, "not found");
  EXPECT_TRUE(Error::isError(web, nullptr, 404));
  EXPECT_TRUE(Error::isError(web, WebError::domain(), 404));
  EXPECT_FALSE(Error::isError(web, SysError::domain(), 404));
  EXPECT_FALSE(Error::isError(web, WebError::domain(), 500));
  EXPECT_FALSE(Error::isError(ErrorPtr(), nullptr, 0));
  EXPECT_TRUE(web->inDomain("WebError"));
  EXPECT_FALSE(web->inDomain("weberror"));
}

TEST(ErrorTest, NullFactoriesForZeroCodes)
{
  // Cleared first, because fromErrno reads errno.
  errno = 0;
  EXPECT_EQ(nullptr, SysError::fromErrno("ctx: "));
  EXPECT_EQ(nullptr, SysError::err(0, "ctx: "));
  EXPECT_EQ(nullptr, WebError::fromStatus(0, "x"));
}

TEST(ErrorTest, SysErrorTakesGivenValueNotErrno)
{
  // errno is set to another value to show that err uses the value it is given.
  errno = EINTR;
  ErrorPtr e = SysError::err(111, "Socket Error status: ");
  ASSERT_TRUE(Error::notOK(e));
  EXPECT_EQ(111, e->codeValue());
  EXPECT_EQ(std::string("Socket Error status: ") + strerror(111), e->message());
  EXPECT_STREQ("System", e->domainName());
}

namespace {

/// An error class with state of its own, as the API's errors carry a text for the user.
class DetailedError : public ErrorClass<DetailedError>
{
public:
  explicit DetailedError(ErrorCode code) : ErrorClass(code) {}
  static const char* domain() { return "Detailed"; }
  // State of the subclass's own, which copy() must carry over into a prefixed error.
  std::string detail;
};

struct PrefixCase
{
  const char* name;
  // The lambdas in the case table have no captures, so they convert to this function pointer.
  ErrorPtr (*make)();
  const char* domain;
  ErrorCode code;
  std::string message;
};
void PrintTo(const PrefixCase& c, std::ostream* os) { *os << c.name; }
class ErrorPrefixTest : public ::testing::TestWithParam<PrefixCase> {};

} // namespace

TEST_P(ErrorPrefixTest, PrefixedErrorIsANewOneAndTheOriginalStaysAsItWas)
{
  const PrefixCase& c = GetParam();
  ErrorPtr original = c.make();
  ASSERT_TRUE(original);
  const std::string before = original->description();
  ErrorPtr prefixed = original->withPrefix("head %d: ", 1);
  ASSERT_TRUE(prefixed);
  EXPECT_NE(original.get(), prefixed.get());
  EXPECT_EQ(before, original->description());
  // A count of 1 on each shows that withPrefix returned a separate object and not a second
  // reference.
  EXPECT_EQ(1, original->currentRefCount());
  EXPECT_EQ(1, prefixed->currentRefCount());   // its own object, held by the one pointer
  EXPECT_STREQ(c.domain, prefixed->domainName());
  EXPECT_TRUE(prefixed->inDomain(c.domain));
  EXPECT_EQ(c.code, prefixed->codeValue());
  EXPECT_EQ("head 1: " + c.message, prefixed->message());
}

// EmptyMessage is constructed directly with no message, so its prefixed message is "head 1: "
// alone.
INSTANTIATE_TEST_SUITE_P(Classes, ErrorPrefixTest, ::testing::Values(
  PrefixCase{"Base", [] { return Error::err(7, "tail"); }, "Error_baseClass", 7, "tail"},
  PrefixCase{"Text", [] { return TextError::err("tail %s", "end"); }, "TextError", 1, "tail end"},
  PrefixCase{"System", [] { return SysError::err(ENOSPC, "write: "); }, "System", ENOSPC,
    std::string("write: ") + strerror(ENOSPC)},
  PrefixCase{"Web", [] { return WebError::fromStatus(503, "down"); }, "WebError", 503, "down"},
  PrefixCase{"EmptyMessage", [] { return ErrorPtr(new WebError(500)); }, "WebError", 500, ""}),
  [](const ::testing::TestParamInfo<PrefixCase>& info) { return std::string(info.param.name); });

TEST(ErrorTest, PrefixedErrorKeepsTheClassAndItsOwnState)
{
  DetailedError* detailed = new DetailedError(42);
  // The message starts out empty, so the prefix becomes the whole message "fault".
  detailed->addMessagePrefix("fault");
  detailed->detail = "for the user";
  ErrorPtr original(detailed);
  ErrorPtr prefixed = original->withPrefix("context: ");
  // A non-null result shows that the copy was made as a DetailedError through ErrorClass::copy.
  const DetailedError* copy = dynamic_cast<const DetailedError*>(prefixed.get());
  ASSERT_NE(nullptr, copy);
  EXPECT_NE(detailed, copy);
  EXPECT_EQ("for the user", copy->detail);
  EXPECT_EQ("context: fault (Detailed:42)", prefixed->description());
  // prefixing the copy again leaves the first untouched too
  ErrorPtr twice = prefixed->withPrefix("outer: ");
  EXPECT_EQ("outer: context: fault", twice->message());
  EXPECT_EQ("context: fault", prefixed->message());
  EXPECT_EQ("fault", original->message());
}
