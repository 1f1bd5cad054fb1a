#pragma once

#include <cstdarg>
#include <cstdint>
#include <functional>
#include <string>

#include "rukutils/rukobj.hpp"

namespace ruk {

using ErrorCode = int32_t;

class Error;
using ErrorPtr = boost::intrusive_ptr<Error>;

/// Completion callback: a null error (or code 0) means success.
using StatusCallback = std::function<void(ErrorPtr)>;

/// A failure: domain, numeric code and message. Each component derives its own class.
class Error : public RukObj
{
public:
  explicit Error(ErrorCode code) : errorCode(code) {}
  Error(ErrorCode code, const std::string& message) : errorCode(code), errorMessage(message) {}

  virtual const char* messageText() const final { return errorMessage.c_str(); }
  virtual const char* domainName() const { return domain(); }
  /// The message ("Error" when empty) followed by " (domain:code)".
  virtual std::string description() const;

  static const char* domain() { return "Error_baseClass"; }

  ErrorCode codeValue() const { return errorCode; }
  const std::string& message() const { return errorMessage; }

  void setFormattedMessage(const char* format, va_list args) __attribute__((format(printf, 2, 0)));
  void addMessagePrefix(const char* format, ...) __attribute__((format(printf, 2, 3)));
  /// A new error of the same class, domain and code whose message is the formatted prefix followed by
  /// this one's. This error stays as it is: whoever else holds it sees no change.
  ErrorPtr withPrefix(const char* format, ...) const __attribute__((format(printf, 2, 3)));

  bool isError(const char* domainOrNull, ErrorCode code) const;
  bool inDomain(const char* domainText) const;

  static bool succeeded(const ErrorPtr& err) { return !err || err->errorCode == 0; }
  static bool notOK(const ErrorPtr& err) { return !succeeded(err); }
  static bool isError(const ErrorPtr& err, const char* domainOrNull, ErrorCode code);
  static std::string text(const ErrorPtr& err);
  static ErrorPtr ok() { return ErrorPtr(new Error(0)); }
  static ErrorPtr err(ErrorCode code, const char* format, ...) __attribute__((format(printf, 2, 3)));

protected:
  /// A new error of this one's class with the same state. Every class of its own overrides it (the
  /// ErrorClass base does), so that a copy keeps what the class carries beyond code and message.
  virtual ErrorPtr copy() const { return ErrorPtr(new Error(*this)); }

  ErrorCode errorCode;
  std::string errorMessage;
};

/// Constructs an E from the code and formats its message: the body of every error class's err factory.
template <class E> ErrorPtr newFormattedError(ErrorCode code, const char* format, va_list args)
{
  E* e = new E(code);
  e->setFormattedMessage(format, args);
  return ErrorPtr(e);
}

/// Base of an error class E with a domain of its own, which E names with a static domain(): gives E
/// its domainName and the factory err() that formats the message. A class whose factory works
/// otherwise declares an err() of its own, which hides this one.
template <class E> class ErrorClass : public Error
{
public:
  using Error::Error;

  const char* domainName() const override { return E::domain(); }

  /// An E with the code and the formatted message (an empty one when format is null).
  [[gnu::format(printf, 2, 3)]] static ErrorPtr err(ErrorCode code, const char* format = nullptr, ...)
  {
    va_list args;
    va_start(args, format);
    ErrorPtr e = newFormattedError<E>(code, format, args);
    va_end(args);
    return e;
  }

protected:
  ErrorPtr copy() const override { return ErrorPtr(new E(static_cast<const E&>(*this))); }
};

/// An errno value with the system's text behind a context that carries its own separator.
class SysError : public ErrorClass<SysError>
{
public:
  explicit SysError(const char* context);
  SysError(int errnoValue, const char* context);

  static const char* domain() { return "System"; }

  /// Null when errno is 0.
  static ErrorPtr fromErrno(const char* context = nullptr);
  /// Null when the value is 0.
  static ErrorPtr err(int errnoValue, const char* context = nullptr);
};

/// An HTTP status as error code.
class WebError : public ErrorClass<WebError>
{
public:
  explicit WebError(uint16_t status) : ErrorClass(status) {}
  WebError(uint16_t status, const std::string& message) : ErrorClass(status, message) {}

  static const char* domain() { return "WebError"; }

  /// Null when the status is 0.
  static ErrorPtr fromStatus(uint16_t status, const char* format = nullptr, ...)
    __attribute__((format(printf, 2, 3)));
};

/// A plain text failure, always code 1.
class TextError : public ErrorClass<TextError>
{
public:
  TextError() : ErrorClass(1) {}

  static const char* domain() { return "TextError"; }

  static ErrorPtr err(const char* format, ...) __attribute__((format(printf, 1, 2)));
};

} // namespace ruk
