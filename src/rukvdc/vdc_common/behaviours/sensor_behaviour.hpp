#pragma once

#include <string>

#include "rukutils/main_loop.hpp"
#include "rukutils/value_units.hpp"
#include "rukvdc/vdc_common/behaviours/kv_behaviour.hpp"
#include "rukvdc/vdc_common/behaviours/output_behaviour.hpp"
#include "rukvdc/vdc_common/host/value_source.hpp"

namespace ruk {

/// The physical quantity a sensor measures; it names the sensor's automatic id and gives its unit.
enum SensorType : int {
  sensorTypeNone = 0,
  sensorTypeTemperature = 1,
  sensorTypeHumidity = 2,
  sensorTypeIlluminance = 3,
  sensorTypeSupplyVoltage = 4,
  sensorTypeCOConcentration = 5,
  sensorTypeRadonActivity = 6,
  sensorTypeGasType = 7,
  sensorTypeDust10 = 8,
  sensorTypeDust2_5 = 9,
  sensorTypeDust1 = 10,
  sensorTypeSetPoint = 11,
  sensorTypeFanSpeed = 12,
  sensorTypeWindSpeed = 13,
  sensorTypePower = 14,
  sensorTypeCurrent = 15,
  sensorTypeEnergy = 16,
  sensorTypeApparentPower = 17,
  sensorTypeAirPressure = 18,
  sensorTypeWindDirection = 19,
  sensorTypeSoundPressure = 20,
  sensorTypePrecipitation = 21,
  sensorTypeCO2Concentration = 22,
  sensorTypeGustSpeed = 23,
  sensorTypeGustDirection = 24,
  sensorTypeGeneratedPower = 25,
  sensorTypeGeneratedEnergy = 26,
  sensorTypeWaterQuantity = 27,
  sensorTypeWaterFlowRate = 28,
  sensorTypeLength = 29,
  sensorTypeMass = 30,
  sensorTypeDuration = 31,
  numSensorTypes = 32
};

class SensorBehaviour;
using SensorBehaviourPtr = boost::intrusive_ptr<SensorBehaviour>;

/// A device input that measures one quantity (temperature, humidity, CO2, pressure, wind...): the
/// connector feeds it readings; it keeps the current value with its time, decides which readings are
/// pushed to the vkVM (minimum push interval, changes-only interval), forgets the value when no
/// reading arrives within the alive-sign interval, stores its settings in "SensorSettings" and can
/// be followed as a value source.
class SensorBehaviour : public KvBehaviour, public ValueSource
{
  typedef KvBehaviour inherited;

public:
  /// An empty id becomes the type's name when the device adds the behaviour.
  SensorBehaviour(Device& device, const std::string& behaviourId);
  ~SensorBehaviour() override;

  /// The hardware description; connectors call it right after construction.
  void configureSensor(SensorType type, VdcUsageHint usage, double min, double max, double resolution,
    MicroSeconds updateInterval, MicroSeconds aliveSignInterval, MicroSeconds changesOnlyInterval = 0);
  /// Hardware name "<name>, <range> <unit symbol>".
  void setSensorNameWithRange(const char* name);

  /// A new reading; minChange below 0 means half the resolution. With push the push rules decide
  /// whether it goes to the vkVM.
  void reportSensorValue(double value, double minChange = -1, bool push = true, int contextId = -1,
    const char* contextMsg = nullptr);
  /// A raw reading: min + rawValue x resolution.
  void updateEngineeringValue(long rawValue, bool push = true, int contextId = -1, const char* contextMsg = nullptr);
  /// Pushes the sensor state unless the intervals hold it back; true when it was pushed.
  bool pushSensor(bool changed, bool alwaysPush);
  /// Forgets the value (also when the alive-sign interval passes without reading).
  void reportValueUnavailable(bool push = true);
  /// There is a value, updated less than maxAge ago.
  bool hasCurrentValue(MicroSeconds maxAge) const;

  int getGroup() const { return sensorGroup; }
  double getCurrentValue() const { return currentValue; }
  /// Monotonic time of the last reading; 0 while there is no value.
  MicroSeconds getLastUpdate() const { return lastUpdate; }
  /// Monotonic time of the last successful push; 0 before the first.
  MicroSeconds getLastPush() const { return lastPush; }
  MicroSeconds getMinPushInterval() const { return minPushInterval; }
  MicroSeconds getChangesOnlyInterval() const { return changesOnlyInterval; }
  UnitCode getSensorUnit() const;
  /// The unit symbol.
  std::string getSensorUnitText() const;
  /// "<min>..<max>" with the resolution's decimals; empty when min equals max.
  std::string getSensorRange() const;

  /// The type's name; a type without a name gets "sensortype_<number>".
  static std::string sensorTypeName(int type);
  /// The type's unit; no unit for a type beyond the table.
  static UnitCode sensorTypeUnit(int type);

  // ---- KvBehaviour

  void setGroup(int group) override { sensorGroup = group; }
  bool hasDefinedState() const override { return lastUpdate != 0; }
  std::string getStatusText() const override;
  std::string description() const override;
  BehaviourType getType() const override { return behaviourSensor; }
  std::string getAutoId() const override { return sensorTypeName(sensorType); }
  bool accessValue(PropertyAccessMode mode, const ApiValuePtr& propValue,
    const PropertyDescriptorPtr& descriptor) override;

  // ---- ValueSource

  /// "<device name>: <hardware name>"; a device without name shows its shortened kVUID text.
  std::string getSourceName() override;
  double getSourceValue() override { return currentValue; }
  MicroSeconds getSourceLastUpdate() override { return lastUpdate; }
  int getSourceOpLevel() override;

  // ---- persistence (table "SensorSettings")

  const char* sqlTableName() override;
  size_t fieldCount() override;
  const ColumnSpec* fieldAt(size_t index) override;
  void readRow(sqlite3pp::query::iterator& row, int& index, uint64_t* commonFlags) override;
  void bindRow(sqlite3pp::statement& statement, int& index, const char* parentIdentifier,
    uint64_t commonFlags) override;

private:
  /// Re-arms the alive-sign timer; none without an alive-sign interval.
  void armInvalidator();
  /// Decimals of texts, from the resolution.
  int decimals() const;

  TimerTicket invalidatorTicket = 0;  // pending alive-sign timer
  SensorType sensorType = sensorTypeNone;
  VdcUsageHint sensorUsage = 0;
  double min = 0;
  double max = 100;
  double resolution = 1;
  MicroSeconds updateInterval = 15 * Second;  // how often the hardware delivers readings
  MicroSeconds aliveSignInterval = 0;         // 0: the value never times out
  int sensorGroup = 8;                        // stored
  MicroSeconds minPushInterval = 30 * Second; // stored
  MicroSeconds changesOnlyInterval = 0;       // stored
  double currentValue = 0;
  MicroSeconds lastUpdate = 0;        // 0: no value
  MicroSeconds lastPush = 0;          // 0: never pushed
  int contextId = -1;                 // -1: none
  std::string contextMsg;
};

} // namespace ruk
