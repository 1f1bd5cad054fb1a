// What parsing one peer's answer costs on the main loop, for the costliest answers each client accepts:
// the gateway's (256 KiB, 1 MiB parsed) and the weather cloud's (2 MiB, 4 MiB parsed). Each shape is
// as large as the client lets it be, once under the bound of this build (the weight, JsonObject::weigh)
// and once under the value count that bounded answers before it (16384 values for the gateway, 65536
// for the cloud; counted here as the clients counted them), side by side in one run: empty objects,
// empty arrays, arrays nested to json-c's depth limit, one object of many members, members holding
// empty objects, one long string, strings of 1000 bytes, zeros, a realistic station list, and for the
// cloud coach records, each one a device; and texts past the byte bound (refused before parsing). The
// cloud's shapes are its stations answer: the shape is the answer's "devices" ({"body":{"devices":...}}).
//
// With --write-shapes DIR, writes each text to DIR/<client>_<shape>_<bound>.json instead, and the
// gateway's washer state document with a member of empty objects, as large as each bound takes it, to
// DIR/gateway_state_document_<bound>.json: bench/hostile_answers.py and bench/appliance_polling.py
// answer the daemons with them.
//
// Time is one check and parse and the release of its tree, as the main loop spends it. The counters:
// the text's bytes, its weight, the heap the parsed tree holds (mallinfo2) and whether it was taken.

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include <malloc.h>

#include <benchmark/benchmark.h>

#include "largest_taken.hpp"
#include "miele_gateway_limits.hpp"
#include "netatmo_answer_limits.hpp"
#include "rukutils/json_object.hpp"

using namespace ruk;

namespace {

struct Bounds
{
  const char* client;
  size_t bytes;
  size_t weight;
  size_t values;      // the count that bounded answers before the weight
  const char* head;   // what comes before the shape in an answer, and after it
  const char* tail;
};

constexpr Bounds gatewayBounds{"gateway", MieleGatewayLimits::maxBodyBytes, MieleGatewayLimits::maxAnswerWeight, 16384,
  "", ""};
constexpr Bounds cloudBounds{"cloud", NetatmoAnswerLimits::maxBodyBytes, NetatmoAnswerLimits::maxAnswerWeight, 65536,
  R"({"body":{"devices":)", "}}"};

/// A text of the shape with that many parts.
using Shape = std::function<std::string(size_t)>;

std::string repeated(const std::string& item, size_t count)
{
  std::string text = "[";
  for (size_t i = 0; i < count; i++) {
    if (i) text += ',';
    text += item;
  }
  return text + "]";
}

std::string membersOf(const std::string& value, size_t count)
{
  std::string text = "{";
  for (size_t i = 0; i < count; i++) {
    if (i) text += ',';
    text += '"' + std::to_string(i) + "\":" + value;
  }
  return text + "}";
}

/// Arrays nested as deep as json-c goes (32 levels) within the answer's array and what encloses it.
std::string deepest(const Bounds& bounds)
{
  const std::string head = bounds.head;
  const size_t enclosing = 1 + static_cast<size_t>(std::count(head.begin(), head.end(), '{'));
  const size_t depth = JSON_TOKENER_DEFAULT_DEPTH - enclosing;
  return std::string(depth, '[') + std::string(depth, ']');
}

std::string stationRecord()
{
  std::ifstream file(RUK_WEATHER_FIXTURES "/weatherstation_data_simple.json");
  std::string document((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  JsonObjectPtr parsed = JsonObject::parseText(document.c_str());
  JsonObjectPtr station = parsed ? parsed->get("body")->get("devices")->elementAt(0) : JsonObjectPtr();
  return station ? station->toText() : "{}";
}

std::string stationList(size_t stations)
{
  static const std::string record = stationRecord();
  std::string text = R"({"status":"ok","body":{"devices":[)";
  for (size_t i = 0; i < stations; i++) text += (i ? "," : "") + record;
  return text + "]}}";
}

/// Coach records of a type and an id each: every one a device of its own.
std::string coachRecords(size_t count)
{
  std::string text = "[";
  char record[64];
  for (size_t i = 0; i < count; i++) {
    snprintf(record, sizeof record, R"(%s{"type":"NHC","_id":"70:ee:50:%02x:%02x:%02x"})", i ? "," : "",
      static_cast<unsigned>(i >> 16 & 255), static_cast<unsigned>(i >> 8 & 255), static_cast<unsigned>(i & 255));
    text += record;
  }
  return text + "]";
}

/// The values of a plain JSON text as the clients counted them before the weight: every string (member
/// names included), number, literal, object and array.
size_t valueCount(const std::string& text)
{
  size_t count = 0;
  for (size_t i = 0; i < text.size(); i++) {
    const char c = text[i];
    if (c == '"') {
      count++;
      // to the quote after an even run of backslashes, found as the clients found it
      for (;;) {
        const size_t closing = text.find('"', i + 1);
        if (closing == std::string::npos) return count;
        size_t run = closing;
        while (text[run - 1] == '\\') run--;
        i = closing;
        if ((closing - run) % 2 == 0) break;
      }
    }
    else if (c == '{' || c == '[') {
      count++;
    }
    else if (c == '-' || std::isalnum(static_cast<unsigned char>(c))) {
      count++;
      auto inNumber = [](char d) { return std::isalnum(static_cast<unsigned char>(d)) || d == '+' || d == '-' || d == '.'; };
      while (i + 1 < text.size() && inNumber(text[i + 1])) i++;
    }
  }
  return count;
}

/// Whether the bound of this build, or the count before it, takes the text.
bool takenByWeight(const Bounds& bounds, const std::string& text)
{
  return text.size() <= bounds.bytes && !JsonObject::checkWeight(text.data(), text.size(), bounds.weight);
}

bool takenByCount(const Bounds& bounds, const std::string& text)
{
  return text.size() <= bounds.bytes && valueCount(text) <= bounds.values;
}

/// The largest text of the shape that the check takes (the shape grows with its parts).
std::string largest(const Shape& shape, const std::function<bool(const std::string&)>& taken)
{
  return shape(largestTaken([&](size_t parts) { return taken(shape(parts)); }));
}

size_t heapInUse()
{
  return mallinfo2().uordblks;
}

void parse(benchmark::State& state, const Bounds& bounds, bool byWeight, const std::string& text)
{
  const size_t before = heapInUse();
  size_t held = 0;
  bool parsed = false;
  for (auto _ : state) {
    JsonObjectPtr value = byWeight ? JsonObject::parseWeightBounded(text.data(), text.size(), bounds.weight)
                                   : takenByCount(bounds, text)
                                     ? JsonObject::parseText(text.data(), static_cast<ssize_t>(text.size()))
                                     : JsonObjectPtr();
    held = heapInUse() - before;
    parsed = value != nullptr;
    benchmark::DoNotOptimize(value);
  }
  state.counters["text_bytes"] = static_cast<double>(text.size());
  state.counters["weight"] = static_cast<double>(JsonObject::weigh(text.data(), text.size(), SIZE_MAX - 1));
  state.counters["tree_bytes"] = static_cast<double>(held);
  state.counters["taken"] = parsed ? 1 : 0;
}

/// The fake gateway's washer state document with a member of that many empty objects.
std::string paddedState(size_t count)
{
  return R"({"Status":3,"RemoteEnable":[15,0,0],"ProgramID":1,"ProgramType":0,"RemainingTime":[0,0],)"
         R"("StartTime":[0,0],"ElapsedTime":[0,0],"TargetTemperature":[4000],"SpinningSpeed":1200,)"
         R"("SignalDoor":false,"SignalInfo":false,"SignalFailure":false,"Padding":)" + repeated("{}", count) + "}";
}

/// (file name, text) of every text registered, for --write-shapes.
std::vector<std::pair<std::string, std::string>> shapeTexts;

void registerShapes(const Bounds& bounds)
{
  auto add = [&](const char* name, const Shape& content, bool whole = false) {
    const Shape shape = whole ? content : [bounds, content](size_t n) { return bounds.head + content(n) + bounds.tail; };
    for (bool byWeight : {false, true}) {
      const std::string text = byWeight ? largest(shape, [&](const std::string& t) { return takenByWeight(bounds, t); })
                                        : largest(shape, [&](const std::string& t) { return takenByCount(bounds, t); });
      const std::string label = std::string(bounds.client) + "/" + name + (byWeight ? "/weight_bound" : "/value_count");
      // a text that the parser refuses (nested too deep, say) would measure nothing
      if (!JsonObject::parseText(text.data(), static_cast<ssize_t>(text.size()))) {
        std::fprintf(stderr, "%s: the largest text taken does not parse\n", label.c_str());
        std::exit(1);
      }
      shapeTexts.emplace_back(std::string(bounds.client) + "_" + name + (byWeight ? "_weight_bound" : "_value_count"), text);
      benchmark::RegisterBenchmark(label.c_str(), [bounds, byWeight, text](benchmark::State& state) {
        parse(state, bounds, byWeight, text);
      })->Unit(benchmark::kMillisecond);
    }
  };
  add("empty_objects", [](size_t n) { return repeated("{}", n); });
  add("empty_arrays", [](size_t n) { return repeated("[]", n); });
  add("nesting_at_depth_limit", [nesting = deepest(bounds)](size_t n) { return repeated(nesting, n); });
  add("members_of_one_object", [](size_t n) { return membersOf("0", n); });
  add("members_holding_empty_objects", [](size_t n) { return membersOf("{}", n); });
  add("one_long_string", [](size_t n) { return '"' + std::string(n, 's') + '"'; });
  add("strings_of_1000_bytes", [](size_t n) { return repeated('"' + std::string(998, 's') + '"', n); });
  add("zeros", [](size_t n) { return repeated("0", n); });
  // a whole stations answer of either client
  add("station_list", stationList, true);
  if (&bounds == &cloudBounds) add("coach_records", coachRecords);

  // past the byte bound: refused unread by the client; the check alone costs this much
  const std::string tooLarge = repeated("{}", bounds.bytes / 3);
  benchmark::RegisterBenchmark((std::string(bounds.client) + "/empty_objects_at_the_byte_bound_refused").c_str(),
    [bounds, tooLarge](benchmark::State& state) { parse(state, bounds, true, tooLarge); })->Unit(benchmark::kMillisecond);
}

} // namespace

int main(int argc, char** argv)
{
  registerShapes(gatewayBounds);
  registerShapes(cloudBounds);
  if (argc == 3 && std::strcmp(argv[1], "--write-shapes") == 0) {
    shapeTexts.emplace_back("gateway_state_document_weight_bound",
      largest(paddedState, [](const std::string& t) { return takenByWeight(gatewayBounds, t); }));
    shapeTexts.emplace_back("gateway_state_document_value_count",
      largest(paddedState, [](const std::string& t) { return takenByCount(gatewayBounds, t); }));
    for (const auto& [name, text] : shapeTexts) {
      std::ofstream file(std::string(argv[2]) + "/" + name + ".json", std::ios::binary);
      file << text;
      if (!file) return 1;
    }
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
