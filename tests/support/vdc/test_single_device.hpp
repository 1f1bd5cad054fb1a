#pragma once

// A single device for tests, built from a JSON description: command-scene settings, an action
// output, recording actions (TestAction) for the static and dynamic actions of the description, and
// sensors the test adds.

#include <string>

#include "rukutils/json_object.hpp"
#include "rukvdc/vdc_common/behaviours/action_output_behaviour.hpp"
#include "rukvdc/vdc_common/behaviours/sensor_behaviour.hpp"
#include "rukvdc/vdc_common/device/cmd_scene_device_settings.hpp"
#include "rukvdc/vdc_common/device/single_device.hpp"
#include "rukvdc/vdc_common/host/vdc.hpp"
#include "test_action_device.hpp"

namespace ruk {

class TestSingleDevice;
using TestSingleDevicePtr = boost::intrusive_ptr<TestSingleDevice>;

/// A single device named `name` (its kVUID derives from it), configured from the description.
class TestSingleDevice : public SingleDevice
{
public:
  TestSingleDevice(Vdc& vdc, const std::string& name, const char* descriptionJson = nullptr,
    bool enableFeatures = true) :
    SingleDevice(&vdc, enableFeatures)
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

  ErrorPtr descriptionError;          // of the description given to the constructor
};

} // namespace ruk
