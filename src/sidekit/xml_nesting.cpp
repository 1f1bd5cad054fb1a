#include "sidekit/xml_nesting.hpp"

#include <cstring>

#include "rukutils/string_utils.hpp"

namespace ruk {

namespace {

// The character classes of the parser's lookup tables.
bool isWhitespace(char c)
{
  return c == ' ' || c == '\n' || c == '\r' || c == '\t';
}

bool isNodeNameChar(char c)
{
  return c != 0 && !isWhitespace(c) && c != '/' && c != '>' && c != '?';
}

bool isAttributeNameChar(char c)
{
  return isNodeNameChar(c) && c != '<' && c != '=' && c != '!';
}

/// A digit as the parser reads the digits of a character reference: hexadecimal ones in decimal
/// references too.
int digitValue(char c)
{
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void skipWhitespace(const char*& p)
{
  while (isWhitespace(*p)) ++p;
}

/// Skips past the next occurrence of `end`; false, at the end of the text, when there is none.
bool skipPast(const char*& p, const char* end)
{
  const char* found = std::strstr(p, end);
  if (!found) {
    p += std::strlen(p);
    return false;
  }
  p = found + std::strlen(end);
  return true;
}

/// The walk's position and the elements open there.
class NestingWalk
{
public:
  NestingWalk(const char* text, size_t maxDepth) : p(text), maxDepth(maxDepth) {}

  std::string run();

private:
  /// After "<": one node; an element opened with ">" raises the depth.
  bool node();
  bool element();
  bool attributes();
  bool doctype();
  /// Text or an attribute value up to `stop` (or the end), its character references checked.
  bool characterData(char stop);
  bool characterReference();
  /// Inside an element: its next child, text or closing tag.
  bool contents();
  bool fail(const char* what)
  {
    problem = formatString("%s at offset %zu", what, static_cast<size_t>(p - start));
    return false;
  }

  const char* p;
  const char* start = p;
  const size_t maxDepth;
  size_t depth = 0;                   // elements open at p
  std::string problem;
};


std::string NestingWalk::run()
{
  if (static_cast<unsigned char>(p[0]) == 0xEF && static_cast<unsigned char>(p[1]) == 0xBB &&
      static_cast<unsigned char>(p[2]) == 0xBF) {
    p += 3;
  }
  while (true) {
    if (depth > 0) {
      if (!contents()) return problem;
      continue;
    }
    skipWhitespace(p);
    if (*p == 0) return std::string();
    if (*p != '<') {
      fail("expected <");
      return problem;
    }
    ++p;
    if (!node()) return problem;
  }
}


bool NestingWalk::contents()
{
  skipWhitespace(p);
  if (*p == 0) return fail("unexpected end of data");
  if (*p != '<') return characterData('<');
  if (p[1] == '/') {
    p += 2;
    while (isNodeNameChar(*p)) ++p;
    skipWhitespace(p);
    if (*p != '>') return fail("expected >");
    ++p;
    --depth;
    return true;
  }
  ++p;
  return node();
}


bool NestingWalk::node()
{
  if (p[0] == '?') {
    // XML declaration or processing instruction: skipped up to "?>"
    ++p;
    return skipPast(p, "?>") || fail("unexpected end of data");
  }
  if (p[0] != '!') return element();
  if (p[1] == '-' && p[2] == '-') {
    p += 3;
    return skipPast(p, "-->") || fail("unexpected end of data");
  }
  if (std::strncmp(p + 1, "[CDATA[", 7) == 0) {
    p += 8;
    return skipPast(p, "]]>") || fail("unexpected end of data");
  }
  if (std::strncmp(p + 1, "DOCTYPE", 7) == 0 && isWhitespace(p[8])) {
    p += 9;
    return doctype();
  }
  // any other "<!" construct is skipped up to the next '>'
  ++p;
  while (*p != '>') {
    if (*p == 0) return fail("unexpected end of data");
    ++p;
  }
  ++p;
  return true;
}


bool NestingWalk::element()
{
  const char* name = p;
  while (isNodeNameChar(*p)) ++p;
  if (p == name) return fail("expected element name");
  // the element itself is one level below the ones open around it
  if (depth >= maxDepth) return fail(formatString("elements nest deeper than %zu levels", maxDepth).c_str());
  skipWhitespace(p);
  if (!attributes()) return false;
  if (*p == '>') {
    ++p;
    ++depth;
    return true;
  }
  if (*p != '/') return fail("expected >");
  ++p;
  if (*p != '>') return fail("expected >");
  ++p;
  return true;
}


bool NestingWalk::attributes()
{
  while (isAttributeNameChar(*p)) {
    ++p;
    while (isAttributeNameChar(*p)) ++p;
    skipWhitespace(p);
    if (*p != '=') return fail("expected =");
    ++p;
    skipWhitespace(p);
    const char quote = *p;
    if (quote != '\'' && quote != '"') return fail("expected ' or \"");
    ++p;
    if (!characterData(quote)) return false;
    if (*p != quote) return fail("expected ' or \"");
    ++p;
    skipWhitespace(p);
  }
  return true;
}


bool NestingWalk::characterData(char stop)
{
  while (*p != 0 && *p != stop) {
    if (p[0] == '&' && p[1] == '#') {
      if (!characterReference()) return false;
      continue;
    }
    ++p;
  }
  return true;
}


bool NestingWalk::characterReference()
{
  const bool hex = p[2] == 'x';
  p += hex ? 3 : 2;
  // the parser's own arithmetic, overflow included
  unsigned long code = 0;
  for (int digit = digitValue(*p); digit >= 0; digit = digitValue(*++p)) {
    code = code * (hex ? 16 : 10) + static_cast<unsigned long>(digit);
  }
  if (code >= 0x110000) return fail("invalid numeric character entity");
  if (*p != ';') return fail("expected ;");
  ++p;
  return true;
}


bool NestingWalk::doctype()
{
  while (*p != '>') {
    if (*p == 0) return fail("unexpected end of data");
    if (*p != '[') {
      ++p;
      continue;
    }
    // bracketed internal subset, brackets counted
    ++p;
    int brackets = 1;
    while (brackets > 0) {
      if (*p == 0) return fail("unexpected end of data");
      if (*p == '[') ++brackets;
      else if (*p == ']') --brackets;
      ++p;
    }
  }
  ++p;
  return true;
}

} // namespace


std::string xmlNestingProblem(const char* text, size_t maxDepth)
{
  if (!text) return std::string();
  return NestingWalk(text, maxDepth).run();
}

} // namespace ruk
