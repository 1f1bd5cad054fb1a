#pragma once

#include <string>

#include "rukutils/colour_conversions.hpp"
#include "rukvdc/vdc_common/behaviours/lights/color_light_behaviour.hpp"

namespace ruk {

class RGBColorLightBehaviour;
using RGBColorLightBehaviourPtr = boost::intrusive_ptr<RGBColorLightBehaviour>;

/// A colour light whose hardware mixes red, green and blue (optionally with white and amber, or a
/// cold-white and warm-white pair): converts the channel values into emitter levels and hardware
/// levels back into channel values. The RGB-to-XYZ calibration of the emitters is a setting (table
/// "RGBLightSettings").
class RGBColorLightBehaviour : public ColorLightBehaviour
{
  typedef ColorLightBehaviour inherited;

public:
  RGBColorLightBehaviour(Device& device, bool ctOnly);

  const Matrix3x3& getCalibration() const { return calibration; }

  // ---- output side, from the values reached in running transitions; every level lies in 0..max

  void getRGB(double& red, double& green, double& blue, double max, bool noBrightness);
  void getRGBW(double& red, double& green, double& blue, double& white, double max, bool noBrightness);
  void getRGBWA(double& red, double& green, double& blue, double& white, double& amber, double max,
    bool noBrightness);
  void getCWWW(double& coldWhite, double& warmWhite, double max);

  // ---- input side: each leaves the light in hue and saturation mode, except setCWWW

  void setRGB(double red, double green, double blue, double max);
  void setRGBW(double red, double green, double blue, double white, double max);
  void setRGBWA(double red, double green, double blue, double white, double amber, double max);
  void setCWWW(double coldWhite, double warmWhite, double max);

  // ---- emitter components (colours 0..1)

  /// Below 0 counts as 0; scaled to max and limited to it.
  static double componentToOutput(double value, double max);
  /// Takes as much of the emitter colour out of red, green and blue as they hold (at most 1), scales
  /// the rest up again and returns the amount.
  static double extractComponentFromRGB(const Row3& component, double& red, double& green, double& blue);
  /// Adds the amount of the emitter colour, scaled down again when a colour exceeds 1.
  static void addComponentToRGB(const Row3& component, double& red, double& green, double& blue, double amount);

  // ---- ColorLightBehaviour

  std::string displayTypeName() const override { return "RGBLight"; }
  int settingsCount() const override;
  PropertyDescriptorPtr settingsAt(int index, PropertyDescriptorPtr parentDescriptor) override;
  bool accessValue(PropertyAccessMode mode, const ApiValuePtr& propValue,
    const PropertyDescriptorPtr& descriptor) override;

  // ---- persistence (table "RGBLightSettings")

  const char* sqlTableName() override;
  size_t fieldCount() override;
  const ColumnSpec* fieldAt(size_t index) override;
  void readRow(sqlite3pp::query::iterator& row, int& index, uint64_t* commonFlags) override;
  void bindRow(sqlite3pp::statement& statement, int& index, const char* parentIdentifier,
    uint64_t commonFlags) override;

private:
  /// Through the calibration; a calibration that cannot be inverted gives way to the sRGB one.
  void XYZtoCalibratedRGB(const Row3& XYZ, Row3& RGB);
  /// Hue, saturation and brightness from red, green and blue (0..1).
  void syncFromRGB(const Row3& RGB);

  Matrix3x3 calibration;              // stored; rows X, Y, Z, columns red, green, blue
  Row3 whiteRGB = {0.35, 0.35, 0.35}; // colour of the white emitter
  Row3 amberRGB = {0.5, 0.375, 0};    // colour of the amber emitter
};

} // namespace ruk
