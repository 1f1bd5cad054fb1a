#include "netatmo_device_enumerator.hpp"

#include <algorithm>
#include <climits>
#include <vector>

#include "netatmo_add_indoor_device.hpp"
#include "netatmo_answers.hpp"
#include "netatmo_comm.hpp"
#include "netatmo_healthy_coach_device.hpp"
#include "netatmo_indoor_base_device.hpp"
#include "netatmo_outdoor_device.hpp"
#include "netatmo_record_index.hpp"
#include "netatmo_vdc.hpp"
#include "rukutils/logger.hpp"
#include "rukutils/main_loop.hpp"
#include "rukutils/string_utils.hpp"

namespace ruk {

namespace {

constexpr VdcUsageHint mainOutdoorUsage = 2;

/// The array's elements with their index, from the first up to the first missing or JSON-null one.
template <class Action> void forEachElement(const JsonObjectPtr& array, Action action)
{
  if (!array || !array->isType(json_type_array)) return;
  const int count = array->elementCount();
  for (int i = 0; i < count; i++) {
    JsonObjectPtr element = array->elementAt(i);
    if (!element) return;
    action(element, i);
  }
}

/// What an "_id" that names no device is, for the log; never its text, which may be anything.
const char* idKind(bool present, const JsonObjectPtr& id)
{
  if (!present) return "no \"_id\"";
  if (!id) return "null";
  switch (id->type()) {
    case json_type_boolean: return "true or false";
    case json_type_int:
    case json_type_double: return "a number";
    case json_type_object: return "an object";
    case json_type_array: return "an array";
    case json_type_string: return id->stringLength() == 0 ? "an empty string" : "a longer string";
    default: return "no string";
  }
}

} // namespace

NetatmoDeviceEnumerator::NetatmoDeviceEnumerator(NetatmoVdc* vdc, NetatmoComm& comm) :
  vdc(vdc),
  comm(comm),
  oldestStation(INT32_MAX, "")
{
}

NetatmoDeviceEnumerator::~NetatmoDeviceEnumerator() = default;

void NetatmoDeviceEnumerator::collectDevices(StatusCallback cb)
{
  completion = std::move(cb);
  pass = std::make_shared<int>(0);
  getWeatherDevices();
}

void NetatmoDeviceEnumerator::collectDevices(StatusCallback cb, const std::string& stationsAnswer)
{
  completion = std::move(cb);
  pass = std::make_shared<int>(0);
  takeStationsAnswer(stationsAnswer);
  getHomeCoachDevices();
}

void NetatmoDeviceEnumerator::cancel(ErrorPtr reason)
{
  if (!pass) return;
  finish(reason);
}

void NetatmoDeviceEnumerator::finish(ErrorPtr error)
{
  pass.reset();
  StatusCallback cb = std::move(completion);
  completion = nullptr;
  if (cb) cb(error);
}

// MARK: queries

void NetatmoDeviceEnumerator::getWeatherDevices()
{
  Guard guard = pass;
  comm.apiQuery(NetatmoComm::getStationsData, [this, guard](const std::string& text, ErrorPtr error) {
    if (guard.expired()) return;
    if (Error::notOK(error)) {
      finish(error);
      return;
    }
    takeStationsAnswer(text);
    getHomeCoachDevices();
  });
}

void NetatmoDeviceEnumerator::getHomeCoachDevices()
{
  Guard guard = pass;
  comm.apiQuery(NetatmoComm::getHomeCoachsData, [this, guard](const std::string& text, ErrorPtr error) {
    if (guard.expired()) return;
    if (Error::notOK(error)) {
      finish(error);
      return;
    }
    takeHomeCoachAnswer(text);
    addDevicesToVdc();
  });
}

// MARK: creating devices

void NetatmoDeviceEnumerator::takeStationsAnswer(const std::string& text)
{
  // an answer that is not JSON counts as one without stations
  JsonObjectPtr answer = NetatmoComm::parseAnswer(text);
  if (!answer) return;
  JsonObjectPtr email = getBodyUserEmail(answer);
  if (email) comm.setUserEmail(userEmailText(email));
  createStationDevices(getBodyDevices(answer));
  reportIdsLeftOut("stations", ", a station with its modules");
}

void NetatmoDeviceEnumerator::takeHomeCoachAnswer(const std::string& text)
{
  createDevices(getBodyDevices(NetatmoComm::parseAnswer(text)), RecordPlace{"coach", 0, -1});
  reportIdsLeftOut("home-coach", "");
}

void NetatmoDeviceEnumerator::reportIdsLeftOut(const char* answerName, const char* alsoLeftOut)
{
  if (idsLeftOut == 0) return;
  std::string more;
  if (idsLeftOut > maxPlacesLogged) more = formatString(", and %zu more", idsLeftOut - maxPlacesLogged);
  LOG(LOG_WARNING_LVL, "NetatmoDeviceEnumerator: %zu record(s) of the %s answer left out%s: "
    "only a string of 1 to %zu bytes as \"_id\" names a device: %s%s", idsLeftOut, answerName, alsoLeftOut,
    NetatmoRecordIndex::maxIdBytes, placesLeftOut.c_str(), more.c_str());
  idsLeftOut = 0;
  placesLeftOut.clear();
}

bool NetatmoDeviceEnumerator::leftOutForItsId(const JsonObjectPtr& record, const RecordPlace& place)
{
  JsonObjectPtr id;
  const bool present = record->get("_id", id);
  std::string text;
  if (NetatmoRecordIndex::deviceIdText(id, text)) return false;
  // the log line names the first few by their place in the answer, however many there are
  if (idsLeftOut < maxPlacesLogged) {
    if (!placesLeftOut.empty()) placesLeftOut += ", ";
    placesLeftOut += place.kind;
    if (place.stationIndex >= 0) placesLeftOut += formatString(" devices[%d].modules[%d]", place.stationIndex, place.index);
    else placesLeftOut += formatString(" devices[%d]", place.index);
    placesLeftOut += formatString(" (%s)", idKind(present, id));
  }
  idsLeftOut++;
  return true;
}

void NetatmoDeviceEnumerator::createStationDevices(JsonObjectPtr stations)
{
  if (!stations) return;
  // a station's modules are created right behind it, while currentStationId holds its id
  forEachElement(stations, [this](const JsonObjectPtr& station, int index) {
    if (!station->isType(json_type_object)) return;
    // its modules find their records through its id, so they name no device either
    const RecordPlace place{"station", index, -1};
    if (leftOutForItsId(station, place)) return;
    createDevice(station, place);
    JsonObjectPtr modules = station->get("modules");
    if (modules) createDevices(modules, RecordPlace{"module", 0, index});
  });
  markMainOutdoorModule();
}

void NetatmoDeviceEnumerator::createDevices(JsonObjectPtr records, RecordPlace place)
{
  forEachElement(records, [this, &place](const JsonObjectPtr& record, int index) {
    place.index = index;
    createDevice(record, place);
  });
}

void NetatmoDeviceEnumerator::createDevice(JsonObjectPtr record, const RecordPlace& place)
{
  JsonObjectPtr typeValue = record ? record->get("type") : nullptr;
  // a type that is no text is none of the four; it is not read as a serialised copy
  if (!typeValue || !typeValue->isType(json_type_string)) return;
  const std::string type = typeValue->stringValue();
  // the service's other kinds of hardware (wind and rain gauges) are not presented, whatever their id
  if (type != "NAMain" && type != "NAModule1" && type != "NAModule4" && type != "NHC") return;
  if (devices.size() >= maxDevices) {
    if (!devicesLeftOut) {
      LOG(LOG_WARNING_LVL, "NetatmoDeviceEnumerator: the account's answers list more than %zu devices: the rest are left out",
        maxDevices);
    }
    devicesLeftOut = true;
    return;
  }
  if (leftOutForItsId(record, place)) return;
  DevicePtr device;
  if (type == "NAMain") {
    NetatmoRecordIndex::deviceIdText(record->get("_id"), currentStationId);
    JsonObjectPtr dateSetup = record->get("date_setup");
    if (dateSetup) {
      const int64_t date = dateSetup->int64Value();
      // strictly older: of stations set up in the same second the first one seen stays
      if (date < oldestStation.first) oldestStation = std::make_pair(date, currentStationId);
    }
    device = new NetatmoIndoorBaseDevice(vdc, comm, record);
  }
  else if (type == "NAModule1") {
    device = new NetatmoOutdoorDevice(vdc, comm, record, currentStationId);
  }
  else if (type == "NAModule4") {
    device = new NetatmoAddIndoorDevice(vdc, comm, record, currentStationId);
  }
  else {
    device = new NetatmoHealthyCoachDevice(vdc, comm, record);
  }
  devices.push_back(device);
}

void NetatmoDeviceEnumerator::markMainOutdoorModule()
{
  for (const DevicePtr& device : devices) {
    NetatmoDevice* weatherDevice = dynamic_cast<NetatmoDevice*>(device.get());
    if (!weatherDevice) continue;
    if (weatherDevice->getDeviceType() == "NAModule1" && weatherDevice->getMainStationId() == oldestStation.second) {
      weatherDevice->setUsageHint(mainOutdoorUsage);
      return;
    }
  }
}

// MARK: handing the devices to the vDC

void NetatmoDeviceEnumerator::addDevicesToVdc()
{
  addNextDevice(devices);
}

bool NetatmoDeviceEnumerator::isTakenByVdc(const DevicePtr& device) const
{
  const std::vector<DevicePtr>& taken = vdc->getDevices();
  return std::find(taken.begin(), taken.end(), device) != taken.end();
}

void NetatmoDeviceEnumerator::addNextDevice(std::list<DevicePtr> remaining)
{
  if (remaining.empty()) {
    finish(ErrorPtr());
    return;
  }
  DevicePtr device = remaining.front();
  remaining.pop_front();
  Guard guard = pass;
  // one device per loop cycle, as Vdc::identifyAndAddDevices does it; a disconnect in between stops
  // the rest
  vdc->identifyAndAddDevice(device, [this, guard, device, remaining](ErrorPtr) {
    if (guard.expired()) return;
    // One the vDC did not take (above all one it has already, from an earlier scan) is let go here:
    // kept, it would take every poll's answers beside the vDC's own device.
    if (!isTakenByVdc(device)) devices.remove(device);
    MainLoop::forCurrentThread().scheduleOnce([this, guard, remaining](MLTimer&, MicroSeconds) {
      if (guard.expired()) return;
      addNextDevice(remaining);
    }, 0);
  }, 0, 0);
}

} // namespace ruk
