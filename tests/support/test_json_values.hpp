#pragma once

// JSON-backed API values written and read as JSON text, for tests that state trees in JSON.
// Header-only, so that any test program linking rukvdc can use it.

#include <string>

#include "rukutils/json_object.hpp"
#include "rukvdc/vdc_common/api/json_api_value.hpp"

namespace ruk {

/// The JSON text parsed into a JsonApiValue.
inline ApiValuePtr jsonValue(const char* text)
{
  return JsonApiValue::newValueFromJson(JsonObject::parseText(text));
}

/// The value as JSON text ("null" without JSON); a value of another encoding as its description.
inline std::string jsonText(const ApiValuePtr& value)
{
  auto json = dynamic_cast<JsonApiValue*>(value.get());
  if (!json) return value ? value->description() : "<none>";
  return json->jsonObject() ? json->jsonObject()->toText() : "null";
}

} // namespace ruk
