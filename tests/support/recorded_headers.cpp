/*
 * Flattens a recorded request's name/value header pairs into sorted "Name: value" strings.
 */
#include "recorded_headers.hpp"

#include <algorithm>

namespace ruk {

std::vector<std::string> recordedHeaderLines(const JsonObjectPtr& request)
{
  std::vector<std::string> lines;
  JsonObjectPtr list = request->get("headerList");
  // A request without a headerList yields an empty vector.
  for (int i = 0; list && i < list->elementCount(); i++) {
    lines.push_back(list->elementAt(i)->elementAt(0)->stringValue() + ": " +
      list->elementAt(i)->elementAt(1)->stringValue());
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

} // namespace ruk
