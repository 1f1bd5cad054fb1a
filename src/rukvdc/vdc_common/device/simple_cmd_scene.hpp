#pragma once

#include <string>

#include "rukvdc/vdc_common/device/simple_scene.hpp"

namespace ruk {

class SimpleCmdScene;
using SimpleCmdScenePtr = boost::intrusive_ptr<SimpleCmdScene>;

/// A simple scene that also carries a command text, typically naming a device action to invoke when
/// the scene is called (table "SimpleCmdScenes").
class SimpleCmdScene : public SimpleScene
{
  typedef SimpleScene inherited;

public:
  SimpleCmdScene(SceneDeviceSettings& settings, SceneNumber sceneNo);

  const std::string& getCommand() const { return command; }
  void setCommand(const std::string& newCommand) { setField(command, newCommand); }

  /// Replaces the "@{...}" placeholders in text ("sceneno", "channel#:<index>", "channel:<type>",
  /// the latter two with "*", "+", "-" and "%" modifiers); returns how many were replaced.
  int expandPlaceholders(std::string& text);

  int propertyCount(int domain, const PropertyDescriptorPtr& parentDescriptor) override;
  PropertyDescriptorPtr descriptorAt(int propIndex, int domain, const PropertyDescriptorPtr& parentDescriptor) override;
  bool accessValue(PropertyAccessMode mode, const ApiValuePtr& propValue,
    const PropertyDescriptorPtr& descriptor) override;

  const char* sqlTableName() override;
  size_t fieldCount() override;
  const ColumnSpec* fieldAt(size_t index) override;
  void readRow(sqlite3pp::query::iterator& row, int& index, uint64_t* commonFlags) override;
  void bindRow(sqlite3pp::statement& statement, int& index, const char* parentIdentifier,
    uint64_t commonFlags) override;

protected:
  std::string command;                // empty: the scene carries no command

private:
  /// The replacement of one placeholder name; false for a name that names nothing known.
  bool placeholderValue(const std::string& name, std::string& replacement);
  bool channelPlaceholderValue(const std::string& key, const std::string& rest, std::string& replacement);
};

} // namespace ruk
