#pragma once

#include "rukvdc/vdc_common/behaviours/lights/color_channels.hpp"
#include "rukvdc/vdc_common/behaviours/lights/light_scene.hpp"

namespace ruk {

class ColorLightScene;
using ColorLightScenePtr = boost::intrusive_ptr<ColorLightScene>;

/// A colour light's scene: brightness and effect as a light scene, plus one colour mode with its two
/// values (table "ColorLightScenes"). Channel values of the other modes read as 0; writing one
/// switches the scene to that channel's mode.
class ColorLightScene : public LightScene
{
  typedef LightScene inherited;

public:
  ColorLightScene(SceneDeviceSettings& settings, SceneNumber sceneNo) : inherited(settings, sceneNo) {}

  ColorMode getColorMode() const { return colorMode; }
  /// A plain assignment: the scene is not marked dirty by it.
  void setColorMode(ColorMode mode) { colorMode = mode; }
  double getXOrHueOrCt() const { return XOrHueOrCt; }
  double getYOrSat() const { return YOrSat; }
  /// Each marks the scene dirty when it changes the value.
  void setXOrHueOrCt(double value) { setField(XOrHueOrCt, value); }
  void setYOrSat(double value) { setField(YOrSat, value); }

  double sceneValue(int channelIndex) override;
  void setSceneValue(int channelIndex, double value) override;
  /// The light scene's, then colour temperature (153 mired for scenes 65 and 76, else 370); on a
  /// colour light only the colour temperature channel counts.
  void setDefaultSceneValues(SceneNumber sceneNo) override;

  const char* sqlTableName() override;
  size_t fieldCount() override;
  const ColumnSpec* fieldAt(size_t index) override;
  void readRow(sqlite3pp::query::iterator& row, int& index, uint64_t* commonFlags) override;
  void bindRow(sqlite3pp::statement& statement, int& index, const char* parentIdentifier,
    uint64_t commonFlags) override;

protected:
  /// The type of the device's channel at the index; 0 when there is none.
  ChannelType channelTypeAt(int channelIndex) const;

private:
  /// Sets the value of the mode's slot and switches to the mode, marking dirty on change.
  void setModeValue(ColorMode mode, double& slot, double value);

  ColorMode colorMode = colorLightModeNone;
  double XOrHueOrCt = 0;              // hue in degrees, CIE x or mired, by mode
  double YOrSat = 0;                  // saturation in percent or CIE y, by mode
};

/// Scene settings of a colour light: the default scenes are ColorLightScenes.
class ColorLightDeviceSettings : public LightDeviceSettings
{
  typedef LightDeviceSettings inherited;

public:
  explicit ColorLightDeviceSettings(Device& device) : inherited(device) {}

  KvScenePtr makeDefaultScene(SceneNumber sceneNo) override;
};

} // namespace ruk
