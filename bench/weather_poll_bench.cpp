// What one poll of the weather cloud costs the main loop once its answer is parsed: the "devices" array
// handed to every weather device, each finding its own record (stations in the array, modules in their
// station's "modules"), and the release of the answer with whatever the lookups built on it.
//
// Answers:
// - fixture: the fixture account's stations answer and coach answer, one after the other, to its seven
//   devices, as a poll cycle hands them over;
// - empty_records: 256 devices (128 stations, each with an outdoor module) and a stations answer of
//   65531 empty records, 65536 JSON values in all, none of them a device's (the most the cloud client
//   took when it bounded answers by their count of values; bounded by what they take parsed, it now
//   refuses this answer unparsed: it is parsed here without the client's bounds to keep the shape
//   comparable with earlier measurements);
// - own_records_last: the same devices and their own records after as many empty records as the
//   same 65536 values leave room for;
// - empty_records_no_devices: the answer of empty_records released without a device to look in it,
//   the floor of a poll of that answer;
// - long_ids_around: the same 256 devices, their own records among records whose "_id" is 2000 bytes
//   long, up to the cloud client's 2 MiB of body (taken by its bounds as it is).
// The answer is parsed anew for each poll, outside the timed part: a poll never sees an earlier one.
// "lookup_heap" is what the lookups of one poll hold of the heap beside the parsed answer, while the
// answer is still held (the record indexes kept with its arrays).

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <boost/signals2/signal.hpp>

#include <benchmark/benchmark.h>
#include <malloc.h>

#include "inetatmo_comm.hpp"
#include "netatmo_add_indoor_device.hpp"
#include "netatmo_healthy_coach_device.hpp"
#include "netatmo_indoor_base_device.hpp"
#include "netatmo_outdoor_device.hpp"
#include "netatmo_vdc.hpp"
#include "rukutils/logger.hpp"
#include "rukvdc/vdc_common/host/vdc_host.hpp"

using namespace ruk;

namespace {

constexpr int stationCount = 128;
// JSON values of the hostile answers: what the cloud client took at most when it counted values
constexpr size_t answerValues = 65536;
// the cloud client's bound of a body (NetatmoAnswerLimits::maxBodyBytes)
constexpr size_t answerBytes = 2 * 1024 * 1024;
constexpr size_t longIdBytes = 2000;

/// The cloud client as the devices see it: the benchmark hands out the arrays.
class PollSignal : public INetatmoComm
{
public:
  boost::signals2::connection registerCallback(NetatmoDataCallback callback) override
  {
    return signal.connect(std::move(callback));
  }

  boost::signals2::signal<void(JsonObjectPtr)> signal;
};

/// A host on a temporary directory with one cloud vDC, and devices registered with the signal.
class Account
{
public:
  Account()
  {
    const char* tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/weather_poll_bench.XXXXXX";
    const char* made = mkdtemp(&pattern[0]);
    if (!made) abort();
    dir = made;
    host = new VdcHost;
    host->setDataDirectory(dir.c_str());
    host->setConfigDir(dir.c_str());
    host->prepareForVdcs(false);
    vdc = new NetatmoVdc(1, host.get());
    vdc->addVdcToVdcHost();
  }

  ~Account()
  {
    devices.clear();
    vdc.reset();
    host.reset();
    std::filesystem::remove_all(dir);
  }

  template <class D, class... Args> void add(const std::string& record, Args&&... args)
  {
    NetatmoDevicePtr device(new D(vdc.get(), comm, JsonObject::parseText(record.c_str()), std::forward<Args>(args)...));
    device->configureDevice();
    devices.push_back(device);
  }

  /// Devices for the records of a stations or coach answer, as the enumeration makes them.
  void addFromAnswer(const std::string& answer)
  {
    JsonObjectPtr records = devicesOf(answer);
    for (int i = 0; i < (records ? records->elementCount() : 0); i++) {
      JsonObjectPtr record = records->elementAt(i);
      const std::string type = record->get("type")->stringValue();
      if (type == "NHC") add<NetatmoHealthyCoachDevice>(record->toText());
      if (type != "NAMain") continue;
      const std::string stationId = record->get("_id")->stringValue();
      add<NetatmoIndoorBaseDevice>(record->toText());
      JsonObjectPtr modules = record->get("modules");
      for (int m = 0; m < (modules ? modules->elementCount() : 0); m++) {
        JsonObjectPtr module = modules->elementAt(m);
        const std::string moduleType = module->get("type")->stringValue();
        if (moduleType == "NAModule1") add<NetatmoOutdoorDevice>(module->toText(), stationId);
        if (moduleType == "NAModule4") add<NetatmoAddIndoorDevice>(module->toText(), stationId);
      }
    }
  }

  static JsonObjectPtr devicesOf(const std::string& answer)
  {
    JsonObjectPtr parsed = JsonObject::parseText(answer.data(), static_cast<ssize_t>(answer.size()));
    JsonObjectPtr body = parsed ? parsed->get("body") : JsonObjectPtr();
    return body ? body->get("devices") : JsonObjectPtr();
  }

  PollSignal comm;
  std::vector<NetatmoDevicePtr> devices;   // owned, in registration order

private:
  std::string dir;
  VdcHostPtr host;
  boost::intrusive_ptr<NetatmoVdc> vdc;
};

std::string fixture(const char* name)
{
  std::ifstream file(std::string(RUK_WEATHER_FIXTURES "/") + name);
  return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

std::string stationId(int i)
{
  char text[32];
  snprintf(text, sizeof text, "70:ee:50:00:%02x:%02x", i / 256, i % 256);
  return text;
}

std::string moduleId(int i)
{
  char text[32];
  snprintf(text, sizeof text, "02:00:00:00:%02x:%02x", i / 256, i % 256);
  return text;
}

std::string stationRecord(int i)
{
  return R"({"_id":")" + stationId(i) + R"(","type":"NAMain","dashboard_data":{"Temperature":21.5,"Pressure":1012},)"
    R"("modules":[{"_id":")" + moduleId(i) + R"(","type":"NAModule1","battery_vp":5000,)"
    R"("dashboard_data":{"Temperature":4.5}}]})";
}

/// The JSON values of a parsed text, counted as the cloud client once counted them: every string
/// (member names included), number, literal, object and array.
size_t valuesOf(JsonObjectPtr value)
{
  if (!value) return 1;   // JSON null
  size_t count = 1;
  if (value->isType(json_type_array)) {
    for (int i = 0; i < value->elementCount(); i++) count += valuesOf(value->elementAt(i));
  }
  else if (value->isType(json_type_object) && value->rewindMembers()) {
    std::string key;
    JsonObjectPtr member;
    while (value->nextMember(key, member)) count += 1 + valuesOf(member);
  }
  return count;
}

size_t valuesOf(const std::string& text)
{
  return valuesOf(JsonObject::parseText(text.data(), static_cast<ssize_t>(text.size())));
}

/// A stations answer of empty records up to the value count, then the given records.
std::string boundedAnswer(const std::vector<std::string>& ownRecords)
{
  const std::string head = R"({"body":{"devices":[)";
  const std::string tail = "]}}";
  std::string own;
  for (const std::string& record : ownRecords) own += "," + record;
  const std::string frame = head + "{}" + own + tail;
  size_t values = valuesOf(frame);
  std::string text = head + "{}";
  text.reserve(frame.size() + 3 * (answerValues - values));
  for (; values < answerValues; values++) text += ",{}";
  return text + own + tail;
}

/// A stations answer of the given records among records with an "_id" of longIdBytes, up to answerBytes.
std::string answerAmongLongIds(const std::vector<std::string>& ownRecords)
{
  std::string text = R"({"body":{"devices":[)";
  for (const std::string& record : ownRecords) text += record + ",";
  const std::string tail = "]}}";
  const std::string otherId(longIdBytes, '7');
  for (int i = 0;; i++) {
    const std::string other = R"({"_id":")" + std::to_string(i) + otherId + R"("})";
    if (text.size() + other.size() + 1 + tail.size() > answerBytes) break;
    text += other + ",";
  }
  text.pop_back();
  return text + tail;
}

size_t heapInUse()
{
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

/// The heap that one poll's lookups hold beside the answers while the answers are held.
size_t lookupHeap(Account& account, const std::vector<std::string>& answers)
{
  std::vector<JsonObjectPtr> arrays;
  for (const std::string& answer : answers) arrays.push_back(Account::devicesOf(answer));
  const size_t before = heapInUse();
  for (JsonObjectPtr& array : arrays) account.comm.signal(array);
  const size_t after = heapInUse();
  return after > before ? after - before : 0;
}

/// One poll per iteration: the answers parsed (not timed), handed to every device and released.
void poll(benchmark::State& state, Account& account, const std::vector<std::string>& answers)
{
  for (const std::string& answer : answers) {
    if (!Account::devicesOf(answer)) {
      state.SkipWithError("an answer without devices");
      return;
    }
  }
  state.counters["lookup_heap"] = static_cast<double>(lookupHeap(account, answers));
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<JsonObjectPtr> arrays;
    for (const std::string& answer : answers) arrays.push_back(Account::devicesOf(answer));
    state.ResumeTiming();
    for (JsonObjectPtr& array : arrays) {
      account.comm.signal(array);
      array.reset();
    }
  }
  state.counters["devices"] = static_cast<double>(account.devices.size());
  state.counters["answer_bytes"] = static_cast<double>(answers.front().size());
  state.counters["answer_values"] = static_cast<double>(valuesOf(answers.front()));
}

void fixturePoll(benchmark::State& state)
{
  Account account;
  const std::vector<std::string> answers = {
    fixture("weatherstation_data_simple.json"), fixture("home_coach_simple.json")};
  for (const std::string& answer : answers) account.addFromAnswer(answer);
  poll(state, account, answers);
}

enum class Answer { emptyRecords, ownRecordsLast, noDevices, longIdsAround };

void boundedPoll(benchmark::State& state, Answer answer)
{
  Account account;
  std::vector<std::string> records;
  for (int i = 0; i < stationCount; i++) records.push_back(stationRecord(i));
  if (answer != Answer::noDevices) {
    std::string list;
    for (const std::string& record : records) list += (list.empty() ? "" : ",") + record;
    account.addFromAnswer(R"({"body":{"devices":[)" + list + "]}}");
  }
  if (answer == Answer::longIdsAround) {
    poll(state, account, {answerAmongLongIds(records)});
    return;
  }
  poll(state, account, {boundedAnswer(answer == Answer::ownRecordsLast ? records : std::vector<std::string>())});
}

} // namespace

int main(int argc, char** argv)
{
  theLogger.setLogLevel(LOG_WARNING_LVL);
  benchmark::RegisterBenchmark("poll/fixture", fixturePoll)->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("poll/empty_records", boundedPoll, Answer::emptyRecords)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("poll/own_records_last", boundedPoll, Answer::ownRecordsLast)
    ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("poll/empty_records_no_devices", boundedPoll, Answer::noDevices)
    ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("poll/long_ids_around", boundedPoll, Answer::longIdsAround)
    ->Unit(benchmark::kMillisecond);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
