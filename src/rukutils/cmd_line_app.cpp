/*
 * Parses a program's argv against a table of OptionRow ended by a row with neither name, and
 * builds the usage text from the same table. parseCommandLine finds each option's row with findRow
 * and checks whether a value was given. It passes the value to the virtual processOption and
 * stores it in the options map when that returns false. Plain arguments go to the virtual
 * processArgument and are kept in order unless consumed. Errors go through reportOptionError,
 * which prints the error and the usage text and quits with 1, but parsing continues. usageText
 * puts the names in one column and wraps each help text with appendWrappedHelp.
 */
#include "rukutils/cmd_line_app.hpp"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "rukutils/string_utils.hpp"

namespace ruk {

namespace {

constexpr const char* defaultSynopsis = "Usage: %1$s";
constexpr size_t maxHelpColumn = 40;

bool isEndRow(const OptionRow& row)
{
  return row.longName == nullptr && row.shortName == 0;
}

// For a help line starting with '-', counts the blanks after the dash: for "-  0: off" it returns
// 3, so wrapped lines line up under "0:".
size_t hangingIndentOf(const char* lineText)
{
  size_t blanks = 0;
  while (lineText[1 + blanks] == ' ') blanks++;
  return 1 + blanks;
}

// Appends one help text, broken into lines whose lengths count from the start of the line's text.
// A '\n' in the text breaks the line there; a line beginning with '-' indents what wraps below it.
void appendWrappedHelp(std::string& out, const char* text, size_t column, long firstLineMax)
{
  // Continuation lines hold up to 99 - column characters; with column 40, the next chunk of a long
  // word is 59 characters.
  const long lineMax = 99 - static_cast<long>(column);
  // A negative first-line limit becomes 0: the loop then stops at i = 0 with length 0, so the help
  // starts on the next line at the column.
  long maxChars = firstLineMax < 0 ? 0 : firstLineMax;
  size_t indent = 0;
  const char* p = text;
  while (*p) {
    size_t lineLength = 0;
    size_t skipped = 0;          // the newline or blank the line ends on, not written
    bool newlineEnded = false;
    long lastBlank = -1;
    for (long i = 0;; i++) {
      const char c = p[i];
      if (c == 0) {
        lineLength = static_cast<size_t>(i);
        break;
      }
      if (c == '\n') {
        lineLength = static_cast<size_t>(i);
        skipped = 1;
        newlineEnded = true;
        break;
      }
      // A blank at position 0 is never a break point, so a line never starts its break at its own
      // first character.
      if (c == ' ' && i > 0) lastBlank = i;
      // The blank check runs first, so a blank exactly at maxChars still counts: with maxChars 5,
      // "abcde fg" gives "abcde" and drops the blank.
      if (i >= maxChars) {
        // the text goes on beyond the line: break at the last blank, or split a word that fills it
        if (lastBlank > 0) {
          lineLength = static_cast<size_t>(lastBlank);
          skipped = 1;
        }
        else {
          lineLength = static_cast<size_t>(maxChars);
        }
        break;
      }
    }
    if (p[0] == '-') indent = hangingIndentOf(p);
    // A hanging indent applies only to the wrapped parts of the '-' line; an explicit newline ends
    // it.
    if (newlineEnded) indent = 0;
    out.append(p, lineLength);
    p += lineLength + skipped;
    // No newline follows the last line; the caller adds it.
    if (!*p) break;
    out += '\n';
    out.append(column + indent, ' ');
    maxChars = lineMax;
  }
}

} // namespace

CmdLineApp::CmdLineApp() : Application() {}

CmdLineApp::CmdLineApp(MainLoop& loop) : Application(loop) {}

CmdLineApp::~CmdLineApp() = default;

void CmdLineApp::setOptionTable(const char* synopsisFormat, const OptionRow* rows)
{
  synopsis = synopsisFormat ? synopsisFormat : defaultSynopsis;
  optionDescriptors = rows;
}

const OptionRow* CmdLineApp::findRow(const std::string& name, bool longOption) const
{
  if (!optionDescriptors) return nullptr;
  // Scans linearly up to the end row, and the first matching row wins; a short match compares only
  // the first character of the name.
  for (const OptionRow* row = optionDescriptors; !isEndRow(*row); row++) {
    if (longOption) {
      if (row->longName && name == row->longName) return row;
    }
    else {
      if (row->shortName != 0 && !name.empty() && name[0] == row->shortName) return row;
    }
  }
  return nullptr;
}

void CmdLineApp::reportOptionError(const char* format, const std::string& name)
{
  std::fprintf(stderr, format, name.c_str());
  showUsage();
  quit(1);
}

void CmdLineApp::parseCommandLine(int argc, char** argv)
{
  if (argc > 0 && argv[0]) invocation = argv[0];
  for (int i = 1; i < argc; i++) {
    const char* arg = argv[i];
    // A lone "-" is handled as an option with an empty name, and is reported as unknown.
    if (arg[0] != '-') {
      if (!processArgument(arg)) arguments.push_back(arg);
      continue;
    }
    const std::string text(arg + 1);
    const bool longOption = !text.empty() && text[0] == '-';
    std::string name;
    std::string value;
    bool hasValue = false;
    if (longOption) {
      name = text.substr(1);
    }
    else if (text.size() >= 2 && text[1] != '=') {
      // the letter with its value attached
      name = text.substr(0, 1);
      value = text.substr(1);
      hasValue = true;
    }
    else {
      name = text;
    }
    // Splits on the first '=' only, so "--loglevel=a=b" stores "a=b".
    const size_t equals = name.find('=');
    if (equals != std::string::npos) {
      value = name.substr(equals + 1);
      hasValue = true;
      name.erase(equals);
    }
    const OptionRow* row = findRow(name, longOption);
    if (!row) {
      reportOptionError("Unknown Option '%s'\n", name);
      continue;
    }
    if (row->withArgument && !hasValue) {
      if (i + 1 >= argc) {
        reportOptionError("Option '%s' requires an argument\n", name);
        continue;
      }
      // Takes the next element whatever it is, even when it begins with '-'.
      value = argv[++i];   // whatever it is, even when it begins with '-'
    }
    else if (!row->withArgument && hasValue) {
      reportOptionError("Option '%s' does not expect an argument\n", name);
      continue;
    }
    if (!processOption(*row, value.c_str())) {
      // Stored under the long name, or the letter when there is none; a later occurrence replaces
      // an earlier one.
      options[row->longName ? std::string(row->longName) : std::string(1, row->shortName)] = value;
    }
  }
}

bool CmdLineApp::processOption(const OptionRow& option, const char* value)
{
  // Rows without a long name are never handled here.
  if (!option.longName) return false;
  if (!option.withArgument) {
    if (std::strcmp(option.longName, "help") == 0) {
      showUsage();
      quit(0);
    }
    return false;
  }
  // Both path options also return false, so they are stored as well as applied.
  if (std::strcmp(option.longName, "resourcepath") == 0) setResourcePath(value);
  else if (std::strcmp(option.longName, "datapath") == 0) setDataPath(value);
  return false;
}

bool CmdLineApp::processArgument(const char*)
{
  return false;
}

void CmdLineApp::showUsage()
{
  const std::string text = usageText();
  std::fputs(text.c_str(), stderr);
  std::fflush(stderr);
}

std::string CmdLineApp::usageText() const
{
  std::string out = formatString(synopsis.c_str(), invocation.c_str());
  bool anyDescribed = false;
  bool anyLetter = false;
  size_t width = 0;
  for (const OptionRow* row = optionDescriptors; row && !isEndRow(*row); row++) {
    if (!row->description) continue;
    anyDescribed = true;
    if (row->shortName) anyLetter = true;
    // Width of "--name" plus " <arg>" (the argument name and 3 more characters); rows without a
    // long name add nothing for it.
    size_t w = row->longName ? std::strlen(row->longName) + 2 : 0;
    const char* semicolon = std::strchr(row->description, ';');
    if (row->withArgument && semicolon) w += static_cast<size_t>(semicolon - row->description) + 3;
    if (w > width) width = w;
  }
  if (!anyDescribed) {
    out += '\n';
    return out;
  }
  // a synopsis without its own line end must not run into the options list
  if (out.empty() || out.back() != '\n') out += '\n';
  // Adds 4 for "-x, " when any row has a letter, and 4 for the leading and separating blanks. For
  // example, 21 + 4 + 4 gives 29, and the result is capped at 40.
  const size_t column = std::min(width + (anyLetter ? 4 : 0) + 4, maxHelpColumn);
  out += "Options:\n";
  // Needs no null check: anyDescribed is true only if optionDescriptors was walked.
  for (const OptionRow* row = optionDescriptors; !isEndRow(*row); row++) {
    if (!row->description) continue;
    std::string names = "  ";
    if (anyLetter) {
      if (row->shortName) {
        names += '-';
        names += row->shortName;
      }
      else {
        // Rows without a letter are padded so their long names line up with "-x, --name".
        names += "  ";
      }
      if (row->longName) names += row->shortName ? ", " : "  ";
    }
    if (row->longName) {
      names += "--";
      names += row->longName;
    }
    const char* help = row->description;
    const char* semicolon = std::strchr(row->description, ';');
    // Only rows with an argument split at ';'; in other rows a semicolon stays in the help text.
    if (row->withArgument && semicolon) {
      names += " <";
      names.append(row->description, static_cast<size_t>(semicolon - row->description));
      names += ">";
      help = semicolon + 1;
    }
    long firstLineMax;
    if (names.size() < column) {
      firstLineMax = 98 - static_cast<long>(column);
      names.append(column - names.size(), ' ');
    }
    else {
      // Names at or past the column get two blanks, and the first help line is shortened by their
      // extra length.
      firstLineMax = 97 - static_cast<long>(names.size());
      names += "  ";
    }
    out += names;
    appendWrappedHelp(out, help, column, firstLineMax);
    out += '\n';
  }
  out += '\n';
  return out;
}

const char* CmdLineApp::getOption(const char* name, const char* defaultValue) const
{
  auto pos = options.find(name);
  return pos == options.end() ? defaultValue : pos->second.c_str();
}

bool CmdLineApp::getIntOption(const char* name, int& value) const
{
  const char* text = getOption(name);
  if (!text) return false;
  errno = 0;
  char* end = nullptr;
  const long number = std::strtol(text, &end, 10);
  // a value that does not fit an int is refused rather than truncated
  if (end == text || errno == ERANGE || number < INT_MIN || number > INT_MAX) return false;
  value = static_cast<int>(number);
  return true;
}

bool CmdLineApp::getStringOption(const char* name, const char*& value) const
{
  const char* text = getOption(name);
  if (!text) return false;
  value = text;
  return true;
}

bool CmdLineApp::getStringOption(const char* name, std::string& value) const
{
  const char* text = getOption(name);
  if (!text) return false;
  value = text;
  return true;
}

const char* CmdLineApp::argumentAt(size_t index) const
{
  return index < arguments.size() ? arguments[index].c_str() : nullptr;
}

void CmdLineApp::clearOptions()
{
  // The table pointer is kept; only the parsed state and the synopsis string are emptied.
  invocation.clear();
  synopsis.clear();
  options.clear();
  arguments.clear();
}

} // namespace ruk
