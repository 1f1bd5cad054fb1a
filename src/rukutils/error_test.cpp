#include "rukutils/error.hpp"

#include <cerrno>
#include <cstring>
#include <memory>

#include <gtest/gtest.h>

using namespace ruk;

namespace {

struct Probe : public RukObj
{
  explicit Probe(bool& deleted) : deletedFlag(deleted) {}
  ~Probe() override { deletedFlag = true; }
  bool& deletedFlag;
};

} // namespace

TEST(RukObjTest, LastPointerDeletesObject)
{
  bool deleted = false;
  Probe* raw = new Probe(deleted);
  EXPECT_EQ(0, raw->currentRefCount());
  {
    boost::intrusive_ptr<Probe> p(raw);
    EXPECT_EQ(1, p->currentRefCount());
    boost::intrusive_ptr<Probe> q = p;
    EXPECT_EQ(2, p->currentRefCount());
  }
  EXPECT_TRUE(deleted);
}

TEST(RukObjTest, EmbeddedObjectSurvivesPointerDrops)
{
  bool deleted = false;
  {
    // owned by the unique_ptr, the way an embedded member is owned by its enclosing object
    std::unique_ptr<Probe> embedded(new Probe(deleted));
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
  ErrorPtr empty = TextError::err("%s", "");
  EXPECT_EQ("Error (TextError:1)", empty->description());
  EXPECT_TRUE(Error::succeeded(ErrorPtr()));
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
  errno = 0;
  EXPECT_EQ(nullptr, SysError::fromErrno("ctx: "));
  EXPECT_EQ(nullptr, SysError::err(0, "ctx: "));
  EXPECT_EQ(nullptr, WebError::fromStatus(0, "x"));
}

TEST(ErrorTest, SysErrorTakesGivenValueNotErrno)
{
  errno = EINTR;
  ErrorPtr e = SysError::err(111, "Socket Error status: ");
  ASSERT_TRUE(Error::notOK(e));
  EXPECT_EQ(111, e->codeValue());
  EXPECT_EQ(std::string("Socket Error status: ") + strerror(111), e->message());
  EXPECT_STREQ("System", e->domainName());
}

TEST(ErrorTest, PrefixedCopyIsSameObject)
{
  ErrorPtr e = TextError::err("tail");
  ErrorPtr p = e->prefixedCopy("head %d: ", 1);
  EXPECT_EQ(e.get(), p.get());
  EXPECT_EQ("head 1: tail", e->message());
  e->addMessagePrefix("x-");
  EXPECT_EQ("x-head 1: tail", p->message());
}
