// The host's list of value sources ("x-ruk-valueSources") and the lookup of one source by its id:
// the sensors and binary inputs of every device.

#include "rukvdc/vdc_common/host/vdc_host.hpp"

#include <map>

#include <gtest/gtest.h>

#include "single_device_test_support.hpp"

namespace ruk {
namespace {

/// A binary input that can be followed as a value source, as the device files it.
class TestInput : public KvBehaviour, public ValueSource
{
public:
  // Checks that the host lists every device's sensors and then its value-source inputs under
  // "x-ruk-valueSources", each keyed by the device's kVUID text plus "_S<n>" or "_I<n>". It also
  // checks that getValueSource turns such an id back into the matching sensor or input, or into
  // null. ValueSourcesTest builds one device named "Washer" with two sensors, a TestInput that is
  // a ValueSource and a TestButton that is not. It adds a second device without sources and opens
  // a session before each test. The lookup cases name the expected source, which the test maps to
  // the fixture's own pointer, or to null.
  explicit TestInput(Device& device) : KvBehaviour(device, "") {}

  BehaviourType getType() const override { return behaviourBinaryInput; }
  // The list test expects "input binaryInput" for this source, so its behaviour id reads
  // "binaryInput".
  std::string getSourceName() override { return "input " + getBehaviourId(); }
  double getSourceValue() override { return 1; }
  MicroSeconds getSourceLastUpdate() override { return 0; }
  int getSourceOpLevel() override { return -1; }
  const char* sqlTableName() override { return "TestInputSettings"; }
};

/// A button: a behaviour that is no value source.
class TestButton : public KvBehaviour
{
public:
  explicit TestButton(Device& device) : KvBehaviour(device, "") {}

  // With no ValueSource base the button must stay out of the list, which holds exactly three
  // entries.
  BehaviourType getType() const override { return behaviourButton; }
  const char* sqlTableName() override { return "TestButtonSettings"; }
};

class ValueSourcesTest : public SingleDeviceFixture
{
protected:
  void SetUp() override
  {
    SingleDeviceFixture::SetUp();
    temperature = device->addSensor(sensorTypeTemperature);
    humidity = device->addSensor(sensorTypeHumidity);
    input = new TestInput(*device);
    device->addBehaviour(input);
    // The button is added after the input, yet only one "_I" entry is expected, so behaviours that
    // are no value source take no input index.
    device->addBehaviour(new TestButton(*device));
    device->setName("Washer");
    other = addWasher("other");   // a device without value sources
    vkvm = startSession();
  }

  void TearDown() override
  {
    // Every reference this fixture holds is dropped before the base class tears down.
    temperature.reset();
    humidity.reset();
    input.reset();
    other.reset();
    SingleDeviceFixture::TearDown();
  }

  // For example, suffix "_S1" yields "<kVUID text>_S1", the id of the second sensor.
  std::string id(const std::string& suffix) const { return device->getKvUid().getString() + suffix; }

  SensorBehaviourPtr temperature;
  SensorBehaviourPtr humidity;
  boost::intrusive_ptr<TestInput> input;
  TestSingleDevicePtr other;
};

TEST_F(ValueSourcesTest, ListNamesTheSensorsThenTheInputsOfEveryDevice)
{
  FakeApiRequestPtr answer = vkvm->call("getProperty", paramsFor(host->getKvUid(), R"({"query":{"x-ruk-valueSources":null}})"));
  ASSERT_EQ(0u, answer->errorCode) << answer->errorMessage;
  // Sensors come first, in the order they were added, each named "<device name>: <sensor type>";
  // the input follows under its getSourceName text.
  EXPECT_EQ("{\"" + id("_S0") + "\":\"Washer: temperature\",\"" + id("_S1") + "\":\"Washer: humidity\",\"" +
    id("_I0") + "\":\"input binaryInput\"}", memberText(answer->answerResult, {"x-ruk-valueSources"}));
}

TEST_F(ValueSourcesTest, HostWithoutValueSourcesListsNone)
{
  // Once the only device with sources has vanished, the member is still there, as an empty object.
  device->hasVanished(true);
  FakeApiRequestPtr answer = vkvm->call("getProperty", paramsFor(host->getKvUid(), R"({"query":{"x-ruk-valueSources":null}})"));
  EXPECT_EQ("{}", memberText(answer->answerResult, {"x-ruk-valueSources"}));
}

struct SourceIdCase
{
  const char* label;
  const char* suffix;       // behind the device's kVUID text
  const char* found;        // "temperature", "humidity", "input", or "" for none
};

class ValueSourceLookupTest : public ValueSourcesTest, public ::testing::WithParamInterface<SourceIdCase> {};

TEST_P(ValueSourceLookupTest, IdNamesOneSourceOrNothing)
{
  // The key "" maps to nullptr, so the cases that find nothing use the same at() lookup as the
  // others.
  std::map<std::string, ValueSource*> sources = {{"", nullptr}, {"temperature", temperature.get()},
    {"humidity", humidity.get()}, {"input", input.get()}};
  EXPECT_EQ(sources.at(GetParam().found), host->getValueSource(id(GetParam().suffix)));
}

// Trailing text and a plus sign still find the source. A minus sign, a missing number, or an index
// past the sources finds nothing. 4294967296 is 2^32, which would wrap to index 0 (temperature) in
// 32 bits, so expecting nothing shows that overflow does not wrap.
INSTANTIATE_TEST_SUITE_P(Ids, ValueSourceLookupTest, ::testing::Values(
  SourceIdCase{"first sensor", "_S0", "temperature"},
  SourceIdCase{"second sensor", "_S1", "humidity"},
  SourceIdCase{"first input", "_I0", "input"},
  SourceIdCase{"blank before the number", "_S 1", "humidity"},   // read as "%d" reads it
  SourceIdCase{"text behind the number", "_S1x", "humidity"},
  SourceIdCase{"plus sign", "_S+1", "humidity"},
  SourceIdCase{"beyond the sensors", "_S2", ""},
  SourceIdCase{"negative", "_S-1", ""},
  SourceIdCase{"no number", "_S", ""},
  SourceIdCase{"no digits", "_Sx", ""},
  SourceIdCase{"beyond the inputs", "_I1", ""},
  SourceIdCase{"other letter", "_B0", ""},
  SourceIdCase{"lower case", "_s0", ""},
  SourceIdCase{"number too long", "_S99999999999999999999", ""},
  SourceIdCase{"beyond int", "_S4294967296", ""},
  SourceIdCase{"no separator", "", ""}), CaseName());

TEST_F(ValueSourcesTest, UnknownDeviceNamesNothing)
{
  // Only the exact kVUID text of a known device finds a source: a well-formed unknown uid, text
  // that is no uid and an empty uid all give null.
  EXPECT_EQ(nullptr, host->getValueSource("0102030405060708090A0B0C0D0E0F1011_S0"));
  EXPECT_EQ(nullptr, host->getValueSource("nonsense_S0"));
  EXPECT_EQ(nullptr, host->getValueSource("_S0"));
  EXPECT_EQ(static_cast<ValueSource*>(temperature.get()),
    host->getValueSource(device->getKvUid().getString() + "_S0"));
}

} // namespace
} // namespace ruk
