/*
 * Tests how VdcApiRequest's sendStatus and sendError map an ErrorPtr onto the two abstract send
 * methods. A recording subclass stores each call instead of sending it.
 */
#include "rukvdc/vdc_common/api/vdc_api_connection.hpp"

#include <vector>

#include <gtest/gtest.h>

using namespace ruk;

namespace {

/// Records what the base class makes of sendStatus and sendError.
class RecordingRequest : public VdcApiRequest
{
public:
  struct Sent
  {
    // true for a call of sendResult, false for a call of sendError.
    bool result;          // sendResult, else sendError
    bool hadResultValue;
    uint32_t code;
    std::string message;
    VdcErrorType type;
    std::string user;
  };
  std::vector<Sent> sent;

  std::string requestId() override { return "1"; }
  // No connection is needed, because the methods under test only use the two send overrides.
  VdcApiConnectionPtr connection() override { return VdcApiConnectionPtr(); }
  ErrorPtr sendResult(ApiValuePtr result) override
  {
    // Records whether a result value was passed, so tests can check that success answers with
    // none.
    sent.push_back(Sent{ true, result != nullptr, 0, "", vdcErrorTypeFailed, "" });
    return ErrorPtr();
  }
  ErrorPtr sendError(uint32_t code, std::string message, ApiValuePtr, VdcErrorType type, std::string user) override
  {
    sent.push_back(Sent{ false, false, code, message, type, user });
    return ErrorPtr();
  }
  using VdcApiRequest::sendError;
};

TEST(VdcApiRequestTest, SuccessStatusSendsAnEmptyResult)
{
  boost::intrusive_ptr<RecordingRequest> request(new RecordingRequest);
  // A null error and Error::ok() must both count as success.
  request->sendStatus(ErrorPtr());
  request->sendStatus(Error::ok());
  ASSERT_EQ(request->sent.size(), 2u);
  for (const auto& sent : request->sent) {
    EXPECT_TRUE(sent.result);
    EXPECT_FALSE(sent.hadResultValue);
  }
}

TEST(VdcApiRequestTest, OtherErrorIsSentAsFailedWithoutUserText)
{
  boost::intrusive_ptr<RecordingRequest> request(new RecordingRequest);
  request->sendStatus(TextError::err("went %s", "wrong"));
  ASSERT_EQ(request->sent.size(), 1u);
  const auto& sent = request->sent[0];
  EXPECT_FALSE(sent.result);
  // The TextError's own code, here 1, arrives unchanged.
  EXPECT_EQ(sent.code, 1u);
  EXPECT_EQ(sent.message, "went wrong");
  EXPECT_EQ(sent.type, vdcErrorTypeFailed);
  EXPECT_EQ(sent.user, "");
}

TEST(VdcApiRequestTest, ApiErrorKeepsTypeAndUserText)
{
  boost::intrusive_ptr<RecordingRequest> request(new RecordingRequest);
  // A VdcApiError must keep its overloaded type and its user text, where other errors fall back to
  // failed.
  request->sendError(ErrorPtr(new VdcApiError(503, "busy", vdcErrorTypeOverloaded, "later")));
  ASSERT_EQ(request->sent.size(), 1u);
  const auto& sent = request->sent[0];
  EXPECT_EQ(sent.code, 503u);
  EXPECT_EQ(sent.message, "busy");
  EXPECT_EQ(sent.type, vdcErrorTypeOverloaded);
  EXPECT_EQ(sent.user, "later");
}

TEST(VdcApiRequestTest, SendErrorOfSuccessSendsNothing)
{
  boost::intrusive_ptr<RecordingRequest> request(new RecordingRequest);
  EXPECT_TRUE(Error::succeeded(request->sendError(Error::ok())));
  EXPECT_TRUE(Error::succeeded(request->sendError(ErrorPtr())));
  // Neither success value may reach either send method.
  EXPECT_TRUE(request->sent.empty());
}

} // namespace
