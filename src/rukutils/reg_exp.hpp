#pragma once

#include <memory>
#include <string>
#include <vector>

#include "rukutils/error.hpp"
#include "rukutils/slre.hpp"

namespace ruk {

class RegExpError : public ErrorClass<RegExpError>
{
public:
  enum : ErrorCode { syntaxError = 1 };

  using ErrorClass::ErrorClass;

  static const char* domain() { return "RegExp"; }
};

/// One compiled pattern and the captured substrings of its last successful match.
class RegExp : public RukObj
{
public:
  RegExp() = default;

  /// Replaces the pattern; on a syntax error nothing matches until the next successful compile.
  ErrorPtr compile(const std::string& pattern);

  /// Whether the pattern occurs in `text`. With `collectCaptures` a successful match replaces the
  /// stored captures: the whole match first, then each group (empty when it took no part).
  bool match(const std::string& text, bool collectCaptures);

  /// The stored capture, "" when there is none with that index.
  std::string getCapture(int index) const;

private:
  slre compiledPattern;                                 // embedded
  std::unique_ptr<std::vector<std::string>> captures;   // owned; null until a match collected captures
};

using RegExpPtr = boost::intrusive_ptr<RegExp>;

} // namespace ruk
