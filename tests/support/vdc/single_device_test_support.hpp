#pragma once

// A host with one announced single device (a washer described in JSON) and a vkVM session on an
// in-process connection, on the test clock, with a real parameter store in a temporary directory.

#include <cctype>
#include <initializer_list>
#include <string>

#include <gtest/gtest.h>

#include "test_single_device.hpp"
#include "vdc_host_test_support.hpp"

namespace ruk {

/// Actions "start" (mandatory "level" 0..100 %, optional enumeration "mode" defaulting to "auto",
/// "delay" with default 0), "stop" (optional boolean "force") and "clean-filter"; a dynamic action
/// "program_1"; states "operation" (enumeration, "idle" at first) and "remaining"; events "finished"
/// and "doorOpened"; properties "serial" (read-only), "targetTemp", "eco", "spin" and "program".
constexpr const char* washerDescription = R"({
  "actions": {
    "start": {"description": "Start a program", "category": "program", "params": {
      "level": {"type": "numeric", "min": 0, "max": 100, "resolution": 1, "siunit": "percent", "optional": false},
      "mode": {"type": "enumeration", "values": ["!auto", "manual"]},
      "delay": {"type": "integer", "min": 0, "max": 3600, "default": 0}}},
    "stop": {"params": {"force": {"type": "boolean"}}},
    "clean-filter": {}
  },
  "dynamicactions": {"program_1": {"title": "Eco 40", "description": "Eco program"}},
  "states": {
    "operation": {"description": "Operating state", "type": "enumeration", "values": ["!idle", "running", "done"]},
    "remaining": {"type": "integer", "min": 0, "max": 86400, "siunit": "second"}},
  "events": {"finished": {"description": "Program finished"}, "doorOpened": {}},
  "properties": {
    "serial": {"type": "string", "readonly": true, "default": "SN-1"},
    "targetTemp": {"type": "numeric", "min": 5, "max": 20, "resolution": 0.5, "siunit": "celsius", "default": 12},
    "eco": {"type": "boolean", "default": false},
    "spin": {"type": "integer", "min": 400, "max": 1600, "default": 1200},
    "program": {"type": "enumeration", "values": ["cotton", "!synthetics", "wool"]}}
})";

class SingleDeviceFixture : public HostFixture
{
protected:
  void SetUp() override
  {
    HostFixture::SetUp();
    host->prepareForVdcs(false);
    ASSERT_TRUE(host->paramStore().isAvailable()) << "the parameter store could not be opened in " << dir.path();
    vdc = addTestVdc(1);
    device = addWasher("washer");
  }

  void TearDown() override
  {
    // the answer handlers of announcements hold the device
    if (vkvm) vkvm->sent.clear();
    vkvm.reset();
    helloAnswer.reset();
    device.reset();
    vdc.reset();
    HostFixture::TearDown();
  }

  /// A washer registered with the host (which loads its settings) and the vDC.
  TestSingleDevicePtr addWasher(const std::string& name, const char* description = washerDescription)
  {
    TestSingleDevicePtr washer(new TestSingleDevice(*vdc, name, description));
    EXPECT_EQ(nullptr, washer->descriptionError) << Error::text(washer->descriptionError);
    EXPECT_TRUE(host->addDevice(washer));
    vdc->appendDevice(washer);
    return washer;
  }

  /// Starts the session and answers every announcement, so that the device is announced.
  void announce()
  {
    vkvm = startAnsweredSession();
    ASSERT_TRUE(device->isAnnounced());
  }

  /// A method call of the vkVM addressed to the device, with the members of the JSON text.
  FakeApiRequestPtr call(const std::string& method, const char* json)
  {
    return vkvm->call(method, paramsFor(device->getKvUid(), json));
  }

  /// The device's answer to "getProperty" with the query; null when it failed.
  ApiValuePtr read(const std::string& query)
  {
    FakeApiRequestPtr answer = call("getProperty", ("{\"query\":" + query + "}").c_str());
    EXPECT_EQ(0u, answer->errorCode) << answer->errorMessage;
    return answer->answerResult;
  }

  /// The status code of "setProperty" with the properties (0 for success).
  uint32_t write(const std::string& properties)
  {
    FakeApiRequestPtr answer = call("setProperty", ("{\"properties\":" + properties + "}").c_str());
    EXPECT_EQ(1, answer->answered);
    return answer->errorCode;
  }

  /// The push notifications sent so far.
  std::vector<ApiValuePtr> pushes() const
  {
    std::vector<ApiValuePtr> found;
    if (!vkvm) return found;
    for (const VkvmConnection::Sent& sent : vkvm->sent) {
      if (sent.method == "pushNotification") found.push_back(sent.params);
    }
    return found;
  }

  TestVdcPtr vdc;
  TestSingleDevicePtr device;
  VkvmConnectionPtr vkvm;
};

/// The member at the path of names; null when any of them is missing.
inline ApiValuePtr member(ApiValuePtr value, std::initializer_list<const char*> path)
{
  for (const char* name : path) {
    if (!value) return value;
    value = value->get(name);
  }
  return value;
}

/// The member at the path as JSON text; "<missing>" when it is not there.
inline std::string memberText(ApiValuePtr value, std::initializer_list<const char*> path)
{
  ApiValuePtr found = member(value, path);
  return found ? jsonText(found) : "<missing>";
}

/// Test name of a table case from its label: every character that is no letter or digit becomes "_".
struct CaseName
{
  template <typename Case>
  std::string operator()(const ::testing::TestParamInfo<Case>& info) const
  {
    std::string name = info.param.label;
    for (char& ch : name) {
      if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
    }
    return name;
  }
};

} // namespace ruk
