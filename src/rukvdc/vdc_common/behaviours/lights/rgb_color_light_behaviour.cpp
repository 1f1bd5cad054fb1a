/*
 * Turns a colour light's channels (brightness with colour temperature, CIE xy, or hue and
 * saturation) into emitter levels for red, green and blue hardware, optionally with white and
 * amber emitters or a cold and warm white pair. It also turns hardware levels back into channel
 * values. The getters read transitional values, so they follow running transitions; the setters
 * sync the channels. The RGB-to-XYZ calibration starts as the sRGB D65 matrix, is offered as nine
 * settings and is stored as nine columns in the same element order.
 */
#include "rukvdc/vdc_common/behaviours/lights/rgb_color_light_behaviour.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>

#include "rukvdc/vdc_common/behaviours/lights/behaviour_rows.hpp"

namespace ruk {

namespace {

// Only the address of this variable matters: it tags the calibration rows so that accessValue can
// tell them apart from the inherited settings.
char rgbKey;   // the calibration's settings rows

// row i is the matrix element of row i % 3 (X, Y, Z) and column i / 3 (red, green, blue)
const PropertyTableRow calibrationRows[] = {
  {"Xr", apiValueDouble, settingsGroupKey + 0, &rgbKey},
  {"Yr", apiValueDouble, settingsGroupKey + 1, &rgbKey},
  {"Zr", apiValueDouble, settingsGroupKey + 2, &rgbKey},
  {"Xg", apiValueDouble, settingsGroupKey + 3, &rgbKey},
  {"Yg", apiValueDouble, settingsGroupKey + 4, &rgbKey},
  {"Zg", apiValueDouble, settingsGroupKey + 5, &rgbKey},
  {"Xb", apiValueDouble, settingsGroupKey + 6, &rgbKey},
  {"Yb", apiValueDouble, settingsGroupKey + 7, &rgbKey},
  {"Zb", apiValueDouble, settingsGroupKey + 8, &rgbKey}
};

// Uses the same element order as calibrationRows; readRow and bindRow walk it through
// calibrationElement.
const ColumnSpec calibrationFields[] = {
  {"Xr", SQLITE_FLOAT},
  {"Yr", SQLITE_FLOAT},
  {"Zr", SQLITE_FLOAT},
  {"Xg", SQLITE_FLOAT},
  {"Yg", SQLITE_FLOAT},
  {"Zg", SQLITE_FLOAT},
  {"Xb", SQLITE_FLOAT},
  {"Yb", SQLITE_FLOAT},
  {"Zb", SQLITE_FLOAT}
};

constexpr size_t numCalibrationElements = 9;

double& calibrationElement(Matrix3x3& matrix, size_t element)
{
  // Element e sits at row e % 3, column e / 3. For example, element 1 (Yr) is [1][0] and element 3
  // (Xg) is [0][1].
  return matrix[element % 3][element / 3];
}

double determinant(const Matrix3x3& m)
{
  return m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) - m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
         m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
}

/// A calibration that maps distinct colours to distinct colours; a singular one (all zero, for
/// example) has no inverse to convert back with.
bool isInvertible(const Matrix3x3& matrix)
{
  double det = determinant(matrix);
  // NaN or infinite determinants count as not invertible, and so do determinants within 1e-12 of
  // zero.
  return std::isfinite(det) && std::fabs(det) > 1e-12;
}

/// The colour temperature in mired that a light without colour shows as white.
constexpr double neutralMired = 333;

} // namespace

RGBColorLightBehaviour::RGBColorLightBehaviour(Device& device, bool ctOnly) :
  inherited(device, ctOnly)
{
  copyMatrix3x3(sRGB_d65_calibration, calibration);
}

void RGBColorLightBehaviour::XYZtoCalibratedRGB(const Row3& XYZ, Row3& RGB)
{
  // The sRGB matrix is also used when the conversion through the calibration reports failure.
  if (isInvertible(calibration) && XYZtoRGB(calibration, XYZ, RGB)) return;
  XYZtoRGB(sRGB_d65_calibration, XYZ, RGB);
}

// MARK: output side

double RGBColorLightBehaviour::componentToOutput(double value, double max)
{
  if (value < 0) value = 0;
  // For example, with max 255: -0.1 gives 0, 0.5 gives 127.5 and 1.2 gives 255.
  return std::min(value * max, max);
}

double RGBColorLightBehaviour::extractComponentFromRGB(const Row3& component, double& red, double& green,
  double& blue)
{
  double* colours[3] = {&red, &green, &blue};
  double ratio[3] = {0, 0, 0};
  bool takesPart[3] = {false, false, false};
  for (int i = 0; i < 3; i++) {
    if (component[i] <= 0) continue;
    takesPart[i] = true;
    ratio[i] = *colours[i] / component[i];
  }
  double limit = (takesPart[2] && ratio[1] > ratio[2]) ? ratio[2] : ratio[1];
  double amount = (ratio[0] > limit && (takesPart[1] || takesPart[2])) ? limit : ratio[0];
  // An emitter gives at most its full colour. For grey 1, 1, 1 and white at 0.35 each, every ratio
  // is about 2.86, but the amount is capped at 1.
  if (amount > 1) amount = 1;
  for (int i = 0; i < 3; i++) {
    if (takesPart[i]) *colours[i] -= component[i] * amount;
  }
  // The leftover is scaled so that the largest share not taken reaches 1 again. In the grey
  // example 0.65 remains in each colour, scale is 0.65, and each colour returns to 1. Grey 0.35
  // leaves 0, which stays 0. A component with a 0 entry, such as amber, gives scale 1 and no
  // scaling.
  double scale = std::max({1 - component[0] * amount, 1 - component[1] * amount, 1 - component[2] * amount});
  if (scale > 0) {
    for (double* colour : colours) *colour *= 1 / scale;
  }
  return amount;
}

void RGBColorLightBehaviour::addComponentToRGB(const Row3& component, double& red, double& green, double& blue,
  double amount)
{
  // For example, adding white at amount 1 to black gives grey 0.35, and amber at amount 1 alone
  // gives 0.5, 0.375, 0.
  red += component[0] * amount;
  green += component[1] * amount;
  blue += component[2] * amount;
  double largest = std::max({red, green, blue});
  // Keeps the hue when a colour exceeds 1: 1.2, 0.6, 0.3 becomes 1, 0.5, 0.25.
  if (largest > 1) {
    red /= largest;
    green /= largest;
    blue /= largest;
  }
}

void RGBColorLightBehaviour::getRGB(double& red, double& green, double& blue, double max, bool noBrightness)
{
  double level = brightness->transitionalValue() / 100;
  double scale = 1;
  Row3 RGB = {0, 0, 0};
  Row3 XYZ = {0, 0, 0};
  switch (colorMode) {
    case colorLightModeXY:
      xyVtoXYZ({cieX->transitionalValue(), cieY->transitionalValue(), 1}, XYZ);
      XYZtoCalibratedRGB(XYZ, RGB);
      // In xy mode the colour of luminance 1 is scaled by the level as it stands, without
      // normalising.
      if (!noBrightness) scale = level;
      break;
    case colorLightModeCt: {
      Row3 xyV = {0, 0, 1};
      CTtoxyV(ct->transitionalValue(), xyV);
      xyVtoXYZ(xyV, XYZ);
      XYZtoCalibratedRGB(XYZ, RGB);
      // the largest component goes to the brightness; a colour without any is black
      double largest = std::max({RGB[0], RGB[1], RGB[2], 0.0});
      // In colour temperature mode the largest component is brought to the level. With level 0.4
      // and max 255, it ends at 102.
      if (!noBrightness) scale = largest > 0 ? level / largest : 0;
      break;
    }
    case colorLightModeHueSaturation:
      // The HSV value carries the brightness, so scale stays 1.
      HSVtoRGB({hue->transitionalValue(), saturation->transitionalValue() / 100, noBrightness ? 1 : level}, RGB);
      break;
    default:
      // With no colour mode the result is grey at the level: 127.5 for brightness 50 and max 255.
      RGB.fill(noBrightness ? 1 : level);
      break;
  }
  red = componentToOutput(RGB[0] * scale, max);
  green = componentToOutput(RGB[1] * scale, max);
  blue = componentToOutput(RGB[2] * scale, max);
}

void RGBColorLightBehaviour::getRGBW(double& red, double& green, double& blue, double& white, double max,
  bool noBrightness)
{
  // Extraction works on colours in 0..1, so max is applied only after the emitters are taken out.
  getRGB(red, green, blue, 1, noBrightness);
  white = extractComponentFromRGB(whiteRGB, red, green, blue);
  red = componentToOutput(red, max);
  green = componentToOutput(green, max);
  blue = componentToOutput(blue, max);
  white = componentToOutput(white, max);
}

void RGBColorLightBehaviour::getRGBWA(double& red, double& green, double& blue, double& white, double& amber,
  double max, bool noBrightness)
{
  getRGB(red, green, blue, 1, noBrightness);
  white = extractComponentFromRGB(whiteRGB, red, green, blue);
  // White is taken first and amber comes from what it leaves. For orange 1, 0.75, 0, white gets 0
  // because blue holds nothing.
  amber = extractComponentFromRGB(amberRGB, red, green, blue);
  red = componentToOutput(red, max);
  green = componentToOutput(green, max);
  blue = componentToOutput(blue, max);
  white = componentToOutput(white, max);
  amber = componentToOutput(amber, max);
}

void RGBColorLightBehaviour::getCWWW(double& coldWhite, double& warmWhite, double max)
{
  double mired = neutralMired;
  Row3 xyV = {0, 0, 1};
  switch (colorMode) {
    case colorLightModeXY:
      xyVtoCT({cieX->transitionalValue(), cieY->transitionalValue(), 1}, mired);
      break;
    case colorLightModeCt:
      mired = ct->transitionalValue();
      break;
    case colorLightModeHueSaturation:
      HSVtoxyV({hue->transitionalValue(), saturation->transitionalValue() / 100, 1}, xyV);
      xyVtoCT(xyV, mired);
      break;
    default:
      break;
  }
  // Warmth is 0 at ct's minimum and 1 at its maximum.
  double warmth = (mired - ct->getMin()) / (ct->getMax() - ct->getMin());
  double level = brightness->transitionalValue() / 100;
  // the coldest colour is cold white only; the warmest is warm white at full and cold white at half
  warmWhite = warmth * level * max;
  // Example with warmth 0.3, level 0.6 and max 255: warm is 45.9 and cold is 0.85 × 0.6 × 255 =
  // 130.05.
  coldWhite = (0.5 + 0.5 * (1 - warmth)) * level * max;
}

// MARK: input side

void RGBColorLightBehaviour::syncFromRGB(const Row3& RGB)
{
  Row3 HSV = {0, 0, 0};
  RGBtoHSV(RGB, HSV);
  hue->syncChannelValue(HSV[0], false);
  // Saturation and value arrive in 0..1 and are stored as percent.
  saturation->syncChannelValue(HSV[1] * 100, false);
  brightness->syncChannelValue(HSV[2] * 100, false);
  enterColorMode(colorLightModeHueSaturation);
}

void RGBColorLightBehaviour::setRGB(double red, double green, double blue, double max)
{
  syncFromRGB({red / max, green / max, blue / max});
}

void RGBColorLightBehaviour::setRGBW(double red, double green, double blue, double white, double max)
{
  Row3 RGB = {red / max, green / max, blue / max};
  addComponentToRGB(whiteRGB, RGB[0], RGB[1], RGB[2], white / max);
  syncFromRGB(RGB);
}

void RGBColorLightBehaviour::setRGBWA(double red, double green, double blue, double white, double amber, double max)
{
  Row3 RGB = {red / max, green / max, blue / max};
  // Amber is added before white, the reverse of the extraction order in getRGBWA.
  addComponentToRGB(amberRGB, RGB[0], RGB[1], RGB[2], amber / max);
  addComponentToRGB(whiteRGB, RGB[0], RGB[1], RGB[2], white / max);
  syncFromRGB(RGB);
}

void RGBColorLightBehaviour::setCWWW(double coldWhite, double warmWhite, double max)
{
  double cold = coldWhite / max;
  double warm = warmWhite / max;
  // without warm white the light is at its coldest, as bright as the cold white
  double warmth = warm > 0 ? 1 / (cold / warm + 0.5) : 0;
  double level = warmth > 0 ? warm / warmth : cold;
  ct->syncChannelValue(ct->getMin() + warmth * (ct->getMax() - ct->getMin()), false);
  brightness->syncChannelValue(level * 100, false);
}

// MARK: properties

int RGBColorLightBehaviour::settingsCount() const
{
  return inherited::settingsCount() + static_cast<int>(std::size(calibrationRows));
}

PropertyDescriptorPtr RGBColorLightBehaviour::settingsAt(int index, PropertyDescriptorPtr parentDescriptor)
{
  return chainedSettingsAt<inherited>(this, index, parentDescriptor, calibrationRows);
}

bool RGBColorLightBehaviour::accessValue(PropertyAccessMode mode, const ApiValuePtr& propValue,
  const PropertyDescriptorPtr& descriptor)
{
  // Rows without the rgbKey tag belong to the inherited settings.
  if (!descriptor->hasObjectKey(&rgbKey)) return inherited::accessValue(mode, propValue, descriptor);
  size_t element = descriptor->fieldKey() - settingsGroupKey;
  // Keys outside the nine elements are refused.
  if (element >= numCalibrationElements) return false;
  double& value = calibrationElement(calibration, element);
  if (mode == accessRead) propValue->setDoubleValue(value);
  else setField(value, propValue->doubleValue());
  return true;
}

// MARK: persistence

const char* RGBColorLightBehaviour::sqlTableName()
{
  return "RGBLightSettings";
}

size_t RGBColorLightBehaviour::fieldCount()
{
  return inherited::fieldCount() + std::size(calibrationFields);
}

const ColumnSpec* RGBColorLightBehaviour::fieldAt(size_t index)
{
  return chainedFieldAt<inherited>(this, index, calibrationFields);
}

void RGBColorLightBehaviour::readRow(sqlite3pp::query::iterator& row, int& index, uint64_t* commonFlags)
{
  inherited::readRow(row, index, commonFlags);
  for (size_t element = 0; element < numCalibrationElements; element++) {
    // A NULL column reads as 0, so an all-NULL row gives the zero matrix, which XYZtoCalibratedRGB
    // then passes over.
    calibrationElement(calibration, element) = row->get<double>(index++);
  }
}

void RGBColorLightBehaviour::bindRow(sqlite3pp::statement& statement, int& index, const char* parentIdentifier,
  uint64_t commonFlags)
{
  inherited::bindRow(statement, index, parentIdentifier, commonFlags);
  for (size_t element = 0; element < numCalibrationElements; element++) {
    statement.bind(index++, calibrationElement(calibration, element));
  }
}

} // namespace ruk
