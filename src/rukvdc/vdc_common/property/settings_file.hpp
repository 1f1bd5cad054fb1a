#pragma once

#include <string>

#include "rukvdc/vdc_common/api/api_value.hpp"

namespace ruk {

/// One line of a settings preset file: its path/value pairs, read one after the other, and what each
/// pair is written as. Writing them is PropertyContainer::applyCsvSettings.
class SettingsFileLine
{
public:
  enum Read {
    pairRead,       // pathField and valueText hold the next pair
    lineEnded,      // no further path on the line
    valueMissing    // pathField holds a path without a value; the rest of the line is not read
  };

  /// The cursor is advanced over the line as pairs are read.
  explicit SettingsFileLine(const char*& lineCursor) : cursor(lineCursor) {}

  Read nextPair();

  /// The pair is written even where the entity already has stored settings.
  bool isExplicitOverride() const { return !pathField.empty() && pathField[0] == '!'; }
  /// The path without its override mark.
  std::string path() const { return isExplicitOverride() ? pathField.substr(1) : pathField; }

  /// The value text as an API value of the JSON form: a number where the text only holds "-0123456789."
  /// (an integer without "."), parsed JSON where it begins with "{", else a string.
  static ApiValuePtr valueOf(const std::string& text);
  /// A write query for a "/"-separated path: one level per name, the last name holding the value.
  static ApiValuePtr writeQuery(const std::string& path, ApiValuePtr value);

  std::string pathField;   // as written, with the override mark
  std::string valueText;

private:
  const char*& cursor;     // not owned; the caller's position in the line
};

} // namespace ruk
