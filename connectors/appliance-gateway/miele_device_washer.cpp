/*
 * Describes the washing machine to the shared appliance base class. One table maps the gateway's
 * program-phase codes onto phase labels, and another maps program ids onto two name texts each.
 * Both tables go, with the washer's actions, events and features, into a kind record that is
 * handed to the base constructor. configureDevice adds the target temperature and spin speed
 * properties and then runs the base configuration. handleStateValue consumes the two washer keys
 * itself while the device is ready, invalidates both properties whenever it is not, and passes
 * every other key on to the base handler.
 */
#include "miele_device_washer.hpp"

namespace ruk {

namespace {

// Unit codes used only as arguments to addNumericProperty below; their values are taken as they
// stand.
constexpr UnitCode unitCelsius = 0x0A0E;
constexpr UnitCode unitNone = 0x0A01;

// the "ProgramPhase" state's labels, value = position
const char* const washerPhaseLabels[] = {"PhasePreWash", "PhaseSoak", "PhaseWashing", "PhaseRinse", "PhaseRinseHold",
  "PhaseSpin", "PhaseDone"};

// Several phase codes share one label, so the mapping is many-to-one: 257 and 259 both give
// PhasePreWash, 263 to 265 all give PhaseWashing, and 267 and 268 both give PhaseDone. Every label
// used here appears in washerPhaseLabels.
const PhaseCodeRow washerPhaseCodes[] = {
  {257, "PhasePreWash"},
  {258, "PhaseSoak"},
  {259, "PhasePreWash"},
  {260, "PhaseWashing"},
  {261, "PhaseRinse"},
  {262, "PhaseRinseHold"},
  {263, "PhaseWashing"},
  {264, "PhaseWashing"},
  {265, "PhaseWashing"},
  {266, "PhaseSpin"},
  {267, "PhaseDone"},
  {268, "PhaseDone"},
};

// One row per program id, with two name texts each. Ids are not contiguous (12, 25, 26 and 36 have
// no row), and many ids share the same texts: 1, 2 and 51 are all "Cottons", and 138 to 145 are
// all "Condition Mops".
const ProgramNameRow washerPrograms[] = {
  {1, "Cottons", "Baumwolle"},
  {2, "Cottons", "Baumwolle"},
  {3, "Minimum Iron", "Pflegeleicht"},
  {4, "Delicates", "Feinwäsche"},
  {5, "Synthetics", "Synthetic"},
  {6, "Automatic Plus", "Automatic plus"},
  {7, "Express 20", "Express 20"},
  {8, "Woolens", "Wolle"},
  {9, "Silks", "Seide"},
  {10, "Thermal Disinfection", "Thermische Desinfektion"},
  {11, "Chemo thermal disin. 10 min", "Chemo-Thermische Des. 10 min"},
  {13, "Pads", "Pads"},
  {14, "Hygiene", "Hygiene"},
  {15, "Undergarment Sanitization high", "Sluice"},
  {16, "Undergarment Sanitization low", "Sluice Sensitiv"},
  {17, "Starch", "Stärken"},
  {18, "Separate Rinse", "Nur Spülen"},
  {19, "Drain", "Pumpen"},
  {20, "Spin", "Schleudern"},
  {21, "Drain/Spin", "Pumpen/Schleudern"},
  {22, "Curtains", "Gardinen"},
  {23, "Shirts", "Oberhemden"},
  {24, "Denim / Jeans", "Jeans"},
  {27, "Proofing", "Imprägnieren"},
  {28, "Sneakers", "Sportschuhe"},
  {29, "Sportswear", "Sportwäsche"},
  {30, "Cloth Diapers", "Synthetic"},
  {31, "Automatic Plus", "Automatic plus"},
  {32, "Kids' Sleeping Bags", "Kinderschlafsäcke"},
  {33, "Table Linens", "Tischwäsche"},
  {34, "Kitchen Linen", "Küchenwäsche"},
  {35, "Baby Towelling", "Baby Frottier"},
  {37, "Outerwear", "Outdoor"},
  {38, "Short", "Kurz"},
  {39, "Pillows", "Kopfkissen"},
  {40, "Special Programs 1", "Sonderprogramme 1"},
  {41, "Special Programs 2", "Sonderprogramme 2"},
  {42, "Special Programs 3", "Sonderprogramme 3"},
  {43, "Intensive wash", "Intensiv Waschen"},
  {44, "Towels", "Handtücher"},
  {45, "Cool Air", "Lüften kalt"},
  {46, "Warm Air", "Lüften warm"},
  {47, "Gentle Smoothing", "Schonglätten"},
  {49, "Express", "Express"},
  {50, "Dark Garments", "Dunkle Wäsche"},
  {51, "Cottons", "Baumwolle"},
  {52, "Rinse / Starch", "Spülen / Stärken"},
  {53, "First Wash", "Neue Textilien"},
  {54, "Chemo thermal disin.20 min", "Chemo-Therm. Des. 20 min"},
  {55, "Soak", "Einweichen"},
  {57, "Stains", "Flecken"},
  {60, "Chemo thermal disin. 30 min", "Chemo-Therm. Des. 30 min"},
  {61, "Bed Linens", "Bettwäsche"},
  {62, "Flour", "Mehlverschmutzung"},
  {63, "Flour+", "Mehlverschmutzung+"},
  {64, "Grease and Fat", "Fettverschmutzung"},
  {65, "Grease and Fat+", "Fettverschmutzung+"},
  {66, "Towels+", "Handtücher+"},
  {67, "Capes", "Umhänge"},
  {68, "MRSA Plus", "MRSA plus"},
  {69, "Cottons Hygiene", "Baumwolle Hygiene"},
  {70, "Minimum Tron Hygiene", "Pflegeleicht Hygiene"},
  {75, "Steam Care", "Finish Dampf"},
  {76, "Refresh", "Auffrischen"},
  {77, "Sneakers", "Sportschuhe"},
  {78, "Soft Toys", "Kuscheltiere"},
  {79, "Standard", "Standard"},
  {80, "Standard Plus", "Standard plus"},
  {81, "Thermal Disinfection 10 min", "Thermische Desinfektion 10 min"},
  {82, "Chemo thermal disin. 20 min", "Chemo-Therm. Des. 20 min"},
  {83, "Chemo thermal disin. 25 min", "Chemo-Therm. Des. 25 min"},
  {84, "Hygiene Disinfection 20 min", "Hygiene Desinfektion 20 min"},
  {85, "Hygiene Disinfection 20 min", "Hygiene Desinfektion 20 min"},
  {86, "Hygiene Disinfection 10 min", "Hygiene Desinfektion 10 min"},
  {87, "Hygiene Disinfection 15 min", "Hygiene Desinfektion 15 min"},
  {88, "Wash Cloths", "Tücher waschen"},
  {89, "Intensive", "Intensiv"},
  {90, "New Mops", "Mopp neu"},
  {91, "Clean Machine", "Maschine reinigen"},
  {92, "Intensive +", "Intensiv plus"},
  {93, "Indoor Sportswear", "Sport Indoor"},
  {94, "Outdoor Sportswear", "Sport Outdoor"},
  {95, "Down Comforters", "Federbetten"},
  {96, "Synthetic Comforters", "Synthetikbett"},
  {97, "Wool Comforters", "Naturhaarbett"},
  {98, "Undergarment Sanitization", "Fäkalwäsche"},
  {99, "Workwear", "Arbeitskleidung"},
  {100, "Workwear+", "Arbeitskleidung+"},
  {101, "Mops", "Mopp"},
  {102, "Mops Chemo thermal 10 min", "Mopp Chemothermisch 10 min"},
  {103, "Mops Chemo thermal 20 min", "Mopp Chemothermisch 20 min"},
  {104, "Mops Chemo thermal 30 min", "Mopp Chemothermisch 30 min"},
  {105, "Mops High Temp. 15 min", "Mopp thermisch 15min"},
  {106, "Finish Cloths", "Tücher ausrüsten"},
  {107, "Cloths + Finish", "Tücher +ausrüsten"},
  {108, "Greasy Cloths", "Fetttücher"},
  {109, "Masks 10 min", "Masken 10 min"},
  {110, "Masks 20 min", "Masken 20 min"},
  {111, "Masks 30 min", "Masken 30 min"},
  {112, "Protective clothing", "Schutzkleidung"},
  {113, "Protective clothing + proof", "Schutzkleidung + imprägnieren"},
  {114, "Proof protective clothing", "Schutzkleidung imprägnieren"},
  {115, "WetCare Sensitive", "WetCare sensitiv"},
  {116, "WetCare Silks", "WetCare Seide"},
  {117, "WetCare Intensive", "WetCare intensiv"},
  {118, "Horse Blankets", "Pferdedecken"},
  {119, "Wool Horse Blankets", "Pferdedecken Wolle"},
  {120, "Special Programs 4", "Sonderprogramme 4"},
  {121, "Special Programs 5", "Sonderprogramme 5"},
  {122, "Express 20", "Express 20"},
  {123, "Darks / Denim", "Dunkles / Jeans"},
  {124, "Kids' Quick Wash", "Kids Mini"},
  {125, "Baby Wear", "Baby Sensitiv"},
  {126, "Quick Wash", "Mini"},
  {127, "Baby Towelling", "Baby Frottier"},
  {128, "Bathrobes", "Bademäntel"},
  {129, "Down Filled Items", "Daunen"},
  {130, "Toy Building Blocks", "Spielsteine"},
  {131, "Lingerie", "Dessous"},
  {132, "Condition Mops", "Mopp ausrüsten"},
  {133, "Cottons Eco", "Baumwolle Eco"},
  {134, "Cottons Eco Plus", "Baumwolle Eco plus"},
  {135, "Minimum Iron Eco", "Pflegeleicht Eco"},
  {136, "Hard Objects", "Hartteile"},
  {137, "Delicate Curtains", "Gardinen Fein"},
  {138, "Condition Mops", "Mopp ausrüsten"},
  {139, "Condition Mops", "Mopp ausrüsten"},
  {140, "Condition Mops", "Mopp ausrüsten"},
  {141, "Condition Mops", "Mopp ausrüsten"},
  {142, "Condition Mops", "Mopp ausrüsten"},
  {143, "Condition Mops", "Mopp ausrüsten"},
  {144, "Condition Mops", "Mopp ausrüsten"},
  {145, "Condition Mops", "Mopp ausrüsten"},
  {146, "QuickPowerWash", "QuickPowerWash"},
  {147, "Woolens / Silks", "Wolle / Seide"},
  {148, "Refresh", "Auffrischen"},
  {149, "Steam Care", "Finish Dampf"},
  {150, "QuickPower", "QuickPower"},
  {151, "Express", "Express"},
  {152, "Set-up", "Erstinbetriebnahme"},
};

// Everything washer-specific that the base class works from. The action, event and feature sets
// are bit flags joined with |, and the last three fields are the tables above.
const MieleApplianceKind washerKind = {
  "Creating Miele washer",
  "miele_washer",
  "std.ActionStop",                   // scene 76
  actionStart | actionStop | actionDelayedStart,
  eventFailure | eventFinished | eventStarted,
  featureProgramId | featureRemainingTime | featureDoorState | featureStartTime,
  washerPhaseLabels,
  washerPhaseCodes,
  washerPrograms,
};

} // namespace


// The only step of its own is passing washerKind, so the base class builds this device from the
// washer's tables and flags.
MieleDeviceWasher::MieleDeviceWasher(Vdc* vdc, MieleDeviceProperties properties) :
  inherited(vdc, properties, washerKind)
{}


// Both properties are added before the base configuration runs, so they already exist when
// inherited::configureDevice is called.
bool MieleDeviceWasher::configureDevice()
{
  // the range is that of hundredths of a degree, though the value is in whole degrees
  targetTemperatureProperty = addNumericProperty("TargetTemperature", unitCelsius, -27315, 32767);
  // Spin speed is accepted as a plain number from 0 to 1600.
  spinSpeedProperty = addNumericProperty("SpinSpeed", unitNone, 0, 1600);
  // The result of the base configuration is the result of this method.
  return inherited::configureDevice();
}


// Keys are routed in order: readiness first, then the two washer keys, then everything else to the
// base class.
void MieleDeviceWasher::handleStateValue(const std::string& key, JsonObjectPtr value)
{
  // While the device is not ready, both properties are invalidated for any key. There is no return
  // here, so the same key still reaches the base handler below.
  if (!isReady()) {
    invalidateProperty(targetTemperatureProperty, "Device not ready: invalidating the Target Temperature.");
    invalidateProperty(spinSpeedProperty, "Device not ready: invalidating the Spin Speed.");
  }
  else if (key == "TargetTemperature") {
    // Returning here means the base handler never sees "TargetTemperature" while the device is
    // ready.
    updateWholeDegrees(targetTemperatureProperty, value, "New Target temperature value: '%d'");
    return;
  }
  else if (key == "SpinningSpeed") {
    // Taken as a plain number, unlike the temperature, which goes through updateWholeDegrees.
    updateNumber(spinSpeedProperty, value, "New Spinning Speed value: '%s'");
    return;
  }
  // the program phase and the shared keys; while not ready, every key invalidates the phase too
  inherited::handleStateValue(key, value);
}

} // namespace ruk
