/*
 * Builds messages for the Error classes, matches domains and codes, and provides the factories.
 * Messages are formatted printf-style into errorMessage through formatStringV; a prefix is
 * formatted into its own string and inserted at the front. withPrefix works on a copy made by the
 * virtual copy(), so the object other ErrorPtr holders share keeps its message. The SysError and
 * WebError factories return a null ErrorPtr for a zero code, which succeeded() counts as success.
 */
#include "rukutils/error.hpp"

#include <cerrno>
#include <cstring>

#include "rukutils/string_utils.hpp"

namespace ruk {

std::string Error::description() const
{
  // For example, code 7 with message "boom 42" gives "boom 42 (Error_baseClass:7)"; an empty
  // message gives "Error (...)".
  std::string d = errorMessage.empty() ? "Error" : errorMessage;
  appendFormat(d, " (%s:%ld)", domainName(), static_cast<long>(errorCode));
  return d;
}

void Error::setFormattedMessage(const char* format, va_list args)
{
  // A null format leaves the message as it was.
  if (format) formatStringV(errorMessage, true, format, args);
}

namespace {

// Argument 2 is a printf format whose values arrive as a va_list, so the compiler can check the
// format string itself.
void insertFormattedPrefix(std::string& message, const char* format, va_list args)
  __attribute__((format(printf, 2, 0)));

void insertFormattedPrefix(std::string& message, const char* format, va_list args)
{
  std::string prefix;
  // Formatted into a separate string so that it can be inserted ahead of the existing text.
  formatStringV(prefix, false, format, args);
  message.insert(0, prefix);
}

} // namespace

void Error::addMessagePrefix(const char* format, ...)
{
  va_list args;
  va_start(args, format);
  insertFormattedPrefix(errorMessage, format, args);
  va_end(args);
}

ErrorPtr Error::withPrefix(const char* format, ...) const
{
  // copy() keeps the dynamic class and its extra state, and only the copy's message changes.
  ErrorPtr prefixed = copy();
  va_list args;
  va_start(args, format);
  insertFormattedPrefix(prefixed->errorMessage, format, args);
  va_end(args);
  return prefixed;
}

bool Error::isError(const char* domainOrNull, ErrorCode code) const
{
  // A null domain matches any domain; the code must always match.
  return code == errorCode && (domainOrNull == nullptr || inDomain(domainOrNull));
}

bool Error::inDomain(const char* domainText) const
{
  // Exact and case-sensitive: "weberror" does not match "WebError". A null text never matches.
  return domainText && std::strcmp(domainText, domainName()) == 0;
}

bool Error::isError(const ErrorPtr& err, const char* domainOrNull, ErrorCode code)
{
  return err && err->isError(domainOrNull, code);
}

std::string Error::text(const ErrorPtr& err)
{
  return err ? err->description() : std::string("<none>");
}

ErrorPtr Error::err(ErrorCode code, const char* format, ...)
{
  va_list args;
  va_start(args, format);
  ErrorPtr e = newFormattedError<Error>(code, format, args);
  va_end(args);
  return e;
}

// Reads errno when the object is constructed, so it must be built before anything else changes
// errno.
SysError::SysError(const char* context) : SysError(errno, context) {}

SysError::SysError(int errnoValue, const char* context) : ErrorClass(errnoValue)
{
  // The context is joined to the system text with no separator, so it must carry its own, such as
  // "write: ".
  errorMessage = context ? context : "";
  errorMessage += std::strerror(errnoValue);
}

ErrorPtr SysError::fromErrno(const char* context)
{
  // Reads errno once, so the test against 0 and the stored value agree.
  int e = errno;
  return e == 0 ? ErrorPtr() : ErrorPtr(new SysError(e, context));
}

ErrorPtr SysError::err(int errnoValue, const char* context)
{
  return errnoValue == 0 ? ErrorPtr() : ErrorPtr(new SysError(errnoValue, context));
}

ErrorPtr WebError::fromStatus(uint16_t status, const char* format, ...)
{
  if (status == 0) return ErrorPtr();
  va_list args;
  va_start(args, format);
  ErrorPtr e = newFormattedError<WebError>(status, format, args);
  va_end(args);
  return e;
}

ErrorPtr TextError::err(const char* format, ...)
{
  // Code 1 comes from the TextError constructor.
  TextError* e = new TextError();
  va_list args;
  va_start(args, format);
  e->setFormattedMessage(format, args);
  va_end(args);
  return ErrorPtr(e);
}

} // namespace ruk
