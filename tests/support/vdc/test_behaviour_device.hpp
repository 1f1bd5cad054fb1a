#pragma once

// A device that carries whatever behaviours and settings a test gives it, for tests of the input
// behaviours (buttons, binary inputs) and of the special outputs (audio, climate, water outlet): it
// records every hardware write of its channels and every dimming request, and a stand-in for the
// device's property levels reaches its button and binary-input lists as the vkVM addresses them.

#include <cmath>
#include <string>
#include <vector>

#include "device_test_support.hpp"
#include "rukvdc/vdc_common/host/device.hpp"
#include "rukvdc/vdc_common/host/vdc.hpp"
#include "rukvdc/vdc_common/host/vdc_host.hpp"

namespace ruk {

class TestBehaviourDevice;
using TestBehaviourDevicePtr = boost::intrusive_ptr<TestBehaviourDevice>;

/// A device whose settings and behaviours the test installs; channel writes complete at once.
class TestBehaviourDevice : public Device
{
public:
  /// One dimming request: the channel's index and the direction.
  struct Dim
  {
    int channelIndex;
    VdcDimMode direction;
  };

  TestBehaviourDevice(Vdc& vdc, const std::string& name) : Device(&vdc)
  {
    kvUid.deriveFromName(name, vdc.getKvUid());
  }

  bool identifyDevice(IdentifyDeviceCallback identifyCB) override
  {
    (void)identifyCB;
    return true;
  }

  bool isPublic() const override { return publicDevice; }

  /// Records the values of the channels that needed applying (NaN for the others).
  void applyChannelValues(SimpleCallback done, bool forDimming) override
  {
    (void)forDimming;
    std::vector<double> values(static_cast<size_t>(channelCount()), std::nan(""));
    for (int i = 0; i < channelCount(); i++) {
      ChannelBehaviourPtr channel = channelAt(i, true);
      if (!channel) continue;
      values[static_cast<size_t>(i)] = channel->getChannelValue();
      channel->channelValueApplied(false);
    }
    applies.push_back(values);
    if (done) done();
  }

  void syncChannelValues(SimpleCallback done) override
  {
    if (done) done();
  }

  /// Only records: the behaviour under test decides when to dim, not how.
  void dimChannel(ChannelBehaviourPtr channel, VdcDimMode direction) override
  {
    dims.push_back({channel ? static_cast<int>(channel->getChannelIndex()) : -1, direction});
  }

  bool publicDevice = true;
  std::vector<std::vector<double>> applies;
  std::vector<Dim> dims;
};

/// The device's button and binary-input lists as the vkVM addresses them ("buttonInputDescriptions",
/// "buttonInputSettings", "buttonInputStates" and the same for "binaryInput"), elements named by the
/// behaviours' API ids.
class TestInputTree : public PropertyContainer
{
public:
  explicit TestInputTree(Device& device) : device(device) {}

  int propertyCount(int domain, PropertyDescriptorPtr parent) override
  {
    (void)domain;
    if (isList(parent)) return static_cast<int>(listOf(parent).size());
    return 6;
  }

  PropertyDescriptorPtr descriptorAt(int index, int domain, PropertyDescriptorPtr parent) override
  {
    if (index < 0 || index >= propertyCount(domain, parent)) return PropertyDescriptorPtr();
    if (!isList(parent)) return new StaticPropertyDescriptor(&rows()[index], parent);
    DynamicPropertyDescriptor* element = new DynamicPropertyDescriptor(parent);
    PropertyDescriptorPtr result(element);
    element->propertyName = listOf(parent)[static_cast<size_t>(index)]->getApiId(parent->getApiVersion());
    element->propertyType = apiValueObject;
    element->propertyFieldKey = static_cast<size_t>(index);
    element->propertyObjectKey = parent->objectKey();   // elements share their list's marker
    return result;
  }

  PropertyContainerPtr subContainer(PropertyDescriptorPtr& descriptor, int& domain) override
  {
    (void)domain;
    bool element = descriptor->parentDescriptor && isList(descriptor->parentDescriptor);
    if (!element) return PropertyContainerPtr(this);
    return listOf(descriptor->parentDescriptor)[descriptor->fieldKey()];
  }

  /// Synchronous access; the answer of a read, or null with the error.
  ApiValuePtr access(PropertyAccessMode mode, const char* query, int apiVersion = 3, ErrorPtr* error = nullptr)
  {
    ApiValuePtr answer;
    ErrorPtr status;
    accessProperty(mode, jsonParams(query), 0, apiVersion, [&](ApiValuePtr result, ErrorPtr err) {
      answer = result;
      status = err;
    });
    if (error) *error = status;
    return answer;
  }

  /// One value of a read: group (e.g. "buttonInputStates"), behaviour API id and property name.
  ApiValuePtr read(const std::string& group, const std::string& id, const std::string& name)
  {
    std::string query = "{\"" + group + "\":{\"" + id + "\":{\"" + name + "\":null}}}";
    ApiValuePtr answer = access(accessRead, query.c_str());
    if (!answer || !answer->get(group) || !answer->get(group)->get(id)) return ApiValuePtr();
    return answer->get(group)->get(id)->get(name);
  }

  /// Writes one value given as JSON text; the error, null on success.
  ErrorPtr write(const std::string& group, const std::string& id, const std::string& name, const std::string& value)
  {
    std::string query = "{\"" + group + "\":{\"" + id + "\":{\"" + name + "\":" + value + "}}}";
    ErrorPtr error;
    access(accessWrite, query.c_str(), 3, &error);
    return error;
  }

private:
  static char& buttonListKey()
  {
    static char key;
    return key;
  }
  static char& inputListKey()
  {
    static char key;
    return key;
  }

  bool isList(const PropertyDescriptorPtr& descriptor) const
  {
    return descriptor && (descriptor->hasObjectKey(&buttonListKey()) || descriptor->hasObjectKey(&inputListKey()));
  }

  const std::vector<KvBehaviourPtr>& listOf(const PropertyDescriptorPtr& descriptor) const
  {
    return descriptor->hasObjectKey(&buttonListKey()) ? device.getButtons() : device.getInputs();
  }

  static const PropertyTableRow* rows()
  {
    static const PropertyTableRow table[6] = {
      {"buttonInputDescriptions", apiValueObject | propFlagContainer, descriptionsGroupKey, &buttonListKey()},
      {"buttonInputSettings", apiValueObject | propFlagContainer, settingsGroupKey, &buttonListKey()},
      {"buttonInputStates", apiValueObject | propFlagContainer, statesGroupKey, &buttonListKey()},
      {"binaryInputDescriptions", apiValueObject | propFlagContainer, descriptionsGroupKey, &inputListKey()},
      {"binaryInputSettings", apiValueObject | propFlagContainer, settingsGroupKey, &inputListKey()},
      {"binaryInputStates", apiValueObject | propFlagContainer, statesGroupKey, &inputListKey()}
    };
    return table;
  }

  Device& device;                     // not owned
};
using TestInputTreePtr = boost::intrusive_ptr<TestInputTree>;

/// Makes an entity count as announced, as the host does when the vkVM acknowledged it.
struct AnnouncedMarker : TestHost
{
  static void mark(KvAddressable& entity) { entity.*(&AnnouncedMarker::announced) = 1; }
};

/// A host with one test vDC on the test clock (see DeviceFixture) that also makes behaviour devices
/// and counts what a vkVM session received.
class BehaviourDeviceFixture : public DeviceFixture
{
protected:
  void TearDown() override
  {
    behaviourDevices.clear();
    DeviceFixture::TearDown();
  }

  TestBehaviourDevicePtr newBehaviourDevice(const std::string& name = "device")
  {
    TestBehaviourDevicePtr device(new TestBehaviourDevice(*vdc, name));
    behaviourDevices.push_back(device);
    return device;
  }

  /// A vkVM session in which the device counts as announced, so that its pushes go out.
  VkvmConnectionPtr sessionFor(Device& device)
  {
    VkvmConnectionPtr vkvm = startSession();
    AnnouncedMarker::mark(device);
    return vkvm;
  }

  /// Number of "pushNotification" calls the vkVM received so far.
  static int pushCount(const VkvmConnectionPtr& vkvm)
  {
    int count = 0;
    for (const auto& sent : vkvm->sent) count += sent.method == "pushNotification";
    return count;
  }

  std::vector<TestBehaviourDevicePtr> behaviourDevices;
};

} // namespace ruk
