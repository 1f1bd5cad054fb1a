#pragma once

// A single device for tests, built from a JSON description: command-scene settings, an action
// output, recording actions (TestAction) for the static and dynamic actions of the description, and
// sensors the test adds. The device's sensor levels ("sensorDescriptions", "sensorSettings",
// "sensorStates") are reached through a stand-in for as long as the device's own property tree does
// not offer them.

#include <string>

#include "rukutils/json_object.hpp"
#include "rukvdc/vdc_common/behaviours/action_output_behaviour.hpp"
#include "rukvdc/vdc_common/behaviours/sensor_behaviour.hpp"
#include "rukvdc/vdc_common/device/cmd_scene_device_settings.hpp"
#include "rukvdc/vdc_common/device/single_device.hpp"
#include "rukvdc/vdc_common/host/vdc.hpp"
#include "test_action_device.hpp"

namespace ruk {

/// The sensors of a device as the vkVM addresses them: one element per sensor, named by its API id,
/// below a row whose field key selects the sensors' description, settings or state group.
class TestSensorLevels : public PropertyContainer
{
public:
  explicit TestSensorLevels(Device& device) : device(device) {}

  static char& listKey()
  {
    static char key;
    return key;
  }

  static const PropertyTableRow (&rows())[3]
  {
    static const PropertyTableRow table[3] = {
      {"sensorDescriptions", apiValueObject | propFlagContainer, descriptionsGroupKey, &listKey()},
      {"sensorSettings", apiValueObject | propFlagContainer, settingsGroupKey, &listKey()},
      {"sensorStates", apiValueObject | propFlagContainer, statesGroupKey, &listKey()}
    };
    return table;
  }

  int propertyCount(int domain, PropertyDescriptorPtr parent) override
  {
    (void)domain;
    return parent->hasObjectKey(&listKey()) ? static_cast<int>(device.getSensors().size()) : 0;
  }

  PropertyDescriptorPtr descriptorAt(int index, int domain, PropertyDescriptorPtr parent) override
  {
    if (index < 0 || index >= propertyCount(domain, parent)) return PropertyDescriptorPtr();
    DynamicPropertyDescriptor* element = new DynamicPropertyDescriptor(parent);
    PropertyDescriptorPtr result(element);
    element->propertyName = device.getSensors()[static_cast<size_t>(index)]->getApiId(parent->getApiVersion());
    element->propertyType = apiValueObject;
    element->propertyFieldKey = static_cast<size_t>(index);
    element->propertyObjectKey = &listKey();   // the row's key: the behaviour finds its group through it
    return result;
  }

  PropertyContainerPtr subContainer(PropertyDescriptorPtr& descriptor, int& domain) override
  {
    (void)domain;
    if (!descriptor->hasObjectKey(&listKey()) || descriptor->fieldKey() >= device.getSensors().size()) {
      return PropertyContainerPtr();
    }
    return device.getSensors()[descriptor->fieldKey()];
  }

private:
  Device& device;                     // not owned
};

class TestSingleDevice;
using TestSingleDevicePtr = boost::intrusive_ptr<TestSingleDevice>;

/// A single device named `name` (its kVUID derives from it), configured from the description.
class TestSingleDevice : public SingleDevice
{
  typedef SingleDevice inherited;

public:
  TestSingleDevice(Vdc& vdc, const std::string& name, const char* descriptionJson = nullptr,
    bool enableFeatures = true) :
    SingleDevice(&vdc, enableFeatures),
    sensorLevels(new TestSensorLevels(*this))
  {
    kvUid.deriveFromName(name, vdc.getKvUid());
    setDeviceSettings(new CmdSceneDeviceSettings(*this));
    addBehaviour(new ActionOutputBehaviour(*this));
    if (descriptionJson) descriptionError = configureFromDescriptionJSON(JsonObject::parseText(descriptionJson));
  }

  bool identifyDevice(IdentifyDeviceCallback identifyCB) override
  {
    (void)identifyCB;
    return true;
  }

  std::string deviceTypeIdentifier() const override { return "testsingle"; }

  /// As if the vkVM had acknowledged the announcement.
  void markAnnounced() { announced = MainLoop::now(); }

  /// A sensor of the type, added to the device.
  SensorBehaviourPtr addSensor(SensorType type, const std::string& id = "")
  {
    SensorBehaviourPtr sensor(new SensorBehaviour(*this, id));
    sensor->configureSensor(type, 0, -40, 60, 0.1, 15 * Second, 0, 0);
    addBehaviour(sensor);
    return sensor;
  }

  TestActionPtr action(const std::string& id) const
  {
    return boost::dynamic_pointer_cast<TestAction>(deviceActions ? deviceActions->getAction(id) : DeviceActionPtr());
  }

  TestActionPtr dynamicAction(const std::string& id) const
  {
    if (!dynamicDeviceActions) return TestActionPtr();
    return boost::dynamic_pointer_cast<TestAction>(dynamicDeviceActions->getAction(id));
  }

  CmdSceneDeviceSettings& scenes() { return static_cast<CmdSceneDeviceSettings&>(*getSceneDeviceSettings()); }

  ErrorPtr actionFromJSON(DeviceActionPtr& newAction, JsonObjectPtr json, const std::string& actionId,
    const std::string& description, const std::string& category) override
  {
    (void)json;
    newAction = new TestAction(*this, actionId, description, "", category);
    return ErrorPtr();
  }

  ErrorPtr dynamicActionFromJSON(DeviceActionPtr& newAction, JsonObjectPtr json, const std::string& actionId,
    const std::string& description, const std::string& title, const std::string& category) override
  {
    (void)json;
    newAction = new TestAction(*this, actionId, description, title, category);
    return ErrorPtr();
  }

  // ---- the sensor levels' stand-in, behind the device's rows

  int propertyCount(int domain, PropertyDescriptorPtr parent) override
  {
    int count = inherited::propertyCount(domain, parent);
    if (usesSensorStandIn(domain, parent)) count += 3;
    return count;
  }

  PropertyDescriptorPtr descriptorAt(int index, int domain, PropertyDescriptorPtr parent) override
  {
    if (!usesSensorStandIn(domain, parent)) return inherited::descriptorAt(index, domain, parent);
    return chainedDescriptorAt<inherited>(this, index, domain, parent, TestSensorLevels::rows());
  }

  PropertyContainerPtr subContainer(PropertyDescriptorPtr& descriptor, int& domain) override
  {
    if (descriptor->hasObjectKey(&TestSensorLevels::listKey())) return sensorLevels;
    return inherited::subContainer(descriptor, domain);
  }

  ErrorPtr descriptionError;          // of the description given to the constructor

private:
  /// At the device's own level, unless the device's tree has its own sensor levels.
  bool usesSensorStandIn(int domain, const PropertyDescriptorPtr& parent)
  {
    if (!parent->isRootOfObject()) return false;
    int count = inherited::propertyCount(domain, parent);
    for (int i = 0; i < count; i++) {
      PropertyDescriptorPtr row = inherited::descriptorAt(i, domain, parent);
      if (row && std::string(row->name()) == "sensorStates") return false;
    }
    return true;
  }

  PropertyContainerPtr sensorLevels;  // owned
};

} // namespace ruk
