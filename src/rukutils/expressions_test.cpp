/*
 * Tests the expression evaluator and the placeholder expansion with GoogleTest. Table-driven cases
 * run through two parameterised fixtures: one evaluates with no callbacks, the other with the
 * fixed testVariables and testFunctions. expectResult checks either the value, or the
 * ExpressionError code, the message and a zero value. Single tests cover what the function
 * callback receives and returns, the operator reader, the debug trace, and placeholder lookup
 * errors and the bound on decimals.
 */
#include "rukutils/expressions.hpp"

#include <map>

#include <gtest/gtest.h>

#include "log_capture.hpp"
#include "rukutils/logger.hpp"

using namespace ruk;

namespace {

// Names each parameterised instance after its case, so the names in a table must be unique and
// contain only letters, digits and underscores, as GoogleTest requires.
template <typename Case>
std::string caseName(const ::testing::TestParamInfo<Case>& info)
{
  return info.param.name;
}

/// x = 0, t = 21.5; any other name is unknown.
ExprValue testVariables(const std::string& name)
{
  if (name == "x") return 0.0;
  if (name == "t") return 21.5;
  return ExprValue::errValue(ExpressionError::notFound, "no variable '%s'", name.c_str());
}

/// twice(a) doubles; broken() fails with its own error; everything else is left to the built-ins.
ExprValue testFunctions(const std::string& name, const ExprArgs& arguments)
{
  if (name == "twice" && arguments.size() == 1) return arguments[0].isValid() ? 2 * arguments[0].value : arguments[0];
  // A TextError is not notFound, so the evaluator takes it as the final answer and does not try
  // the built-ins.
  if (name == "broken") return ExprValue(TextError::err("broken on purpose"), 0);
  return ExprValue::errValue(ExpressionError::notFound, "not mine");
}

// The code that a case table uses for an expected success.
const ErrorCode valid = 0;

} // namespace

// Lets GoogleTest print a failing parameter by its name instead of its raw bytes;
// argument-dependent lookup finds it beside the struct in the global namespace.
#define PRINTS_NAME(Case) \
  static void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// MARK: - Evaluation

/// `error` 0 expects the value; otherwise that ExpressionError code and, when given, the message.
struct ExprCase { const char* name; const char* expression; double value; ErrorCode error; const char* message; };
PRINTS_NAME(ExprCase)

void expectResult(const ExprCase& c, const ExprValue& result)
{
  if (c.error == valid) {
    // ASSERT leaves only this helper, but the test ends anyway, since nothing follows the call.
    ASSERT_TRUE(result.isValid()) << Error::text(result.error);
    EXPECT_NEAR(c.value, result.value, 1e-9);
    return;
  }
  ASSERT_TRUE(result.isError(c.error)) << Error::text(result.error);
  if (c.message) {
    EXPECT_EQ(c.message, result.error->message());
  }
  // errValue always gives error results the value 0.
  EXPECT_EQ(0, result.value);
}

class ExpressionTest : public ::testing::TestWithParam<ExprCase> {};
// Both callbacks are empty, so any name other than the constants fails with "no variables".
TEST_P(ExpressionTest, WithoutCallbacks)
{
  expectResult(GetParam(), evalExpression(GetParam().expression, nullptr, nullptr));
}
// "2*-3" reads -3 as the right operand, because unary minus is allowed there. "1+2)*5" stops at
// ")" and gives 3. In "1+2 #", the "#" is taken as a term standing beside the 2 and is missing. "(
// (1) )*2" needs the blanks skipped before each ")".
INSTANTIATE_TEST_SUITE_P(Operators, ExpressionTest, ::testing::Values(
  ExprCase{"ProductBeforeSum", "1+2*3", 7, valid, nullptr},
  ExprCase{"ParenthesesFirst", "(1+2)*3", 9, valid, nullptr},
  ExprCase{"DivisionGroupsLeft", "8/4/2", 1, valid, nullptr},
  ExprCase{"SubtractionGroupsLeft", "2-3-4", -5, valid, nullptr},
  ExprCase{"NegatedRightOperand", "2*-3", -6, valid, nullptr},
  ExprCase{"NegateBindsToOperand", "-2+3", 1, valid, nullptr},
  ExprCase{"NegatedParentheses", "-(2)", -2, valid, nullptr},
  ExprCase{"NotOfZero", "!0", 1, valid, nullptr},
  ExprCase{"NotOfPositive", "!5", 0, valid, nullptr},
  ExprCase{"NotOfNegative", "!(0-1)", 1, valid, nullptr},
  ExprCase{"Less", "2<3", 1, valid, nullptr},
  ExprCase{"NotLess", "3<2", 0, valid, nullptr},
  ExprCase{"LessOrEqual", "2<=2", 1, valid, nullptr},
  ExprCase{"GreaterOrEqual", "3>=4", 0, valid, nullptr},
  ExprCase{"Greater", "2>1", 1, valid, nullptr},
  ExprCase{"Equal", "1=1", 1, valid, nullptr},
  ExprCase{"NotEqualBang", "1!=1", 0, valid, nullptr},
  ExprCase{"NotEqualAngles", "1<>2", 1, valid, nullptr},
  ExprCase{"And", "1&0", 0, valid, nullptr},
  ExprCase{"Or", "0|2", 1, valid, nullptr},
  ExprCase{"ComparisonBeforeAnd", "1<2 & 3<4", 1, valid, nullptr},
  ExprCase{"SumBeforeComparison", "1+1=2", 1, valid, nullptr},
  ExprCase{"BlanksAndTabs", " 1 +\t2 * 3 ", 7, valid, nullptr},
  ExprCase{"BlankBeforeClosingParenthesis", "( (1) )*2", 2, valid, nullptr},
  ExprCase{"TwoTermsSideBySideGiveFirst", "1 2", 1, valid, nullptr},
  ExprCase{"TextBehindClosingParenthesisIgnored", "1+2)*5", 3, valid, nullptr},
  ExprCase{"DivisionByZero", "1/0", 0, ExpressionError::divByZero, "division by zero"},
  ExprCase{"NotAsBinaryOperator", "1 ! 2", 0, ExpressionError::syntax, "NOT operator not allowed here"},
  ExprCase{"InvalidUnaryOperator", "*2", 0, ExpressionError::syntax, "invalid unary operator"},
  ExprCase{"DoubleEqualsIsNoOperator", "1==1", 0, ExpressionError::syntax, nullptr},
  ExprCase{"DoubleAmpersandIsNoOperator", "1&&1", 0, ExpressionError::syntax, nullptr},
  ExprCase{"MissingClosingParenthesis", "(1+2", 0, ExpressionError::syntax, "Missing ')'"},
  ExprCase{"MissingTerm", "", 0, ExpressionError::syntax, "missing term"},
  ExprCase{"TrailingGarbage", "1+2 #", 0, ExpressionError::syntax, "missing term"},
  ExprCase{"ErrorInsideParentheses", "2*(1/0)", 0, ExpressionError::divByZero, nullptr}),
  caseName<ExprCase>);
// Only a leading letter makes a name, so ".5" is a number while "_x" goes to sscanf and fails;
// "x+1" fails on x before the addition.
INSTANTIATE_TEST_SUITE_P(Terms, ExpressionTest, ::testing::Values(
  ExprCase{"Decimal", "1.5", 1.5, valid, nullptr},
  ExprCase{"LeadingDot", ".5", 0.5, valid, nullptr},
  ExprCase{"Exponent", "1e3", 1000, valid, nullptr},
  ExprCase{"True", "true", 1, valid, nullptr},
  ExprCase{"Yes", "yes", 1, valid, nullptr},
  ExprCase{"False", "false", 0, valid, nullptr},
  ExprCase{"No", "no", 0, valid, nullptr},
  ExprCase{"Null", "null", 0, ExpressionError::null, "null"},
  ExprCase{"Undefined", "undefined", 0, ExpressionError::null, "undefined"},
  ExprCase{"NotANumber", "_x", 0, ExpressionError::syntax, "'_x' is not a valid number"},
  ExprCase{"VariableWithoutCallback", "x+1", 0, ExpressionError::notFound, "no variables"}),
  caseName<ExprCase>);
// In round(2.345, null) the precision is invalid, so 2.345 stays unrounded. ifvalid(1/0, 5)
// receives the division error as an argument, while ifvalid(*, 5) ends the call with its syntax
// error. abs(1, 2) has no built-in of that arity, so the message counts 2 arguments.
INSTANTIATE_TEST_SUITE_P(BuiltinFunctions, ExpressionTest, ::testing::Values(
  ExprCase{"Abs", "abs(-3)", 3, valid, nullptr},
  ExprCase{"AbsInExpression", "1 + abs(2-5) * 2", 7, valid, nullptr},
  ExprCase{"AbsOfInvalidIsInvalid", "abs(null)", 0, ExpressionError::null, nullptr},
  ExprCase{"RoundToPrecision", "round(2.345, 0.01)", 2.35, valid, nullptr},
  ExprCase{"RoundHalfAwayFromZero", "round(2.5)", 3, valid, nullptr},
  ExprCase{"RoundNegativeHalf", "round(0-2.5)", -3, valid, nullptr},
  ExprCase{"RoundToZeroPrecisionKeepsValue", "round(2.345, 0)", 2.345, valid, nullptr},
  ExprCase{"RoundWithInvalidPrecisionKeepsValue", "round(2.345, null)", 2.345, valid, nullptr},
  ExprCase{"IfTrue", "if(1, 10, 20)", 10, valid, nullptr},
  ExprCase{"IfFalse", "if(0, 10, 20)", 20, valid, nullptr},
  ExprCase{"IfInvalidCondition", "if(null, 10, 20)", 0, ExpressionError::null, nullptr},
  ExprCase{"IfValidTakesFirst", "ifvalid(3, 5)", 3, valid, nullptr},
  ExprCase{"IfValidFallsBack", "ifvalid(null, 5)", 5, valid, nullptr},
  ExprCase{"IfValidFallsBackOnDivisionByZero", "ifvalid(1/0, 5)", 5, valid, nullptr},
  ExprCase{"ParenthesisedArgumentWithBlank", "abs((0-2) )", 2, valid, nullptr},
  ExprCase{"SyntaxErrorInArgumentEndsCall", "ifvalid(*, 5)", 0, ExpressionError::syntax, "invalid unary operator"},
  ExprCase{"MissingComma", "abs(1", 0, ExpressionError::syntax, "missing comma or closing ')'"},
  ExprCase{"EmptyArgument", "abs()", 0, ExpressionError::syntax, "missing term"},
  ExprCase{"UnknownFunction", "foo(1, 2)", 0, ExpressionError::notFound, "Unknown function 'foo' with 2 arguments"},
  ExprCase{"WrongArgumentCount", "abs(1, 2)", 0, ExpressionError::notFound, "Unknown function 'abs' with 2 arguments"}),
  caseName<ExprCase>);

class ExpressionCallbackTest : public ::testing::TestWithParam<ExprCase> {};
TEST_P(ExpressionCallbackTest, WithCallbacks)
{
  // The same checks as above, with t = 21.5, x = 0 and the test functions.
  expectResult(GetParam(), evalExpression(GetParam().expression, testVariables, testFunctions));
}
// twice(t)+1 is 43+1 = 44. round(t) is refused with notFound by testFunctions, and the built-in
// rounds it to 22. twice(abs(0-twice(2))) is twice(abs(-4)) = 8. true+no is 1+0, because constants
// come before the variable callback. ifvalid(y,5) receives y's notFound error and falls back to 5.
INSTANTIATE_TEST_SUITE_P(Lookups, ExpressionCallbackTest, ::testing::Values(
  ExprCase{"Variable", "t*2", 43, valid, nullptr},
  ExprCase{"IfOnVariable", "if(x,1,2)", 2, valid, nullptr},
  ExprCase{"IfValidOnUnknownVariable", "ifvalid(y,5)", 5, valid, nullptr},
  ExprCase{"UnknownVariable", "y+1", 0, ExpressionError::notFound, "no variable 'y'"},
  ExprCase{"OwnFunction", "twice(t)+1", 44, valid, nullptr},
  ExprCase{"BuiltinWhenCallbackDoesNotKnowIt", "round(t)", 22, valid, nullptr},
  ExprCase{"NestedCalls", "twice(abs(0-twice(2)))", 8, valid, nullptr},
  ExprCase{"ConstantsBeforeVariables", "true+no", 1, valid, nullptr},
  ExprCase{"UnknownToBoth", "nosuch(1)", 0, ExpressionError::notFound, "Unknown function 'nosuch' with 1 arguments"}),
  caseName<ExprCase>);

TEST(ExpressionEvalTest, FunctionCallbackErrorIsTheResult)
{
  // The error from broken(2) becomes the right operand, and the addition returns it unchanged.
  ExprValue result = evalExpression("1+broken(2)", testVariables, testFunctions);
  EXPECT_FALSE(result.isValid());
  EXPECT_TRUE(Error::isError(result.error, TextError::domain(), 1)) << Error::text(result.error);
}

TEST(ExpressionEvalTest, FunctionCallbackSeesPassedOnErrors)
{
  ExprArgs seen;
  // Answers 0 for any call and keeps the arguments it was given.
  auto recorder = [&seen](const std::string&, const ExprArgs& arguments) {
    seen = arguments;
    return ExprValue(0.0);
  };
  // 1/0 and the unknown y arrive as error values, because only syntax errors end a call; the
  // result is not checked.
  evalExpression("f(1/0, y, 2)", testVariables, recorder);
  ASSERT_EQ(3u, seen.size());
  EXPECT_TRUE(seen[0].isError(ExpressionError::divByZero));
  EXPECT_TRUE(seen[1].isError(ExpressionError::notFound));
  EXPECT_EQ(2, seen[2].value);
}

TEST(ExpressionEvalTest, ParseOperatorReadsTwoCharacterFormsAndBlanks)
{
  const char* text = " <= 1";
  // The blanks before and behind the operator are consumed, leaving the cursor on "1".
  EXPECT_EQ(opLessOrEqual, parseOperator(text));
  EXPECT_STREQ("1", text);
  text = "x";
  // Not an operator, so the cursor stays on the 'x'.
  EXPECT_EQ(opNone, parseOperator(text));
  EXPECT_STREQ("x", text);
  text = "<>";
  EXPECT_EQ(opNotEqual, parseOperator(text));
  // The operator number 7 sits in the high bits and precedence 3 in the low four.
  EXPECT_EQ((7 << 4) | 3, opNotEqual);
}

TEST(ExpressionEvalTest, TracesOnlyAtDebugLevel)
{
  {
    LogCapture log(LOG_INFO_LVL);
    evalExpression("1+abs(2)", nullptr, nullptr);
    // The evaluator logs only at debug level, so none of its lines may appear here.
    EXPECT_EQ(0, log.count("")) << log.text();
  }
  LogCapture log;
  evalExpression("1+abs(2)", nullptr, nullptr);
  // The expected lines follow from the evaluator's formats: %lf prints six decimals, and the
  // intermediate trace spans from the start of the level to the cursor behind abs(2).
  EXPECT_TRUE(log.has(LOG_DEBUG_LVL, "Function 'abs' called")) << log.text();
  EXPECT_TRUE(log.has(LOG_DEBUG_LVL, "- argument: 2.000000 (err=<none>)")) << log.text();
  EXPECT_TRUE(log.has(LOG_DEBUG_LVL, "Term '1' evaluation result: 1.000000")) << log.text();
  EXPECT_TRUE(log.has(LOG_DEBUG_LVL, "Intermediate expression '1+abs(2)' evaluation result: 3.000000")) << log.text();
}

// MARK: - Placeholders

/// `error` 0 expects success; either way the text must end as `expanded`.
struct PlaceholderCase { const char* name; const char* text; const char* expanded; ErrorCode error; };
PRINTS_NAME(PlaceholderCase)
class PlaceholderTest : public ::testing::TestWithParam<PlaceholderCase> {};
TEST_P(PlaceholderTest, Expands)
{
  // "self" maps to a placeholder, showing that inserted text is not expanded again, and "" maps to
  // "empty" for "@{}".
  static const std::map<std::string, std::string> values = {
    { "t", "21.456" }, { "b", "0" }, { "s", "abc" }, { "self", "@{self}" }, { "", "empty" },
  };
  auto lookup = [](const std::string& name, std::string& value) -> ErrorPtr {
    EXPECT_EQ(name, value) << "the value starts as the name";
    auto found = values.find(name);
    if (found == values.end()) return TextError::err("unknown '%s'", name.c_str());
    value = found->second;
    return ErrorPtr();
  };
  std::string text = GetParam().text;
  ErrorPtr err = expandExpressionPlaceholders(text, lookup);
  // The text is compared even when an error came back, because expansion keeps the replacements
  // made before the error.
  EXPECT_EQ(GetParam().expanded, text);
  if (GetParam().error == valid) {
    EXPECT_TRUE(Error::succeeded(err)) << Error::text(err);
  }
  else {
    EXPECT_TRUE(Error::isError(err, ExpressionError::domain(), GetParam().error)) << Error::text(err);
  }
}
// With t = 21.456: "t*1%1" gives "21.5". "t*2+1%2" is 42.912+1 = 43.912, giving "43.91".
// "t-1.456%1" gives "20.0". "t*-2" also subtracts 2, because the '-' inside -2 is read again, so
// -44.912 gives "-45". "t+0%B" is positive, giving "true". "s*2%1" stays "abc", because it does
// not parse.
INSTANTIATE_TEST_SUITE_P(Texts, PlaceholderTest, ::testing::Values(
  PlaceholderCase{"PlainValue", "@{t}", "21.456", valid},
  PlaceholderCase{"FactorAndDecimals", "@{t*1%1}", "21.5", valid},
  PlaceholderCase{"NumericWithoutDecimals", "@{t*1}", "21", valid},
  PlaceholderCase{"FactorOffsetDecimals", "@{t*2+1%2}", "43.91", valid},
  PlaceholderCase{"SubtractedOffset", "@{t-1.456%1}", "20.0", valid},
  PlaceholderCase{"NegativeFactorAlsoSubtracts", "@{t*-2}", "-45", valid},
  PlaceholderCase{"BooleanFalse", "@{b*1%B}", "false", valid},
  PlaceholderCase{"BooleanTrue", "@{t+0%B}", "true", valid},
  PlaceholderCase{"BooleanAloneLeavesValue", "@{t%B}", "21.456", valid},
  PlaceholderCase{"NonNumberUnchanged", "@{s*2%1}", "abc", valid},
  PlaceholderCase{"EmptyName", "@{}", "empty", valid},
  PlaceholderCase{"SeveralInText", "T=@{t%1} B=@{b}, s='@{s}'", "T=21.5 B=0, s='abc'", valid},
  PlaceholderCase{"InsertedTextNotExpandedAgain", "<@{self}>", "<@{self}>", valid},
  PlaceholderCase{"NoPlaceholder", "just @ { text }", "just @ { text }", valid},
  PlaceholderCase{"Unterminated", "@{t", "@{t", ExpressionError::syntax},
  PlaceholderCase{"UnterminatedKeepsEarlierSubstitutions", "a @{s} @{t", "a abc @{t", ExpressionError::syntax}),
  caseName<PlaceholderCase>);

TEST(PlaceholderExpansionTest, LookupErrorEndsExpansion)
{
  std::string text = "@{s} @{nosuch} @{t}";
  auto lookup = [](const std::string& name, std::string& value) -> ErrorPtr {
    if (name == "nosuch") return TextError::err("unknown");
    value = "V";
    return ErrorPtr();
  };
  // "@{s}" is replaced before nosuch fails. The lookup's own TextError is returned, and the rest
  // of the text stays unexpanded.
  ErrorPtr err = expandExpressionPlaceholders(text, lookup);
  EXPECT_TRUE(Error::isError(err, TextError::domain(), 1)) << Error::text(err);
  EXPECT_EQ("V @{nosuch} @{t}", text);
}

TEST(PlaceholderExpansionTest, WithoutLookupTheNameIsTheValue)
{
  // With no lookup, "@{x}" gives "x", and "2.5" is the name that *2 and %1 turn into "5.0".
  std::string text = "@{x} @{2.5*2%1}";
  EXPECT_TRUE(Error::succeeded(expandExpressionPlaceholders(text, nullptr)));
  EXPECT_EQ("x 5.0", text);
}

TEST(PlaceholderExpansionTest, HugeNumberOfDecimalsIsBounded)
{
  // A precision of 1e300 decimals is cut to 100, and "nan", which sscanf reads as NaN, falls back
  // to printf's default six decimals.
  std::string text = "@{b%1e300} @{b%nan}";
  auto zero = [](const std::string&, std::string& value) -> ErrorPtr {
    value = "0";
    return ErrorPtr();
  };
  EXPECT_TRUE(Error::succeeded(expandExpressionPlaceholders(text, zero)));
  EXPECT_EQ("0." + std::string(100, '0') + " 0.000000", text);
}

TEST(PlaceholderExpansionTest, UnterminatedMessageShowsRest)
{
  // The message shows the text from the unterminated "@{" to the end, after "@{a}" before it has
  // become "a".
  std::string text = "ok @{a} @{bc";
  ErrorPtr err = expandExpressionPlaceholders(text, nullptr);
  ASSERT_TRUE(Error::notOK(err));
  EXPECT_EQ("unterminated placeholder: @{bc", err->message());
}
