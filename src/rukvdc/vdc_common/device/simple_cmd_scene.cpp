/*
 * SimpleCmdScene extends a simple scene with a command text, exposed as the "command" property and
 * stored as one more column in its own table "SimpleCmdScenes". Each property and persistence
 * override hands the inherited part to SimpleScene first and then appends its own row or column,
 * so "command" comes after every inherited property and column. readRow and bindRow must step
 * through the columns in the same order as fieldAt lists them. expandPlaceholders rewrites
 * "@{...}" texts from the scene number and the scene values, with channel types resolved through
 * the device's output.
 */
#include "rukvdc/vdc_common/device/simple_cmd_scene.hpp"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <iterator>
#include <limits>

#include "rukutils/logger.hpp"
#include "rukutils/string_utils.hpp"
#include "rukvdc/vdc_common/behaviours/output_behaviour.hpp"
#include "rukvdc/vdc_common/host/device.hpp"

namespace ruk {

namespace {

// Only the address of this variable matters: it tags the descriptors of this class's rows so
// accessValue can tell them from inherited ones.
char cmdSceneKey;

enum : size_t {
  commandFieldKey = 0
};

// Appended after the inherited property rows, which is why "command" is listed last when a scene
// is read.
const PropertyTableRow cmdSceneRows[] = {
  {"command", apiValueString, commandFieldKey, &cmdSceneKey}
};

// Appended after the inherited columns; readRow and bindRow take the command at that same
// position.
const ColumnSpec cmdSceneFields[] = {
  {"command", SQLITE_TEXT}
};

// Upper limit of the "%" modifier: "%99" prints 10 decimals.
constexpr int maxPlaceholderDecimals = 10;

/// The number directly behind text[pos], read as "%lf" would; false when there is none.
bool numberBehind(const std::string& text, size_t pos, double& number)
{
  // Parsing starts just after the modifier character; in "0*2+5%1" the '*' at position 1 gives
  // strtod "2+5%1", which reads 2 and stops at '+'.
  const char* start = text.c_str() + pos + 1;
  char* end = nullptr;
  number = std::strtod(start, &end);
  return end != start;
}

} // namespace

SimpleCmdScene::SimpleCmdScene(SceneDeviceSettings& settings, SceneNumber sceneNo) :
  inherited(settings, sceneNo)
{
}

// MARK: placeholders

int SimpleCmdScene::expandPlaceholders(std::string& text)
{
  // Counts each placeholder removed, including unknown ones that are replaced by nothing.
  int count = 0;
  size_t pos = 0;
  while (true) {
    size_t start = text.find("@{", pos);
    if (start == std::string::npos) return count;
    // Searches for the closing brace only after "@{", so "@{}" gives an empty name.
    size_t end = text.find('}', start + 2);
    // Without a closing brace the rest of the text is left as it stands: "x @{sceneno} @{sceneno"
    // becomes "x 33 @{sceneno" with a count of 1.
    if (end == std::string::npos) {
      LOG(LOG_WARNING_LVL, "- unterminated replacement placeholder: %s", text.c_str() + start);
      return count;
    }
    std::string name = text.substr(start + 2, end - start - 2);
    std::string replacement;
    // An unknown name is warned about but still removed and counted, so the text never keeps a raw
    // "@{".
    if (!placeholderValue(name, replacement)) {
      LOG(LOG_WARNING_LVL, "- unknown replacement placeholder @{%s}", name.c_str());
    }
    text.replace(start, end - start + 1, replacement);
    count++;
    // an inserted text is never scanned again
    pos = start + replacement.size();
  }
}

bool SimpleCmdScene::placeholderValue(const std::string& name, std::string& replacement)
{
  // Replaced by the scene number in decimal, e.g. "33".
  if (name == "sceneno") {
    replacement = formatString("%d", sceneNo);
    return true;
  }
  std::string key;
  std::string rest;
  // A name without ':' cannot be a channel placeholder and counts as unknown, as "colour" does.
  if (name.find(':') == std::string::npos || !keyAndValue(name, key, rest, ':')) return false;
  return channelPlaceholderValue(key, rest, replacement);
}

bool SimpleCmdScene::channelPlaceholderValue(const std::string& key, const std::string& rest,
  std::string& replacement)
{
  const char* digits = rest.c_str();
  char* end = nullptr;
  errno = 0;
  // The leading number of rest is the channel index or type; in "0*2+5%1" it is 0 and parsing
  // stops at '*'.
  long number = std::strtol(digits, &end, 10);
  // Returning true means no warning is logged and the placeholder becomes empty, as for
  // "channel#:x".
  if (end == digits || errno == ERANGE) return true;   // a wrong number leaves the placeholder empty
  double factor = 1;
  double offset = 0;
  double decimals = 0;
  // Every character of rest is checked, so a sign inside a modifier also counts: in "%-3" the '%'
  // sets -3 decimals and the '-' subtracts 3.
  for (size_t i = 0; i < rest.size(); i++) {
    double modifier = 0;
    switch (rest[i]) {
      case '*': if (numberBehind(rest, i, modifier)) factor *= modifier; break;
      case '+': if (numberBehind(rest, i, modifier)) offset += modifier; break;
      case '-': if (numberBehind(rest, i, modifier)) offset -= modifier; break;
      case '%': if (numberBehind(rest, i, modifier)) decimals = std::trunc(modifier); break;
      default: break;
    }
  }
  // Any other key is accepted silently and yields an empty text.
  if (key != "channel#" && key != "channel") return true;   // a key of no value
  long channelIndex = number;
  // A type with no matching channel returns false, which expandPlaceholders reports as an unknown
  // placeholder.
  if (key == "channel") {
    // a channel type names a channel of the output, which must be there to give its index
    OutputBehaviour* output = getOutputBehaviour();
    if (!output) return false;
    ChannelBehaviourPtr channel = output->channelOfType(static_cast<ChannelType>(number), false);
    if (!channel) return false;
    channelIndex = static_cast<long>(channel->getChannelIndex());
  }
  // A channel index names a value of the scene, which the scene answers whatever channels the
  // output has: an appliance's action output has none, and its command parameters must still be
  // complete.
  if (channelIndex < 0 || channelIndex > std::numeric_limits<int>::max()) return true;
  // The negated test also catches NaN, which fails every comparison.
  if (!(decimals >= 0)) decimals = 0;
  if (decimals > maxPlaceholderDecimals) decimals = maxPlaceholderDecimals;
  // Example: scene value 40 with "*2+5%1" gives 40*2+5 = 85, printed with one decimal as "85.0".
  double value = sceneValue(static_cast<int>(channelIndex)) * factor + offset;
  // With 0 decimals no point is printed: 40 becomes "40".
  replacement = formatString("%.*lf", static_cast<int>(decimals), value);
  return true;
}

// MARK: properties

int SimpleCmdScene::propertyCount(int domain, const PropertyDescriptorPtr& parentDescriptor)
{
  // One more property than SimpleScene: the "command" row.
  return inherited::propertyCount(domain, parentDescriptor) + static_cast<int>(std::size(cmdSceneRows));
}

PropertyDescriptorPtr SimpleCmdScene::descriptorAt(int propIndex, int domain,
  const PropertyDescriptorPtr& parentDescriptor)
{
  return chainedDescriptorAt<inherited>(this, propIndex, domain, parentDescriptor, cmdSceneRows);
}

bool SimpleCmdScene::accessValue(PropertyAccessMode mode, const ApiValuePtr& propValue,
  const PropertyDescriptorPtr& descriptor)
{
  // Descriptors without this class's key belong to an inherited row and are handed on unchanged.
  if (!descriptor->hasObjectKey(&cmdSceneKey)) return inherited::accessValue(mode, propValue, descriptor);
  if (mode == accessRead) propValue->setStringValue(command);
  else setField(command, propValue->stringValue());
  return true;
}

// MARK: persistence

const char* SimpleCmdScene::sqlTableName()
{
  // Command scenes are kept in their own table, apart from the "LightScenes" rows of plain simple
  // scenes.
  return "SimpleCmdScenes";
}

size_t SimpleCmdScene::fieldCount()
{
  return inherited::fieldCount() + std::size(cmdSceneFields);
}

const ColumnSpec* SimpleCmdScene::fieldAt(size_t index)
{
  return chainedFieldAt<inherited>(this, index, cmdSceneFields);
}

void SimpleCmdScene::readRow(sqlite3pp::query::iterator& row, int& index, uint64_t* commonFlags)
{
  inherited::readRow(row, index, commonFlags);
  // Read after the inherited columns, in the position cmdSceneFields gives it.
  command = row->get<std::string>(index++);
}

void SimpleCmdScene::bindRow(sqlite3pp::statement& statement, int& index, const char* parentIdentifier,
  uint64_t commonFlags)
{
  inherited::bindRow(statement, index, parentIdentifier, commonFlags);
  // Bound at the same position that readRow reads it from.
  statement.bind(index++, command.c_str(), false);
}

} // namespace ruk
