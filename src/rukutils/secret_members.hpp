#pragma once

#include <string>

#include "rukutils/json_object.hpp"

namespace ruk {

/// Stands in log texts for the values of members that hold credentials.
extern const char* const secretPlaceholder;

/// True for the names of members whose values are credentials ("authData", "password", tokens and
/// client secrets): their values never reach a log text.
bool isSecretMemberName(const std::string& name);

/// The plain JSON text of the value for a log line, every secret member's value (at any depth)
/// replaced by the placeholder; "null" for a null value. The value itself is not changed.
std::string redactedJsonText(JsonObjectPtr value);

} // namespace ruk
