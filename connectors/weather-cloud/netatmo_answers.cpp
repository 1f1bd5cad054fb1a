#include "netatmo_answers.hpp"

#include "netatmo_answer_limits.hpp"

namespace ruk {

namespace {

size_t skipBlanks(const std::string& text, size_t at)
{
  while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r')) at++;
  return at;
}

/// Past the string that begins at `at` (its opening quote); npos when it does not end.
size_t skipString(const std::string& text, size_t at)
{
  for (at++; at < text.size(); at++) {
    if (text[at] == '\\') at++;
    else if (text[at] == '"') return at + 1;
  }
  return std::string::npos;
}

/// Past the value that begins at `at`; npos when it does not end. Only strings and brackets are told
/// apart: whoever takes the value parses it.
size_t skipValue(const std::string& text, size_t at)
{
  if (at >= text.size()) return std::string::npos;
  if (text[at] == '"') return skipString(text, at);
  if (text[at] == '{' || text[at] == '[') {
    size_t depth = 0;
    while (at < text.size()) {
      const char c = text[at];
      if (c == '"') {
        at = skipString(text, at);
        if (at == std::string::npos) return at;
        continue;
      }
      if (c == '{' || c == '[') depth++;
      else if ((c == '}' || c == ']') && --depth == 0) return at + 1;
      at++;
    }
    return std::string::npos;
  }
  const size_t start = at;
  while (at < text.size() && text[at] != ',' && text[at] != '}' && text[at] != ']' && text[at] != ' ' &&
    text[at] != '\t' && text[at] != '\n' && text[at] != '\r') {
    at++;
  }
  return at == start ? std::string::npos : at;
}

} // namespace

bool topLevelMemberText(const std::string& text, const std::string& key, std::string& value)
{
  size_t at = skipBlanks(text, 0);
  if (at >= text.size() || text[at] != '{') return false;
  at = skipBlanks(text, at + 1);
  while (at < text.size() && text[at] == '"') {
    const size_t keyEnd = skipString(text, at);
    if (keyEnd == std::string::npos) return false;
    const bool wanted = text.compare(at + 1, keyEnd - at - 2, key) == 0;
    at = skipBlanks(text, keyEnd);
    if (at >= text.size() || text[at] != ':') return false;
    at = skipBlanks(text, at + 1);
    const size_t valueEnd = skipValue(text, at);
    if (valueEnd == std::string::npos) return false;
    if (wanted) {
      value.assign(text, at, valueEnd - at);
      return true;
    }
    at = skipBlanks(text, valueEnd);
    if (at >= text.size() || text[at] != ',') return false;
    at = skipBlanks(text, at + 1);
  }
  return false;
}

JsonObjectPtr getBodyDevices(JsonObjectPtr answer)
{
  if (!answer) return nullptr;
  JsonObjectPtr body = answer->get("body");
  return body ? body->get("devices") : nullptr;
}

JsonObjectPtr getBodyUserEmail(JsonObjectPtr answer)
{
  if (!answer) return nullptr;
  JsonObjectPtr body = answer->get("body");
  JsonObjectPtr user = body ? body->get("user") : nullptr;
  return user ? user->get("mail") : nullptr;
}

std::string userEmailText(const JsonObjectPtr& mail)
{
  // stored with the account at every scan and shown as a property: no more than a name is kept
  if (!mail || !mail->isType(json_type_string)) return "";
  return cutText(mail->cStringValue(), mail->stringLength(), NetatmoAnswerLimits::maxTextBytes);
}

std::string cutText(const char* chars, size_t length, size_t maxBytes)
{
  if (!chars) return "";
  if (length > maxBytes) {
    length = maxBytes;
    // the lead byte of a sequence goes with the rest of it
    while (length > 0 && (static_cast<unsigned char>(chars[length]) & 0xC0) == 0x80) length--;
  }
  return std::string(chars, length);
}

} // namespace ruk
