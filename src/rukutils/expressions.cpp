/*
 * Evaluates infix expressions over doubles by precedence climbing, and expands "@{name}"
 * placeholders in text. evalExpression hands a moving cursor to evalExpressionInner, which reads
 * an optional unary operator and one operand, either a parenthesised subexpression or a term from
 * evaluateTerm. It then takes each operator that binds tighter than its caller's level, recursing
 * for the right operand and folding with combine. A name becomes a constant, a variable from the
 * value callback, or a call; call arguments recurse into evalExpressionInner and go first to the
 * function callback, then to evaluateFunction when it answers notFound. Outside call arguments,
 * the first invalid operand ends the evaluation.
 */
#include "rukutils/expressions.hpp"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "rukutils/logger.hpp"
#include "rukutils/string_utils.hpp"

namespace ruk {

// The result's value is 0, which the tests expect of every error result.
ExprValue ExprValue::errValue(ErrorCode code, const char* format, ...)
{
  va_list args;
  va_start(args, format);
  ErrorPtr e = newFormattedError<ExpressionError>(code, format, args);
  va_end(args);
  return ExprValue(e, 0);
}

namespace {

// Only spaces and tabs are skipped, so a newline or carriage return in an expression ends in a
// "missing term" syntax error.
void skipBlanks(const char*& cursor)
{
  while (*cursor == ' ' || *cursor == '\t') cursor++;
}

// A '+' or '-' is not part of a run, so a signed exponent ends the term.
bool isTermChar(char c)
{
  return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_';
}

/// The text between two positions of one string, for the trace lines.
int spanLength(const char* start, const char* end)
{
  return static_cast<int>(end - start);
}

// Comparisons and logic give 1 or 0, and AND and OR test for non-zero, so 0|2 is 1. opNone arrives
// here for two terms side by side ("1 2"). NOT is rejected here because parseOperator also returns
// it between operands.
ExprValue combine(int op, double left, double right)
{
  switch (op) {
    case opMultiply: return left * right;
    case opDivide:
      if (right == 0) return ExprValue::errValue(ExpressionError::divByZero, "division by zero");
      return left / right;
    case opAdd: return left + right;
    case opSubtract: return left - right;
    case opEqual: return left == right ? 1 : 0;
    case opNotEqual: return left != right ? 1 : 0;
    case opLess: return left < right ? 1 : 0;
    case opGreater: return left > right ? 1 : 0;
    case opLessOrEqual: return left <= right ? 1 : 0;
    case opGreaterOrEqual: return left >= right ? 1 : 0;
    case opAnd: return left != 0 && right != 0 ? 1 : 0;
    case opOr: return left != 0 || right != 0 ? 1 : 0;
    case opNot: return ExprValue::errValue(ExpressionError::syntax, "NOT operator not allowed here");
    default: return left;   // two terms side by side: the first one counts
  }
}

/// Behind the "(" of a call: the arguments up to ")". An argument with a syntax error ends the call;
/// any other invalid argument is handed to the function as it is.
ExprValue functionCall(const std::string& name, const char*& cursor, const ValueLookupCallback& valueLookup,
                       const FunctionLookupCallback& functionLookup)
{
  // Steps over the "(" that namedTerm saw. Each argument is a full expression at level 0, so it
  // ends at the first top-level ',' or ')'.
  cursor++;
  ExprArgs arguments;
  for (;;) {
    // An empty argument, as in abs(), is a "missing term" syntax error, so every call has at least
    // one argument.
    ExprValue argument = evalExpressionInner(cursor, 0, valueLookup, functionLookup);
    if (argument.isError(ExpressionError::syntax)) return argument;
    arguments.push_back(argument);
    // a parenthesised argument stops in front of the blanks behind its ")"
    skipBlanks(cursor);
    if (*cursor == ',') {
      cursor++;
      continue;
    }
    if (*cursor == ')') {
      cursor++;
      break;
    }
    return ExprValue::errValue(ExpressionError::syntax, "missing comma or closing ')'");
  }
  if (LOGENABLED(LOG_DEBUG_LVL)) {
    theLogger.log(LOG_DEBUG_LVL, "Function '%s' called", name.c_str());
    for (const ExprValue& argument : arguments) {
      theLogger.log(LOG_DEBUG_LVL, "- argument: %lf (err=%s)", argument.value, Error::text(argument.error).c_str());
    }
  }
  // Any callback answer other than notFound, errors included, is final, so the callback can take
  // over a built-in name.
  if (functionLookup) {
    ExprValue result = functionLookup(name, arguments);
    if (!result.isError(ExpressionError::notFound)) return result;
  }
  return evaluateFunction(name, arguments);
}

ExprValue namedTerm(const std::string& name, const char*& cursor, const ValueLookupCallback& valueLookup,
                    const FunctionLookupCallback& functionLookup)
{
  // Blanks between name and "(" were already skipped, so "abs (2)" is a call. A name followed by
  // "(" is always a call; otherwise the constants win over the variable callback.
  if (*cursor == '(') return functionCall(name, cursor, valueLookup, functionLookup);
  if (name == "true" || name == "yes") return 1;
  if (name == "false" || name == "no") return 0;
  if (name == "null" || name == "undefined") return ExprValue::errValue(ExpressionError::null, "%s", name.c_str());
  if (!valueLookup) return ExprValue::errValue(ExpressionError::notFound, "no variables");
  return valueLookup(name);
}

/// printf takes a negative precision as none; anything beyond an int would be undefined.
int clampedDecimals(double decimals)
{
  // The negated test also maps NaN to -1, so "%nan" prints six decimals, while "%1e300" is cut to
  // 100.
  if (!(decimals > -1)) return -1;
  if (decimals > 100) return 100;
  return static_cast<int>(decimals);
}

} // namespace

int parseOperator(const char*& cursor)
{
  skipBlanks(cursor);
  int op = opNone;
  // The second character is read only when the first is not the terminator, so a cursor at the end
  // never looks past the string.
  char next = cursor[0] ? cursor[1] : 0;
  switch (cursor[0]) {
    case '!':
      op = next == '=' ? opNotEqual : opNot;
      break;
    case '<':
      op = next == '=' ? opLessOrEqual : (next == '>' ? opNotEqual : opLess);
      break;
    case '>':
      op = next == '=' ? opGreaterOrEqual : opGreater;
      break;
    case '*': op = opMultiply; break;
    case '/': op = opDivide; break;
    case '+': op = opAdd; break;
    case '-': op = opSubtract; break;
    // A single "=" is equality. In "1==1" the second "=" is read as a unary operator and rejected.
    case '=': op = opEqual; break;
    case '&': op = opAnd; break;
    case '|': op = opOr; break;
    default: return opNone;
  }
  // Only these three are two characters long; "<>" maps to opNotEqual and so is covered here.
  bool twoChars = (op == opNotEqual) || op == opLessOrEqual || op == opGreaterOrEqual;
  cursor += twoChars ? 2 : 1;
  skipBlanks(cursor);
  return op;
}

ExprValue evaluateTerm(const char*& cursor, const ValueLookupCallback& valueLookup,
                       const FunctionLookupCallback& functionLookup)
{
  skipBlanks(cursor);
  const char* start = cursor;
  while (isTermChar(*cursor)) cursor++;
  if (cursor == start) return ExprValue::errValue(ExpressionError::syntax, "missing term");
  // The run is copied before the blanks behind it are skipped, so the trace shows only the term.
  std::string run(start, cursor);
  const char* runEnd = cursor;
  skipBlanks(cursor);
  ExprValue result;
  // Only a letter starts a name. Any other run must parse as a number, so ".5" is 0.5 and "_x" is
  // a syntax error.
  if (std::isalpha(static_cast<unsigned char>(run[0]))) {
    result = namedTerm(run, cursor, valueLookup, functionLookup);
  }
  else {
    double number = 0;
    if (std::sscanf(run.c_str(), "%lf", &number) == 1) result = number;
    else result = ExprValue::errValue(ExpressionError::syntax, "'%s' is not a valid number", run.c_str());
  }
  if (LOGENABLED(LOG_DEBUG_LVL)) {
    if (result.isValid()) {
      theLogger.log(LOG_DEBUG_LVL, "Term '%.*s' evaluation result: %lf", spanLength(start, runEnd), start, result.value);
    }
    else {
      theLogger.log(LOG_DEBUG_LVL, "Term '%.*s' evaluation error: %s", spanLength(start, runEnd), start,
                    result.error->description().c_str());
    }
  }
  return result;
}

ExprValue evalExpressionInner(const char*& cursor, int precedence, const ValueLookupCallback& valueLookup,
                              const FunctionLookupCallback& functionLookup)
{
  const char* start = cursor;
  int unary = parseOperator(cursor);
  // Only minus and NOT may precede an operand, so "*2" fails here.
  if (unary != opNone && unary != opSubtract && unary != opNot) {
    return ExprValue::errValue(ExpressionError::syntax, "invalid unary operator");
  }
  ExprValue result;
  if (*cursor == '(') {
    cursor++;
    result = evalExpressionInner(cursor, 0, valueLookup, functionLookup);
    // An invalid operand returns at once, with the cursor where it stopped.
    if (!result.isValid()) return result;
    // an inner parenthesised operand stops in front of the blanks behind its ")"
    skipBlanks(cursor);
    if (*cursor != ')') return ExprValue::errValue(ExpressionError::syntax, "Missing ')'");
    cursor++;
  }
  else {
    result = evaluateTerm(cursor, valueLookup, functionLookup);
    if (!result.isValid()) return result;
  }
  // NOT counts only positive values as true: !5 is 0, while !0 and !(0-1) are 1. The unary
  // operator applies to this operand alone, so -2+3 is 1.
  if (unary == opNot) result.value = result.value > 0 ? 0 : 1;
  else if (unary == opSubtract) result.value = -result.value;
  while (*cursor) {
    // The operator is read on a copy, so the cursor stays put when this level stops. ')' and ','
    // end a parenthesis or argument, and text behind a top-level ')' is ignored.
    const char* behind = cursor;
    int op = parseOperator(behind);
    if (*behind == '\0' || *behind == ')' || *behind == ',') break;
    int opPrecedence = op & exprPrecedenceMask;
    // An operator that binds no tighter than this level belongs to the caller, which makes
    // operators group to the left. In 2-3-4, the call for 3 stops at the second '-', 2-3 folds to
    // -1, and -1-4 gives -5.
    if (opPrecedence <= precedence) break;
    cursor = behind;
    ExprValue right = evalExpressionInner(cursor, opPrecedence, valueLookup, functionLookup);
    if (!right.isValid()) return right;
    result = combine(op, result.value, right.value);
    if (!result.isValid()) return result;
    LOG(LOG_DEBUG_LVL, "Intermediate expression '%.*s' evaluation result: %lf", spanLength(start, cursor), start,
        result.value);
  }
  return result;
}

ExprValue evalExpression(const std::string& expression, ValueLookupCallback valueLookup,
                         FunctionLookupCallback functionLookup)
{
  // The cursor points into the expression's own buffer, which lives for the whole call.
  const char* cursor = expression.c_str();
  return evalExpressionInner(cursor, 0, valueLookup, functionLookup);
}

ExprValue evaluateFunction(const std::string& name, const ExprArgs& arguments)
{
  size_t count = arguments.size();
  // Each built-in matches only its name together with the listed argument count; any other count
  // falls through to notFound.
  if (name == "ifvalid" && count == 2) {
    // The fallback is returned as it is, even when it is itself invalid.
    return arguments[0].isValid() ? arguments[0] : arguments[1];
  }
  if (name == "if" && count == 3) {
    const ExprValue& condition = arguments[0];
    if (!condition.isValid()) return condition;
    // Any non-zero condition, negative included, selects the second argument.
    return condition.value == 0 ? arguments[2] : arguments[1];
  }
  if (name == "abs" && count == 1) {
    if (!arguments[0].isValid()) return arguments[0];
    return std::fabs(arguments[0].value);
  }
  if (name == "round" && (count == 1 || count == 2)) {
    const ExprValue& x = arguments[0];
    double precision = 1;
    if (count == 2) {
      // An invalid precision returns x unrounded.
      if (!arguments[1].isValid()) return x;
      precision = arguments[1].value;
    }
    // a precision of 0 would divide by zero: there is nothing to round to, x stays
    if (!x.isValid() || precision == 0) return x;
    // std::round rounds halves away from zero. With precision 0.5, 2.3 becomes round(4.6)*0.5 =
    // 2.5.
    return std::round(x.value / precision) * precision;
  }
  return ExprValue::errValue(ExpressionError::notFound, "Unknown function '%s' with %lu arguments", name.c_str(),
                             static_cast<unsigned long>(count));
}

ErrorPtr expandExpressionPlaceholders(std::string& text, StringValueLookupCallback lookup)
{
  static const char modifierChars[] = "*+-%";
  size_t pos = 0;
  while ((pos = text.find("@{", pos)) != std::string::npos) {
    // The first '}' behind "@{" closes the placeholder, so placeholders do not nest.
    size_t close = text.find('}', pos + 2);
    if (close == std::string::npos) {
      // The text keeps the replacements made so far, and the message shows the text from "@{" on.
      return ExpressionError::err(ExpressionError::syntax, "unterminated placeholder: %s", text.c_str() + pos);
    }
    std::string content = text.substr(pos + 2, close - pos - 2);
    // With no modifier, nameEnd is npos, the whole content is the name, and the loop below does
    // not run.
    size_t nameEnd = content.find_first_of(modifierChars);
    std::string name = content.substr(0, nameEnd);
    double factor = 1;
    double offset = 0;
    int decimals = 0;
    bool numeric = false;
    bool boolean = false;
    // scanning resumes right behind each modifier character, also inside the number it took
    for (size_t i = nameEnd; i != std::string::npos; i = content.find_first_of(modifierChars, i + 1)) {
      char modifier = content[i];
      const char* argument = content.c_str() + i + 1;
      if (modifier == '%' && *argument == 'B') {
        boolean = true;
        continue;
      }
      // Any modifier other than %B makes the value numeric, even one without a readable number:
      // "@{t%x}" prints t with 0 decimals.
      numeric = true;
      double number = 0;
      // For "@{t*-2}", '*' reads -2 as the factor, then the '-' inside it is found again and
      // subtracts 2.
      if (std::sscanf(argument, "%lf", &number) != 1) continue;
      switch (modifier) {
        case '*': factor *= number; break;
        case '+': offset += number; break;
        case '-': offset -= number; break;
        default: decimals = clampedDecimals(number); break;
      }
    }
    // Without a lookup, the name itself is the value, so "@{2.5*2%1}" gives "5.0".
    std::string value = name;
    if (lookup) {
      ErrorPtr err = lookup(name, value);
      if (Error::notOK(err)) return err;
    }
    double number = 0;
    // A value that does not parse stays as looked up. %B alone leaves numeric false and the value
    // untouched.
    if (numeric && std::sscanf(value.c_str(), "%lf", &number) == 1) {
      number = number * factor + offset;
      if (boolean) value = number > 0 ? "true" : "false";
      else value = formatString("%.*lf", decimals, number);
    }
    text.replace(pos, close + 1 - pos, value);
    // Scanning resumes behind the inserted text, so a value containing "@{" is not expanded.
    pos += value.size();
  }
  return ErrorPtr();
}

} // namespace ruk
