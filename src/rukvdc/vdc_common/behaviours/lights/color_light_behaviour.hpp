#pragma once

#include <string>

#include "rukvdc/vdc_common/behaviours/lights/color_channels.hpp"
#include "rukvdc/vdc_common/behaviours/lights/light_behaviour.hpp"

namespace ruk {

class ColorLightScene;
using ColorLightScenePtr = boost::intrusive_ptr<ColorLightScene>;

class ColorLightBehaviour;
using ColorLightBehaviourPtr = boost::intrusive_ptr<ColorLightBehaviour>;

/// A light with colour: besides brightness, hue and saturation, colour temperature and CIE x and y,
/// of which one colour mode is active at a time; the channels of the other modes are derived from it
/// on demand. A tunable-white light (ctOnly) has only brightness and colour temperature. Its scenes
/// are ColorLightScenes (ColorLightDeviceSettings).
class ColorLightBehaviour : public LightBehaviour
{
  typedef LightBehaviour inherited;

public:
  ColorLightBehaviour(Device& device, bool ctOnly);

  ColorMode getColorMode() const { return colorMode; }
  ChannelBehaviourPtr getHue() const { return hue; }
  ChannelBehaviourPtr getSaturation() const { return saturation; }
  ChannelBehaviourPtr getCt() const { return ct; }
  ChannelBehaviourPtr getCieX() const { return cieX; }
  ChannelBehaviourPtr getCieY() const { return cieY; }

  // ---- for device classes; each reads the values reached in running transitions and answers false
  // in mode none

  bool getCIExy(double& x, double& y);
  bool getCT(double& mired);
  /// Saturation in percent.
  bool getHSV(double& hue, double& saturation);

  /// Selects the mode whose channels have pending changes (hue and saturation first); false when none
  /// has, leaving the mode as it is.
  bool deriveColorMode();
  /// Fills the channels of the inactive modes from the active one.
  void deriveMissingColorChannels();
  /// Brightness and the active mode's channels are on the hardware.
  void appliedColorValues();
  /// Advances the transitions of the active mode's channels; true while one still runs.
  bool colorTransitionStep(double stepSize);
  /// Lets only the channels of the scene's colour mode count in the scene.
  void markColorChannelsDontCare(ColorLightScenePtr scene);
  void markColorChannelsDontCare(ColorLightScene& scene);

  // ---- LightBehaviour

  Tristate featureEnabled(ModelFeature feature) override;
  void channelsFromScene(KvScenePtr scene) override;
  void channelsToScene(KvScenePtr scene) override;
  std::string description() const override;
  std::string displayTypeName() const override { return "ColorLight"; }

protected:
  /// Sets the mode; leaving another mode means the derived channels are stale.
  void enterColorMode(ColorMode mode);

  bool ctOnly;                        // colour temperature only
  ColorMode colorMode = colorLightModeNone;
  bool derivedValuesComplete = false; // the inactive modes' channels hold values derived from the active one
  ChannelBehaviourPtr hue;            // owned; like the next four an output channel unless ctOnly leaves it out
  ChannelBehaviourPtr saturation;     // owned
  ChannelBehaviourPtr ct;             // owned; always an output channel
  ChannelBehaviourPtr cieX;           // owned
  ChannelBehaviourPtr cieY;           // owned
};

} // namespace ruk
