#pragma once

namespace ruk {

/// yes 1, no 0, undecided -1
using Tristate = int;
enum : int {
  tristateYes = 1,
  tristateNo = 0,
  tristateUndecided = -1
};

/// A feature of a device model as the vkVM's configuration user interface knows it. A device answers
/// each with a Tristate; its output behaviour is asked first.
enum ModelFeature : int {
  modelFeatureDontcare = 0,
  modelFeatureBlink,
  modelFeatureLedauto,
  modelFeatureLeddark,
  modelFeatureTranst,
  modelFeatureOutmode,
  modelFeatureOutmodeswitch,
  modelFeatureOutmodegeneric,
  modelFeatureOutvalue8,
  modelFeaturePushbutton,
  modelFeaturePushbdevice,
  modelFeaturePushbsensor,
  modelFeaturePushbarea,
  modelFeaturePushbadvanced,
  modelFeaturePushbcombined,
  modelFeatureShadeprops,
  modelFeatureShadeposition,
  modelFeatureMotiontimefins,
  modelFeatureOptypeconfig,
  modelFeatureShadebladeang,
  modelFeatureHighlevel,
  modelFeatureConsumption,
  modelFeatureJokerconfig,
  modelFeatureAkmsensor,
  modelFeatureAkminput,
  modelFeatureAkmdelay,
  modelFeatureTwowayconfig,
  modelFeatureOutputchannels,
  modelFeatureHeatinggroup,
  modelFeatureHeatingoutmode,
  modelFeatureHeatingprops,
  modelFeaturePwmvalue,
  modelFeatureValvetype,
  modelFeatureExtradimmer,
  modelFeatureUmvrelay,
  modelFeatureBlinkconfig,
  modelFeatureUmroutmode,
  modelFeatureFcu,
  modelFeatureExtendedvalvetypes,
  numModelFeatures
};

/// The feature's name in the property "modelFeatures"; null outside 0..numModelFeatures-1.
const char* modelFeatureName(int feature);

} // namespace ruk
