#pragma once

#include <functional>
#include <string>
#include <vector>

#include "rukutils/error.hpp"

namespace ruk {

class ExpressionError : public ErrorClass<ExpressionError>
{
public:
  enum : ErrorCode {
    null = 1,       // "null" or "undefined"
    syntax = 2,
    divByZero = 3,
    notFound = 4,   // a variable or function that does not exist
  };

  using ErrorClass::ErrorClass;

  static const char* domain() { return "ExpressionError"; }
};

/// The value of an expression or of a part of it: a number, or an error (with value 0 as a rule).
class ExprValue
{
public:
  ExprValue() = default;
  ExprValue(double v) : value(v) {}
  ExprValue(ErrorPtr err, double v) : value(v), error(err) {}

  static ExprValue errValue(ErrorCode code, const char* format, ...) __attribute__((format(printf, 2, 3)));

  /// Valid unless it carries an error with a code other than 0.
  bool isValid() const { return Error::succeeded(error); }
  /// Whether it carries the given ExpressionError.
  bool isError(ErrorCode code) const { return Error::isError(error, ExpressionError::domain(), code); }

  double value = 0;
  ErrorPtr error;
};

using ExprArgs = std::vector<ExprValue>;
/// The value of a variable.
using ValueLookupCallback = std::function<ExprValue(const std::string& name)>;
/// The value of a function call; ExpressionError::notFound lets the built-in functions try.
using FunctionLookupCallback = std::function<ExprValue(const std::string& name, const ExprArgs& arguments)>;
/// Replaces `value`, which holds the name on entry, by the placeholder's text.
using StringValueLookupCallback = std::function<ErrorPtr(const std::string& name, std::string& value)>;

/// Operators as the operator reader returns them: the operator number shifted left by 4, OR its
/// precedence (higher binds tighter).
enum ExprOperator : int {
  opNone = (0 << 4) | 6,
  opNot = (1 << 4) | 6,
  opMultiply = (2 << 4) | 5,
  opDivide = (3 << 4) | 5,
  opAdd = (4 << 4) | 4,
  opSubtract = (5 << 4) | 4,
  opEqual = (6 << 4) | 3,
  opNotEqual = (7 << 4) | 3,
  opLess = (8 << 4) | 3,
  opGreater = (9 << 4) | 3,
  opLessOrEqual = (10 << 4) | 3,
  opGreaterOrEqual = (11 << 4) | 3,
  opAnd = (12 << 4) | 2,
  opOr = (13 << 4) | 2,
};
const int exprPrecedenceMask = 0x0F;

/// Evaluates an arithmetic and logical expression over doubles. Names are looked up through the
/// callbacks (either may be empty); text after the expression that starts with ")" or "," is ignored.
ExprValue evalExpression(const std::string& expression, ValueLookupCallback valueLookup,
                         FunctionLookupCallback functionLookup);
/// One (sub)expression from the cursor, combining operators whose precedence exceeds `precedence`.
ExprValue evalExpressionInner(const char*& cursor, int precedence, const ValueLookupCallback& valueLookup,
                              const FunctionLookupCallback& functionLookup);
/// A number, a constant, a variable or a function call.
ExprValue evaluateTerm(const char*& cursor, const ValueLookupCallback& valueLookup,
                       const FunctionLookupCallback& functionLookup);
/// Reads an operator (opNone, not consumed, for anything else), with the blanks around it.
int parseOperator(const char*& cursor);
/// The built-in functions: ifvalid(a,b), if(c,a,b), abs(x), round(x) and round(x,precision).
ExprValue evaluateFunction(const std::string& name, const ExprArgs& arguments);

/// Replaces each "@{name}" in `text` by the looked-up value (the name itself without lookup). Behind
/// the name, "*f", "+o", "-o" and "%d" rescale a numeric value to value*f+o with d decimals; "%B"
/// writes "true" or "false" instead. Inserted text is never expanded again. An unterminated
/// placeholder or a lookup error stops the expansion, keeping what was replaced so far.
ErrorPtr expandExpressionPlaceholders(std::string& text, StringValueLookupCallback lookup);

} // namespace ruk
