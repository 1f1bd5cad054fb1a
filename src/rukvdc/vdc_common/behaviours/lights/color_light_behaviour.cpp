/*
 * Drives a colour light output whose colour lives in one of three channel sets (hue and
 * saturation, CIE x and y, or colour temperature), chosen by colorMode. A ctOnly light adds only
 * the colour-temperature channel. Other representations are computed through xy with V 1 using the
 * colour conversion helpers. deriveMissingColorChannels fills the channels of the inactive modes
 * and caches them in derivedValuesComplete; that flag is cleared whenever the mode changes, the
 * mode is re-derived, or a scene is loaded. Scenes store the mode and at most two values, and the
 * channels of every other mode are flagged don't-care. Transitions and apply confirmations touch
 * only the active mode's channels plus brightness.
 */
#include "rukvdc/vdc_common/behaviours/lights/color_light_behaviour.hpp"

#include "rukutils/colour_conversions.hpp"
#include "rukutils/string_utils.hpp"
#include "rukvdc/vdc_common/behaviours/lights/color_light_scene.hpp"

namespace ruk {

namespace {

const char* const colorModeTexts[] = {"none", "HSB", "CIExy", "CT"};

const char* colorModeText(ColorMode mode)
{
  // A mode outside the table's range shows as "none" instead of indexing past the array.
  if (mode < colorLightModeNone || mode > colorLightModeCt) return colorModeTexts[0];
  return colorModeTexts[mode];
}

} // namespace

ColorLightBehaviour::ColorLightBehaviour(Device& device, bool ctOnly) :
  inherited(device),
  ctOnly(ctOnly)
{
  configureOutput(ctOnly ? 3 : 4, 2, 0, true, -1);
  // All five channels are created even for ctOnly, so the derivation and read-out code can use
  // every pointer. Only the added ones belong to the output.
  hue = new HueChannel(*this);
  saturation = new SaturationChannel(*this);
  ct = new ColorTempChannel(*this);
  cieX = new CieXChannel(*this);
  cieY = new CieYChannel(*this);
  if (!ctOnly) {
    addChannel(hue);
    addChannel(saturation);
  }
  addChannel(ct);
  if (!ctOnly) {
    addChannel(cieX);
    addChannel(cieY);
  }
}

void ColorLightBehaviour::enterColorMode(ColorMode mode)
{
  // Entering another mode invalidates the derived channels so the next computed read recomputes
  // them; re-entering the same mode keeps them.
  if (colorMode != mode) derivedValuesComplete = false;
  colorMode = mode;
}

// MARK: read-out

bool ColorLightBehaviour::getCIExy(double& x, double& y)
{
  // V is fixed at 1: only chromaticity is converted here, and brightness stays outside.
  Row3 xyV = {0, 0, 1};
  switch (colorMode) {
    case colorLightModeXY:
      // Transitional values are used so the read-out follows a running transition. In mode None
      // the function returns false and leaves x and y untouched.
      x = cieX->transitionalValue();
      y = cieY->transitionalValue();
      return true;
    case colorLightModeCt:
      CTtoxyV(ct->transitionalValue(), xyV);
      break;
    case colorLightModeHueSaturation:
      // Saturation is stored in percent but converted as a fraction, e.g. 50 becomes 0.5.
      HSVtoxyV({hue->transitionalValue(), saturation->transitionalValue() / 100, 1}, xyV);
      break;
    default:
      return false;
  }
  x = xyV[0];
  y = xyV[1];
  return true;
}

bool ColorLightBehaviour::getCT(double& mired)
{
  Row3 xyV = {0, 0, 1};
  switch (colorMode) {
    case colorLightModeCt:
      mired = ct->transitionalValue();
      return true;
    case colorLightModeXY:
      xyV = {cieX->transitionalValue(), cieY->transitionalValue(), 1};
      break;
    case colorLightModeHueSaturation:
      HSVtoxyV({hue->transitionalValue(), saturation->transitionalValue() / 100, 1}, xyV);
      break;
    default:
      return false;
  }
  xyVtoCT(xyV, mired);
  return true;
}

bool ColorLightBehaviour::getHSV(double& hueOut, double& saturationOut)
{
  Row3 xyV = {0, 0, 1};
  switch (colorMode) {
    case colorLightModeHueSaturation:
      hueOut = hue->transitionalValue();
      saturationOut = saturation->transitionalValue();
      return true;
    case colorLightModeXY:
      xyV = {cieX->transitionalValue(), cieY->transitionalValue(), 1};
      break;
    case colorLightModeCt:
      CTtoxyV(ct->transitionalValue(), xyV);
      break;
    default:
      return false;
  }
  Row3 HSV = {0, 0, 0};
  xyVtoHSV(xyV, HSV);
  hueOut = HSV[0];
  // Scales the fraction back to percent, e.g. 0.25 gives 25.
  saturationOut = HSV[1] * 100;
  return true;
}

// MARK: modes and derived channels

bool ColorLightBehaviour::deriveColorMode()
{
  // The cache is cleared even when no channel is pending and the mode stays as it was.
  derivedValuesComplete = false;
  if (!ctOnly) {
    // The first pending set wins, in the order hue/saturation, then x/y, then colour temperature.
    // A ctOnly light only checks colour temperature.
    if (hue->needsApplying() || saturation->needsApplying()) {
      colorMode = colorLightModeHueSaturation;
      return true;
    }
    if (cieX->needsApplying() || cieY->needsApplying()) {
      colorMode = colorLightModeXY;
      return true;
    }
  }
  if (ct->needsApplying()) {
    colorMode = colorLightModeCt;
    return true;
  }
  return false;
}

void ColorLightBehaviour::deriveMissingColorChannels()
{
  // Repeated computed reads of several channels derive only once until the cache is cleared.
  if (derivedValuesComplete) return;
  Row3 xyV = {0, 0, 1};
  Row3 HSV = {0, 0, 0};
  double mired = 0;
  switch (colorMode) {
    case colorLightModeXY:
      // Derivation starts from the stored values rather than the transitional ones, and rewrites
      // every channel of the other modes. In mode None nothing is written, but the cache is still
      // marked complete.
      xyV = {cieX->getChannelValue(), cieY->getChannelValue(), 1};
      xyVtoCT(xyV, mired);
      ct->syncChannelValue(mired, false);
      xyVtoHSV(xyV, HSV);
      hue->syncChannelValue(HSV[0], false);
      saturation->syncChannelValue(HSV[1] * 100, false);
      break;
    case colorLightModeCt:
      CTtoxyV(ct->getChannelValue(), xyV);
      cieX->syncChannelValue(xyV[0], false);
      cieY->syncChannelValue(xyV[1], false);
      xyVtoHSV(xyV, HSV);
      hue->syncChannelValue(HSV[0], false);
      saturation->syncChannelValue(HSV[1] * 100, false);
      break;
    case colorLightModeHueSaturation:
      HSVtoxyV({hue->getChannelValue(), saturation->getChannelValue() / 100, 1}, xyV);
      cieX->syncChannelValue(xyV[0], false);
      cieY->syncChannelValue(xyV[1], false);
      xyVtoCT(xyV, mired);
      ct->syncChannelValue(mired, false);
      break;
    default:
      break;
  }
  derivedValuesComplete = true;
}

void ColorLightBehaviour::appliedColorValues()
{
  // Brightness is always confirmed. Among the colour channels, only those of the active mode are
  // confirmed; derived ones are left as they are.
  brightness->channelValueApplied(true);
  switch (colorMode) {
    case colorLightModeHueSaturation:
      hue->channelValueApplied(true);
      saturation->channelValueApplied(true);
      break;
    case colorLightModeXY:
      cieX->channelValueApplied(true);
      cieY->channelValueApplied(true);
      break;
    case colorLightModeCt:
      ct->channelValueApplied(true);
      break;
    default:
      break;
  }
}

bool ColorLightBehaviour::colorTransitionStep(double stepSize)
{
  switch (colorMode) {
    case colorLightModeHueSaturation: {
      // Both steps run before they are combined, so a short-circuiting || cannot skip the
      // saturation (or y) step.
      bool hueMoves = hue->transitionStep(stepSize);
      bool saturationMoves = saturation->transitionStep(stepSize);
      return hueMoves || saturationMoves;
    }
    case colorLightModeXY: {
      bool xMoves = cieX->transitionStep(stepSize);
      bool yMoves = cieY->transitionStep(stepSize);
      return xMoves || yMoves;
    }
    case colorLightModeCt:
      return ct->transitionStep(stepSize);
    default:
      return false;
  }
}

void ColorLightBehaviour::markColorChannelsDontCare(ColorLightScenePtr scene)
{
  // A null scene is ignored.
  if (scene) markColorChannelsDontCare(*scene);
}

void ColorLightBehaviour::markColorChannelsDontCare(ColorLightScene& scene)
{
  // The flags follow the scene's mode, not the light's. For example, an XY scene flags hue,
  // saturation and colour temperature as don't-care and clears the flag on x and y.
  ColorMode mode = scene.getColorMode();
  auto mark = [&scene](const ChannelBehaviourPtr& channel, bool dontCare) {
    scene.setSceneValueFlags(static_cast<int>(channel->getChannelIndex()), sceneValueFlagDontCare, dontCare);
  };
  // A ctOnly light leaves the flags of the channels it never added untouched.
  if (!ctOnly) {
    mark(hue, mode != colorLightModeHueSaturation);
    mark(saturation, mode != colorLightModeHueSaturation);
    mark(cieX, mode != colorLightModeXY);
    mark(cieY, mode != colorLightModeXY);
  }
  mark(ct, mode != colorLightModeCt);
}

// MARK: scenes

Tristate ColorLightBehaviour::featureEnabled(ModelFeature feature)
{
  if (feature == modelFeatureOutputchannels) return tristateYes;
  return inherited::featureEnabled(feature);
}

void ColorLightBehaviour::channelsFromScene(KvScenePtr scene)
{
  inherited::channelsFromScene(scene);
  ColorLightScenePtr colorScene = boost::dynamic_pointer_cast<ColorLightScene>(scene);
  if (!colorScene) return;
  // Both directions' transition times come from the scene's effect, so each channel can use the
  // one that matches the direction it moves in.
  MicroSeconds up = transitionTimeForEffect(colorScene->getEffect(), colorScene->getEffectParam(), true);
  MicroSeconds down = transitionTimeForEffect(colorScene->getEffect(), colorScene->getEffectParam(), false);
  // The scene's mode becomes the light's mode. XOrHueOrCt holds x, hue or colour temperature
  // depending on that mode, and YOrSat holds y or saturation.
  colorMode = colorScene->getColorMode();
  switch (colorMode) {
    case colorLightModeXY:
      cieX->setChannelValueUnlessDontCare(scene, colorScene->getXOrHueOrCt(), up, down, true);
      cieY->setChannelValueUnlessDontCare(scene, colorScene->getYOrSat(), up, down, true);
      break;
    case colorLightModeCt:
      ct->setChannelValueUnlessDontCare(scene, colorScene->getXOrHueOrCt(), up, down, true);
      break;
    case colorLightModeHueSaturation:
      hue->setChannelValueUnlessDontCare(scene, colorScene->getXOrHueOrCt(), up, down, true);
      saturation->setChannelValueUnlessDontCare(scene, colorScene->getYOrSat(), up, down, true);
      break;
    default:
      // An unknown mode falls back to None, and no colour channel is set.
      colorMode = colorLightModeNone;
      break;
  }
  derivedValuesComplete = false;
}

void ColorLightBehaviour::channelsToScene(KvScenePtr scene)
{
  inherited::channelsToScene(scene);
  ColorLightScenePtr colorScene = boost::dynamic_pointer_cast<ColorLightScene>(scene);
  if (!colorScene) return;
  // The stored values are the channels' current values in the active mode; in mode None the mode
  // is written but no values are.
  colorScene->setColorMode(colorMode);
  switch (colorMode) {
    case colorLightModeXY:
      colorScene->setXOrHueOrCt(cieX->getChannelValue());
      colorScene->setYOrSat(cieY->getChannelValue());
      break;
    case colorLightModeCt:
      colorScene->setXOrHueOrCt(ct->getChannelValue());
      break;
    case colorLightModeHueSaturation:
      colorScene->setXOrHueOrCt(hue->getChannelValue());
      colorScene->setYOrSat(saturation->getChannelValue());
      break;
    default:
      break;
  }
  // Flags the other modes' channels don't-care so recalling this scene sets only the channels of
  // the saved mode.
  markColorChannelsDontCare(*colorScene);
}

std::string ColorLightBehaviour::description() const
{
  // The type line and the colour mode come first, followed by the base's description text.
  std::string text = formatString("%s behaviour", displayTypeName().c_str());
  appendFormat(text, "\n- color mode = %s", colorModeText(colorMode));
  return text + inherited::description();
}

} // namespace ruk
