/*
 * Converts colours between RGB, CIE XYZ, the chromaticity form xyV, HSV and colour temperature in
 * mired, using small 3×3 matrix helpers. The path from HSV to chromaticity is HSVtoRGB, then the
 * calibration matrix into XYZ, then XYZtoxyV. The way back is xyVtoXYZ, then XYZtoRGB, which
 * inverts the calibration on each call and applies gamma 1/2.2, then RGBtoHSV. Every function
 * reports through a bool and out parameters. Only invertMatrix3x3, and XYZtoRGB and xyVtoHSV
 * through it, can return false. No state is shared beyond the constant tables.
 */
#include "rukutils/colour_conversions.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

namespace ruk {

// Row-major, so mult3x3 with this matrix turns a linear RGB triple into XYZ. Its middle row sums
// to 1, so white (1, 1, 1) maps to Y = 1.
const Matrix3x3 sRGB_d65_calibration = { {
  { 0.41239558896741424, 0.3575834307637148, 0.18049264738170157 },
  { 0.21258623078559555, 0.7151703037034108, 0.07220049864333623 },
  { 0.019297215491746945, 0.11918386458084854, 0.9504971251315798 },
} };

namespace {

constexpr double fullCircle = 360;

/// The hue as an angle in 0..<360; a non-finite hue counts as 0 (red).
double wrappedHue(double hue)
{
  // NaN and infinities would survive fmod as NaN, so they are mapped to red first.
  if (!std::isfinite(hue)) return 0;
  // fmod keeps the sign of its first argument: 840 gives 120 directly, while -120 gives -120 and
  // needs the circle added below, giving 240.
  hue = std::fmod(hue, fullCircle);
  if (hue < 0) hue += fullCircle;
  // a hue a hair below 0 rounds to a full circle when the circle is added
  if (hue >= fullCircle) hue = 0;
  return hue;
}

/// Points on the Planckian locus; row i lies at x = 0.66 - 0.01 * i.
struct LocusPoint
{
  // The temperature of this row in kelvin.
  double kelvin;
  // Chromaticity y of this row; its x is not stored but follows from the row index.
  double y;
};

// Rows must stay in rising kelvin order, because the search in CTtoxyV depends on it. x falls by
// 0.01 per row, from 0.66 at row 0 to 0.30 at the last row.
const LocusPoint locus[] = {
  { 948, 0.33782873820708 },  { 1019, 0.34682388376817 }, { 1091, 0.35545575770743 },
  { 1163, 0.363532872245 },   { 1237, 0.37121206756052 }, { 1312, 0.3783231961107 },
  { 1388, 0.38482574553216 }, { 1466, 0.39076326126528 }, { 1545, 0.3960294879795 },
  { 1626, 0.4006725798349 },  { 1708, 0.40462758231674 }, { 1793, 0.40798078933257 },
  { 1880, 0.41068017199236 }, { 1969, 0.41273637414613 }, { 2061, 0.41418105044123 },
  { 2157, 0.41502718841801 }, { 2256, 0.41527448264726 }, { 2359, 0.41494487494675 },
  { 2466, 0.41405903487263 }, { 2579, 0.41261744057645 }, { 2698, 0.41063633036979 },
  { 2823, 0.4081448682343 },  { 2957, 0.40511150919122 }, { 3099, 0.40159310586449 },
  { 3252, 0.39755898609813 }, { 3417, 0.39303263395499 }, { 3597, 0.3879933218152 },
  { 3793, 0.38248898245784 }, { 4010, 0.37647311389569 }, { 4251, 0.36997922346483 },
  { 4522, 0.3629913157245 },  { 4831, 0.3554900755142 },  { 5189, 0.34745303570846 },
  { 5609, 0.33890583227018 }, { 6113, 0.32982098812739 }, { 6735, 0.32016657303155 },
  { 7530, 0.30991572591376 },
};
// 37 rows; derived from the array so that rows can be added without changing the count by hand.
const int locusRows = sizeof(locus) / sizeof(locus[0]);

// Used as both x and y by CTtoxyV for temperatures outside the table.
const double whiteChromaticity = 0.33;
// Floor for y in xyVtoXYZ, which divides by y.
const double minChromaticityY = 0.01;
// XYZtoRGB raises linear components to 1/gamma.
const double gamma = 2.2;

void scaleRow(Row3& row, double factor)
{
  for (double& v : row) v *= factor;
}

/// row -= factor * pivotRow
void subtractScaledRow(Row3& row, const Row3& pivotRow, double factor)
{
  for (int c = 0; c < 3; c++) row[c] -= factor * pivotRow[c];
}

} // namespace

// Indices must lie in 0..2. Swapping a row with itself leaves the matrix as it was.
bool swapRows3x3(int rowA, int rowB, Matrix3x3& matrix)
{
  std::swap(matrix[rowA], matrix[rowB]);
  return true;
}

bool copyMatrix3x3(const Matrix3x3& from, Matrix3x3& to)
{
  to = from;
  return true;
}

// Gauss-Jordan elimination. Every row operation is applied both to the working copy m and to
// inverse, which starts as the identity, so when m has been reduced to the identity, inverse holds
// the inverse. On a false return, inverse holds a partial result.
bool invertMatrix3x3(const Matrix3x3& matrix, Matrix3x3& inverse)
{
  Matrix3x3 m;
  copyMatrix3x3(matrix, m);
  inverse = { { { 1, 0, 0 }, { 0, 1, 0 }, { 0, 0, 1 } } };
  int r = 0;
  int c = 0;
  // Each pass settles one column. r and c advance together, so at most three passes run.
  while (r < 3 && c < 3) {
    int k = r;
    while (k < 3 && m[k][c] == 0) k++;
    // Only an exact 0 counts as a missing pivot.
    if (k == 3) {
      // no pivot in this column: a singular matrix, whatever the remaining columns hold
      return false;
    }
    // The swap is mirrored in inverse to keep both in step. For rows {0,2,0}, {0,0,4}, {1,0,0},
    // column 0 finds its pivot in row 2 and moves it to the top. Column 1 then swaps up the 2.
    // Scaling by 1/2 and 1/4 leaves inverse as {0,0,1}, {0.5,0,0}, {0,0.25,0}.
    swapRows3x3(k, r, m);
    swapRows3x3(k, r, inverse);
    double pivot = m[r][c];
    // Makes the pivot exactly 1, so the factor read below for each other row is the amount to
    // subtract.
    scaleRow(m[r], 1 / pivot);
    scaleRow(inverse[r], 1 / pivot);
    for (int other = 0; other < 3; other++) {
      if (other == r) continue;
      // Read before the subtraction; afterwards the other row holds 0 in column c.
      double factor = m[other][c];
      subtractScaledRow(m[other], m[r], factor);
      subtractScaledRow(inverse[other], inverse[r], factor);
    }
    r++;
    c++;
  }
  return true;
}

// Builds the result in a temporary before assigning it, so out may be the same array as in.
bool mult3x3(const Matrix3x3& matrix, const Row3& in, Row3& out)
{
  Row3 result;
  for (int r = 0; r < 3; r++) {
    result[r] = matrix[r][0] * in[0] + matrix[r][1] * in[1] + matrix[r][2] * in[2];
  }
  out = result;
  return true;
}

bool XYZtoRGB(const Matrix3x3& calibration, const Row3& XYZ, Row3& RGB)
{
  Matrix3x3 inverse;
  if (!invertMatrix3x3(calibration, inverse)) return false;
  Row3 linear;
  mult3x3(inverse, XYZ, linear);
  // A non-positive linear component becomes 0, because pow of a negative base with exponent 1/2.2
  // gives NaN. For example, a linear 0.25 becomes about 0.5325.
  for (int i = 0; i < 3; i++) RGB[i] = linear[i] > 0 ? std::pow(linear[i], 1 / gamma) : 0;
  return true;
}

// x = X/sum and y = Y/sum, while V keeps Y itself. For example, (0.3, 0.5, 0.2) has sum 1 and
// gives (0.3, 0.5, 0.5).
bool XYZtoxyV(const Row3& XYZ, Row3& xyV)
{
  double sum = XYZ[0] + XYZ[1] + XYZ[2];
  // Black would divide by zero; it gives all zeros instead.
  if (sum == 0) {
    xyV = { 0, 0, 0 };
    return true;
  }
  xyV = { XYZ[0] / sum, XYZ[1] / sum, XYZ[1] };
  return true;
}

// Inverse of XYZtoxyV: X = x·V/y, Y = V, Z = (1 − x − y)·V/y.
bool xyVtoXYZ(const Row3& xyV, Row3& XYZ)
{
  double x = xyV[0];
  // With x 0.3, V 1 and y 0 or below, y becomes 0.01, giving X 30, Y 1 and Z (1 − 0.3 − 0.01)/0.01
  // = 69.
  double y = std::max(xyV[1], minChromaticityY);
  double V = xyV[2];
  XYZ = { x * V / y, V, (1 - x - y) * V / y };
  return true;
}

bool RGBtoHSV(const Row3& RGB, Row3& HSV)
{
  int maxIndex = 0;
  // A strict comparison lets ties keep the lower index. Yellow (1, 1, 0) therefore picks red and
  // gets hue 60·(1 − 0)/1 = 60.
  for (int i = 1; i < 3; i++) {
    if (RGB[i] > RGB[maxIndex]) maxIndex = i;
  }
  double max = RGB[maxIndex];
  double min = std::min({ RGB[0], RGB[1], RGB[2] });
  double range = max - min;
  double hue = 0;
  if (range != 0) {
    switch (maxIndex) {
      // Red as the maximum gives −60..60. Magenta (1, 0, 1) gives −60 here, which wrappedHue turns
      // into 300.
      case 0: hue = 60 * ((RGB[1] - RGB[2]) / range); break;
      case 1: hue = 60 * ((RGB[2] - RGB[0]) / range + 2); break;
      default: hue = 60 * ((RGB[0] - RGB[1]) / range + 4); break;
    }
  }
  // Saturation is range/max. Black (max 0) gets saturation 0 instead of dividing by zero, and grey
  // (range 0) keeps hue 0.
  HSV = { wrappedHue(hue), max == 0 ? 0 : range / max, max };
  return true;
}

bool HSVtoRGB(const Row3& HSV, Row3& RGB)
{
  // a hue of 360 (or any outside the circle) would give a sector 6 and components beyond 1
  double hue = wrappedHue(HSV[0]);
  double S = HSV[1];
  double V = HSV[2];
  // After wrapping, the hue lies in 0..<360, so the sector is 0..5 and picks the 60° arc.
  int sector = std::min(5, static_cast<int>(std::floor(hue / 60)));
  // f is the position within the sector, 0..<1. For hue 30: sector 0, f 0.5, and with S = V = 1, p
  // = 0 and t = 0.5, giving (1, 0.5, 0).
  double f = hue / 60 - sector;
  // p is the smallest component; q falls and t rises with f across the sector.
  double p = V * (1 - S);
  double q = V * (1 - S * f);
  double t = V * (1 - S * (1 - f));
  switch (sector) {
    case 1: RGB = { q, V, p }; break;
    case 2: RGB = { p, V, t }; break;
    case 3: RGB = { p, q, V }; break;
    case 4: RGB = { t, p, V }; break;
    case 5: RGB = { V, p, q }; break;
    default: RGB = { V, t, p }; break;   // sector 0
  }
  return true;
}

// The RGB from HSVtoRGB goes into the calibration as linear, with no gamma.
bool HSVtoxyV(const Row3& HSV, Row3& xyV)
{
  Row3 RGB;
  Row3 XYZ;
  HSVtoRGB(HSV, RGB);
  mult3x3(sRGB_d65_calibration, RGB, XYZ);
  return XYZtoxyV(XYZ, xyV);
}

// Can fail only if the calibration cannot be inverted.
bool xyVtoHSV(const Row3& xyV, Row3& HSV)
{
  Row3 XYZ;
  Row3 RGB;
  xyVtoXYZ(xyV, XYZ);
  if (!XYZtoRGB(sRGB_d65_calibration, XYZ, RGB)) return false;
  return RGBtoHSV(RGB, HSV);
}

// A mired value m is 1,000,000/m kelvin. Zero or negative values give 0 K, which lies below the
// table.
bool CTtoxyV(double mired, Row3& xyV)
{
  double kelvin = mired > 0 ? 1000000 / mired : 0;
  xyV[2] = 1;
  // Written as a negation so that a NaN kelvin, for which every comparison is false, also falls
  // back to white. The last row's own temperature counts as outside.
  if (!(kelvin >= locus[0].kelvin && kelvin < locus[locusRows - 1].kelvin)) {
    xyV[0] = whiteChromaticity;
    xyV[1] = whiteChromaticity;
    return true;
  }
  // Stops at the first row above kelvin, or at the last row.
  int i = 1;
  while (i < locusRows - 1 && locus[i].kelvin <= kelvin) i++;
  // For 5000 K: i = 32 (row 31 holds 4831, row 32 holds 5189), t = 169/358 ≈ 0.472. So x = 0.66 −
  // 0.31 − 0.00472 ≈ 0.34528, and y is interpolated the same way.
  double t = (kelvin - locus[i - 1].kelvin) / (locus[i].kelvin - locus[i - 1].kelvin);
  xyV[0] = 0.66 - (i - 1) / 100.0 - t / 100;
  xyV[1] = locus[i - 1].y + (locus[i].y - locus[i - 1].y) * t;
  return true;
}

// Ignores y and V. Only the lower end is clamped, so x above 0.65 gives more than 1000. For x =
// 0.465: 0.185/0.37·900 + 100 = 550.
bool xyVtoCT(const Row3& xyV, double& mired)
{
  mired = (std::max(xyV[0] - 0.28, 0.0) / 0.37) * 900 + 100;
  return true;
}

} // namespace ruk
