#pragma once

#include <cstdarg>
#include <cstdint>
#include <string>

#include "rukutils/error.hpp"

namespace ruk {

/// Kind of an API failure, as the wire's ErrorType numbers it.
enum VdcErrorType : uint8_t {
  vdcErrorTypeFailed = 0,
  vdcErrorTypeOverloaded = 1,
  vdcErrorTypeDisconnected = 2,
  vdcErrorTypeUnimplemented = 3
};

/// Failure of a vDC API call: an HTTP-like status as code, plus the error type and a text meant for the
/// installation's user, both of which travel to the vkVM.
class VdcApiError : public ErrorClass<VdcApiError>
{
public:
  explicit VdcApiError(ErrorCode code) : ErrorClass(code) {}
  VdcApiError(ErrorCode code, const char* message, VdcErrorType errorType, const std::string& userFacingMessage);

  static const char* domain() { return "VdcApi"; }
  /// The plain description, plus " - type %d - '%s'" when a type or user text is set.
  std::string description() const override;

  /// An error whose user-facing text is the formatted one; its own message stays empty.
  static ErrorPtr userFacingErr(ErrorCode code, VdcErrorType errorType, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

  /// Appends the formatted text to the user-facing message.
  void setUserFacingMessage(const char* format, va_list args) __attribute__((format(printf, 2, 0)));
  void setErrorType(VdcErrorType type, const char* format, ...) __attribute__((format(printf, 3, 4)));

  VdcErrorType getErrorType() const { return errorType; }
  std::string getUserFacingMessage() const { return userFacingMessage; }

private:
  VdcErrorType errorType = vdcErrorTypeFailed;
  std::string userFacingMessage;
};

} // namespace ruk
