#pragma once

#include <string>
#include <vector>

#include "rukutils/json_object.hpp"

namespace ruk {

/// "Name: value" of every header line of a request recorded by one of the Python fakes (its
/// "headerList"), sorted, so that a test can compare the exact set a client sent.
std::vector<std::string> recordedHeaderLines(const JsonObjectPtr& request);

} // namespace ruk
