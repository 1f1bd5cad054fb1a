/*
 * Checks xmlNestingProblem against rapidxml itself. Each listed text the walk accepts must also be
 * accepted by the parser, and each listed text refused for a syntax reason must also make the
 * parser throw. The accepted texts put markup-like characters into attribute values, comments,
 * CDATA, processing instructions, a DOCTYPE subset and other "<!" constructs, each at a known
 * element depth. The refused texts carry the exact message with its offset. Two plain tests cover
 * a depth far beyond the limit and texts with no element at all.
 */
#include "sidekit/xml_nesting.hpp"

#include <cstring>
#include <memory>

#include <gtest/gtest.h>
#include <rapidxml/rapidxml.hpp>

using namespace ruk;

namespace {

/// Whether the parser itself takes the text.
bool parserTakes(const std::string& text)
{
  // The parser writes into the text it parses, so it gets a writable copy that includes the NUL.
  std::unique_ptr<char[]> buffer(new char[text.size() + 1]);
  std::memcpy(buffer.get(), text.c_str(), text.size() + 1);
  rapidxml::xml_document<> document;
  try {
    // Parse flags 0, the same reading that the walk imitates.
    document.parse<0>(buffer.get());
  }
  catch (const rapidxml::parse_error&) {
    return false;
  }
  return true;
}

struct NestingCase { const char* name; const char* text; size_t depth; };   // depth: how deep the elements nest
class XmlNestingTest : public ::testing::TestWithParam<NestingCase> {};

// Constructs the parser skips must not hide elements from the walk, and what looks like markup inside
// them must not count: each text is checked at its own depth and one level below.
TEST_P(XmlNestingTest, CountsElementsAsTheParserReadsThem)
{
  const NestingCase& c = GetParam();
  EXPECT_EQ("", xmlNestingProblem(c.text, c.depth));
  // One level less must be refused. For Flat, depth 1 gives a limit of 0, at which even a single
  // element fails, since depth >= maxDepth is checked before the element opens.
  EXPECT_NE("", xmlNestingProblem(c.text, c.depth - 1));
  EXPECT_TRUE(parserTakes(c.text));
}

INSTANTIATE_TEST_SUITE_P(Texts, XmlNestingTest, ::testing::Values(
  NestingCase{"Flat", "<a/>", 1},
  NestingCase{"Siblings", "<r><a/><a></a><a x='1'/></r>", 2},
  NestingCase{"ClosingTagsWithBlanks", "<r><a><b></b ></a\n></r>", 3},
  NestingCase{"MarkupInAttributeValues", "<r a='</r>' b=\"/>\"><c d = '<c>'><e/></c></r>", 3},
  NestingCase{"MarkupInComment", "<r><!-- </r></r> --><a><b/></a></r>", 3},
  NestingCase{"MarkupInCData", "<r><![CDATA[</r>]]><a><b/></a></r>", 3},
  NestingCase{"MarkupInProcessingInstruction", "<?xml version='1.0'?><r><?pi </r> ?><a/></r>", 2},
  NestingCase{"Doctype", "<!DOCTYPE r [<!ELEMENT r (a)> [x]]><r><a/></r>", 2},
  NestingCase{"OtherBangConstruct", "<r><!ENTITY x><a/></r>", 2},
  NestingCase{"ByteOrderMark", "\xEF\xBB\xBF<r><a/></r>", 2},
  NestingCase{"TextAndEntities", "<r>a &lt; b &amp;&#65;&#x10FFFF;&#; & x <a>x</a> tail</r>", 2},
  NestingCase{"ReferenceInAttribute", "<r a='&#x41;&amp;'><a/></r>", 2},
  NestingCase{"Deep", "<a><a><a><a><a/></a></a></a></a>", 5}),
  [](const ::testing::TestParamInfo<NestingCase>& info) { return std::string(info.param.name); });

struct RefusedCase { const char* name; const char* text; const char* problem; };
class XmlRefusedTest : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(XmlRefusedTest, RefusesWhatTheParserRefuses)
{
  const RefusedCase& c = GetParam();
  // A limit of 10 is above the depth of every listed text, so only the syntax problem can be
  // reported.
  EXPECT_EQ(c.problem, xmlNestingProblem(c.text, 10));
  EXPECT_FALSE(parserTakes(c.text));
}

// Offsets count from the start of the text. For Unclosed and UnclosedCData they equal the text
// length, because the walk ran to the terminating NUL; "]>" is not "]]>".
INSTANTIATE_TEST_SUITE_P(Texts, XmlRefusedTest, ::testing::Values(
  RefusedCase{"TextAtTopLevel", "x<r/>", "expected < at offset 0"},
  RefusedCase{"Unclosed", "<r><a>", "unexpected end of data at offset 6"},
  RefusedCase{"UnclosedComment", "<r><!-- x", "unexpected end of data at offset 9"},
  RefusedCase{"UnclosedCData", "<r><![CDATA[ x ]>", "unexpected end of data at offset 17"},
  RefusedCase{"UnclosedDoctypeSubset", "<!DOCTYPE r [ [ ]>", "unexpected end of data at offset 18"},
  RefusedCase{"NoName", "< r/>", "expected element name at offset 1"},
  RefusedCase{"UnquotedAttribute", "<r a=1/>", "expected ' or \" at offset 5"},
  RefusedCase{"AttributeWithoutValue", "<r a/>", "expected = at offset 4"},
  RefusedCase{"SlashWithoutBracket", "<r/ >", "expected > at offset 3"},
  RefusedCase{"BadClosingTag", "<r></r x>", "expected > at offset 7"},
  RefusedCase{"ReferenceWithoutSemicolon", "<r>&#65 </r>", "expected ; at offset 7"},
  RefusedCase{"ReferenceBeyondUnicode", "<r a='&#x110000;'/>", "invalid numeric character entity at offset 15"},
  RefusedCase{"ReferenceCutByQuote", "<r a=\"&#x4\"/>", "expected ; at offset 10"}),
  [](const ::testing::TestParamInfo<RefusedCase>& info) { return std::string(info.param.name); });


TEST(XmlNestingLimitTest, TenThousandLevelsAreRefusedWithoutRecursion)
{
  std::string text;
  for (int i = 0; i < 10000; i++) text += "<a>";
  // 64 open elements take 192 bytes. The 65th reaches offset 194 after its "<" and its name, where
  // depth 64 meets the limit, and the walk stops without reading the rest.
  EXPECT_EQ("elements nest deeper than 64 levels at offset 194", xmlNestingProblem(text.c_str(), 64));
}


TEST(XmlNestingLimitTest, NullAndEmptyTextsAreFine)
{
  EXPECT_EQ("", xmlNestingProblem(nullptr, 1));
  EXPECT_EQ("", xmlNestingProblem("", 1));
  // With a limit of 0, whitespace alone still passes because no element is met.
  EXPECT_EQ("", xmlNestingProblem(" \n", 0));
}

} // namespace
