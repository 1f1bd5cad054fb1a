/*
 * Unit tests of KvAddressable, driven through TestAddressable and TestAddressableHost with fake
 * connections and requests that record what is sent and answered. Most tests call handleMethod,
 * the sending methods or the icon and file helpers, then inspect the fake session's sent list, the
 * request's answer count, error code and result, or captured log lines. Parameterised suites cover
 * the name rule, method errors, push parameter layouts, kVUID parameters, colour icon names and
 * file-name checks; fixtures add temporary directories for icons and settings files.
 */
#include "rukvdc/vdc_common/host/kv_addressable.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "log_capture.hpp"
#include "rukutils/string_utils.hpp"
#include "rukvdc/vdc_common/api/pbuf_api_value.hpp"
#include "rukvdc/vdc_common/api/vdc_api_error.hpp"
#include "temp_dir.hpp"
#include "test_addressable.hpp"
#include "test_json_values.hpp"

namespace ruk {
namespace {

// 34 hexadecimal digits, the text of the kVUID used throughout; expected answers and log lines
// repeat it.
const char* const uidText = "0123456789ABCDEF0123456789ABCDEF01";

/// An entity with a host that has a session on a fake connection.
class AddressableTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    host.session = new FakeApiConnection(3, true);
    // Each test gets a fresh host with a fake session and an entity with the fixed kVUID; host is
    // declared before entity, so the entity is destroyed first and never outlives the host it
    // points to.
    entity = new TestAddressable(&host, uidText);
  }

  // Requests are made on the host's session, so answers land on the fake request the test holds.
  FakeApiRequestPtr request() { return new FakeApiRequest(host.session); }

  TestAddressableHost host;
  TestAddressablePtr entity;
};

// ---- names

struct NameCase
{
  // name labels the test instance; stored is set through initializeName and so bypasses the rule,
  // written goes through setName, result is the name expected afterwards.
  const char* name;
  const char* stored;
  const char* written;
  const char* result;
};
// Lets gtest print the case label instead of the raw struct bytes.
void PrintTo(const NameCase& c, std::ostream* os) { *os << c.name; }

class SetNameTest : public ::testing::TestWithParam<NameCase> {};

TEST_P(SetNameTest, KeepsOnlyANameTheVkvmShortened)
{
  TestAddressableHost host;
  TestAddressable entity(&host);
  entity.markAsEmbedded();
  // initializeName puts the stored name in place without the 20-character rule.
  entity.initializeName(GetParam().stored);
  entity.setName(GetParam().written);
  EXPECT_EQ(GetParam().result, entity.getName());
}

// "Living room ceiling lamp" is 24 characters; "Living room ceiling " is exactly its first 20 and
// is ignored, 19 or 21 characters replace it, and "Kitchen light above" has 19 characters, too
// short for the rule.
INSTANTIATE_TEST_SUITE_P(Names, SetNameTest, ::testing::Values(
  NameCase{"First20CharsKeepLongName", "Living room ceiling lamp", "Living room ceiling ", "Living room ceiling lamp"},
  NameCase{"First19CharsReplace", "Living room ceiling lamp", "Living room ceiling", "Living room ceiling"},
  NameCase{"First21CharsReplace", "Living room ceiling lamp", "Living room ceiling l", "Living room ceiling l"},
  NameCase{"ShortNameAlwaysReplaced", "Kitchen light above", "Kitchen", "Kitchen"},
  NameCase{"OtherTextReplaces", "Living room ceiling lamp", "Hall", "Hall"}),
  [](const ::testing::TestParamInfo<NameCase>& info) { return std::string(info.param.name); });

// ---- methods

struct MethodErrorCase
{
  const char* name;
  const char* method;
  const char* params;
  ErrorCode code;
  const char* message;
};
void PrintTo(const MethodErrorCase& c, std::ostream* os) { *os << c.name; }

class MethodErrorTest : public AddressableTest, public ::testing::WithParamInterface<MethodErrorCase> {};

TEST_P(MethodErrorTest, ReturnsTheErrorForTheCallerToSend)
{
  const MethodErrorCase& c = GetParam();
  FakeApiRequestPtr req = request();
  ErrorPtr err = entity->handleMethod(req, c.method, jsonValue(c.params));
  ASSERT_TRUE(Error::isError(err, VdcApiError::domain(), c.code)) << Error::text(err);
  EXPECT_EQ(c.message, err->message());
  // handleMethod returns these errors without sending them: the request is never answered, and the
  // caller must send the error.
  EXPECT_EQ(0, req->answered);
}

// setProperty given only "query" fails on "properties"; genericRequest of "bogus" goes through the
// recursive call and gets the same 405 as a direct unknown method.
INSTANTIATE_TEST_SUITE_P(Methods, MethodErrorTest, ::testing::Values(
  MethodErrorCase{"GetPropertyWithoutQuery", "getProperty", "{}", 400, "Invalid Parameters - missing 'query'"},
  MethodErrorCase{"SetPropertyWithoutProperties", "setProperty", R"({"query":{}})", 400,
    "Invalid Parameters - missing 'properties'"},
  MethodErrorCase{"GenericRequestWithoutMethodName", "genericRequest", R"({"params":{}})", 400,
    "Invalid Parameters - missing 'methodname'"},
  MethodErrorCase{"GenericRequestOfUnknownMethod", "genericRequest", R"({"methodname":"bogus"})", 405,
    "unknown method 'bogus'"},
  MethodErrorCase{"UnknownMethod", "frobnicate", "{}", 405, "unknown method 'frobnicate'"}),
  [](const ::testing::TestParamInfo<MethodErrorCase>& info) { return std::string(info.param.name); });

TEST_F(AddressableTest, GetPropertyAnswersTheRequestInItsEncoding)
{
  entity->initializeName("Hall");
  // A request on its own connection rather than the fixture's session; params are built through
  // the request's newApiValue, so query and answer share its encoding.
  FakeApiRequestPtr req(new FakeApiRequest(new FakeApiConnection(3, false)));
  ApiValuePtr params = req->newApiValue();
  params->setType(apiValueObject);
  ApiValuePtr query = params->newObject();
  // Null values in a query ask for the named properties.
  query->add("name", query->newNull());
  query->add("kVUID", query->newNull());
  params->add("query", query);
  EXPECT_TRUE(Error::succeeded(entity->handleMethod(req, "getProperty", params)));
  ASSERT_EQ(1, req->answered);
  // The answer must be a PbufApiValue, the request's encoding.
  ASSERT_TRUE(dynamic_cast<PbufApiValue*>(req->answerResult.get()));
  EXPECT_EQ("{ kVUID:0123456789ABCDEF0123456789ABCDEF01, name:\"Hall\" }", req->answerResult->description());
  // Besides the hex text in the description, the kVUID value must hold the identifier's binary
  // bytes.
  EXPECT_EQ(KvUid(uidText).getBinary(), req->answerResult->get("kVUID")->binaryValue());
}

TEST_F(AddressableTest, SetPropertyWritesWithOrWithoutPreload)
{
  FakeApiRequestPtr req = request();
  EXPECT_TRUE(Error::succeeded(entity->handleMethod(req, "setProperty",
    jsonValue(R"({"properties":{"name":"Porch"},"preload":false})"))));
  EXPECT_TRUE(Error::succeeded(entity->handleMethod(req, "setProperty",
    jsonValue(R"({"properties":{"x-test-settings":{"level":9}},"preload":true})"))));
  // writeModes records one mode per write: preload false gives accessWrite, preload true gives
  // accessWritePreload.
  EXPECT_EQ((std::vector<PropertyAccessMode>{accessWrite, accessWritePreload}), entity->writeModes);
  EXPECT_EQ("Porch", entity->getName());
  EXPECT_EQ(9u, entity->level);
  // Both writes answer the same request, hence 2; a successful write answers with no result and
  // error code 0.
  EXPECT_EQ(2, req->answered);
  EXPECT_FALSE(req->answerResult);
  EXPECT_EQ(0u, req->errorCode);
}

TEST_F(AddressableTest, SetPropertyErrorIsAnswered)
{
  FakeApiRequestPtr req = request();
  // handleMethod succeeds even though the write fails; the 403 for the read-only "model" arrives
  // on the request.
  EXPECT_TRUE(Error::succeeded(entity->handleMethod(req, "setProperty", jsonValue(R"({"properties":{"model":"x"}})"))));
  EXPECT_EQ(403u, req->errorCode);
  EXPECT_EQ("Write access to 'model' denied", req->errorMessage);
}

TEST_F(AddressableTest, GenericRequestDispatchesThroughTheMostDerivedClass)
{
  FakeApiRequestPtr req = request();
  EXPECT_TRUE(Error::succeeded(entity->handleMethod(req, "genericRequest",
    jsonValue(R"({"methodname":"x-test-echo","params":{"a":1}})"))));
  // The test entity handles "x-test-echo" itself, which shows the recursive handleMethod call
  // reached the override.
  EXPECT_EQ("x-test-echo", entity->echoedMethod);
  EXPECT_EQ(R"({"a":1})", jsonText(entity->echoedParams));
  EXPECT_EQ(1, req->answered);

  entity->echoedParams.reset();
  EXPECT_TRUE(Error::succeeded(entity->handleMethod(req, "genericRequest", jsonValue(R"({"methodname":"x-test-echo"})"))));
  ASSERT_TRUE(entity->echoedParams);
  // Without "params" the handler still gets an object, made empty in the request's encoding.
  EXPECT_EQ("{}", jsonText(entity->echoedParams)); // an empty object made by the request
}

TEST_F(AddressableTest, MethodCompletedAnswersWithTheStatus)
{
  FakeApiRequestPtr req = request();
  entity->methodCompleted(req, ErrorPtr());
  EXPECT_EQ(1, req->answered);
  EXPECT_EQ(0u, req->errorCode);
  // The same request is answered twice; the second status overwrites the recorded code and
  // message.
  entity->methodCompleted(req, VdcApiError::err(500, "not possible"));
  EXPECT_EQ(500u, req->errorCode);
  EXPECT_EQ("not possible", req->errorMessage);
}

// ---- common properties

TEST_F(AddressableTest, CommonPropertiesLeaveOutEmptyOptionalTexts)
{
  FakeApiRequestPtr req = request();
  // An empty key asks for every property, nested ones of the test entity included.
  entity->handleMethod(req, "getProperty", jsonValue(R"({"query":{"":null}})"));
  ASSERT_EQ(1, req->answered);
  // Left out: all optional texts that are empty and deviceIcon16 (no icon directory). Present
  // though empty: displayId, opStateText and name; opStateLevel is null for the default -1;
  // deviceIconName is "unknown" because a name needs no icon directory.
  EXPECT_EQ(
    R"({"type":"testEntity","kVUID":"0123456789ABCDEF0123456789ABCDEF01","model":"test model","displayId":"",)"
    R"("modelUID":"test-model-uid","x-ruk-description":"test entity 0123456789ABCDEF0123456789ABCDEF01",)"
    R"("x-ruk-statusText":"fine","x-ruk-opStateLevel":null,"x-ruk-opStateText":"","deviceIconName":"unknown",)"
    R"("name":"","x-test-settings":{"color":"red","level":3}})",
    jsonText(req->answerResult));
}

TEST_F(AddressableTest, CommonPropertiesShowTextsThatAreSet)
{
  host.hostModelVersion = "1.2";
  host.hostConfigURL = "http://config";
  // Two blanks after the scheme: hardwareGuid keeps them, displayId trims them.
  entity->guid = "macaddress:  AA:BB:CC";
  entity->vendor = "ACME";
  entity->extraInfo = "extra";
  entity->opLevel = 70;
  entity->initializeName("Hall");
  FakeApiRequestPtr req = request();
  entity->handleMethod(req, "getProperty", jsonValue(R"({"query":{"*":null}})"));
  ApiValuePtr answer = req->answerResult;
  ASSERT_TRUE(answer);
  EXPECT_EQ("1.2", answer->get("modelVersion")->stringValue());
  EXPECT_EQ("http://config", answer->get("configURL")->stringValue());
  EXPECT_EQ("macaddress:  AA:BB:CC", answer->get("hardwareGuid")->stringValue());
  EXPECT_EQ("AA:BB:CC", answer->get("displayId")->stringValue());
  EXPECT_EQ("vendorname:ACME", answer->get("vendorId")->stringValue());
  EXPECT_EQ("ACME", answer->get("vendorName")->stringValue());
  EXPECT_EQ("extra", answer->get("x-ruk-extraInfo")->stringValue());
  EXPECT_EQ(70, answer->get("x-ruk-opStateLevel")->int64Value());
  EXPECT_EQ("0123456789ABCDEF0123456789ABCDEF01 (Hall)", entity->shortDesc());
  EXPECT_FALSE(answer->get("hardwareVersion"));
  // "*" returns the common properties but not the subclass's nested settings object.
  EXPECT_FALSE(answer->get("x-test-settings")); // "*" does not expand
}

TEST(AddressableDisplayId, IsTheGuidWithoutItsScheme)
{
  TestAddressableHost host;
  TestAddressable entity(&host);
  entity.markAsEmbedded();
  entity.guid = "gs1:(01)7640156790123";
  EXPECT_EQ("(01)7640156790123", entity.displayId());
  entity.guid = "noscheme";
  EXPECT_EQ("noscheme", entity.displayId());
  entity.guid = "a:b:c";
  // Only the first colon separates the scheme.
  EXPECT_EQ("b:c", entity.displayId());
}

TEST_F(AddressableTest, OnlyTheNameIsWritable)
{
  FakeApiRequestPtr req = request();
  // "name" is written although "type" in the same call is refused, so one call's writes do not
  // succeed or fail together.
  entity->handleMethod(req, "setProperty", jsonValue(R"({"properties":{"name":"Cellar","type":"x"}})"));
  EXPECT_EQ("Cellar", entity->getName());
  EXPECT_EQ(403u, req->errorCode);
  EXPECT_EQ("Write access to 'type' denied", req->errorMessage);
}

// ---- requests and notifications to the vkVM

TEST_F(AddressableTest, SendRequestCarriesTheKvUid)
{
  EXPECT_TRUE(entity->sendRequest("identify", ApiValuePtr(), VdcApiResponseCallback()));
  ASSERT_EQ(1u, host.session->sent.size());
  EXPECT_EQ("identify", host.session->sent[0].method);
  // The caller passed no params; sendRequest made them and added the kVUID as binary.
  EXPECT_EQ(KvUid(uidText).getBinary(), host.session->sent[0].params->get("kVUID")->binaryValue());
}

TEST_F(AddressableTest, SendRequestWithoutSessionSendsNothing)
{
  // The connection is kept here so it can be inspected after the host drops its session.
  FakeApiConnectionPtr connection = host.session;
  host.session.reset();
  EXPECT_FALSE(entity->sendRequest("identify", ApiValuePtr(), VdcApiResponseCallback()));
  EXPECT_TRUE(connection->sent.empty());
}

TEST_F(AddressableTest, PushBeforeAnnouncementIsSuppressed)
{
  LogCapture log;
  // The query would be valid; being unannounced alone stops it.
  EXPECT_FALSE(entity->pushNotification(jsonValue(R"({"name":null})"), ApiValuePtr(), 0, 3));
  EXPECT_TRUE(host.session->sent.empty());
  // The leading digit is the line's log level, followed by the entity prefix that entityLog adds.
  EXPECT_TRUE(log.contains("4 testEntity 0123456789ABCDEF0123456789ABCDEF01: pushNotification suppressed - is not yet announced"));
}

struct PushCase
{
  const char* name;
  const char* query;    // nullptr: none
  const char* events;   // nullptr: none
  bool deleted;
  const char* params;   // as sent, in protobuf member order
};
void PrintTo(const PushCase& c, std::ostream* os) { *os << c.name; }

class PushTest : public ::testing::TestWithParam<PushCase> {};

TEST_P(PushTest, SendsChangedPropertiesAndEvents)
{
  const PushCase& c = GetParam();
  TestAddressableHost host;
  host.session = new FakeApiConnection(3, false);
  TestAddressablePtr entity(new TestAddressable(&host, uidText));
  entity->initializeName("Hall");
  // Pushes are only sent once the entity counts as announced.
  entity->setAnnounced(true);
  // Converts JSON text into a PbufApiValue so the pushed values match the protobuf connection;
  // null text gives a null pointer, meaning none.
  auto pbuf = [](const char* text) {
    ApiValuePtr value(new PbufApiValue);
    if (text) value->assignFrom(jsonValue(text));
    return text ? value : ApiValuePtr();
  };
  EXPECT_TRUE(entity->pushNotification(pbuf(c.query), pbuf(c.events), 0, 3, c.deleted));
  ASSERT_EQ(1u, host.session->sent.size());
  EXPECT_EQ("pushNotification", host.session->sent[0].method);
  // Pushes are notifications: no response handler is stored.
  EXPECT_FALSE(host.session->sent[0].responseHandler);
  EXPECT_EQ(c.params, host.session->lastParams());
}

// Expected texts list changedproperties, deviceevents, then kVUID; NothingButTheKvUid shows
// sendRequest building the params when neither part exists, and the deleted case sends "gone":null
// without reading it.
INSTANTIATE_TEST_SUITE_P(Pushes, PushTest, ::testing::Values(
  PushCase{"EventsOnly", nullptr, R"({"ev":{}})", false,
    "{ deviceevents:{ ev:{  } }, kVUID:0123456789ABCDEF0123456789ABCDEF01 }"},
  PushCase{"NothingButTheKvUid", nullptr, nullptr, false, "{ kVUID:0123456789ABCDEF0123456789ABCDEF01 }"},
  PushCase{"ReadsTheQueriedProperties", R"({"name":null,"x-test-settings":{"level":null}})", nullptr, false,
    "{ changedproperties:{ name:\"Hall\", x-test-settings:{ level:3 } }, kVUID:0123456789ABCDEF0123456789ABCDEF01 }"},
  PushCase{"DeletedPropertyIsPushedAsGiven", R"({"x-test-settings":{"gone":null}})", R"({"ev":{}})", true,
    "{ changedproperties:{ x-test-settings:{ gone:null } }, deviceevents:{ ev:{  } }, "
    "kVUID:0123456789ABCDEF0123456789ABCDEF01 }"}),
  [](const ::testing::TestParamInfo<PushCase>& info) { return std::string(info.param.name); });

TEST_F(AddressableTest, PushOfAnUnreadableQueryIsLoggedAndNotSent)
{
  LogCapture log;
  entity->setAnnounced(true);
  // "5" is not an object, so the read fails with 415 in its completion; pushNotification still
  // returns true because it only starts the read.
  EXPECT_TRUE(entity->pushNotification(jsonValue("5"), ApiValuePtr(), 0, 3));
  EXPECT_TRUE(host.session->sent.empty());
  EXPECT_TRUE(log.contains("4 push failed because to-be-pushed property could not be accessed: "
                           "Query or Value written must be object (VdcApi:415)"));
}

TEST_F(AddressableTest, PingIsAnsweredWithPongWhenPresent)
{
  entity->handleNotification(host.session, "ping", jsonValue("{}"));
  ASSERT_EQ(1u, host.session->sent.size());
  EXPECT_EQ("pong", host.session->sent[0].method);
  // The pong's params hold nothing but the kVUID.
  EXPECT_EQ("{\"kVUID\":\"0123456789ABCDEF0123456789ABCDEF01\"}", jsonText(host.session->sent[0].params));
}

TEST_F(AddressableTest, PingOfAnAbsentEntityIsNotAnswered)
{
  LogCapture log;
  entity->present = false;
  entity->handleNotification(host.session, "ping", jsonValue("{}"));
  EXPECT_TRUE(host.session->sent.empty());
  // Level 5 line from presenceResultHandler: the presence check reported absence, so no pong was
  // sent.
  EXPECT_TRUE(log.contains("5 testEntity 0123456789ABCDEF0123456789ABCDEF01: is NOT present -> no Pong sent"));
}

TEST_F(AddressableTest, UnknownNotificationIsLogged)
{
  LogCapture log;
  entity->handleNotification(host.session, "wave", jsonValue("{}"));
  EXPECT_TRUE(host.session->sent.empty());
  // An unknown notification is only logged at level 4 and sends nothing.
  EXPECT_TRUE(log.contains("4 testEntity 0123456789ABCDEF0123456789ABCDEF01: unknown notification 'wave'"));
}

TEST_F(AddressableTest, VanishIsReportedOnlyWhenAnnounced)
{
  entity->reportVanished();
  // Before announcement vanish sends nothing; after it, exactly one "vanish" request.
  EXPECT_TRUE(host.session->sent.empty());
  entity->setAnnounced(true);
  entity->reportVanished();
  ASSERT_EQ(1u, host.session->sent.size());
  EXPECT_EQ("vanish", host.session->sent[0].method);
}

TEST_F(AddressableTest, AnnounceStatusText)
{
  EXPECT_EQ("testEntity 0123456789ABCDEF0123456789ABCDEF01 - NOT YET announced", entity->announceStatusText());
  entity->setAnnounced(true);
  // The status text follows isAnnounced without any request being sent.
  EXPECT_EQ("testEntity 0123456789ABCDEF0123456789ABCDEF01 - announced", entity->announceStatusText());
}

/// An entity that is its own host, as the host is.
class SelfHostedEntity : public TestAddressable, public TestAddressableHost
{
public:
  // A null host makes getAddressableHost cross-cast onto this object's own TestAddressableHost
  // base.
  SelfHostedEntity() : TestAddressable(nullptr) {}
  // One override serves both bases, since their modelVersion signatures match.
  std::string modelVersion() const override { return "7.0"; }
  std::string configURL() const override { return ""; }
};

TEST(AddressableHost, HostEntityServesAsItsOwnHost)
{
  boost::intrusive_ptr<SelfHostedEntity> self(new SelfHostedEntity);
  self->session = new FakeApiConnection;
  EXPECT_EQ(static_cast<AddressableHost*>(self.get()), self->getAddressableHost());
  // The qualified call skips virtual dispatch on the entity side; the expected "7.0" is the value
  // this class's override returns.
  EXPECT_EQ("7.0", self->TestAddressable::modelVersion());
  // Sending through the entity's own session shows the cast found the host side once construction
  // finished.
  EXPECT_TRUE(self->sendRequest("identify", ApiValuePtr(), VdcApiResponseCallback()));
  EXPECT_EQ(1u, self->session->sent.size());
}

// ---- parameter checkers

TEST(AddressableParams, CheckersReadPresentMembers)
{
  ApiValuePtr params = jsonValue(R"({"s":"text","b":"yes","n":null,"uid":"0123456789ABCDEF0123456789ABCDEF01",)"
                                 R"("short":"0123"})");
  std::string text;
  EXPECT_TRUE(Error::succeeded(KvAddressable::checkStringParam(params, "s", text)));
  EXPECT_EQ("text", text);
  bool flag = false;
  // Only success is checked for the text "yes"; how boolValue reads it is not asserted.
  EXPECT_TRUE(Error::succeeded(KvAddressable::checkBoolParam(params, "b", flag)));
  ApiValuePtr value;
  // A member whose value is null is present, so no error, and the returned value is null.
  EXPECT_TRUE(Error::succeeded(KvAddressable::checkParam(params, "n", value))); // explicit null is present
  EXPECT_TRUE(value->isNull());
  ErrorPtr err = KvAddressable::checkParam(params, "missing", value);
  EXPECT_TRUE(Error::isError(err, VdcApiError::domain(), 400));
  EXPECT_EQ("Invalid Parameters - missing 'missing'", err->message());
  // Null params count as missing as well and give the same 400.
  EXPECT_TRUE(Error::isError(KvAddressable::checkParam(ApiValuePtr(), "x", value), VdcApiError::domain(), 400));
}

/// How the vkVM may write an identifier parameter: 17 bytes, or their 34 hexadecimal digits as text.
struct KvUidParamCase
{
  const char* name;
  bool asText;          // a string of the text, else bytes of the text's digits
  const char* text;
  const char* expected; // the identifier set, or null when it stays unset
};
void PrintTo(const KvUidParamCase& c, std::ostream* os) { *os << c.name; }

class KvUidParamTest : public ::testing::TestWithParam<KvUidParamCase> {};

TEST_P(KvUidParamTest, SetsOnlyAnIdentifierOf17Bytes)
{
  // Each case runs on two encodings: protobuf values and values built from JSON.
  const KvUidParamCase& c = GetParam();
  // both encodings: the protobuf transport's own values and those built from JSON
  ApiValuePtr encodings[] = {ApiValuePtr(new PbufApiValue), jsonValue("{}")};
  for (ApiValuePtr& params : encodings) {
    params->setType(apiValueObject);
    // asText adds the text as a string; otherwise hexToBytes turns its digits into bytes.
    params->add("uid", c.asText ? params->newString(c.text) : params->newBinary(hexToBytes(c.text, false)));
    KvUid uid;
    // Every case succeeds: a wrong length never yields an error, only an unset identifier.
    EXPECT_TRUE(Error::succeeded(KvAddressable::checkKvUidParam(params, "uid", uid)));
    if (c.expected) EXPECT_EQ(c.expected, uid.getString());
    else EXPECT_TRUE(uid.empty()) << uid.getString();
  }
}

// Two bytes stay unset, and so do eighteen, caught by the spare buffer byte; lower-case text with
// dashes gives the same identifier as plain upper-case digits, while 18-byte text, a blank inside
// the digits or empty text leave it unset.
INSTANTIATE_TEST_SUITE_P(Params, KvUidParamTest, ::testing::Values(
  KvUidParamCase{"Bytes", false, uidText, uidText},
  KvUidParamCase{"TwoBytes", false, "0102", nullptr},
  KvUidParamCase{"EighteenBytes", false, "0123456789ABCDEF0123456789ABCDEF0102", nullptr},
  KvUidParamCase{"Text", true, uidText, uidText},
  KvUidParamCase{"TextInLowerCaseWithDashes", true, "01234567-89abcdef-01234567-89abcdef-01", uidText},
  KvUidParamCase{"TextOfEighteenBytes", true, "0123456789ABCDEF0123456789ABCDEF0102", nullptr},
  KvUidParamCase{"TextCutByOtherCharacter", true, "0123456789ABCDEF0123456789ABCDEF0 1", nullptr},
  KvUidParamCase{"EmptyText", true, "", nullptr}), [](const auto& info) { return std::string(info.param.name); });

// ---- icons

class AddressableIconTest : public AddressableTest
{
protected:
  void SetUp() override
  {
    AddressableTest::SetUp();
    // The icon directory is a temporary one, given with the trailing '/' the path building
    // expects.
    host.iconDir = icons.withSlash();
  }
  ScopedTempDir icons;
};

TEST_F(AddressableIconTest, IconBytesAndNameFromTheIconDirectory)
{
  // The explicit length keeps the embedded zero byte, so the test checks that binary data arrives
  // whole.
  std::string png("\x89PNG\r\n\x1a\n\x00\x01", 10);
  icons.writeFile("icon16/lamp.png", png);
  // iconName selects the file icon16/lamp.png below the icon directory.
  entity->iconName = "lamp";
  FakeApiRequestPtr req(new FakeApiRequest(new FakeApiConnection(3, false)));
  entity->handleMethod(req, "getProperty", jsonValue(R"({"query":{"deviceIcon16":null,"deviceIconName":null}})"));
  ASSERT_TRUE(req->answerResult);
  EXPECT_EQ(png, req->answerResult->get("deviceIcon16")->binaryValue());
  // One read answers both properties: the file bytes and the name taken from the same file.
  EXPECT_EQ("lamp", req->answerResult->get("deviceIconName")->stringValue());
}

TEST_F(AddressableIconTest, MissingIconIsLeftOut)
{
  entity->iconName = "nothere";
  FakeApiRequestPtr req = request();
  entity->handleMethod(req, "getProperty", jsonValue(R"({"query":{"deviceIcon16":null,"deviceIconName":null}})"));
  // Both icon properties fail, so the answer is an empty object rather than an error.
  EXPECT_EQ("{}", jsonText(req->answerResult));
}

TEST_F(AddressableIconTest, IconTooLargeForAnAnswerIsLeftOutAndLogged)
{
  LogCapture log;
  // One byte over and exactly at the 12288-byte limit.
  icons.writeFile("icon16/huge.png", std::string(KvAddressable::maxIconBytes + 1, 'x'));
  icons.writeFile("icon16/fits.png", std::string(KvAddressable::maxIconBytes, 'x'));
  std::string icon;
  EXPECT_FALSE(entity->getIcon("huge", icon, true, "icon16"));
  EXPECT_TRUE(icon.empty());
  EXPECT_TRUE(log.contains("huge.png is larger than 12288 bytes"));
  // A name answer ignores file size, so the oversized file still succeeds without data.
  EXPECT_TRUE(entity->getIcon("huge", icon, false, "icon16")); // the name alone is fine
  EXPECT_TRUE(entity->getIcon("fits", icon, true, "icon16"));
  EXPECT_EQ(KvAddressable::maxIconBytes, icon.size());
}

TEST_F(AddressableIconTest, IconNamesCannotLeaveTheIconDirectory)
{
  // secret.png lies directly in the icon directory, reachable from icon16 only through "..".
  icons.writeFile("secret.png", "x");
  std::string icon;
  EXPECT_FALSE(entity->getIcon("../secret", icon, true, "icon16"));
  // Refused through the name and through the prefix alike.
  EXPECT_FALSE(entity->getIcon("secret", icon, true, ".."));
}

struct ColorCase
{
  const char* name;
  int colorClass;
  const char* firstTry;
};
void PrintTo(const ColorCase& c, std::ostream* os) { *os << c.name; }

class IconColorTest : public ::testing::TestWithParam<ColorCase> {};

TEST_P(IconColorTest, TriesTheColourIconThenOther)
{
  ScopedTempDir icons;
  TestAddressableHost host;
  host.iconDir = icons.withSlash();
  TestAddressablePtr entity(new TestAddressable(&host, uidText));
  LogCapture log;
  std::string icon;
  // No icon files exist yet, so both tries fail and each logs one debug line.
  EXPECT_FALSE(entity->iconForClassColor("lamp", GetParam().colorClass, icon, false, "icon16"));
  ASSERT_EQ(2u, log.levelLines().size());
  // The first try shows the chosen name: a colour name for 0 to 9, the number otherwise.
  EXPECT_EQ(std::string("7 Trying to load icon named 'icon16/") + GetParam().firstTry + "' for kVUID " + uidText,
    log.levelLines()[0]);
  EXPECT_EQ(std::string("7 Trying to load icon named 'icon16/lamp_other' for kVUID ") + uidText, log.levelLines()[1]);
  // Once the fallback file exists the same call succeeds with "lamp_other".
  icons.writeFile("icon16/lamp_other.png", "x");
  EXPECT_TRUE(entity->iconForClassColor("lamp", GetParam().colorClass, icon, false, "icon16"));
  EXPECT_EQ("lamp_other", icon);
}

// Nine maps to "white" like zero; 12 and -1 lie outside the table and are named by number.
INSTANTIATE_TEST_SUITE_P(Classes, IconColorTest, ::testing::Values(
  ColorCase{"Yellow", 1, "lamp_yellow"},
  ColorCase{"Blue", 3, "lamp_blue"},
  ColorCase{"NineIsWhite", 9, "lamp_white"},
  ColorCase{"TwelveByNumber", 12, "lamp_12"},
  ColorCase{"NegativeByNumber", -1, "lamp_-1"}),
  [](const ::testing::TestParamInfo<ColorCase>& info) { return std::string(info.param.name); });

TEST_F(AddressableTest, WithoutIconDirectoryOnlyTheNameIsKnown)
{
  std::string icon;
  // Without an icon directory data is refused but the name alone is answered.
  EXPECT_FALSE(entity->getIcon("lamp", icon, true, "icon16"));
  EXPECT_TRUE(entity->getIcon("lamp", icon, false, "icon16"));
  EXPECT_EQ("lamp", icon);
}

// ---- settings preset files

class AddressableSettingsFileTest : public AddressableTest
{
protected:
  ScopedTempDir config;
};

TEST_F(AddressableSettingsFileTest, AllLinesWhileNoRowIsStored)
{
  LogCapture log;
  // A "#" comment, a comma pair, a blank line and a semicolon pair with a JSON value; all must be
  // applied or skipped without error.
  std::string path = config.writeFile("vdcsettings_test.csv",
    "# presets\n"
    "name,Kitchen\n"
    "\n"
    "x-test-settings;{\"color\":\"blue\",\"level\":5}\n");
  EXPECT_TRUE(entity->loadSettingsFromFile(path.c_str(), false));
  EXPECT_EQ("Kitchen", entity->getName());
  EXPECT_EQ("blue", entity->color);
  EXPECT_EQ(5u, entity->level);
  // Level 6 line; the prefix already shows "(Kitchen)" because the name was written before the
  // log.
  EXPECT_TRUE(log.contains("6 testEntity 0123456789ABCDEF0123456789ABCDEF01 (Kitchen): Customized settings from config file " + path));
}

TEST_F(AddressableSettingsFileTest, OnlyExplicitLinesOnceARowIsStored)
{
  std::string path = config.writeFile("vdcsettings_test.csv", "name,Kitchen\n!x-test-settings/level,8\n");
  // With onlyExplicitlyOverridden only the "!" line applies; the plain name line is skipped.
  EXPECT_TRUE(entity->loadSettingsFromFile(path.c_str(), true));
  EXPECT_EQ("", entity->getName());
  EXPECT_EQ(8u, entity->level);
}

TEST_F(AddressableSettingsFileTest, NothingWrittenReportsFalse)
{
  LogCapture log;
  std::string path = config.writeFile("vdcsettings_test.csv", "name,Kitchen\nbogus,1\n");
  // No "!" line in explicit-only mode: nothing written, false, and no "Customized settings" line.
  EXPECT_FALSE(entity->loadSettingsFromFile(path.c_str(), true));
  EXPECT_FALSE(log.contains("Customized settings"));
  path = config.writeFile("other.csv", "bogus,1\n");
  EXPECT_FALSE(entity->loadSettingsFromFile(path.c_str(), false));
  // The failing pair is logged at level 3 with path and line number and then ignored.
  EXPECT_TRUE(log.contains("3 " + path + ":1 - error writing property 'bogus': Unknown property 'bogus' -> ignored"));
}

TEST_F(AddressableSettingsFileTest, LaterFileOverridesEarlierOne)
{
  std::string first = config.writeFile("vdcsettings_0123.csv", "name,First\nx-test-settings/color,green\n");
  std::string second = config.writeFile("vdcsettings_class.csv", "name,Second\n");
  EXPECT_TRUE(entity->loadSettingsFromFile(first.c_str(), false));
  EXPECT_TRUE(entity->loadSettingsFromFile(second.c_str(), false));
  EXPECT_EQ("Second", entity->getName());
  // The second file sets only the name, so the colour from the first file survives.
  EXPECT_EQ("green", entity->color);
}

TEST_F(AddressableSettingsFileTest, MissingFileIsSilentOtherOpenFailuresLogged)
{
  LogCapture log;
  EXPECT_FALSE(entity->loadSettingsFromFile(config.pathOf("none.csv").c_str(), false));
  // A missing file leaves no log line at all.
  EXPECT_TRUE(log.levelLines().empty());
  std::string plainFile = config.writeFile("plain", "x");
  // Opening below a plain file fails with "Not a directory", which is logged.
  EXPECT_FALSE(entity->loadSettingsFromFile((plainFile + "/below.csv").c_str(), false));
  EXPECT_TRUE(log.contains("3 failed opening file " + plainFile + "/below.csv - Not a directory"));
}

struct PathCase
{
  const char* name;
  const char* directory;
  // A std::string so that a case can hold a zero byte.
  std::string fileName;
  const char* path;
};
void PrintTo(const PathCase& c, std::ostream* os) { *os << c.name; }

class PathInDirectoryTest : public ::testing::TestWithParam<PathCase> {};

TEST_P(PathInDirectoryTest, RefusesNamesLeavingTheDirectory)
{
  EXPECT_EQ(GetParam().path, KvAddressable::pathInDirectory(GetParam().directory, GetParam().fileName));
}

// "devicesettings_...csv" holds ".." as a substring and is refused although it stays in its
// directory; the NUL case needs its explicit length of 7.
INSTANTIATE_TEST_SUITE_P(Names, PathInDirectoryTest, ::testing::Values(
  PathCase{"PlainName", "/etc/cfg/", "devicesettings_XY100Z_device.csv", "/etc/cfg/devicesettings_XY100Z_device.csv"},
  PathCase{"EmptyDirectory", "", "vdchostsettings.csv", "vdchostsettings.csv"},
  PathCase{"NullDirectory", nullptr, "scenes_a.csv", "scenes_a.csv"},
  PathCase{"SlashRefused", "/etc/cfg/", "devicesettings_a/../../x.csv", ""},
  PathCase{"DotDotRefused", "/etc/cfg/", "devicesettings_...csv", ""},
  PathCase{"NulRefused", "/etc/cfg/", std::string("a\0b.csv", 7), ""}),
  [](const ::testing::TestParamInfo<PathCase>& info) { return std::string(info.param.name); });

} // namespace
} // namespace ruk
