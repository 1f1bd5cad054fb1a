#pragma once

#include <array>

namespace ruk {

/// Three components: RGB (0..1 each), CIE XYZ, HSV (hue in degrees 0..<360, saturation 0..1,
/// value) or xyV (chromaticity x, y and brightness V).
using Row3 = std::array<double, 3>;
/// Row-major; as a calibration it maps linear RGB to XYZ.
using Matrix3x3 = std::array<Row3, 3>;

/// sRGB primaries with D65 white (IEC 61966-2-1): the calibration of the HSV conversions.
extern const Matrix3x3 sRGB_d65_calibration;

bool swapRows3x3(int rowA, int rowB, Matrix3x3& matrix);
bool copyMatrix3x3(const Matrix3x3& from, Matrix3x3& to);
/// Gauss-Jordan; false when the matrix is singular.
bool invertMatrix3x3(const Matrix3x3& matrix, Matrix3x3& inverse);
/// out = matrix × in
bool mult3x3(const Matrix3x3& matrix, const Row3& in, Row3& out);

/// Through the inverted calibration, then gamma 1/2.2 (components not above 0 become 0); false when
/// the calibration cannot be inverted.
bool XYZtoRGB(const Matrix3x3& calibration, const Row3& XYZ, Row3& RGB);
bool XYZtoxyV(const Row3& XYZ, Row3& xyV);
/// A y below 0.01 counts as 0.01.
bool xyVtoXYZ(const Row3& xyV, Row3& XYZ);
bool RGBtoHSV(const Row3& RGB, Row3& HSV);
/// A hue outside 0..<360 is wrapped into it (360 is red); a non-finite one counts as red.
bool HSVtoRGB(const Row3& HSV, Row3& RGB);
/// HSV to xyV applies no gamma, xyV to HSV does: the two are not exact inverses.
bool HSVtoxyV(const Row3& HSV, Row3& xyV);
bool xyVtoHSV(const Row3& xyV, Row3& HSV);

/// The point on the Planckian locus for a colour temperature in mired, interpolated between table
/// rows from 948 K to 7530 K; x = y = 0.33 outside that range; V is always 1.
bool CTtoxyV(double mired, Row3& xyV);
/// A linear estimate from x alone: 100 mired at x <= 0.28, 1000 mired at x = 0.65.
bool xyVtoCT(const Row3& xyV, double& mired);

} // namespace ruk
