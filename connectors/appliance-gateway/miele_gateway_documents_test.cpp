/*
 * Table-driven tests of the gateway document readers. Each case feeds a JSON or XML text, or none,
 * and checks both the result and what is written to the outputs. Outputs start as sentinels, so a
 * refused case also proves the readers leave them unchanged.
 */
#include "miele_gateway_documents.hpp"

#include <gtest/gtest.h>

using namespace ruk;

namespace {

// A null text stands for a null document rather than a parse of empty text.
JsonObjectPtr json(const char* text)
{
  return text ? JsonObject::parseText(text) : JsonObjectPtr();
}

// The case name doubles as the gtest parameter name through the lambda at the end of the
// instantiation.
struct RootCase { const char* name; const char* json; const char* info; const char* href; };   // href null: none
class MieleRootDocumentTest : public ::testing::TestWithParam<RootCase> {};

TEST_P(MieleRootDocumentTest, ReadsInfoAndDevicesPath)
{
  const RootCase& c = GetParam();
  JsonObjectPtr root = json(c.json);
  EXPECT_EQ(c.info, MieleGatewayDocuments::gatewayInfo(root));
  // The sentinel must survive every case in which devicesHref returns false.
  std::string href = "unchanged";
  EXPECT_EQ(c.href != nullptr, MieleGatewayDocuments::devicesHref(root, href));
  EXPECT_EQ(c.href ? c.href : "unchanged", href);
}

// The NumericInfo case shows that non-text values are read as text. The Array and Number cases
// show that a root which is not an object yields nothing, with no error.
INSTANTIATE_TEST_SUITE_P(Documents, MieleRootDocumentTest, ::testing::Values(
  RootCase{"Complete", "{\"Info\": \"XGW3000 1.2\", \"Devices\": {\"href\": \"devices/\"}}", "XGW3000 1.2", "devices/"},
  RootCase{"NoInfo", "{\"Devices\": {\"href\": \"devices/\"}}", "", "devices/"},
  RootCase{"NullInfo", "{\"Info\": null, \"Devices\": {\"href\": \"d/\"}}", "", "d/"},
  RootCase{"NumericInfo", "{\"Info\": 12, \"Devices\": {\"href\": 7}}", "12", "7"},
  RootCase{"NoDevices", "{\"Info\": \"x\"}", "x", nullptr},
  RootCase{"NullDevices", "{\"Devices\": null}", "", nullptr},
  RootCase{"DevicesNotAnObject", "{\"Devices\": [\"href\"]}", "", nullptr},
  RootCase{"NullHref", "{\"Devices\": {\"href\": null}}", "", nullptr},
  RootCase{"Array", "[{\"Devices\": {\"href\": \"d/\"}}]", "", nullptr},
  RootCase{"Number", "42", "", nullptr},
  RootCase{"Nothing", nullptr, "", nullptr}),
  [](const ::testing::TestParamInfo<RootCase>& info) { return std::string(info.param.name); });

struct XmlListCase { const char* name; std::string text; std::vector<std::string> uids; bool fails; };
class MieleXmlListTest : public ::testing::TestWithParam<XmlListCase> {};

TEST_P(MieleXmlListTest, TakesTheUidsOfDeviceElements)
{
  const XmlListCase& c = GetParam();
  std::list<std::string> uids;
  ErrorPtr error = MieleGatewayDocuments::xmlDeviceUids(c.text, uids);
  EXPECT_EQ(c.fails, error != nullptr) << Error::text(error);
  EXPECT_EQ(c.uids, std::vector<std::string>(uids.begin(), uids.end()));
}

// Adds the given number of nested "x" elements inside DEVICES after one valid device. With 40
// levels the depth is well past maxXmlNesting (32); with 20 it stays under it.
std::string deepList(int levels)
{
  std::string text = "<DEVICES><device><UID>1</UID></device>";
  for (int i = 0; i < levels; i++) text += "<x>";
  for (int i = 0; i < levels; i++) text += "</x>";
  return text + "</DEVICES>";
}

// OtherElementsBetween yields only "7": "8" is a second UID in the same device, and "9" sits under
// an upper-case DEVICE element. Empty text and HTML are not errors; truncated XML, JSON and 40
// levels of nesting are.
INSTANTIATE_TEST_SUITE_P(Texts, MieleXmlListTest, ::testing::Values(
  XmlListCase{"Two", "<DEVICES><device><UID>01</UID></device><device><UID>02</UID></device></DEVICES>",
    {"01", "02"}, false},
  XmlListCase{"DeviceWithoutUid", "<DEVICES><device><name>x</name></device><device><UID>02</UID></device></DEVICES>",
    {"02"}, false},
  XmlListCase{"OtherElementsBetween", "<?xml version=\"1.0\"?><DEVICES><info/><device a='1'><x/><UID>7</UID><UID>8</UID>"
    "</device><DEVICE><UID>9</UID></DEVICE></DEVICES>", {"7"}, false},
  XmlListCase{"FirstDevicesElementOnly", "<other/><DEVICES><device><UID>1</UID></device></DEVICES>"
    "<DEVICES><device><UID>2</UID></device></DEVICES>", {"1"}, false},
  XmlListCase{"LowerCaseRoot", "<devices><device><UID>1</UID></device></devices>", {}, false},
  XmlListCase{"EmptyUid", "<DEVICES><device><UID/></device></DEVICES>", {""}, false},
  XmlListCase{"EntitiesDecoded", "<DEVICES><device><UID>a&amp;b&#x2F;</UID></device></DEVICES>", {"a&b/"}, false},
  XmlListCase{"Empty", "", {}, false},
  XmlListCase{"Html", "<html><body>404</body></html>", {}, false},
  XmlListCase{"Truncated", "<DEVICES><device><UID>1</UID></devi", {}, true},
  XmlListCase{"Json", "{\"a\": 1}", {}, true},
  XmlListCase{"NestedDeeply", deepList(40), {}, true},
  XmlListCase{"NestedWithinLimit", deepList(20), {"1"}, false}),
  [](const ::testing::TestParamInfo<XmlListCase>& info) { return std::string(info.param.name); });

struct PathDocCase { const char* name; const char* json; const char* ident; const char* state; };   // null: refused
class MielePathDocumentTest : public ::testing::TestWithParam<PathDocCase> {};

TEST_P(MielePathDocumentTest, NeedsBothHrefs)
{
  const PathDocCase& c = GetParam();
  // The "-" sentinels must survive every refused case, even when one of the two hrefs could be
  // read.
  std::string ident = "-", state = "-";
  EXPECT_EQ(c.ident != nullptr, MieleGatewayDocuments::identAndStateHrefs(json(c.json), ident, state));
  EXPECT_EQ(c.ident ? c.ident : "-", ident);
  EXPECT_EQ(c.state ? c.state : "-", state);
}

// In the Strings case both members are plain texts, not objects with "href", so the document is
// refused.
INSTANTIATE_TEST_SUITE_P(Documents, MielePathDocumentTest, ::testing::Values(
  PathDocCase{"Both", "{\"Ident\": {\"href\": \"ident/\"}, \"State\": {\"href\": \"state/\"}}", "ident/", "state/"},
  PathDocCase{"NoState", "{\"Ident\": {\"href\": \"ident/\"}}", nullptr, nullptr},
  PathDocCase{"NullIdent", "{\"Ident\": null, \"State\": {\"href\": \"state/\"}}", nullptr, nullptr},
  PathDocCase{"StateWithoutHref", "{\"Ident\": {\"href\": \"i/\"}, \"State\": {}}", nullptr, nullptr},
  PathDocCase{"Strings", "{\"Ident\": \"ident/\", \"State\": \"state/\"}", nullptr, nullptr},
  PathDocCase{"Nothing", nullptr, nullptr, nullptr}),
  [](const ::testing::TestParamInfo<PathDocCase>& info) { return std::string(info.param.name); });

struct IdentCase
{
  const char* name;
  const char* json;
  bool identified;
  int type;
  const char* techType;
  const char* release;
};
class MieleIdentificationTest : public ::testing::TestWithParam<IdentCase> {};

TEST_P(MieleIdentificationTest, NeedsTypeAndTechType)
{
  const IdentCase& c = GetParam();
  // The type starts at a known value, but it is checked only when identification succeeds.
  Miele::DeviceType type = Miele::deviceTypeWasher;
  std::string typeText, techType, release;
  ASSERT_EQ(c.identified, MieleGatewayDocuments::identification(json(c.json), type, typeText, techType, release));
  if (!c.identified) return;
  EXPECT_EQ(c.type, static_cast<int>(type));
  EXPECT_EQ(c.techType, techType);
  EXPECT_EQ(c.release, release);
}

// UnknownType keeps 99999 because the cast is not validated. TypeNotANumber gives 0 yet still
// identifies, since only a missing or null type refuses.
INSTANTIATE_TEST_SUITE_P(Documents, MieleIdentificationTest, ::testing::Values(
  IdentCase{"Complete", "{\"DeviceType\": 7, \"DeviceIdentLabel\": {\"TechType\": \"G 7560\"}, "
    "\"XKMIdentLabel\": {\"ReleaseVersion\": \"03.21\"}}", true, 7, "G 7560", "03.21"},
  IdentCase{"NoRelease", "{\"DeviceType\": 1, \"DeviceIdentLabel\": {\"TechType\": \"T\"}}", true, 1, "T", ""},
  IdentCase{"NullRelease", "{\"DeviceType\": 1, \"DeviceIdentLabel\": {\"TechType\": \"T\"}, \"XKMIdentLabel\": null}",
    true, 1, "T", ""},
  IdentCase{"TypeAsText", "{\"DeviceType\": \"33\", \"DeviceIdentLabel\": {\"TechType\": \"K\"}}", true, 33, "K", ""},
  IdentCase{"UnknownType", "{\"DeviceType\": 99999, \"DeviceIdentLabel\": {\"TechType\": \"K\"}}", true, 99999, "K", ""},
  IdentCase{"TypeNotANumber", "{\"DeviceType\": [1], \"DeviceIdentLabel\": {\"TechType\": \"K\"}}", true, 0, "K", ""},
  IdentCase{"NullType", "{\"DeviceType\": null, \"DeviceIdentLabel\": {\"TechType\": \"T\"}}", false, 0, "", ""},
  IdentCase{"NoTechType", "{\"DeviceType\": 1, \"DeviceIdentLabel\": {}}", false, 0, "", ""},
  IdentCase{"NullTechType", "{\"DeviceType\": 1, \"DeviceIdentLabel\": {\"TechType\": null}}", false, 0, "", ""},
  IdentCase{"LabelNotAnObject", "{\"DeviceType\": 1, \"DeviceIdentLabel\": \"T\"}", false, 0, "", ""},
  IdentCase{"Empty", "{}", false, 0, "", ""},
  IdentCase{"Nothing", nullptr, false, 0, "", ""}),
  [](const ::testing::TestParamInfo<IdentCase>& info) { return std::string(info.param.name); });


// Only "a" has an object with an href: a null member, an empty object, an array and a plain string
// all yield nothing.
TEST(MieleJsonListTest, MemberHrefs)
{
  JsonObjectPtr list = json("{\"a\": {\"href\": \"a/\"}, \"b\": null, \"c\": {}, \"d\": [\"href\"], \"e\": \"e/\"}");
  std::vector<std::string> found;
  std::string key;
  JsonObjectPtr member;
  list->rewindMembers();
  while (list->nextMember(key, member)) {
    std::string href;
    if (MieleGatewayDocuments::applianceHref(member, href)) found.push_back(key + "=" + href);
  }
  EXPECT_EQ(std::vector<std::string>{ "a=a/" }, found);
}

} // namespace
