#pragma once

#include <cstddef>
#include <string>
#include <utility>

#include "rukutils/error.hpp"
#include "rukutils/main_loop.hpp"
#include "rukutils/persistent_params.hpp"
#include "rukvdc/vdc_common/property/property_container.hpp"

namespace ruk {

class Device;

/// What a behaviour is; the device files it by this.
enum BehaviourType : int {
  behaviourUndefined = 0,
  behaviourButton = 1,
  behaviourBinaryInput = 2,
  behaviourSensor = 3,
  behaviourOutput = 4,
  behaviourActionOutput = 5
};

/// The property group a behaviour or channel is shown in, by the field key of the device's container
/// row through which it is reached.
enum : size_t {
  descriptionsGroupKey = 1000,
  settingsGroupKey = 2000,
  statesGroupKey = 3000
};

/// The rows a behaviour class shows in one property group behind the common rows: one of its static
/// tables, or none.
struct BehaviourRows
{
  const PropertyTableRow* rows = nullptr;   // not owned; a static table
  int count = 0;

  BehaviourRows() = default;
  template <size_t N>
  BehaviourRows(const PropertyTableRow (&table)[N]) : rows(table), count(static_cast<int>(N)) {}
  /// Null outside the table.
  PropertyDescriptorPtr at(int index, PropertyDescriptorPtr parentDescriptor) const;
};

class KvBehaviour;
using KvBehaviourPtr = boost::intrusive_ptr<KvBehaviour>;

/// Base of every behaviour a device carries (button inputs, binary inputs, sensors, outputs): its
/// place in the device's property tree in three groups (description, settings, state) with the common
/// rows, one settings row in the parameter store keyed by device and index, and the push of its state.
class KvBehaviour : public PropertyContainer, public PersistentParams
{
  typedef PropertyContainer inherited;
  friend class Device;   // gives the behaviour its index and its unique id when adding it

public:
  /// A class with rows of its own hands its tables of the three groups here; the base shows them.
  KvBehaviour(Device& device, const std::string& behaviourId, BehaviourRows descriptionRows = BehaviourRows(),
    BehaviourRows settingsRows = BehaviourRows(), BehaviourRows stateRows = BehaviourRows());
  ~KvBehaviour() override;

  Device& getDevice() const { return device; }
  /// The hardware name, or the behaviour id while none is set.
  std::string getHardwareName() const;
  void setHardwareName(const std::string& name) { hardwareName = name; }
  size_t getIndex() const { return index; }
  const std::string& getBehaviourId() const { return behaviourId; }
  const char* getTypeName() const;
  /// The key of the behaviour in the device's containers and in pushes: the id from API version 3
  /// on (when there is one), else the index.
  std::string getApiId(int apiVersion) const;
  /// Parent identifier of the settings row: "<device kVUID>_<index>".
  std::string getDbKey() const;
  int getHardwareError() const { return hardwareError; }
  MicroSeconds getHardwareErrorUpdated() const { return hardwareErrorUpdated; }
  /// Stores a changed error, stamps the time and pushes the state.
  void setHardwareError(int errorCode);

  /// Each logs its own failure; a failed save leaves the row dirty for the next one.
  ErrorPtr load();
  [[nodiscard]] ErrorPtr save();
  ErrorPtr forget();

  /// Pushes the behaviour's state properties to the vkVM; false without session.
  bool pushBehaviourState();

  // ---- what subclasses define or refine

  /// The value of "x-ruk-behaviourType".
  virtual const char* behaviourTypeIdentifier() const { return getTypeName(); }
  virtual void setGroup(int group) { (void)group; }
  virtual bool hasDefinedState() const { return false; }
  /// Short text of the present value, for the device's status text.
  virtual std::string getStatusText() const { return ""; }
  /// Multi-line text for logs.
  virtual std::string description() const;
  /// One word naming the behaviour in texts.
  virtual std::string displayTypeName() const { return getTypeName(); }
  virtual BehaviourType getType() const = 0;
  /// The id the device gives the behaviour when it has none.
  virtual std::string getAutoId() const { return getTypeName(); }
  /// Base: the tables handed to the constructor. A level that adds rows to its base's chains them.
  virtual int descriptionCount() const { return ownDescriptionRows.count; }
  virtual PropertyDescriptorPtr descriptionAt(int index, PropertyDescriptorPtr parentDescriptor);
  virtual int settingsCount() const { return ownSettingsRows.count; }
  virtual PropertyDescriptorPtr settingsAt(int index, PropertyDescriptorPtr parentDescriptor);
  virtual int stateCount() const { return ownStateRows.count; }
  virtual PropertyDescriptorPtr stateAt(int index, PropertyDescriptorPtr parentDescriptor);

  // ---- property container

  int propertyCount(int domain, const PropertyDescriptorPtr& parentDescriptor) override;
  PropertyDescriptorPtr descriptorAt(int propIndex, int domain, const PropertyDescriptorPtr& parentDescriptor) override;
  bool accessValue(PropertyAccessMode mode, const ApiValuePtr& propValue,
    const PropertyDescriptorPtr& descriptor) override;

protected:
  /// Stores a push interval written in seconds (marking the settings dirty when it changes);
  /// negative and non-finite ones are refused.
  bool writeInterval(MicroSeconds& interval, double seconds);

  /// The name under which an input behaviour is a value source: the device's name (or, without one,
  /// its shortened kVUID), ": " and the hardware name.
  std::string valueSourceName() const;

  /// The group that parentDescriptor opens: the field key of the list row when it is a list
  /// element, else its own field key.
  static size_t groupOf(const PropertyDescriptorPtr& parentDescriptor);

  Device& device;                     // owner; not owned
  size_t index = 0;                   // position in the device's list of its type
  std::string behaviourId;            // may be empty until the device fills in getAutoId
  std::string hardwareName;           // empty: getHardwareName answers behaviourId
  int hardwareError = 0;              // 0: none
  MicroSeconds hardwareErrorUpdated = 0;   // when hardwareError last changed; 0: never

private:
  int groupCount(size_t group) const;

  BehaviourRows ownDescriptionRows;   // the class's own rows behind the common ones, per group
  BehaviourRows ownSettingsRows;
  BehaviourRows ownStateRows;
};

} // namespace ruk
