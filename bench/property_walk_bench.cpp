// Cost of the property walk on a container shaped like a device of the device model: four class levels
// that chain their rows behind their base's (22 common rows, 28 device rows, 6 and 12 more), answering
// a getProperty the way the vkVM asks: a few names, one property at the end of the level, and all
// properties at once.

#include <iterator>
#include <string>

#include <benchmark/benchmark.h>

#include "rukvdc/vdc_common/api/pbuf_api_value.hpp"
#include "rukvdc/vdc_common/property/property_container.hpp"

using namespace ruk;

namespace {

// These chars are never read. Only their addresses are used, one per class level, as the last
// field of that level's rows.
char commonKey;
char deviceKey;
char singleKey;
char applianceKey;

#define ROW(name, key) {name, apiValueString, 0, &key}

// These are the 22 common rows. "name" is the last of them, so ReadThreeNames finds it at the end
// of the first level.
const PropertyTableRow commonRows[] = {
  ROW("type", commonKey), ROW("kVUID", commonKey), ROW("model", commonKey), ROW("displayId", commonKey),
  ROW("modelUID", commonKey), ROW("modelVersion", commonKey), ROW("hardwareVersion", commonKey),
  ROW("hardwareGuid", commonKey), ROW("hardwareModelGuid", commonKey), ROW("oemGuid", commonKey),
  ROW("oemModelGuid", commonKey), ROW("vendorId", commonKey), ROW("vendorName", commonKey),
  ROW("configURL", commonKey), ROW("x-ruk-extraInfo", commonKey), ROW("x-ruk-description", commonKey),
  ROW("x-ruk-statusText", commonKey), ROW("x-ruk-opStateLevel", commonKey), ROW("x-ruk-opStateText", commonKey),
  ROW("deviceIcon16", commonKey), ROW("deviceIconName", commonKey), ROW("name", commonKey),
};
// These are the 28 device rows. outputSettings is the 20th, which puts it at index 41 of the whole
// chain (22 + 19) for FindOneName.
const PropertyTableRow deviceRows[] = {
  ROW("primaryGroup", deviceKey), ROW("zoneID", deviceKey), ROW("progMode", deviceKey),
  ROW("implementationId", deviceKey), ROW("x-ruk-softwareRemovable", deviceKey),
  ROW("x-ruk-teachInSignals", deviceKey), ROW("buttonInputDescriptions", deviceKey),
  ROW("buttonInputSettings", deviceKey), ROW("buttonInputStates", deviceKey),
  ROW("binaryInputDescriptions", deviceKey), ROW("binaryInputSettings", deviceKey),
  ROW("binaryInputStates", deviceKey), ROW("sensorDescriptions", deviceKey), ROW("sensorSettings", deviceKey),
  ROW("sensorStates", deviceKey), ROW("channelDescriptions", deviceKey), ROW("channelSettings", deviceKey),
  ROW("channelStates", deviceKey), ROW("outputDescription", deviceKey), ROW("outputSettings", deviceKey),
  ROW("outputState", deviceKey), ROW("scenes", deviceKey), ROW("undoState", deviceKey),
  ROW("modelFeatures", deviceKey), ROW("configurationDescriptions", deviceKey), ROW("configurationId", deviceKey),
  ROW("deviceClass", deviceKey), ROW("deviceClassVersion", deviceKey),
};
const PropertyTableRow singleRows[] = {
  ROW("deviceActionDescriptions", singleKey), ROW("dynamicActionDescriptions", singleKey),
  ROW("customActions", singleKey), ROW("standardActions", singleKey), ROW("deviceStates", singleKey),
  ROW("deviceProperties", singleKey),
};
// These are the 12 appliance rows, all sharing the x-appliance- prefix that ReadPrefix asks for.
// x-appliance-serial is the last of the 68 rows in the chain (22 + 28 + 6 + 12).
const PropertyTableRow applianceRows[] = {
  ROW("x-appliance-program", applianceKey), ROW("x-appliance-phase", applianceKey),
  ROW("x-appliance-remaining", applianceKey), ROW("x-appliance-elapsed", applianceKey),
  ROW("x-appliance-door", applianceKey), ROW("x-appliance-signal", applianceKey),
  ROW("x-appliance-temperature", applianceKey), ROW("x-appliance-target", applianceKey),
  ROW("x-appliance-light", applianceKey), ROW("x-appliance-remote", applianceKey),
  ROW("x-appliance-fault", applianceKey), ROW("x-appliance-serial", applianceKey),
};

/// One class level: its rows chained behind those of Base.
template <class Base, const auto& Rows>
class Level : public Base
{
public:
  // Rows is a reference template parameter, so each Level type is bound to one static array and
  // std::size gives its length at compile time. The counts add up level by level: Appliance
  // reports 22 + 28 + 6 + 12 = 68.
  int propertyCount(int domain, const PropertyDescriptorPtr& parentDescriptor) override
  {
    return Base::propertyCount(domain, parentDescriptor) + static_cast<int>(std::size(Rows));
  }
  PropertyDescriptorPtr descriptorAt(int propIndex, int domain, const PropertyDescriptorPtr& parentDescriptor) override
  {
    return PropertyContainer::chainedDescriptorAt<Base>(this, propIndex, domain, parentDescriptor, Rows);
  }
};

class Common : public PropertyContainer
{
public:
  // Every row is answered with its own name as a string value, so no row needs storage of its own.
  // Any mode other than reading returns false.
  bool accessValue(PropertyAccessMode mode, const ApiValuePtr& value, const PropertyDescriptorPtr& descriptor) override
  {
    if (mode != accessRead) return false;
    value->setStringValue(descriptor->name());
    return true;
  }
};
using CommonLevel = Level<Common, commonRows>;
using DeviceLevel = Level<CommonLevel, deviceRows>;
using SingleLevel = Level<DeviceLevel, singleRows>;
using Appliance = Level<SingleLevel, applianceRows>;

// The query is an object with one null member per name, one for each property to read.
ApiValuePtr query(std::initializer_list<const char*> names)
{
  ApiValuePtr q(new PbufApiValue);
  q->setType(apiValueObject);
  for (const char* name : names) q->add(name, q->newNull());
  return q;
}

void readQuery(benchmark::State& state, ApiValuePtr q)
{
  // The device is built once per benchmark run, not per iteration, so the loop times only the
  // property walk.
  PropertyContainerPtr device(new Appliance);
  size_t answered = 0;
  for (auto _ : state) {
    // The callback counts non-null results. answered is then passed to DoNotOptimize so the
    // callback's work is not optimised away.
    device->accessProperty(accessRead, q, 0, 3, [&answered](ApiValuePtr result, ErrorPtr) {
      answered += result ? 1 : 0;
    });
  }
  benchmark::DoNotOptimize(answered);
}

void ReadThreeNames(benchmark::State& state)
{
  readQuery(state, query({"name", "zoneID", "x-appliance-program"}));
}
BENCHMARK(ReadThreeNames);

void ReadLastName(benchmark::State& state)
{
  readQuery(state, query({"x-appliance-serial"}));
}
BENCHMARK(ReadLastName);

void ReadPrefix(benchmark::State& state)
{
  readQuery(state, query({"x-appliance-*"}));
}
BENCHMARK(ReadPrefix);

void ReadAll(benchmark::State& state)
{
  // A single "*" asks for all 68 rows across the four levels at once.
  readQuery(state, query({"*"}));
}
BENCHMARK(ReadAll);

void FindOneName(benchmark::State& state)
{
  PropertyContainerPtr device(new Appliance);
  // The root descriptor is built with the same 3 that readQuery passes to accessProperty.
  PropertyDescriptorPtr root(new RootPropertyDescriptor(3));
  const std::string name = "outputSettings";
  for (auto _ : state) {
    // startIndex is reset to 0 each iteration, so every search begins at the first row.
    int startIndex = 0;
    // The loop ends only when descriptorNamed sets startIndex to -1. Each iteration therefore
    // times the whole search, through every match of the name to the end of the chain.
    while (startIndex != -1) {
      PropertyDescriptorPtr found = device->descriptorNamed(name, startIndex, 0, accessRead, root);
      benchmark::DoNotOptimize(found);
    }
  }
}
BENCHMARK(FindOneName);

} // namespace
