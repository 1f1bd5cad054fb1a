#pragma once

// A device action that records its calls, and a test device that shows its action containers as a
// single device does: "deviceActionDescriptions", "dynamicActionDescriptions", "customActions" and
// "standardActions", each a row carrying the action-list marker.

#include <functional>
#include <string>
#include <vector>

#include "rukvdc/vdc_common/device/custom_actions.hpp"
#include "rukvdc/vdc_common/device/device_action.hpp"
#include "rukvdc/vdc_common/device/device_actions.hpp"
#include "rukvdc/vdc_common/device/dynamic_device_actions.hpp"
#include "rukvdc/vdc_common/device/standard_actions.hpp"
#include "test_device.hpp"
#include "test_json_values.hpp"

namespace ruk {

class TestAction;
using TestActionPtr = boost::intrusive_ptr<TestAction>;

/// Records the parameters of every performCall and completes at once with `result`.
class TestAction : public DeviceAction
{
public:
  TestAction(Device& device, const std::string& id, const std::string& description = "",
    const std::string& title = "", const std::string& category = "") :
    DeviceAction(device, id, description, title, category)
  {
  }

  bool nullifyInvalidParams() override { return nullify; }

  void performCall(ApiValuePtr params, StatusCallback completed) override
  {
    calls.push_back(jsonText(params));
    callKinds.push_back(params);
    if (onCall) onCall(params);
    if (holdCompletion) {
      pendingCompletion = completed;
      return;
    }
    if (completed) completed(result);
  }

  /// Completes a call held back by holdCompletion.
  void complete(ErrorPtr error = ErrorPtr())
  {
    StatusCallback completion = pendingCompletion;
    pendingCompletion = nullptr;   // it may hold the caller
    if (completion) completion(error);
  }

  bool nullify = false;
  ErrorPtr result;                      // what every call completes with
  bool holdCompletion = false;          // keep the completion for complete()
  StatusCallback pendingCompletion;
  std::function<void(ApiValuePtr params)> onCall;   // runs in every performCall, before completing
  std::vector<std::string> calls;       // the parameters of each performCall as JSON text
  std::vector<ApiValuePtr> callKinds;   // the parameter objects themselves
};

class ActionTestDevice;
using ActionTestDevicePtr = boost::intrusive_ptr<ActionTestDevice>;

/// A test device with every action container.
class ActionTestDevice : public TestDevice
{
  typedef TestDevice inherited;

public:
  ActionTestDevice(Vdc& vdc, const std::string& deviceName) :
    TestDevice(vdc, deviceName),
    deviceActions(new DeviceActions),
    dynamicActions(new DynamicDeviceActions),
    customActions(new CustomActions(*this, deviceActions)),
    standardActions(new StandardActions)
  {
  }

  /// As if the vkVM had acknowledged the announcement: pushes go out from now on.
  void markAnnounced() { announced = MainLoop::now(); }

  int propertyCount(int domain, const PropertyDescriptorPtr& parentDescriptor) override
  {
    int count = inherited::propertyCount(domain, parentDescriptor);
    if (parentDescriptor->isRootOfObject()) count += 4;
    return count;
  }

  PropertyDescriptorPtr descriptorAt(int propIndex, int domain, const PropertyDescriptorPtr& parentDescriptor) override
  {
    if (!parentDescriptor->isRootOfObject()) return inherited::descriptorAt(propIndex, domain, parentDescriptor);
    static const PropertyTableRow rows[] = {
      {"deviceActionDescriptions", apiValueObject, 0, DeviceActions::actionListKey()},
      {"dynamicActionDescriptions", apiValueObject, 1, DeviceActions::actionListKey()},
      {"customActions", apiValueObject, 2, DeviceActions::actionListKey()},
      {"standardActions", apiValueObject, 3, DeviceActions::actionListKey()},
    };
    return chainedDescriptorAt<inherited>(this, propIndex, domain, parentDescriptor, rows);
  }

  PropertyContainerPtr subContainer(PropertyDescriptorPtr& descriptor, int& domain) override
  {
    if (!descriptor->hasObjectKey(DeviceActions::actionListKey())) return inherited::subContainer(descriptor, domain);
    switch (descriptor->fieldKey()) {
      case 0: return deviceActions;
      case 1: return dynamicActions;
      case 2: return customActions;
      case 3: return standardActions;
      default: return PropertyContainerPtr();
    }
  }

  DeviceActionsPtr deviceActions;
  DynamicDeviceActionsPtr dynamicActions;
  CustomActionsPtr customActions;
  StandardActionsPtr standardActions;
};

} // namespace ruk
