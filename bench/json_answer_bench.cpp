// What parsing one peer's answer costs on the main loop, for the largest answers each client accepts:
// the gateway's (256 KiB, 16384 JSON values) and the weather cloud's (2 MiB, 65536 values). Each shape
// is as costly as those bounds let it be: an array of zeros and an object of members at the value
// bound, nesting, one long string and one long number at the size bound, a realistic station list at
// the value bound, and an array of zeros at the size bound (refused by the value count before parsing).
//
// Time is one parse and the release of its tree, as the main loop spends it. The counters: the text's
// bytes, the heap the parsed tree holds (mallinfo2) and that heap as a multiple of the text.

#include <cstddef>
#include <fstream>
#include <iterator>
#include <string>

#include <malloc.h>

#include <benchmark/benchmark.h>

#include "miele_gateway_limits.hpp"
#include "netatmo_comm.hpp"
#include "rukutils/json_object.hpp"

using namespace ruk;

namespace {

struct Bounds
{
  size_t bytes;
  size_t values;
};

constexpr Bounds gatewayBounds{MieleGatewayLimits::maxBodyBytes, MieleGatewayLimits::maxJsonValues};
constexpr Bounds cloudBounds{NetatmoComm::maxAnswerBytes, NetatmoComm::maxAnswerValues};

std::string wideArray(size_t elements)
{
  std::string text = "[";
  for (size_t i = 0; i < elements; i++) text += i ? ",0" : "0";
  return text + "]";
}

/// Members "0" to "n-1", each with the value 0: every member is two values.
std::string manyMembers(size_t members)
{
  std::string text = "{";
  for (size_t i = 0; i < members; i++) {
    if (i) text += ',';
    text += '"' + std::to_string(i) + "\":0";
  }
  return text + "}";
}

/// Arrays nested as deep as the bytes allow.
std::string deepNesting(size_t bytes)
{
  return std::string(bytes / 2, '[') + std::string(bytes / 2, ']');
}

std::string longString(size_t bytes)
{
  return '"' + std::string(bytes - 2, 'a') + '"';
}

std::string longNumber(size_t bytes)
{
  return std::string(bytes, '7');
}

/// The fixture's stations document, its stations repeated until the next would pass the value bound.
std::string stationList(size_t maxValues)
{
  std::ifstream file(RUK_WEATHER_FIXTURES "/weatherstation_data_simple.json");
  std::string document((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  JsonObjectPtr parsed = JsonObject::parseText(document.c_str());
  JsonObjectPtr station = parsed ? parsed->get("body")->get("devices")->elementAt(0) : JsonObjectPtr();
  if (!station) return "{}";
  const std::string stationText = station->toText();
  const size_t perStation = JsonObject::countValues(stationText.data(), stationText.size(), maxValues);
  std::string text = R"({"status":"ok","body":{"devices":[)";
  for (size_t values = 6; values + perStation <= maxValues; values += perStation) {
    if (text.back() != '[') text += ',';
    text += stationText;
  }
  return text + "]}}";
}

size_t heapInUse()
{
  return mallinfo2().uordblks;
}

void parse(benchmark::State& state, const Bounds& bounds, const std::string& text)
{
  if (text.size() > bounds.bytes) {
    state.SkipWithError("text larger than the client accepts");
    return;
  }
  const size_t before = heapInUse();
  size_t held = 0;
  bool parsed = false;
  for (auto _ : state) {
    JsonObjectPtr value = JsonObject::parseBoundedText(text.data(), text.size(), bounds.values);
    held = heapInUse() - before;
    parsed = value != nullptr;
    benchmark::DoNotOptimize(value);
  }
  state.counters["text_bytes"] = static_cast<double>(text.size());
  state.counters["tree_bytes"] = static_cast<double>(held);
  state.counters["tree_per_text"] = static_cast<double>(held) / static_cast<double>(text.size());
  state.counters["parsed"] = parsed ? 1 : 0;
}

void registerShapes(const char* client, const Bounds& bounds)
{
  const std::string prefix = std::string(client) + "/";
  auto add = [&](const char* shape, std::string text) {
    benchmark::RegisterBenchmark((prefix + shape).c_str(), [bounds, text](benchmark::State& state) {
      parse(state, bounds, text);
    })->Unit(benchmark::kMillisecond);
  };
  add("array_of_zeros_at_value_bound", wideArray(bounds.values - 1));
  add("members_at_value_bound", manyMembers((bounds.values - 1) / 2));
  add("station_list_at_value_bound", stationList(bounds.values));
  add("nesting_at_size_bound", deepNesting(bounds.bytes));
  add("string_at_size_bound", longString(bounds.bytes));
  add("number_at_size_bound", longNumber(bounds.bytes));
  add("array_of_zeros_at_size_bound", wideArray(bounds.bytes / 2 - 1));
}

} // namespace

int main(int argc, char** argv)
{
  registerShapes("gateway", gatewayBounds);
  registerShapes("cloud", cloudBounds);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
