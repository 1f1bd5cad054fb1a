#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <utility>

#include "rukutils/error.hpp"
#include "rukutils/json_object.hpp"
#include "rukvdc/vdc_common/host/device.hpp"

namespace ruk {

class NetatmoVdc;
class NetatmoComm;

/// Turns the account's hardware into weather devices for the cloud vDC, once per scan: queries the
/// stations (a device per station and per module, the account's e-mail address), then the coaches,
/// gives the outdoor module of the oldest station the usage hint 2, and has the vDC identify and add
/// the devices one after the other.
///
/// A record whose "_id" names no device (anything but a string of 1 to 64 bytes, see
/// NetatmoRecordIndex::deviceIdText) is left out with a warning (a station with its modules): no device
/// keeps or looks up such an id. The account's e-mail address is kept as the devices keep their texts.
///
/// A device the vDC does not take (one it has already, from an earlier scan) is let go at once.
///
/// Answers and adding steps that come after the enumerator was destroyed or cancelled do nothing.
class NetatmoDeviceEnumerator
{
public:
  /// The most devices one scan creates. An account has a few stations with their modules and a few
  /// coaches; each device costs some KiB and a tenth of a millisecond of the main loop to create, so
  /// the answers of a broken or hostile service must not make many thousands of them.
  static constexpr size_t maxDevices = 256;

  NetatmoDeviceEnumerator(NetatmoVdc* vdc, NetatmoComm& comm);
  ~NetatmoDeviceEnumerator();

  NetatmoDeviceEnumerator(const NetatmoDeviceEnumerator&) = delete;
  NetatmoDeviceEnumerator& operator=(const NetatmoDeviceEnumerator&) = delete;

  /// The whole enumeration; cb is called exactly once, with the first error or the adding's result.
  void collectDevices(StatusCallback cb);
  /// The same with the stations answer at hand (a poll's): only the coaches are asked for.
  void collectDevices(StatusCallback cb, const std::string& stationsAnswer);
  /// Ends a running enumeration at once: cb gets the reason, nothing more is created or added.
  /// Nothing happens when none runs.
  void cancel(ErrorPtr reason);
  bool isRunning() const { return static_cast<bool>(pass); }

  /// The steps of the enumeration that read the answers: the stations answer's e-mail address is
  /// stored and its stations and modules become devices; the coach answer's coaches become devices.
  void takeStationsAnswer(const std::string& text);
  void takeHomeCoachAnswer(const std::string& text);

  /// The devices created so far, in creation order, less those the vDC was given and did not take.
  const std::list<DevicePtr>& getDevices() const { return devices; }

private:
  using Guard = std::weak_ptr<int>;

  /// Where a record stands in its answer, for the log.
  struct RecordPlace
  {
    const char* kind;                 // "station", "module" or "coach"
    int index;                        // in its array
    int stationIndex;                 // of a module's station in the answer's "devices"; -1 for others
  };
  /// The records whose places one warning names; the rest are counted.
  static constexpr size_t maxPlacesLogged = 8;

  void getWeatherDevices();
  void getHomeCoachDevices();
  void createStationDevices(JsonObjectPtr stations);
  /// The records of one array; place names the array (its index is set per record).
  void createDevices(JsonObjectPtr records, RecordPlace place);
  void createDevice(JsonObjectPtr record, const RecordPlace& place);
  /// The record has an "_id" that names no device (NetatmoRecordIndex::deviceIdText): it is counted
  /// in idsLeftOut, and its place noted.
  bool leftOutForItsId(const JsonObjectPtr& record, const RecordPlace& place);
  /// Logs the records of the answer just read that were left out for their "_id", when there are any;
  /// what went with them (a station's modules) when that is given.
  void reportIdsLeftOut(const char* answerName, const char* alsoLeftOut);
  void markMainOutdoorModule();
  void addDevicesToVdc();
  void addNextDevice(std::list<DevicePtr> remaining);
  bool isTakenByVdc(const DevicePtr& device) const;
  /// Calls the completion once and ends the pass.
  void finish(ErrorPtr error);

  NetatmoVdc* vdc;                    // not owned; owns this enumerator
  NetatmoComm& comm;                  // not owned; the vDC's cloud client
  std::list<DevicePtr> devices;       // created so far, in creation order, less those the vDC refused;
                                      // at most maxDevices
  bool devicesLeftOut = false;        // records past maxDevices were seen (and logged)
  size_t idsLeftOut = 0;              // records of the answer being read left out for their "_id"
  std::string placesLeftOut;          // the places of the first maxPlacesLogged of them, for the log
  std::string currentStationId;       // "_id" of the last station record seen; at most maxIdBytes
  std::pair<int64_t, std::string> oldestStation;   // smallest "date_setup" seen, with its station id
  StatusCallback completion;          // of the running enumeration
  std::shared_ptr<int> pass;          // exists while an enumeration runs; its callbacks hold it weakly
};

} // namespace ruk
