/*
 * Reads one CSV line of a settings file as path/value pairs and writes each pair into a property
 * container. nextPair skips empty and '#' fields to find a path, then reads the value up to the
 * next occurrence of the separator that ended the path. valueOf turns the value text into a JSON
 * API value, and writeQuery nests it under the "/"-separated path. applyCsvSettings writes each
 * pair as its own query at settingsFileApiVersion, and stops at the end of the line or at a path
 * without a value.
 */
#include "rukvdc/vdc_common/property/settings_file.hpp"

#include <cstdio>
#include <vector>

#include "rukutils/json_object.hpp"
#include "rukutils/logger.hpp"
#include "rukutils/string_utils.hpp"
#include "rukvdc/vdc_common/api/json_api_value.hpp"
#include "rukvdc/vdc_common/property/property_container.hpp"

namespace ruk {

namespace {

// Tab, comma and semicolon all separate fields; each line uses whichever one ended its path.
bool isCsvSeparator(char c)
{
  return c == '\t' || c == ',' || c == ';';
}

} // namespace

// MARK: reading a line

SettingsFileLine::Read SettingsFileLine::nextPair()
{
  // the path: empty fields and those beginning with "#" are skipped
  bool gotPath = false;
  // The cursor may be null; fields are read until one is neither empty nor a comment.
  while (cursor && nextCsvValue(cursor, pathField, 0, false)) {
    if (!pathField.empty() && pathField[0] != '#') {
      gotPath = true;
      break;
    }
  }
  if (!gotPath) return lineEnded;
  // the value ends at the next occurrence of the character that ended the path
  char separator = 0;
  // A path that ends the line has no separator character before the cursor, so the pair yields
  // valueMissing.
  if (cursor && *(cursor - 1) && isCsvSeparator(*(cursor - 1))) separator = *(cursor - 1);
  if (!separator || !cursor || !nextCsvValue(cursor, valueText, separator, false)) return valueMissing;
  return pairRead;
}

ApiValuePtr SettingsFileLine::valueOf(const std::string& text)
{
  ApiValuePtr value(new JsonApiValue);
  // Empty text also passes this test; sscanf then fails and gives an int64 0. "12" gives int64 12,
  // and "1.5" gives double 1.5.
  if (text.find_first_not_of("-0123456789.") == std::string::npos) {
    double number = 0;
    if (std::sscanf(text.c_str(), "%lf", &number) != 1) number = 0;
    if (text.find('.') == std::string::npos) {
      value->setType(apiValueInt64);
      value->setInt64Value(int64FromDouble(number));
    }
    else {
      value->setType(apiValueDouble);
      value->setDoubleValue(number);
    }
    return value;
  }
  // text is not empty here, since empty text was taken as a number above.
  if (text[0] == '{') return JsonApiValue::newValueFromJson(JsonObject::parseText(text.c_str(), text.size()));
  value->setType(apiValueString);
  value->setStringValue(text);
  return value;
}

ApiValuePtr SettingsFileLine::writeQuery(const std::string& path, ApiValuePtr value)
{
  std::vector<std::string> names;
  size_t start = 0;
  // "a/b/c" splits into a, b, c and becomes {"a":{"b":{"c":value}}}; "a/" gives just a.
  while (true) {
    size_t slash = path.find('/', start);
    if (slash == std::string::npos) {
      // a trailing "/" is ignored
      if (start < path.size() || names.empty()) names.push_back(path.substr(start));
      break;
    }
    names.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  ApiValuePtr query = value->newObject();
  ApiValuePtr level = query;
  for (size_t i = 0; i + 1 < names.size(); i++) {
    ApiValuePtr sub = value->newObject();
    level->add(names[i], sub);
    level = sub;
  }
  level->add(names.back(), value);
  return query;
}

// MARK: writing a line

bool PropertyContainer::applyCsvSettings(int domain, bool onlyExplicitlyOverridden, const char*& cursor,
  const char* fileName, int lineNo)
{
  bool anyWritten = false;
  SettingsFileLine line(cursor);
  while (true) {
    SettingsFileLine::Read read = line.nextPair();
    if (read == SettingsFileLine::lineEnded) return anyWritten;
    if (read == SettingsFileLine::valueMissing) {
      LOG(LOG_ERR_LVL, "%s:%d - missing value for '%s'", fileName, lineNo, line.pathField.c_str());
      // The rest of the line is dropped; pairs written before it stay written.
      return anyWritten;
    }
    // When only explicit overrides are wanted, pairs without a leading '!' are skipped.
    if (onlyExplicitlyOverridden && !line.isExplicitOverride()) continue;
    ApiValuePtr query = SettingsFileLine::writeQuery(line.path(), SettingsFileLine::valueOf(line.valueText));
    PropertyDescriptorPtr root(new RootPropertyDescriptor(settingsFileApiVersion));
    // Each pair is a separate write with a fresh root; a failing one is logged and the loop goes
    // on, and the result is true if any pair succeeded.
    ErrorPtr err = accessPropertyInternal(accessWrite, query, ApiValuePtr(), domain, root, nullptr);
    if (Error::succeeded(err)) {
      anyWritten = true;
    }
    else {
      LOG(LOG_ERR_LVL, "%s:%d - error writing property '%s': %s", fileName, lineNo, line.pathField.c_str(),
        err->description().c_str());
    }
  }
}

} // namespace ruk
