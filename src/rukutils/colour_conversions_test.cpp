/*
 * Google Test cases for the colour conversions. Table-driven suites (TEST_P with
 * INSTANTIATE_TEST_SUITE_P) feed named cases through RGB and HSV, hue wrapping, XYZ and xyV,
 * matrix inversion and colour temperature, and single TESTs pin down edge cases. The helpers
 * compare rows and matrices component by component within a tolerance, and compare hues as angles.
 * caseName and PRINTS_NAME make each case appear under its own name in test names and in failure
 * output. Tolerances range from exact to 1e-5; they are looser where the gamma magnifies rounding.
 */
#include "rukutils/colour_conversions.hpp"

#include <algorithm>
#include <cmath>

#include <gtest/gtest.h>

using namespace ruk;

namespace {

// Google Test accepts parameter names only if they are unique within a suite and consist of
// letters, digits and underscores, so every case name must keep to that.
template <typename Case>
std::string caseName(const ::testing::TestParamInfo<Case>& info)
{
  return info.param.name;
}

// Each failure names the failing component index.
void expectRowNear(const Row3& expected, const Row3& actual, double tolerance)
{
  for (int i = 0; i < 3; i++) EXPECT_NEAR(expected[i], actual[i], tolerance) << "component " << i;
}

// SCOPED_TRACE adds the row index to any failure reported inside the loop.
void expectMatrixNear(const Matrix3x3& expected, const Matrix3x3& actual, double tolerance)
{
  for (int r = 0; r < 3; r++) {
    SCOPED_TRACE(::testing::Message() << "row " << r);
    expectRowNear(expected[r], actual[r], tolerance);
  }
}

/// Hues are angles: 359.9999 is close to 0.
void expectHsvNear(const Row3& expected, const Row3& actual, double tolerance)
{
  // The distance between two angles in either direction. For expected 0 and actual 359.9999, the
  // absolute difference is 359.9999, and the minimum with 360 minus it is 0.0001.
  double hueDistance = std::fmod(std::fabs(expected[0] - actual[0]), 360);
  EXPECT_NEAR(0, std::min(hueDistance, 360 - hueDistance), tolerance) << "hue " << actual[0];
  EXPECT_NEAR(expected[1], actual[1], tolerance) << "saturation";
  EXPECT_NEAR(expected[2], actual[2], tolerance) << "value";
}

// p starts at zero through {}, so the innermost loop can accumulate sums of products.
Matrix3x3 product(const Matrix3x3& a, const Matrix3x3& b)
{
  Matrix3x3 p{};
  for (int r = 0; r < 3; r++) {
    for (int c = 0; c < 3; c++) {
      for (int k = 0; k < 3; k++) p[r][c] += a[r][k] * b[k][c];
    }
  }
  return p;
}

const Matrix3x3 identity = { { { 1, 0, 0 }, { 0, 1, 0 }, { 0, 0, 1 } } };
// Used where the expected values come out of the arithmetic exactly or almost exactly.
const double tight = 1e-12;

} // namespace

// Defines a PrintTo overload that Google Test uses to print a parameter, so failures show the case
// name instead of the struct's bytes.
#define PRINTS_NAME(Case) \
  static void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// MARK: - HSV

struct HsvCase { const char* name; Row3 rgb; Row3 hsv; };
PRINTS_NAME(HsvCase)
class RgbHsvTest : public ::testing::TestWithParam<HsvCase> {};
// Each case is checked in both directions, against the same pair of rows.
TEST_P(RgbHsvTest, RgbToHsv)
{
  Row3 hsv;
  ASSERT_TRUE(RGBtoHSV(GetParam().rgb, hsv));
  expectRowNear(GetParam().hsv, hsv, tight);
}
TEST_P(RgbHsvTest, HsvToRgb)
{
  Row3 rgb;
  ASSERT_TRUE(HSVtoRGB(GetParam().hsv, rgb));
  expectRowNear(GetParam().rgb, rgb, tight);
}
// Worked case DarkTeal: the maximum is green 0.4 and the minimum 0.1, so the range is 0.3. Hue =
// 60·((0.3 − 0.1)/0.3 + 2) = 160, saturation = 0.3/0.4 = 0.75, and value = 0.4.
INSTANTIATE_TEST_SUITE_P(Colours, RgbHsvTest, ::testing::Values(
  HsvCase{"Red", { 1, 0, 0 }, { 0, 1, 1 }},
  HsvCase{"Green", { 0, 1, 0 }, { 120, 1, 1 }},
  HsvCase{"Blue", { 0, 0, 1 }, { 240, 1, 1 }},
  HsvCase{"YellowTieGoesToRed", { 1, 1, 0 }, { 60, 1, 1 }},
  HsvCase{"Cyan", { 0, 1, 1 }, { 180, 1, 1 }},
  HsvCase{"MagentaWrapsNegativeHue", { 1, 0, 1 }, { 300, 1, 1 }},
  HsvCase{"Orange", { 1, 0.5, 0 }, { 30, 1, 1 }},
  HsvCase{"DarkTeal", { 0.1, 0.4, 0.3 }, { 160, 0.75, 0.4 }},
  HsvCase{"GreyHasNoHueOrSaturation", { 0.5, 0.5, 0.5 }, { 0, 0, 0.5 }},
  HsvCase{"BlackHasNoSaturation", { 0, 0, 0 }, { 0, 0, 0 }}),
  caseName<HsvCase>);

// A hue is an angle: one from outside 0..<360 (a hardware report of 360, a sum of steps) is the
// same colour as the hue it wraps to.
struct HueWrapCase { const char* name; double hue; double wrapped; Row3 rgb; };
PRINTS_NAME(HueWrapCase)
class HueWrapTest : public ::testing::TestWithParam<HueWrapCase> {};
// Checks HSVtoRGB against fixed RGB values, and HSVtoxyV against the same call with the already
// wrapped hue.
TEST_P(HueWrapTest, GivesTheColourOfTheWrappedHue)
{
  const HueWrapCase& c = GetParam();
  Row3 rgb;
  ASSERT_TRUE(HSVtoRGB({ c.hue, 1, 1 }, rgb));
  expectRowNear(c.rgb, rgb, 1e-9);
  Row3 xyV;
  Row3 expectedXyV;
  ASSERT_TRUE(HSVtoxyV({ c.hue, 1, 1 }, xyV));
  ASSERT_TRUE(HSVtoxyV({ c.wrapped, 1, 1 }, expectedXyV));
  expectRowNear(expectedXyV, xyV, 1e-9);
}
// 840 wraps by fmod alone to 120, −120 needs 360 added to become 240, and −360 gives a negative
// zero that stays red.
INSTANTIATE_TEST_SUITE_P(Hues, HueWrapTest, ::testing::Values(
  HueWrapCase{"FullCircleIsRed", 360, 0, { 1, 0, 0 }},
  HueWrapCase{"TwoCirclesAndAThirdAreGreen", 840, 120, { 0, 1, 0 }},
  HueWrapCase{"NegativeThirdIsBlue", -120, 240, { 0, 0, 1 }},
  HueWrapCase{"NegativeFullCircleIsRed", -360, 0, { 1, 0, 0 }},
  HueWrapCase{"JustBelowZeroIsRed", -1e-13, 0, { 1, 0, 0 }}),
  caseName<HueWrapCase>);

TEST(ColourConversionTest, HueFromRgbStaysBelowAFullCircle)
{
  // a hue a hair below 0 rounds to 360 when the circle is added
  Row3 hsv;
  // The hue is 60·(0 − 1e-17) = −6e-16. Adding 360 to it rounds to exactly 360, which must come
  // out as 0.
  ASSERT_TRUE(RGBtoHSV({ 1, 0, 1e-17 }, hsv));
  EXPECT_GE(hsv[0], 0);
  EXPECT_LT(hsv[0], 360);
  expectHsvNear({ 0, 1, 1 }, hsv, 1e-9);
}

struct RgbCase { const char* name; Row3 rgb; };
PRINTS_NAME(RgbCase)
class RgbRoundTripTest : public ::testing::TestWithParam<RgbCase> {};
// Checks that the hue stays inside 0..<360 on the way, then that RGB comes back to 1e-12.
TEST_P(RgbRoundTripTest, ThroughHsvAndBack)
{
  Row3 hsv;
  Row3 rgb;
  ASSERT_TRUE(RGBtoHSV(GetParam().rgb, hsv));
  EXPECT_GE(hsv[0], 0);
  EXPECT_LT(hsv[0], 360);
  ASSERT_TRUE(HSVtoRGB(hsv, rgb));
  expectRowNear(GetParam().rgb, rgb, 1e-12);
}
TEST_P(RgbRoundTripTest, ThroughXyzAndBack)
{
  // the calibration maps linear RGB; the way back applies gamma 1/2.2
  Row3 XYZ;
  Row3 rgb;
  ASSERT_TRUE(mult3x3(sRGB_d65_calibration, GetParam().rgb, XYZ));
  ASSERT_TRUE(XYZtoRGB(sRGB_d65_calibration, XYZ, rgb));
  // Raising to 2.2 undoes the gamma 1/2.2 that XYZtoRGB applied, leaving the linear values to
  // compare.
  for (double& c : rgb) c = std::pow(c, 2.2);
  expectRowNear(GetParam().rgb, rgb, 1e-9);
}
INSTANTIATE_TEST_SUITE_P(Colours, RgbRoundTripTest, ::testing::Values(
  RgbCase{"White", { 1, 1, 1 }},
  RgbCase{"Red", { 1, 0, 0 }},
  RgbCase{"Olive", { 0.5, 0.5, 0 }},
  RgbCase{"Pinkish", { 0.9, 0.3, 0.6 }},
  RgbCase{"BlueHeavy", { 0.05, 0.2, 0.95 }},
  RgbCase{"DarkGreyish", { 0.11, 0.1, 0.12 }}),
  caseName<RgbCase>);

struct HueCase { const char* name; double hue; };
PRINTS_NAME(HueCase)
class SaturatedHueTest : public ::testing::TestWithParam<HueCase> {};
// Each hue makes the full trip HSV, RGB, XYZ, xyV and back through the inverted calibration.
TEST_P(SaturatedHueTest, RoundTripsThroughChromaticity)
{
  // fully saturated primaries and secondaries have components 0 and 1, which the gamma keeps; the
  // gamma does magnify rounding noise around 0 (1e-16 becomes about 1e-7)
  Row3 xyV;
  Row3 hsv;
  ASSERT_TRUE(HSVtoxyV({ GetParam().hue, 1, 1 }, xyV));
  ASSERT_TRUE(xyVtoHSV(xyV, hsv));
  expectHsvNear({ GetParam().hue, 1, 1 }, hsv, 1e-5);
}
INSTANTIATE_TEST_SUITE_P(Hues, SaturatedHueTest, ::testing::Values(
  HueCase{"Red", 0}, HueCase{"Yellow", 60}, HueCase{"Green", 120},
  HueCase{"Cyan", 180}, HueCase{"Blue", 240}, HueCase{"Magenta", 300}),
  caseName<HueCase>);

TEST(ColourConversionTest, WhiteHasD65Chromaticity)
{
  Row3 xyV;
  // Hue 0 with saturation 0 gives RGB (1, 1, 1), so xyV is the chromaticity of the calibration's
  // white with V = 1.
  ASSERT_TRUE(HSVtoxyV({ 0, 0, 1 }, xyV));
  expectRowNear({ 0.3127, 0.3290, 1 }, xyV, 1e-4);
}

TEST(ColourConversionTest, ChromaticityWayAppliesGammaSoMidHuesShift)
{
  Row3 xyV;
  Row3 hsv;
  ASSERT_TRUE(HSVtoxyV({ 30, 1, 1 }, xyV));
  ASSERT_TRUE(xyVtoHSV(xyV, hsv));
  // (1, 0.5, 0) comes back as (1, 0.5^(1/2.2), 0)
  expectHsvNear({ 60 * std::pow(0.5, 1 / 2.2), 1, 1 }, hsv, 1e-5);
}

TEST(ColourConversionTest, NonFiniteHueCountsAsRed)
{
  Row3 rgb;
  // NaN and HUGE_VAL (infinity) both fail isfinite and must give red exactly, so the tolerance is
  // 0.
  ASSERT_TRUE(HSVtoRGB({ std::nan(""), 1, 1 }, rgb));
  expectRowNear({ 1, 0, 0 }, rgb, 0);
  ASSERT_TRUE(HSVtoRGB({ HUGE_VAL, 1, 1 }, rgb));
  expectRowNear({ 1, 0, 0 }, rgb, 0);
}

// MARK: - XYZ and xyV

TEST(ColourConversionTest, XyzToXyvAndBack)
{
  Row3 xyV;
  Row3 XYZ;
  // The components sum to 1, so x and y equal X and Y. The way back gives Z = (1 − 0.3 −
  // 0.5)·0.5/0.5 = 0.2.
  ASSERT_TRUE(XYZtoxyV({ 0.3, 0.5, 0.2 }, xyV));
  expectRowNear({ 0.3, 0.5, 0.5 }, xyV, tight);
  ASSERT_TRUE(xyVtoXYZ(xyV, XYZ));
  expectRowNear({ 0.3, 0.5, 0.2 }, XYZ, tight);
}

TEST(ColourConversionTest, BlackXyzGivesZeroChromaticity)
{
  // Preset to 9 so that the test shows every component is overwritten with 0.
  Row3 xyV = { 9, 9, 9 };
  ASSERT_TRUE(XYZtoxyV({ 0, 0, 0 }, xyV));
  expectRowNear({ 0, 0, 0 }, xyV, 0);
}

TEST(ColourConversionTest, TinyYCountsAsOneHundredth)
{
  Row3 XYZ;
  // A y of 0 and a y of −0.5 both clamp to 0.01 and give the same XYZ.
  ASSERT_TRUE(xyVtoXYZ({ 0.3, 0, 1 }, XYZ));
  expectRowNear({ 30, 1, 69 }, XYZ, 1e-9);
  ASSERT_TRUE(xyVtoXYZ({ 0.3, -0.5, 1 }, XYZ));
  expectRowNear({ 30, 1, 69 }, XYZ, 1e-9);
}

TEST(ColourConversionTest, NegativeLinearComponentsBecomeZero)
{
  Row3 XYZ;
  Row3 rgb;
  // The linear red −0.2 must become 0 rather than NaN; green and blue only go through the gamma.
  ASSERT_TRUE(mult3x3(sRGB_d65_calibration, { -0.2, 0.25, 1 }, XYZ));
  ASSERT_TRUE(XYZtoRGB(sRGB_d65_calibration, XYZ, rgb));
  expectRowNear({ 0, std::pow(0.25, 1 / 2.2), 1 }, rgb, 1e-9);
}

// MARK: - Matrices

TEST(ColourMatrixTest, CalibrationInverts)
{
  Matrix3x3 inverse;
  // Product with the inverse must be near the identity, and inverting twice must give back the
  // calibration.
  ASSERT_TRUE(invertMatrix3x3(sRGB_d65_calibration, inverse));
  expectMatrixNear(identity, product(sRGB_d65_calibration, inverse), 1e-12);
  Matrix3x3 back;
  ASSERT_TRUE(invertMatrix3x3(inverse, back));
  expectMatrixNear(sRGB_d65_calibration, back, 1e-12);
}

TEST(ColourMatrixTest, InversionSwapsRowsForZeroPivots)
{
  // Both of the first two diagonal entries are 0, so column 0 and column 1 each need a row swap
  // before a pivot is found.
  const Matrix3x3 m = { { { 0, 2, 0 }, { 0, 0, 4 }, { 1, 0, 0 } } };
  Matrix3x3 inverse;
  ASSERT_TRUE(invertMatrix3x3(m, inverse));
  expectMatrixNear({ { { 0, 0, 1 }, { 0.5, 0, 0 }, { 0, 0.25, 0 } } }, inverse, tight);
}

struct SingularCase { const char* name; Matrix3x3 m; };
PRINTS_NAME(SingularCase)
class SingularMatrixTest : public ::testing::TestWithParam<SingularCase> {};
TEST_P(SingularMatrixTest, DoesNotInvert)
{
  Matrix3x3 inverse;
  // XYZtoRGB must pass the failure on, leaving rgb unchecked.
  EXPECT_FALSE(invertMatrix3x3(GetParam().m, inverse));
  Row3 rgb;
  EXPECT_FALSE(XYZtoRGB(GetParam().m, { 0.5, 0.5, 0.5 }, rgb));
}
// DependentColumns: the second column is exactly twice the first. After column 0 is cleared, both
// lower rows hold an exact 0 in column 1, so no pivot is found there.
INSTANTIATE_TEST_SUITE_P(Matrices, SingularMatrixTest, ::testing::Values(
  SingularCase{"Zero", {}},
  SingularCase{"ZeroFirstColumnBeforeUsablePivots", { { { 0, 1, 0 }, { 0, 0, 1 }, { 0, 0, 0 } } }},
  SingularCase{"EqualRows", { { { 1, 2, 3 }, { 1, 2, 3 }, { 0, 1, 1 } } }},
  SingularCase{"DependentColumns", { { { 1, 2, 3 }, { 2, 4, 6.5 }, { 3, 6, 1 } } }}),
  caseName<SingularCase>);

TEST(ColourMatrixTest, SwapAndCopy)
{
  Matrix3x3 m = { { { 1, 2, 3 }, { 4, 5, 6 }, { 7, 8, 9 } } };
  ASSERT_TRUE(swapRows3x3(0, 2, m));
  expectMatrixNear({ { { 7, 8, 9 }, { 4, 5, 6 }, { 1, 2, 3 } } }, m, 0);
  Matrix3x3 copy;
  ASSERT_TRUE(copyMatrix3x3(m, copy));
  expectMatrixNear(m, copy, 0);
  Row3 out;
  // Each row gives its first entry minus its third: 7 − 9, 4 − 6 and 1 − 3, all −2.
  ASSERT_TRUE(mult3x3(m, { 1, 0, -1 }, out));
  expectRowNear({ -2, -2, -2 }, out, 0);
}

// MARK: - Colour temperature

struct CtCase { const char* name; double mired; double x; double y; };
PRINTS_NAME(CtCase)
class ColourTemperatureTest : public ::testing::TestWithParam<CtCase> {};
TEST_P(ColourTemperatureTest, PointOnLocus)
{
  // Preset to −1 so that the test shows V is written as 1 on every path, including the white
  // fallback.
  Row3 xyV = { -1, -1, -1 };
  ASSERT_TRUE(CTtoxyV(GetParam().mired, xyV));
  expectRowNear({ GetParam().x, GetParam().y, 1 }, xyV, 1e-12);
}
// 200 mired is 5000 K, 1100 mired is about 909 K (below the first row), and 100 mired is 10000 K
// (above the last). For 950 K, t = (950 − 948)/(1019 − 948) = 2/71.
INSTANTIATE_TEST_SUITE_P(Temperatures, ColourTemperatureTest, ::testing::Values(
  // 5000 K between the rows for 4831 K and 5189 K
  CtCase{"FiveThousandKelvin", 200, 0.3452793296089386, 0.3516960539299261},
  // 2000 K between 1969 K and 2061 K
  CtCase{"TwoThousandKelvin", 500, 0.5266304347826087, 0.4132231672455659},
  // 950 K, just above the first row
  CtCase{"JustInsideWarmEnd", 1e6 / 950, 0.66 - 2.0 / 71 / 100, 0.33782873820708 + (0.34682388376817 - 0.33782873820708) * 2 / 71},
  CtCase{"BelowTableIsWhite", 1100, 0.33, 0.33},
  CtCase{"AboveTableIsWhite", 100, 0.33, 0.33},
  CtCase{"ZeroMiredIsWhite", 0, 0.33, 0.33},
  CtCase{"NegativeMiredIsWhite", -200, 0.33, 0.33},
  CtCase{"NotANumberIsWhite", std::nan(""), 0.33, 0.33}),
  caseName<CtCase>);

struct MiredCase { const char* name; double x; double mired; };
PRINTS_NAME(MiredCase)
class MiredEstimateTest : public ::testing::TestWithParam<MiredCase> {};
TEST_P(MiredEstimateTest, FromX)
{
  double mired = -1;
  ASSERT_TRUE(xyVtoCT({ GetParam().x, 0.4, 1 }, mired));
  EXPECT_NEAR(GetParam().mired, mired, 1e-9);
}
// 0.1 clamps to the same 100 as 0.28, and 0.65 gives 0.37/0.37·900 + 100 = 1000.
INSTANTIATE_TEST_SUITE_P(Chromaticities, MiredEstimateTest, ::testing::Values(
  MiredCase{"LowerBound", 0.28, 100},
  MiredCase{"BelowLowerBound", 0.1, 100},
  MiredCase{"Middle", 0.465, 550},
  MiredCase{"Warm", 0.65, 1000}),
  caseName<MiredCase>);
