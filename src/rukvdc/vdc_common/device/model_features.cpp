/*
 * Maps a ModelFeature number to its property name through a table indexed by the enum value. The
 * table's order must therefore match the enum's declaration order.
 */
#include "rukvdc/vdc_common/device/model_features.hpp"

namespace ruk {

namespace {

// The table is sized by numModelFeatures and holds one name per enumerator, in declaration order.
// A feature added to the enum needs its name at the same position here.
const char* const featureNames[numModelFeatures] = {
  "dontcare", "blink", "ledauto", "leddark", "transt", "outmode", "outmodeswitch", "outmodegeneric",
  "outvalue8", "pushbutton", "pushbdevice", "pushbsensor", "pushbarea", "pushbadvanced", "pushbcombined",
  "shadeprops", "shadeposition", "motiontimefins", "optypeconfig", "shadebladeang", "highlevel",
  "consumption", "jokerconfig", "akmsensor", "akminput", "akmdelay", "twowayconfig", "outputchannels",
  "heatinggroup", "heatingoutmode", "heatingprops", "pwmvalue", "valvetype", "extradimmer", "umvrelay",
  "blinkconfig", "umroutmode", "fcu", "extendedvalvetypes"
};

} // namespace

const char* modelFeatureName(int feature)
{
  // Negative numbers and numModelFeatures itself lie outside the table, so they give null instead
  // of an index past its end.
  if (feature < 0 || feature >= numModelFeatures) return nullptr;
  return featureNames[feature];
}

} // namespace ruk
