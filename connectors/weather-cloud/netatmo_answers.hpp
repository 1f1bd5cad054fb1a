#pragma once

#include <cstddef>
#include <string>

#include "rukutils/json_object.hpp"

namespace ruk {

/// The answer's "body" -> "devices"; null when the answer, "body" or "devices" is missing.
JsonObjectPtr getBodyDevices(JsonObjectPtr answer);
/// The answer's "body" -> "user" -> "mail"; null when any step is missing.
JsonObjectPtr getBodyUserEmail(JsonObjectPtr answer);
/// The e-mail address the account keeps of the answer's "mail" value: a string, cut to
/// NetatmoAnswerLimits::maxTextBytes; "" for any other value, which is not rendered as text.
std::string userEmailText(const JsonObjectPtr& mail);

/// The member `key` of the object that the text is, as it stands in the text, found without reading
/// the other members: what an answer of the service says in its "error" is told also when the answer
/// as a whole is past what may be parsed. False when the text is no object or shows something
/// malformed before that member.
bool topLevelMemberText(const std::string& text, const std::string& key, std::string& value);

/// The first length bytes of the text, at most maxBytes of them and not within a UTF-8 sequence: a
/// character that the bound would split is left out whole.
std::string cutText(const char* chars, size_t length, size_t maxBytes);

} // namespace ruk
