#pragma once

#include <map>
#include <string>
#include <vector>

#include "rukutils/application.hpp"

namespace ruk {

/// One row of a program's option table; the table ends with a row whose long name is null and whose
/// short name is 0.
struct OptionRow
{
  char shortName;            // the one-letter form, 0 = none
  const char* longName;      // null = none
  bool withArgument;         // the option takes a value
  /// Help text; rows without one are not shown in the usage text. For a row with an argument the text
  /// is the argument's name, a ';' and the help text.
  const char* description;
};

/// An application with a command line: options parsed against the program's table into a map, plain
/// arguments in order, and the usage text.
class CmdLineApp : public Application
{
public:
  CmdLineApp();
  explicit CmdLineApp(MainLoop& loop);
  ~CmdLineApp() override;

  /// True when the option was consumed and must not be stored. Base: "help" shows the usage text and
  /// quits with 0, "resourcepath" and "datapath" set those paths; always false.
  virtual bool processOption(const OptionRow& option, const char* value);
  /// True when the argument was consumed; base false, so it is stored.
  virtual bool processArgument(const char* argument);

  /// A null synopsis selects "Usage: %1$s". The rows are not owned and must outlive parsing and usage.
  void setOptionTable(const char* synopsis, const OptionRow* rows);
  /// Errors are reported on stderr with the usage text and quit with 1; parsing goes on, so the caller
  /// tests isTerminated afterwards.
  void parseCommandLine(int argc, char** argv);
  /// Writes the usage text to stderr.
  void showUsage();

  /// The stored value (empty for an option without argument), or the default when not given.
  const char* getOption(const char* name, const char* defaultValue = nullptr) const;
  /// True when the option exists and its value starts with an integer; the value is unchanged otherwise.
  bool getIntOption(const char* name, int& value) const;
  bool getStringOption(const char* name, const char*& value) const;
  bool getStringOption(const char* name, std::string& value) const;

  size_t optionCount() const { return options.size(); }
  size_t argumentCount() const { return arguments.size(); }
  /// Null when the index is not below argumentCount.
  const char* argumentAt(size_t index) const;
  const std::string& invocationName() const { return invocation; }

  void clearOptions();

protected:
  /// The message (a printf format taking `name`) and the usage text on stderr, then quit with 1.
  void reportOptionError(const char* format, const std::string& name);

private:
  const OptionRow* findRow(const std::string& name, bool longOption) const;
  std::string usageText() const;

  const OptionRow* optionDescriptors = nullptr;   // not owned; the program's table
  std::string invocation;                         // argv[0]
  std::string synopsis = "Usage: %1$s";           // printf format, the invocation name its argument
  std::map<std::string, std::string> options;     // by long name, or the letter when a row has none
  std::vector<std::string> arguments;             // the plain arguments, in order
};

} // namespace ruk
