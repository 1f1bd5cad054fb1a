#pragma once

#include <cstdint>
#include <string>

#include "rukutils/main_loop.hpp"
#include "rukvdc/vdc_common/behaviours/kv_behaviour.hpp"
#include "rukvdc/vdc_common/behaviours/output_behaviour.hpp"
#include "rukvdc/vdc_common/host/value_source.hpp"

namespace ruk {

/// What a binary input detects (presence, smoke, window contact...); 0 is generic.
using BinaryInputType = int;
enum : int {
  binaryInputGeneric = 0,
  binaryInputWindowHandle = 15   // the one type with three states: closed, open, tilted
};

class BinaryInputBehaviour;
using BinaryInputBehaviourPtr = boost::intrusive_ptr<BinaryInputBehaviour>;

/// A two- or three-valued contact or detector of a device. The device class reports each reading;
/// the behaviour keeps the state, pushes it to the vkVM within its rate limits, forgets it when an
/// expected alive sign does not come, and offers it to others as a value source. Settings live in
/// the table "BinaryInputSettings".
class BinaryInputBehaviour : public KvBehaviour, public ValueSource
{
  typedef KvBehaviour inherited;

public:
  BinaryInputBehaviour(Device& device, const std::string& behaviourId);
  /// Cancels the alive-sign and push timers; the value source then tells its listeners.
  ~BinaryInputBehaviour() override;

  /// The hardware description; also makes the configured type the hardware's.
  void configureInput(BinaryInputType inputType, VdcUsageHint usage, bool reportsChanges, MicroSeconds updateInterval,
    MicroSeconds aliveSignInterval);
  /// A reading from the device class; values beyond the type's range are lowered to its highest.
  void reportInputState(uint8_t state);
  /// The alive sign did not come: the state becomes undefined.
  void invalidateInputState();

  BinaryInputType getHardwareInputType() const { return hardwareInputType; }
  BinaryInputType getConfiguredInputType() const { return configuredInputType; }
  int getGroup() const { return group; }
  uint8_t getCurrentState() const { return currentState; }
  MicroSeconds getLastUpdate() const { return lastUpdate; }
  MicroSeconds getLastPush() const { return lastPush; }
  MicroSeconds getMinPushInterval() const { return minPushInterval; }
  MicroSeconds getChangesOnlyInterval() const { return changesOnlyInterval; }
  /// 2 for a window handle, else 1.
  uint8_t maxExtendedValue() const;

  // ---- KvBehaviour

  /// Not a stored change: the device class sets the group at construction.
  void setGroup(int newGroup) override { group = newGroup; }
  bool hasDefinedState() const override { return lastUpdate != 0; }
  std::string getStatusText() const override;
  std::string description() const override;
  BehaviourType getType() const override { return behaviourBinaryInput; }
  /// The name of the hardware input type.
  std::string getAutoId() const override;
  bool accessValue(PropertyAccessMode mode, const ApiValuePtr& propValue,
    const PropertyDescriptorPtr& descriptor) override;

  // ---- ValueSource

  /// The device's name (or its shortened kVUID text), ": " and the hardware name.
  std::string getSourceName() override;
  double getSourceValue() override { return currentState; }
  MicroSeconds getSourceLastUpdate() override { return lastUpdate; }
  int getSourceOpLevel() override;

  // ---- persistence (table "BinaryInputSettings")

  const char* sqlTableName() override;
  size_t fieldCount() override;
  const ColumnSpec* fieldAt(size_t index) override;
  void readRow(sqlite3pp::query::iterator& row, int& index, uint64_t* commonFlags) override;
  void bindRow(sqlite3pp::statement& statement, int& index, const char* parentIdentifier,
    uint64_t commonFlags) override;

private:
  void armInvalidator();
  /// Pushes the current state; stamps lastPush on success, logs a failure of a public device.
  void pushState(MicroSeconds now);
  /// A due push that came too soon after the last one goes out once the interval has passed.
  void deferPush(MicroSeconds now);
  bool readState(PropertyDescriptorPtr descriptor, ApiValuePtr propValue);
  bool writeSetting(PropertyDescriptorPtr descriptor, ApiValuePtr propValue);

  TimerTicket invalidatorTicket = 0;  // alive-sign timer; 0: none
  TimerTicket deferredPushTicket = 0; // push held back by the minimum interval; 0: none

  // hardware description
  BinaryInputType hardwareInputType = binaryInputGeneric;
  VdcUsageHint inputUsage = 0;
  bool reportsChanges = true;         // the hardware reports changes by itself
  MicroSeconds updateInterval = 15 * Second;   // reported only
  MicroSeconds aliveSignInterval = 0; // 0: no alive sign expected

  // settings (stored)
  int group = 8;
  BinaryInputType configuredInputType = binaryInputGeneric;
  MicroSeconds minPushInterval = 200 * MilliSecond;
  MicroSeconds changesOnlyInterval = 15 * Minute;   // an unchanged state is pushed again after this

  // state
  uint8_t currentState = 0;
  MicroSeconds lastUpdate = 0;        // 0: the state is undefined
  MicroSeconds lastPush = 0;          // last successful push; 0: never
};

} // namespace ruk
