// The RGB light: channel values to emitter levels and back (RGB, RGBW, RGBWA, cold and warm white),
// the calibration matrix as settings in a real store, and calibrations that cannot convert.

#include <cmath>
#include <string>

#include <gtest/gtest.h>

#include "recording_output_device.hpp"
#include "rukutils/colour_conversions.hpp"
#include "rukvdc/vdc_common/behaviours/lights/color_light_scene.hpp"
#include "rukvdc/vdc_common/behaviours/lights/rgb_color_light_behaviour.hpp"
#include "sqlite_cli.hpp"

namespace ruk {
namespace {

// Each test gets a full colour light (ctOnly false) named rgb.
class RGBLightTest : public OutputDeviceFixture
{
protected:
  void SetUp() override
  {
    OutputDeviceFixture::SetUp();
    device = newDevice<RGBColorLightBehaviour, ColorLightDeviceSettings>("rgb", false);
    light = outputOf<RGBColorLightBehaviour>(device);
  }

  void TearDown() override
  {
    light.reset();
    device.reset();
    OutputDeviceFixture::TearDown();
  }

  /// The light in hue and saturation mode with that colour.
  void setHSB(double hue, double saturation, double brightness)
  {
    // A throwaway scene 17, recalled only to put the light into hue and saturation mode with that
    // hue and saturation.
    ColorLightScenePtr mode(new ColorLightScene(*device->getSceneDeviceSettings(), 17));
    mode->setColorMode(colorLightModeHueSaturation);
    mode->setXOrHueOrCt(hue);
    mode->setYOrSat(saturation);
    light->channelsFromScene(mode);
    // Brightness is synced after the recall, so it wins over whatever the scene held.
    light->getBrightness()->syncChannelValue(brightness, true);
  }

  /// The light in colour temperature mode.
  void setCT(double mired, double brightness)
  {
    ColorLightScenePtr mode(new ColorLightScene(*device->getSceneDeviceSettings(), 17));
    // The defaults supply colour temperature mode, and the mired is synced into ct again after the
    // recall.
    mode->setDefaultSceneValues(17);
    mode->setXOrHueOrCt(mired);
    light->channelsFromScene(mode);
    light->getCt()->syncChannelValue(mired, true);
    light->getBrightness()->syncChannelValue(brightness, true);
  }

  ErrorPtr write(const char* query)
  {
    ErrorPtr error;
    accessTree(*device, accessWrite, jsonParams(query), 3, &error);
    return error;
  }

  RecordingOutputDevicePtr device;
  RGBColorLightBehaviourPtr light;
};

struct Rgb
{
  // The tests start outputs at -1, so an output that the call leaves alone fails its check.
  double red, green, blue;
};

// MARK: output side

TEST_F(RGBLightTest, WithoutColourTheBrightnessIsGrey)
{
  light->getBrightness()->syncChannelValue(50, true);
  Rgb out{-1, -1, -1};
  light->getRGB(out.red, out.green, out.blue, 255, false);
  // With no colour mode the output is grey at the brightness: 0.5 × 255.
  EXPECT_DOUBLE_EQ(127.5, out.red);
  EXPECT_DOUBLE_EQ(127.5, out.green);
  EXPECT_DOUBLE_EQ(127.5, out.blue);
  // noBrightness ignores the level and gives full grey.
  light->getRGB(out.red, out.green, out.blue, 255, true);
  EXPECT_DOUBLE_EQ(255, out.red);
  EXPECT_DOUBLE_EQ(255, out.blue);
}

TEST_F(RGBLightTest, ColourTemperatureScalesItsLargestComponentToTheBrightness)
{
  for (double mired : {153.0, 250.0, 370.0, 500.0}) {
    setCT(mired, 40);
    Rgb out{-1, -1, -1};
    light->getRGB(out.red, out.green, out.blue, 255, false);
    // For each temperature, the largest output must equal 40% of 255, which is 102.
    EXPECT_NEAR(0.4 * 255, std::max({out.red, out.green, out.blue}), 1e-9) << mired;
    if (mired >= 250) {
      EXPECT_GT(out.red, out.blue) << mired;   // warm whites lean to red
    }
  }
}

TEST_F(RGBLightTest, HueAndSaturationMixTheEmitters)
{
  setHSB(120, 100, 100);
  Rgb out{-1, -1, -1};
  // Hue 120 at full saturation is pure green, and max 100 scales it to 100.
  light->getRGB(out.red, out.green, out.blue, 100, false);
  EXPECT_NEAR(0, out.red, 1e-9);
  EXPECT_NEAR(100, out.green, 1e-9);
  EXPECT_NEAR(0, out.blue, 1e-9);
}

struct WhiteCase
{
  double brightness;
  double colour;   // each of red, green and blue
};

class RGBWhiteTest : public RGBLightTest, public ::testing::WithParamInterface<WhiteCase> {};

TEST_P(RGBWhiteTest, GreyGoesToTheWhiteEmitter)
{
  setHSB(0, 0, GetParam().brightness);
  double red = -1, green = -1, blue = -1, white = -1;
  light->getRGBW(red, green, blue, white, 255, false);
  EXPECT_NEAR(255, white, 1e-9);
  EXPECT_NEAR(GetParam().colour, red, 1e-9);
  EXPECT_NEAR(GetParam().colour, green, 1e-9);
  EXPECT_NEAR(GetParam().colour, blue, 1e-9);
}

// Brightness 35 is grey 0.35, exactly one white emitter, so nothing is left over. At 100, white
// takes 0.35 from each 1 and the remaining 0.65 is scaled back up to 1.
INSTANTIATE_TEST_SUITE_P(Brightness, RGBWhiteTest, ::testing::Values(
  WhiteCase{35, 0},
  // at full brightness the rest is scaled up again
  WhiteCase{100, 255}));

TEST_F(RGBLightTest, AmberIsTakenFromWhatWhiteLeaves)
{
  // orange: red 1, green 0.75, blue 0 at full brightness
  setHSB(45, 100, 100);
  double red = -1, green = -1, blue = -1, white = -1, amber = -1;
  light->getRGBWA(red, green, blue, white, amber, 1, false);
  EXPECT_NEAR(0, white, 1e-9);   // no blue: no white
  EXPECT_NEAR(1, amber, 1e-9);   // amber is (0.5, 0.375, 0): fully there
  EXPECT_NEAR(0, blue, 1e-9);
  // Amber takes 0.5 of red and 0.375 of green, leaving red at 0.5.
  EXPECT_GE(red, 0);
  EXPECT_LE(red, 1);
}

TEST_F(RGBLightTest, HueOfAFullCircleFromTheHardwareIsRed)
{
  setHSB(0, 100, 100);
  double x0 = -1, y0 = -1;
  ASSERT_TRUE(light->getCIExy(x0, y0));
  // A hue of 360 read from the hardware wraps to 0.
  light->getHue()->syncChannelValue(360, true);
  EXPECT_DOUBLE_EQ(0, light->getHue()->getChannelValue());
  Rgb out{-1, -1, -1};
  light->getRGB(out.red, out.green, out.blue, 255, false);
  EXPECT_NEAR(255, out.red, 1e-9);
  EXPECT_NEAR(0, out.green, 1e-9);
  EXPECT_NEAR(0, out.blue, 1e-9);
  double x = -1, y = -1;
  ASSERT_TRUE(light->getCIExy(x, y));
  // The wrap leaves the light's xy unchanged.
  EXPECT_NEAR(x0, x, 1e-9);
  EXPECT_NEAR(y0, y, 1e-9);
  double hue = -1, saturation = -1;
  ASSERT_TRUE(light->getHSV(hue, saturation));
  EXPECT_DOUBLE_EQ(0, hue);
}

// MARK: input side

TEST_F(RGBLightTest, FullRedIsHueZero)
{
  light->setRGB(255, 0, 0, 255);
  EXPECT_EQ(colorLightModeHueSaturation, light->getColorMode());
  EXPECT_DOUBLE_EQ(0, light->getHue()->getChannelValue());
  EXPECT_DOUBLE_EQ(100, light->getSaturation()->getChannelValue());
  EXPECT_DOUBLE_EQ(100, light->getBrightness()->getChannelValue());
}

struct RoundTripCase
{
  const char* name;
  Rgb in;
};

class RGBRoundTripTest : public RGBLightTest, public ::testing::WithParamInterface<RoundTripCase> {};

TEST_P(RGBRoundTripTest, HardwareLevelsComeBackOut)
{
  const Rgb& in = GetParam().in;
  // For example, Pastel 200, 150, 100 becomes hue 30, saturation 50 and brightness about 78.4, and
  // getRGB returns the same levels within 1e-6.
  light->setRGB(in.red, in.green, in.blue, 255);
  Rgb out{-1, -1, -1};
  light->getRGB(out.red, out.green, out.blue, 255, false);
  EXPECT_NEAR(in.red, out.red, 1e-6);
  EXPECT_NEAR(in.green, out.green, 1e-6);
  EXPECT_NEAR(in.blue, out.blue, 1e-6);
}

INSTANTIATE_TEST_SUITE_P(Colours, RGBRoundTripTest, ::testing::Values(
  RoundTripCase{"Red", {255, 0, 0}},
  RoundTripCase{"Teal", {0, 128, 128}},
  RoundTripCase{"Pastel", {200, 150, 100}},
  RoundTripCase{"DimBlue", {10, 20, 60}}),
  [](const ::testing::TestParamInfo<RoundTripCase>& info) { return std::string(info.param.name); });

TEST_F(RGBLightTest, WhiteEmitterAloneIsGreyAndComesBackAsWhite)
{
  // The white emitter alone is grey at 0.35 in each colour.
  light->setRGBW(0, 0, 0, 255, 255);
  EXPECT_DOUBLE_EQ(0, light->getSaturation()->getChannelValue());
  EXPECT_NEAR(35, light->getBrightness()->getChannelValue(), 1e-9);
  double red = -1, green = -1, blue = -1, white = -1;
  light->getRGBW(red, green, blue, white, 255, false);
  EXPECT_NEAR(255, white, 1e-9);
  // getRGBW puts all of it back on the white emitter.
  EXPECT_NEAR(0, red + green + blue, 1e-9);
}

TEST_F(RGBLightTest, AmberEmitterAloneComesBackAsAmber)
{
  // Amber alone is 0.5, 0.375, 0: hue (0.375 − 0) / 0.5 × 60 = 45, full saturation, value 0.5.
  light->setRGBWA(0, 0, 0, 0, 255, 255);
  EXPECT_NEAR(45, light->getHue()->getChannelValue(), 1e-9);
  EXPECT_NEAR(100, light->getSaturation()->getChannelValue(), 1e-9);
  EXPECT_NEAR(50, light->getBrightness()->getChannelValue(), 1e-9);
  double red = -1, green = -1, blue = -1, white = -1, amber = -1;
  light->getRGBWA(red, green, blue, white, amber, 255, false);
  EXPECT_NEAR(255, amber, 1e-9);
  EXPECT_NEAR(0, white, 1e-9);
  EXPECT_NEAR(0, red + green + blue, 1e-9);
}

// MARK: cold and warm white

TEST_F(RGBLightTest, ColdestColourIsColdWhiteOnly)
{
  // The expectations hold with 100 and 1000 mired as the ends of the ct range, where 100 is warmth
  // 0 and 1000 is warmth 1.
  setCT(100, 100);
  double cold = -1, warm = -1;
  light->getCWWW(cold, warm, 255);
  EXPECT_DOUBLE_EQ(255, cold);
  EXPECT_DOUBLE_EQ(0, warm);
  setCT(1000, 100);
  light->getCWWW(cold, warm, 255);
  // At warmth 1 cold white drops to half, which is 127.5.
  EXPECT_DOUBLE_EQ(127.5, cold);
  EXPECT_DOUBLE_EQ(255, warm);
}

struct WhitePairCase
{
  double mired;
  double brightness;
};

class CWWWRoundTripTest : public RGBLightTest, public ::testing::WithParamInterface<WhitePairCase> {};

TEST_P(CWWWRoundTripTest, LevelsRestoreTemperatureAndBrightness)
{
  setCT(GetParam().mired, GetParam().brightness);
  double cold = -1, warm = -1;
  light->getCWWW(cold, warm, 1023);
  // Disturbs ct and brightness so that only setCWWW can restore them.
  light->getCt()->syncChannelValue(555, true);
  light->getBrightness()->syncChannelValue(1, true);
  light->setCWWW(cold, warm, 1023);
  EXPECT_NEAR(GetParam().mired, light->getCt()->getChannelValue(), 1e-6);
  EXPECT_NEAR(GetParam().brightness, light->getBrightness()->getChannelValue(), 1e-6);
  EXPECT_EQ(colorLightModeCt, light->getColorMode());   // the white pair leaves the mode alone
}

// Example, 370 mired at brightness 60: warmth is (370 − 100) / 900 = 0.3, giving warm 0.18 × 1023
// and cold 0.51 × 1023. Their ratio of 2.833 gives warmth 0.3 and level 0.6 again. The cases 101
// and 1000 cover both ends of the range.
INSTANTIATE_TEST_SUITE_P(Whites, CWWWRoundTripTest, ::testing::Values(
  WhitePairCase{153, 100}, WhitePairCase{370, 60}, WhitePairCase{500, 5}, WhitePairCase{1000, 35},
  WhitePairCase{101, 80}));

TEST_F(RGBLightTest, ColdWhiteAloneIsTheColdestAtItsBrightness)
{
  light->getCt()->syncChannelValue(400, true);
  // Cold 153 of 255 with no warm white puts ct at its minimum, 100, and brightness at 153/255 =
  // 60.
  light->setCWWW(153, 0, 255);
  EXPECT_DOUBLE_EQ(100, light->getCt()->getChannelValue());
  EXPECT_NEAR(60, light->getBrightness()->getChannelValue(), 1e-9);
  // Both off gives brightness 0.
  light->setCWWW(0, 0, 255);
  EXPECT_DOUBLE_EQ(0, light->getBrightness()->getChannelValue());
}

// MARK: calibration

TEST_F(RGBLightTest, CalibrationPropertiesNameRowAndColumn)
{
  // Only Yr changes; the other elements keep their sRGB values, and the behaviour becomes dirty.
  ASSERT_EQ(nullptr, write("{\"outputSettings\":{\"Yr\":0.25}}"));
  EXPECT_DOUBLE_EQ(0.25, light->getCalibration()[1][0]);   // row Y, column red
  EXPECT_DOUBLE_EQ(sRGB_d65_calibration[0][1], light->getCalibration()[0][1]);
  EXPECT_TRUE(light->isDirty());
  ApiValuePtr settings = accessTree(*device, accessRead, jsonParams("{\"outputSettings\":{\"Xg\":null,\"Yr\":null}}"), 3);
  EXPECT_DOUBLE_EQ(sRGB_d65_calibration[0][1], settings->get("outputSettings")->get("Xg")->doubleValue());
  EXPECT_DOUBLE_EQ(0.25, settings->get("outputSettings")->get("Yr")->doubleValue());
}

TEST_F(RGBLightTest, CalibrationAndLightSettingsRoundTripThroughTheStore)
{
  // The calibration elements and the inherited onThreshold go in one write and share the
  // RGBLightSettings row, where onThreshold is stored in the switchThreshold column.
  ASSERT_EQ(nullptr, write("{\"outputSettings\":{\"Xr\":0.5,\"Yr\":0.2,\"Zr\":0.01,\"Xb\":0.15,\"onThreshold\":35}}"));
  RecordingOutputDevicePtr fresh = reloaded<RGBColorLightBehaviour, ColorLightDeviceSettings>(device, "rgb", false);
  RGBColorLightBehaviourPtr loaded = outputOf<RGBColorLightBehaviour>(fresh);
  const Matrix3x3& matrix = loaded->getCalibration();
  EXPECT_DOUBLE_EQ(0.5, matrix[0][0]);
  EXPECT_DOUBLE_EQ(0.2, matrix[1][0]);
  EXPECT_DOUBLE_EQ(0.01, matrix[2][0]);
  EXPECT_DOUBLE_EQ(0.15, matrix[0][2]);
  // Unwritten elements come back as their sRGB values.
  EXPECT_DOUBLE_EQ(sRGB_d65_calibration[1][1], matrix[1][1]);
  EXPECT_DOUBLE_EQ(35, loaded->getOnThreshold());
  // The store keeps floats, so 35 reads back as 35.0.
  EXPECT_EQ("0.5|0.2|0.01|35.0", sqliteCli(storePath(), "SELECT Xr, Yr, Zr, switchThreshold FROM RGBLightSettings;"));
}

TEST_F(RGBLightTest, SingularCalibrationFallsBackToTheStandardOne)
{
  // a stored row of NULLs reads as the zero matrix
  ASSERT_TRUE(Error::succeeded(device->save()));
  sqliteCli(storePath(), "UPDATE RGBLightSettings SET Xr=NULL, Yr=NULL, Zr=NULL, Xg=NULL, Yg=NULL, Zg=NULL, "
                         "Xb=NULL, Yb=NULL, Zb=NULL;");
  RecordingOutputDevicePtr fresh = newDevice<RGBColorLightBehaviour, ColorLightDeviceSettings>("rgb", false);
  // Loads the zero matrix from the nulled row into a separate device.
  fresh->load();
  RGBColorLightBehaviourPtr zero = outputOf<RGBColorLightBehaviour>(fresh);
  ASSERT_DOUBLE_EQ(0, zero->getCalibration()[1][1]);
  for (ColorMode mode : {colorLightModeCt, colorLightModeXY}) {
    // Both lights get the same colour and brightness 80: the standard one converts through sRGB,
    // the zero one through the fallback.
    for (RGBColorLightBehaviourPtr target : {light, zero}) {
      ColorLightScenePtr colour(new ColorLightScene(*target->getDevice().getSceneDeviceSettings(), 17));
      colour->setColorMode(mode);
      colour->setXOrHueOrCt(mode == colorLightModeCt ? 300 : 0.4);
      colour->setYOrSat(0.4);
      target->channelsFromScene(colour);
      target->getBrightness()->syncChannelValue(80, true);
    }
    Rgb standard{-1, -1, -1};
    light->getRGB(standard.red, standard.green, standard.blue, 255, false);
    Rgb out{-1, -1, -1};
    zero->getRGB(out.red, out.green, out.blue, 255, false);
    // A nonzero red keeps the comparison from passing on two black outputs.
    EXPECT_GT(standard.red, 0) << mode;
    EXPECT_DOUBLE_EQ(standard.red, out.red) << mode;
    EXPECT_DOUBLE_EQ(standard.green, out.green) << mode;
    EXPECT_DOUBLE_EQ(standard.blue, out.blue) << mode;
  }
}

TEST_F(RGBLightTest, ColourTemperatureWithoutAnyComponentIsBlack)
{
  // an invertible calibration that turns every white into negative levels
  for (const char* element : {"Xr", "Yr", "Zr", "Xg", "Yg", "Zg", "Xb", "Yb", "Zb"}) {
    // The letter X, Y or Z gives the row, and r, g or b adds three times the column. For example,
    // Yg is 1 + 3 = 4, which is element [1][1].
    size_t index = std::string("XYZ").find(element[0]) + 3 * std::string("rgb").find(element[1]);
    // Negating all nine elements negates the determinant, so the matrix stays invertible, but
    // every white comes out negative. The largest component is then 0, and so is the scale.
    double value = -sRGB_d65_calibration[index % 3][index / 3];
    std::string query = formatString("{\"outputSettings\":{\"%s\":%.17g}}", element, value);
    ASSERT_EQ(nullptr, write(query.c_str()));
  }
  setCT(370, 100);
  Rgb out{-1, -1, -1};
  light->getRGB(out.red, out.green, out.blue, 255, false);
  EXPECT_DOUBLE_EQ(0, out.red);
  EXPECT_DOUBLE_EQ(0, out.green);
  EXPECT_DOUBLE_EQ(0, out.blue);
}

TEST_F(RGBLightTest, NamesItselfAndKeepsTheLightType)
{
  EXPECT_EQ("RGBLight", light->displayTypeName());
  // The light type identifier is the inherited one.
  EXPECT_EQ("light", std::string(light->behaviourTypeIdentifier()));
  EXPECT_STREQ("RGBLightSettings", light->sqlTableName());
}

} // namespace
} // namespace ruk
