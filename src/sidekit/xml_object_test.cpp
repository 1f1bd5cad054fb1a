/*
 * Exercises XmlObject and XmlNode on fixed texts: the root, attributes and typed child values, how
 * the object's and a node's findNodes differ, unnamed nodes ending a search, nodePath, and a node
 * outliving its object. Two parameterised suites list text conversions and broken inputs. Each
 * broken input must give an empty document and log either exactly one parse error with the
 * expected message or none at all. A last test checks that nesting exactly at
 * XmlDocument::maxNestingDepth still parses.
 */
#include "sidekit/xml_object.hpp"

#include <gtest/gtest.h>

#include "log_capture.hpp"
#include "rukutils/logger.hpp"

using namespace ruk;

namespace {

// Two device elements sit directly under the root; a third is inside the second device's inner
// element and a fourth inside other, so object-level and node-level searches find different sets.
const char* const sampleText =
  "<?xml version=\"1.0\"?>"
  "<DEVICES version=\"2\">"
  "<device id=\"a\"><UID>0001</UID><name>washer</name><on>TRUE</on><power>1.5</power></device>"
  "<device id=\"b\"><UID>0002</UID><on>no</on><inner><device><UID>9</UID></device></inner></device>"
  "<other><device><UID>0003</UID></device></other>"
  "</DEVICES>";

// Labels each node by its UID child's text, else by its name, so expectations can list devices by
// UID.
std::vector<std::string> namesOf(const XmlNodeList& nodes)
{
  std::vector<std::string> names;
  for (const XmlNodePtr& node : nodes) {
    XmlNodePtr uid = node->child("UID");
    names.push_back(uid ? uid->stringValue() : node->name());
  }
  return names;
}


TEST(XmlObjectTest, RootChildrenAndAttributes)
{
  XmlObjectPtr xml(new XmlObject(sampleText));
  XmlNodePtr root = xml->rootNode();
  ASSERT_TRUE(root);
  EXPECT_EQ("DEVICES", root->name());
  ASSERT_TRUE(root->attribute("version"));
  EXPECT_STREQ("2", root->attribute("version")->value());
  EXPECT_FALSE(root->attribute("missing"));
  XmlNodePtr first = xml->child("device");
  ASSERT_TRUE(first);
  EXPECT_EQ("0001", *first->childString("UID"));
  // The decimal conversion drops the leading zeros, so "0001" reads as 1.
  EXPECT_EQ(1, *first->childInt("UID"));
  EXPECT_DOUBLE_EQ(1.5, *first->childDouble("power"));
  // "TRUE" counts as true because case is ignored.
  EXPECT_TRUE(first->childBool("on").value_or(false));
  XmlNodePtr second = first->nextSibling("device");
  ASSERT_TRUE(second);
  EXPECT_STREQ("b", second->attribute("id")->value());
  // "no" matches neither word, so the result is none, not false.
  EXPECT_FALSE(second->childBool("on"));     // neither true nor false
  EXPECT_FALSE(second->childString("name"));
  EXPECT_FALSE(second->nextSibling("device"));
  // The unnamed nextSibling takes an element of any name, here the root's third child.
  EXPECT_EQ("other", second->nextSibling()->name());
}


TEST(XmlObjectTest, FindNodesOfTheObjectTakesSiblingsOfTheFirstMatchOnly)
{
  XmlObjectPtr xml(new XmlObject(sampleText));
  // The first match is device 0001 and only its sibling 0002 follows; 9 and 0003 lie deeper and
  // are skipped.
  EXPECT_EQ((std::vector<std::string>{ "0001", "0002" }), namesOf(xml->findNodes("device")));
  // a node's search goes through the whole subtree
  EXPECT_EQ((std::vector<std::string>{ "0001", "0002", "9", "0003" }), namesOf(xml->rootNode()->findNodes("device")));
  EXPECT_EQ("DEVICES", xml->findNode("DEVICES")->name());
  // An empty name matches any named node, and the root is the first one reached.
  EXPECT_EQ("DEVICES", xml->findNode("")->name());
  EXPECT_EQ("0003", xml->findNode("other")->child("device")->childString("UID").value());
  EXPECT_FALSE(xml->findNode("nothing"));
  EXPECT_TRUE(xml->findNodes("nothing").empty());
}


TEST(XmlObjectTest, TextNodesAndTheDocumentEndASearch)
{
  XmlObjectPtr xml(new XmlObject("<a>text<b/></a>"));
  // The root's first child is the text node "text", ahead of the element b.
  XmlNodePtr text = xml->rootNode()->firstChild();
  ASSERT_TRUE(text);
  EXPECT_EQ("", text->name());
  EXPECT_EQ("text", text->stringValue());
  // The text node has no name, so the search stops there although b follows.
  EXPECT_FALSE(text->findNode("b"));
  EXPECT_TRUE(text->findNodes("").empty());
  XmlNodePtr document = xml->rootNode()->parent();
  ASSERT_TRUE(document);
  EXPECT_EQ("", document->name());
  EXPECT_FALSE(document->parent());
  EXPECT_FALSE(document->nextSibling());
  EXPECT_FALSE(document->nextSibling("a"));
  // The document's name is empty too, so its search finds nothing, not even a.
  EXPECT_FALSE(document->findNode("a"));
}


TEST(XmlObjectTest, NodePathStartsWithTheDocumentsEmptyName)
{
  XmlObjectPtr xml(new XmlObject("<R><A><B/></A></R>"));
  XmlNodePtr a = xml->child("A");
  ASSERT_TRUE(a);
  EXPECT_EQ("//R/A", XmlObject::nodePath(a->rawNode()));
  EXPECT_EQ("//R/A/B", XmlObject::nodePath(a->child("B")->rawNode()));
  // The document node alone yields a single slash.
  EXPECT_EQ("/", XmlObject::nodePath(xml->documentNode()));
  EXPECT_EQ("", XmlObject::nodePath(nullptr));
}


TEST(XmlObjectTest, NodeOutlivesItsObject)
{
  XmlNodePtr node;
  {
    // The object dies at the end of this scope; the node's document reference keeps the tree, so
    // name, text and parent still read afterwards.
    XmlObjectPtr xml(new XmlObject(sampleText));
    node = xml->findNode("name");
  }
  ASSERT_TRUE(node);
  EXPECT_EQ("name", node->name());
  EXPECT_EQ("washer", node->stringValue());
  EXPECT_EQ("device", node->parent()->name());
}

// Each row is the text of <v> and what each getter must return for it.
struct ValueCase { const char* text; int intValue; double doubleValue; bool boolValue; int childBool; };   // -1: none
class XmlValueTest : public ::testing::TestWithParam<ValueCase> {};

TEST_P(XmlValueTest, TextConversions)
{
  const ValueCase& c = GetParam();
  XmlObjectPtr xml(new XmlObject(std::string("<r><v>") + c.text + "</v></r>"));
  XmlNodePtr v = xml->child("v");
  ASSERT_TRUE(v);
  EXPECT_EQ(c.intValue, v->intValue());
  EXPECT_DOUBLE_EQ(c.doubleValue, v->doubleValue());
  EXPECT_EQ(c.boolValue, v->boolValue());
  boost::optional<bool> b = xml->childBool("v");
  if (c.childBool < 0) {
    EXPECT_FALSE(b);
    return;
  }
  ASSERT_TRUE(b);
  EXPECT_EQ(c.childBool == 1, *b);
}

// Rows show that a numeric prefix is read ("12abc" gives 12, "-7.25" gives -7 as int), that int
// saturates at its limits while double keeps 99999999999, and that "true " with a trailing space
// matches neither boolean.
INSTANTIATE_TEST_SUITE_P(Texts, XmlValueTest, ::testing::Values(
  ValueCase{"42", 42, 42.0, false, -1},
  ValueCase{"-7.25", -7, -7.25, false, -1},
  ValueCase{"12abc", 12, 12.0, false, -1},
  ValueCase{"abc", 0, 0.0, false, -1},
  ValueCase{"", 0, 0.0, false, -1},
  ValueCase{"99999999999", 2147483647, 99999999999.0, false, -1},
  ValueCase{"-99999999999", -2147483647 - 1, -99999999999.0, false, -1},
  ValueCase{"tRuE", 0, 0.0, true, 1},
  ValueCase{"FALSE", 0, 0.0, false, 0},
  ValueCase{"true ", 0, 0.0, false, -1},
  ValueCase{"&amp;", 0, 0.0, false, -1}));

/// `levels` elements, each inside the one before, closed again.
std::string nested(size_t levels)
{
  // nested(2) gives "<a><a>deep</a></a>".
  std::string text;
  for (size_t i = 0; i < levels; i++) text += "<a>";
  text += "deep";
  for (size_t i = 0; i < levels; i++) text += "</a>";
  return text;
}

// logged is the expected parse-error message, or null where no error may be logged.
struct BrokenCase { const char* name; std::string text; const char* logged; };
class XmlBrokenTextTest : public ::testing::TestWithParam<BrokenCase> {};

TEST_P(XmlBrokenTextTest, GivesAnEmptyDocument)
{
  const BrokenCase& c = GetParam();
  // Captures log lines written while the object parses, for the counts below.
  LogCapture log;
  XmlObjectPtr xml(new XmlObject(c.text));
  EXPECT_FALSE(xml->documentNode());
  EXPECT_FALSE(xml->rootNode());
  EXPECT_FALSE(xml->child("a"));
  EXPECT_FALSE(xml->findNode(""));
  EXPECT_TRUE(xml->findNodes("a").empty());
  EXPECT_FALSE(xml->childInt("a"));
  EXPECT_FALSE(xml->childString("a"));
  EXPECT_FALSE(xml->childBool("a"));
  EXPECT_FALSE(xml->childDouble("a"));
  if (c.logged) {
    // Exactly one error-level line with the constructor's prefix and this message; the captured
    // log is printed on failure.
    EXPECT_EQ(1, log.count(LOG_ERR_LVL, std::string("XmlObject::XmlObject XML parse error: ") + c.logged))
      << log.text();
  }
  else {
    // An empty text or a lone declaration is no error, only an empty document.
    EXPECT_EQ(0, log.count("XML parse error"));
  }
}

// TooDeep is one level over the limit; NulInside passes all 8 bytes, and the parser stops at the
// embedded NUL as at an end of data.
INSTANTIATE_TEST_SUITE_P(Texts, XmlBrokenTextTest, ::testing::Values(
  BrokenCase{"Empty", "", nullptr},
  BrokenCase{"OnlyDeclaration", "<?xml version=\"1.0\"?>", nullptr},
  BrokenCase{"Unclosed", "<a><b></b>", "unexpected end of data"},
  BrokenCase{"TextAtTopLevel", "hello", "expected <"},
  BrokenCase{"BadAttribute", "<a b=c/>", "expected ' or \""},
  BrokenCase{"TooDeep", nested(65), "elements nest deeper than 64 levels"},
  BrokenCase{"NulInside", std::string("<a>\0</a>", 8), "unexpected end of data"}),
  [](const ::testing::TestParamInfo<BrokenCase>& info) { return std::string(info.param.name); });


TEST(XmlObjectTest, NestingUpToTheLimitParses)
{
  // At exactly the limit the text parses, and findNodes counts every nested a.
  XmlObjectPtr xml(new XmlObject(nested(XmlDocument::maxNestingDepth)));
  ASSERT_TRUE(xml->rootNode());
  EXPECT_EQ(static_cast<size_t>(XmlDocument::maxNestingDepth), xml->rootNode()->findNodes("a").size());
}

} // namespace
