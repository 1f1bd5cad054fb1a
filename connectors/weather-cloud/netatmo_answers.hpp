#pragma once

#include "rukutils/json_object.hpp"

namespace ruk {

/// The answer's "body" -> "devices"; null when the answer, "body" or "devices" is missing.
JsonObjectPtr getBodyDevices(JsonObjectPtr answer);
/// The answer's "body" -> "user" -> "mail"; null when any step is missing.
JsonObjectPtr getBodyUserEmail(JsonObjectPtr answer);

} // namespace ruk
