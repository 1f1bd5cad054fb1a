#pragma once

namespace ruk {

/// Blanks between JSON tokens, as the parser skips them.
inline bool isJsonSpace(char c)
{
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

/// A character that ends a number or literal.
inline bool isJsonDelimiter(char c)
{
  switch (c) {
    case ',': case ':': case '[': case ']': case '{': case '}': case '"': case '\'': case '/':
      return true;
    default:
      return isJsonSpace(c);
  }
}

} // namespace ruk
