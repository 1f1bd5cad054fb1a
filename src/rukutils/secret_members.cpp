#include "rukutils/secret_members.hpp"

namespace ruk {

const char* const secretPlaceholder = "***";

namespace {

const char* const secretMemberNames[] = { "authData", "access_token", "refresh_token", "client_secret", "password" };

// Nesting beyond this is not walked (trees from the network are far shallower): shown as a placeholder
// text, so no tree can exhaust the stack.
constexpr int maxRedactionDepth = 64;
const char* const tooDeepPlaceholder = "...";

bool holdsSecret(const JsonObjectPtr& value, int depth)
{
  if (!value) return false;
  if (depth >= maxRedactionDepth) return true;   // not looked into: cut off by the copy
  if (value->isType(json_type_object)) {
    std::string key;
    JsonObjectPtr member;
    value->rewindMembers();
    while (value->nextMember(key, member)) {
      if (isSecretMemberName(key) || holdsSecret(member, depth + 1)) return true;
    }
    return false;
  }
  const int count = value->elementCount();
  for (int i = 0; i < count; i++) {
    if (holdsSecret(value->elementAt(i), depth + 1)) return true;
  }
  return false;
}

/// A copy of the containers down to the secrets; scalars are shared with the original.
JsonObjectPtr redactedCopy(const JsonObjectPtr& value, int depth)
{
  if (!value) return JsonObject::newNull();
  if (depth >= maxRedactionDepth) return JsonObject::newString(tooDeepPlaceholder);
  if (value->isType(json_type_object)) {
    JsonObjectPtr copy = JsonObject::newJsonObject();
    std::string key;
    JsonObjectPtr member;
    value->rewindMembers();
    while (value->nextMember(key, member)) {
      copy->add(key.c_str(),
        isSecretMemberName(key) ? JsonObject::newString(secretPlaceholder) : redactedCopy(member, depth + 1));
    }
    return copy;
  }
  if (value->isType(json_type_array)) {
    JsonObjectPtr copy = JsonObject::newArray();
    const int count = value->elementCount();
    for (int i = 0; i < count; i++) copy->appendElement(redactedCopy(value->elementAt(i), depth + 1));
    return copy;
  }
  return value;
}

} // namespace

bool isSecretMemberName(const std::string& name)
{
  for (const char* secret : secretMemberNames) {
    if (name == secret) return true;
  }
  return false;
}

std::string redactedJsonText(JsonObjectPtr value)
{
  if (!value) return "null";
  // walked through a wrapper of its own, so the caller's member cursor stays where it is
  JsonObjectPtr holder = JsonObject::newArray();
  holder->appendElement(value);
  JsonObjectPtr walked = holder->elementAt(0);
  // the common case, nothing to hide, needs no copy
  if (!holdsSecret(walked, 0)) return value->toText(0);
  return redactedCopy(walked, 0)->toText(0);
}

} // namespace ruk
