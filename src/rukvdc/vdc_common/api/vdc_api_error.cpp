/*
 * A vDC API error adds an error type and a user-facing text to the plain error's code and message.
 * The description appends both only when either differs from its default. The formatting setters
 * append to the user text rather than replace it.
 */
#include "rukvdc/vdc_common/api/vdc_api_error.hpp"

#include "rukutils/string_utils.hpp"

namespace ruk {

// A null message is stored as an empty string.
VdcApiError::VdcApiError(ErrorCode code, const char* message, VdcErrorType type, const std::string& userMessage) :
  ErrorClass(code, message ? message : ""),
  errorType(type),
  userFacingMessage(userMessage)
{
}

std::string VdcApiError::description() const
{
  std::string d = Error::description();
  // The defaults, failed with no user text, keep the plain description; any other type or any text
  // adds the suffix.
  if (errorType != vdcErrorTypeFailed || !userFacingMessage.empty()) {
    appendFormat(d, " - type %d - '%s'", static_cast<int>(errorType), userFacingMessage.c_str());
  }
  return d;
}

ErrorPtr VdcApiError::userFacingErr(ErrorCode code, VdcErrorType type, const char* format, ...)
{
  // Built with the code alone, so the error's own message stays empty.
  VdcApiError* e = new VdcApiError(code);
  e->errorType = type;
  va_list args;
  va_start(args, format);
  e->setUserFacingMessage(format, args);
  va_end(args);
  return ErrorPtr(e);
}

void VdcApiError::setUserFacingMessage(const char* format, va_list args)
{
  // A null format leaves the text unchanged; otherwise the formatted text is appended to what is
  // already there.
  if (format) formatStringV(userFacingMessage, true, format, args);
}

void VdcApiError::setErrorType(VdcErrorType type, const char* format, ...)
{
  errorType = type;
  va_list args;
  va_start(args, format);
  setUserFacingMessage(format, args);
  va_end(args);
}

} // namespace ruk
