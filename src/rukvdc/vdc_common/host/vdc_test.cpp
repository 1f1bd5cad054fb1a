// The device container: identity, texts, settings, collection, identification, pairing, methods and
// properties.

#include "rukvdc/vdc_common/host/vdc.hpp"

#include <gtest/gtest.h>

#include "rukvdc/vdc_common/api/vdc_api_error.hpp"
#include "vdc_host_test_support.hpp"

namespace ruk {
namespace {

// Tests the vDC through TestVdc on a HostFixture host named "kv-vdc": kVUID and model derivation,
// name and model-name templates, stored and preset settings, the zone range, property reads, scan
// flags, pairing with learn mode and time-outs, collection and recollection, and identifying and
// adding devices. callVdc runs handleMethod on a fake vkVM connection and sends any error it
// returns as the status, so every outcome ends up in the FakeApiRequest. readVdc and writeVdc
// capture the accessProperty callback in locals. The test clock, driven by loop.advanceTestClock,
// fires every time-out. This constant is the namespace text the model UID is derived in.
const char* const modelNamespace = "4E2E874A-11E1-4A6D-BDBD-D2556CAE3CE5";

class VdcTest : public HostFixture
{
protected:
  void SetUp() override
  {
    HostFixture::SetUp();
    host->setProductName("kv-vdc");
    host->prepareForVdcs(false);
    vdc = addTestVdc(1);
  }

  void TearDown() override
  {
    vdc.reset();
    HostFixture::TearDown();
  }

  /// Runs a method of the vDC on a fake connection; the request records the answer.
  FakeApiRequestPtr callVdc(const std::string& method, const char* json = "{}")
  {
    FakeApiRequestPtr request(new FakeApiRequest(VdcApiConnectionPtr(new VkvmConnection)));
    ErrorPtr err = vdc->handleMethod(request, method, jsonParams(json));
    // An error returned at once becomes the request's status; methods that answer later, such as
    // scanDevices and pair, leave the request to their own answer.
    if (err) request->sendStatus(err);
    return request;
  }

  /// Reads properties of the vDC into a JSON tree.
  JsonObjectPtr readVdc(const char* query)
  {
    JsonObjectPtr answer;
    // The local answer is returned right away, so this relies on the callback running before
    // accessProperty returns; answer stays null when there is no result, which callers assert on.
    vdc->accessProperty(accessRead, jsonParams(query), 0, 3, [&answer](ApiValuePtr result, ErrorPtr error) {
      EXPECT_TRUE(Error::succeeded(error)) << Error::text(error);
      if (result) answer = static_cast<JsonApiValue&>(*result).jsonObject();
    });
    return answer;
  }

  ErrorPtr writeVdc(const char* query)
  {
    // Holds the callback's error once the callback has run; if it never runs, the result stays
    // Error::ok().
    ErrorPtr written = Error::ok();
    vdc->accessProperty(accessWrite, jsonParams(query), 0, 3, [&written](ApiValuePtr, ErrorPtr error) {
      written = error;
    });
    return written;
  }

  TestVdcPtr vdc;
};

// MARK: identity and texts

TEST_F(VdcTest, KvUidIsNameBasedOnClassAndInstanceInTheHostNamespace)
{
  TestVdcPtr second = addTestVdc(2);
  KvUid expected;
  // For example, instance 2 of the class "Test_Container" is derived from the name
  // "Test_Container.2" in the host's kVUID namespace.
  expected.deriveFromName("Test_Container.2", host->getKvUid());
  EXPECT_EQ(expected, second->getKvUid());
  EXPECT_NE(vdc->getKvUid(), second->getKvUid());
  KvUid model;
  // The model UID depends only on the class id, so both instances share it.
  model.deriveFromName("Test_Container", KvUid(modelNamespace));
  EXPECT_EQ(model.getString(), vdc->modelUID());
  EXPECT_EQ(vdc->modelUID(), second->modelUID());
  // The instance id reads "<class>.<instance>@<host kVUID text>".
  EXPECT_EQ("Test_Container.2@" + host->getKvUid().getString(), second->vdcInstanceId());
  EXPECT_EQ(second, host->getVdcs().at(second->getKvUid()));
  JsonObjectPtr answer = readVdc("{\"implementationId\":null,\"x-ruk-instanceNo\":null,\"type\":null}");
  ASSERT_TRUE(answer);
  EXPECT_EQ("Test_Container", answer->get("implementationId")->stringValue());
  EXPECT_EQ(1, answer->get("x-ruk-instanceNo")->int32Value());
  EXPECT_EQ("vDC", answer->get("type")->stringValue());
}

TEST_F(VdcTest, NameFallsBackToHostNameAndModelSuffix)
{
  // Empty while the host has no name; with host name "Hall" it becomes "Hall Test"; an assigned
  // name wins and marks the settings dirty.
  EXPECT_EQ("", vdc->getName());
  host->initializeName("Hall");
  EXPECT_EQ("Hall Test", vdc->getName());
  vdc->setName("Gateway");
  EXPECT_EQ("Gateway", vdc->getName());
  EXPECT_TRUE(vdc->isDirty());
}

struct ModelNameCase
{
  const char* name;
  const char* nameTemplate;
  const char* deviceId;
  const char* expected;   // "$" stands for the host's kVUID text
};

class VdcModelNameTest : public VdcTest, public ::testing::WithParamInterface<ModelNameCase>
{
};

TEST_P(VdcModelNameTest, ExpandsTheHostTemplate)
{
  host->setVdcModelNameTemplate(GetParam().nameTemplate);
  host->setDeviceId(GetParam().deviceId);
  std::string expected = GetParam().expected;
  size_t at = expected.find('$');
  // Only the first '$' is replaced.
  if (at != std::string::npos) expected.replace(at, 1, host->getKvUid().getString());
  EXPECT_EQ(expected, vdc->modelName());
}

// The cases show that an empty template gives "<product name> Test", that %V gives "ruk", %M the
// product name, %m the model suffix at every place it appears, and %S the device id. Without a
// device id, %S gives the host's kVUID text.
INSTANTIATE_TEST_SUITE_P(Templates, VdcModelNameTest, ::testing::Values(
  ModelNameCase{"Default", "", "", "kv-vdc Test"},
  ModelNameCase{"Daemon", "kV %m", "", "kV Test"},
  ModelNameCase{"EveryPlaceholderEverywhere", "%V/%M/%m/%S %m", "SN7", "ruk/kv-vdc/Test/SN7 Test"},
  ModelNameCase{"KvUidWithoutDeviceId", "%S", "", "$"}),
  [](const ::testing::TestParamInfo<ModelNameCase>& info) { return info.param.name; });

TEST_F(VdcTest, DescriptionAndStatusShowTheInitialisationError)
{
  vdc->appendDevice(new TestDevice(*vdc, "a"));
  // The description gives the device count and "status OK"; with an error it shows the error text
  // followed by "(domain:code)", and the status text becomes "Error".
  EXPECT_EQ("Test_Container #1: " + vdc->shortDesc() + " (1 devices), status OK", vdc->description());
  EXPECT_EQ("", vdc->getStatusText());
  vdc->setVdcErr(TextError::err("broken"));
  EXPECT_EQ("Test_Container #1: " + vdc->shortDesc() + " (1 devices), status broken (TextError:1)",
    vdc->description());
  EXPECT_EQ("Error", vdc->getStatusText());
  host->setProductVersion("2.0");
  EXPECT_EQ("2.0", vdc->modelVersion());
}

// MARK: settings

TEST_F(VdcTest, SettingsRowIsStoredAndLoadedByKvUid)
{
  vdc->setName("Gateway 1");
  ASSERT_EQ(nullptr, writeVdc("{\"zoneID\":300}"));
  // Saving clears the dirty flag.
  EXPECT_EQ(nullptr, vdc->save());
  EXPECT_FALSE(vdc->isDirty());

  // A new instance with the same instance number derives the same kVUID, so load finds the stored
  // row, and loading leaves it clean.
  TestVdcPtr reloaded(new TestVdc(*host, 1));
  reloaded->deriveKvUid();
  reloaded->load();
  EXPECT_EQ("Gateway 1", reloaded->getName());
  JsonObjectPtr answer = JsonObjectPtr();
  reloaded->accessProperty(accessRead, jsonParams("{\"zoneID\":null}"), 0, 3,
    [&answer](ApiValuePtr result, ErrorPtr) { answer = static_cast<JsonApiValue&>(*result).jsonObject(); });
  EXPECT_EQ(300, answer->get("zoneID")->int32Value());
  EXPECT_FALSE(reloaded->isDirty());

  // forget drops the stored row, so a fresh instance loads no assigned name.
  vdc->forget();
  TestVdcPtr forgotten(new TestVdc(*host, 1));
  forgotten->deriveKvUid();
  forgotten->load();
  EXPECT_EQ("", forgotten->getAssignedName());
}

TEST_F(VdcTest, PresetFilesOfClassIdOverrideThoseOfTheKvUidAndLeaveTheSettingsClean)
{
  // Both preset files apply: the class-id file's name wins over the kVUID file's, while the zoneID
  // from the kVUID file still takes effect, and loading presets does not mark the settings dirty.
  writeFile("vdcsettings_" + vdc->getKvUid().getString() + ".csv", "name,by kVUID\nzoneID,12\n");
  writeFile("vdcsettings_Test_Container.csv", "name,by class\n");
  vdc->load();
  EXPECT_EQ("by class", vdc->getName());
  EXPECT_EQ(12, readVdc("{\"zoneID\":null}")->get("zoneID")->int32Value());
  EXPECT_FALSE(vdc->isDirty());
}

struct ZoneCase
{
  const char* name;
  const char* value;
  bool accepted;
  int stored;
};

class VdcZoneTest : public VdcTest, public ::testing::WithParamInterface<ZoneCase>
{
};

TEST_P(VdcZoneTest, OnlyZonesThatFitSixteenBitsAreStored)
{
  // A saved zone of 5 is the baseline, so a refused write must leave 5 in place with nothing
  // dirty.
  ASSERT_EQ(nullptr, writeVdc("{\"zoneID\":5}"));
  ASSERT_TRUE(Error::succeeded(vdc->save()));
  ErrorPtr result = writeVdc(formatString("{\"zoneID\":%s}", GetParam().value).c_str());
  if (GetParam().accepted) {
    EXPECT_EQ(nullptr, result);
    EXPECT_TRUE(vdc->isDirty());
  }
  else {
    EXPECT_TRUE(Error::notOK(result));
    EXPECT_FALSE(vdc->isDirty());
  }
  EXPECT_EQ(GetParam().stored, readVdc("{\"zoneID\":null}")->get("zoneID")->int32Value());
}

// 65535 is the largest 16-bit value. 65536 would be 0 if cut to 16 bits and 4294967296 is 0 in 32
// bits; both are refused, as are 70000 and -1, leaving 5.
INSTANTIATE_TEST_SUITE_P(Zones, VdcZoneTest, ::testing::Values(
  ZoneCase{"Small", "300", true, 300},
  ZoneCase{"Largest", "65535", true, 65535},
  ZoneCase{"TooLarge", "70000", false, 5},
  ZoneCase{"WrapsToSmallZone", "65536", false, 5},
  ZoneCase{"Negative", "-1", false, 5},
  ZoneCase{"Huge", "4294967296", false, 5}),
  [](const ::testing::TestParamInfo<ZoneCase>& info) { return info.param.name; });

// MARK: properties

TEST_F(VdcTest, DeviceListIsReadOnlyWhenNamed)
{
  vdc->appendDevice(new TestDevice(*vdc, "first"));
  vdc->appendDevice(new TestDevice(*vdc, "second"));
  // The empty name reads every property except "x-ruk-devices", which appears only when named.
  JsonObjectPtr all = readVdc("{\"\":null}");
  ASSERT_TRUE(all);
  EXPECT_FALSE(all->get("x-ruk-devices"));
  ASSERT_TRUE(all->get("capabilities"));
  EXPECT_FALSE(all->get("capabilities")->get("metering")->boolValue());
  EXPECT_FALSE(all->get("capabilities")->get("dynamicDefinitions")->boolValue());

  // Devices are listed under their index text, "0" and "1", in the order they were appended.
  JsonObjectPtr listed = readVdc("{\"x-ruk-devices\":null}");
  ASSERT_TRUE(listed && listed->get("x-ruk-devices"));
  JsonObjectPtr devices = listed->get("x-ruk-devices");
  ASSERT_TRUE(devices->get("0"));
  EXPECT_EQ("first", devices->get("0")->get("name")->stringValue());
  EXPECT_EQ("vkVD", devices->get("0")->get("type")->stringValue());
  EXPECT_EQ("second", devices->get("1")->get("name")->stringValue());
  EXPECT_FALSE(devices->get("2"));

  // Naming one index in the subquery returns only that device.
  JsonObjectPtr one = readVdc("{\"x-ruk-devices\":{\"1\":null}}");
  ASSERT_TRUE(one && one->get("x-ruk-devices"));
  EXPECT_FALSE(one->get("x-ruk-devices")->get("0"));
  EXPECT_EQ("second", one->get("x-ruk-devices")->get("1")->get("name")->stringValue());
}

// MARK: methods

struct ScanCase
{
  const char* name;
  const char* params;
  int flags;
};

class VdcScanTest : public VdcTest, public ::testing::WithParamInterface<ScanCase>
{
};

TEST_P(VdcScanTest, ComposesRescanFlagsAndAnswersWhenDone)
{
  // holdScan keeps the scan open, so the request stays unanswered until completeScan.
  vdc->holdScan = true;
  FakeApiRequestPtr request = callVdc("scanDevices", GetParam().params);
  ASSERT_EQ(1u, vdc->scanFlags.size());
  EXPECT_EQ(GetParam().flags, vdc->scanFlags[0]);
  EXPECT_EQ(0, request->answered);
  vdc->completeScan();
  EXPECT_EQ(1, request->answered);
  EXPECT_EQ(0u, request->errorCode);
}

// With no params the scan is incremental, exhaustive beats incremental, incremental:false gives a
// normal scan, and clearconfig adds the rescanClearSettings bit to either.
INSTANTIATE_TEST_SUITE_P(Params, VdcScanTest, ::testing::Values(
  ScanCase{"NoParams", "{}", rescanIncremental},
  ScanCase{"ExhaustiveWins", "{\"exhaustive\":true,\"incremental\":true}", rescanExhaustive},
  ScanCase{"NotIncremental", "{\"incremental\":false}", rescanNormal},
  ScanCase{"ClearConfig", "{\"clearconfig\":true}", rescanIncremental | rescanClearSettings},
  ScanCase{"ExhaustiveClear", "{\"exhaustive\":true,\"clearconfig\":true}", rescanExhaustive | rescanClearSettings}),
  [](const ::testing::TestParamInfo<ScanCase>& info) { return info.param.name; });

TEST_F(VdcTest, UnknownMethodGoesToTheCommonHandling)
{
  FakeApiRequestPtr request = callVdc("remove");
  // The vDC does not handle "remove", and the common handling answers 405.
  EXPECT_EQ(405u, request->errorCode);
}

// MARK: pairing

TEST_F(VdcTest, PairWithTimeoutZeroStopsLearningAndAnswersAborted)
{
  // Timeout 0 switches learning off and answers at once with 404 "aborted".
  FakeApiRequestPtr request = callVdc("pair", "{\"timeout\":0}");
  EXPECT_EQ(404u, request->errorCode);
  EXPECT_EQ("pairing/unpairing aborted", request->errorMessage);
  ASSERT_FALSE(vdc->learnModeCalls.empty());
  EXPECT_FALSE(vdc->learnModeCalls.back().enableLearning);
}

TEST_F(VdcTest, PairTimesOutAfterThirtySecondsByDefault)
{
  FakeApiRequestPtr request = callVdc("pair", "{\"disableProximityCheck\":true}");
  ASSERT_FALSE(vdc->learnModeCalls.empty());
  EXPECT_TRUE(vdc->learnModeCalls.back().enableLearning);
  EXPECT_TRUE(vdc->learnModeCalls.back().disableProximityCheck);
  EXPECT_EQ(tristateUndecided, vdc->learnModeCalls.back().onlyEstablish);
  // Without a timeout parameter the request waits exactly 30 s: nothing at 30 s minus 1 µs, a 404
  // time-out with learning switched off at 30 s.
  loop.advanceTestClock(30 * Second - 1);
  EXPECT_EQ(0, request->answered);
  loop.advanceTestClock(1);
  EXPECT_EQ(1, request->answered);
  EXPECT_EQ(404u, request->errorCode);
  EXPECT_EQ("timeout, no (un)pairing event occurred", request->errorMessage);
  EXPECT_FALSE(vdc->learnModeCalls.back().enableLearning);
  host->reportLearnEvent(true, ErrorPtr());   // too late: nobody is answered again
  EXPECT_EQ(1, request->answered);
}

struct PairResultCase
{
  const char* name;
  bool learnIn;
  bool withError;
  uint32_t code;
};

class VdcPairResultTest : public VdcTest, public ::testing::WithParamInterface<PairResultCase>
{
};

TEST_P(VdcPairResultTest, LearnEventAnswersOnce)
{
  FakeApiRequestPtr request = callVdc("pair", "{\"timeout\":5}");
  // A learn-in answers 0, a learn-out 410, and an error passes on its own code, here 500.
  host->reportLearnEvent(GetParam().learnIn, GetParam().withError ? VdcApiError::err(500, "hardware") : ErrorPtr());
  EXPECT_EQ(1, request->answered);
  EXPECT_EQ(GetParam().code, request->errorCode);
  host->reportLearnEvent(true, ErrorPtr());   // learning goes on, the answer is given
  loop.advanceTestClock(5 * Second);          // and the time-out is gone
  EXPECT_EQ(1, request->answered);
}

INSTANTIATE_TEST_SUITE_P(Results, VdcPairResultTest, ::testing::Values(
  PairResultCase{"Paired", true, false, 0},
  PairResultCase{"Unpaired", false, false, 410},
  PairResultCase{"Failed", true, true, 500}),
  [](const ::testing::TestParamInfo<PairResultCase>& info) { return info.param.name; });

TEST_F(VdcTest, NewPairAnswersTheWaitingOneFirst)
{
  FakeApiRequestPtr first = callVdc("pair", "{\"timeout\":60}");
  // The new pair answers the waiting one with 404 before it starts; establish:false gives
  // tristateNo.
  FakeApiRequestPtr second = callVdc("pair", "{\"timeout\":60,\"establish\":false}");
  EXPECT_EQ(1, first->answered);
  EXPECT_EQ(404u, first->errorCode);
  EXPECT_EQ(0, second->answered);
  EXPECT_EQ(tristateNo, vdc->learnModeCalls.back().onlyEstablish);
  host->reportLearnEvent(true, ErrorPtr());
  EXPECT_EQ(1, first->answered);
  EXPECT_EQ(1, second->answered);
  EXPECT_EQ(0u, second->errorCode);
}

TEST_F(VdcTest, PairOnAnotherVdcAnswersTheWaitingOneAndOutlivesItsTimeout)
{
  TestVdcPtr other = addTestVdc(2);
  FakeApiRequestPtr first = callVdc("pair", "{\"timeout\":10}");
  FakeApiRequestPtr second(new FakeApiRequest(VdcApiConnectionPtr(new VkvmConnection)));
  // A pair on another vDC also aborts the waiting one, and cancels its time-out as well.
  EXPECT_EQ(nullptr, other->handleMethod(second, "pair", jsonParams("{\"timeout\":60}")));
  EXPECT_EQ(1, first->answered);
  EXPECT_EQ(404u, first->errorCode);
  EXPECT_EQ("pairing/unpairing aborted", first->errorMessage);
  ASSERT_FALSE(other->learnModeCalls.empty());
  EXPECT_TRUE(other->learnModeCalls.back().enableLearning);
  // the first pairing's time-out is gone with it: it neither answers again nor stops the second
  loop.advanceTestClock(10 * Second);
  EXPECT_EQ(1, first->answered);
  EXPECT_TRUE(other->learnModeCalls.back().enableLearning);
  host->reportLearnEvent(true, ErrorPtr());
  EXPECT_EQ(1, second->answered);
  EXPECT_EQ(0u, second->errorCode);
  EXPECT_EQ(1, first->answered);
}

TEST_F(VdcTest, PairReadsEstablishAndRefusesATimeoutBeyondItsField)
{
  callVdc("pair", "{\"timeout\":60,\"establish\":true}");
  EXPECT_EQ(tristateYes, vdc->learnModeCalls.back().onlyEstablish);
  callVdc("pair", "{\"timeout\":60,\"establish\":null}");
  EXPECT_EQ(tristateUndecided, vdc->learnModeCalls.back().onlyEstablish);
  const size_t calls = vdc->learnModeCalls.size();
  // 4294967326 is 2^32 + 30; it is refused with 400 and no learn-mode call instead of wrapping to
  // 30 s.
  FakeApiRequestPtr request = callVdc("pair", "{\"timeout\":4294967326}");
  EXPECT_EQ(400u, request->errorCode);
  EXPECT_EQ(calls, vdc->learnModeCalls.size());
  // Timeout 0 ends the learning that the earlier calls left running.
  callVdc("pair", "{\"timeout\":0}");
}

// MARK: collecting

TEST_F(VdcTest, CollectingIsRefusedAfterAFailedInitialisationOrWhileRunning)
{
  vdc->setVdcErr(TextError::err("no gateway"));
  ErrorPtr result;
  vdc->collectDevices([&result](ErrorPtr error) { result = error; }, rescanNormal);
  // The vDC's error is passed on as the result (TextError code 1), and no scan starts.
  EXPECT_TRUE(Error::isError(result, TextError::domain(), 1));
  EXPECT_TRUE(vdc->scanFlags.empty());

  vdc->setVdcErr(ErrorPtr());
  vdc->holdScan = true;
  vdc->collectDevices(nullptr, rescanNormal);
  LogCapture log;
  vdc->collectDevices([&result](ErrorPtr error) { result = error; }, rescanNormal);
  // A second collection while one is held is refused with VdcError code 3 and one warning.
  EXPECT_TRUE(Error::isError(result, VdcError::domain(), 3));
  EXPECT_EQ(1, log.count(LOG_WARNING_LVL, "requested collecting while already collecting"));
  // The held scan is completed so nothing is left pending.
  vdc->completeScan();
}

TEST_F(VdcTest, RecollectionRepeatsAnIntervalAfterEachCollection)
{
  vdc->holdScan = true;
  vdc->collectDevices(nullptr, rescanNormal);
  vdc->setRecollectInterval(30 * Minute, rescanIncremental);   // armed only when the collection ends
  loop.advanceTestClock(40 * Minute);
  EXPECT_EQ(1u, vdc->scanFlags.size());
  vdc->completeScan();
  // The next collection comes 30 min after the end of the previous one, with the interval's flags.
  loop.advanceTestClock(30 * Minute - 1);
  EXPECT_EQ(1u, vdc->scanFlags.size());
  loop.advanceTestClock(1);
  ASSERT_EQ(2u, vdc->scanFlags.size());
  EXPECT_EQ(rescanIncremental, vdc->scanFlags[1]);
  loop.advanceTestClock(10 * Minute);   // measured from the end of the collection
  vdc->completeScan();
  loop.advanceTestClock(30 * Minute);
  // The third scan came 30 min after the second ended, not after it started.
  EXPECT_EQ(3u, vdc->scanFlags.size());
  vdc->completeScan();
  // scheduleRecollect runs one collection with its own flags after the given delay.
  vdc->scheduleRecollect(rescanExhaustive, Second);
  loop.advanceTestClock(Second);
  ASSERT_EQ(4u, vdc->scanFlags.size());
  EXPECT_EQ(rescanExhaustive, vdc->scanFlags[3]);
  vdc->completeScan();
}

// MARK: identifying and adding devices

TEST_F(VdcTest, FailingIdentificationIsRetriedThenReported)
{
  TestDevicePtr device(new TestDevice(*vdc, "flaky"));
  device->identifyError = TextError::err("no answer");
  int callbacks = 0;
  ErrorPtr reported;
  vdc->identifyDevice(device, [&](ErrorPtr error, Device* identified) {
    callbacks++;
    reported = error;
    EXPECT_EQ(nullptr, identified);
  }, 2, 10 * Second);
  EXPECT_EQ(1, device->identifyCalls);
  loop.advanceTestClock(10 * Second);
  EXPECT_EQ(2, device->identifyCalls);
  loop.advanceTestClock(10 * Second);
  EXPECT_EQ(3, device->identifyCalls);
  EXPECT_EQ(1, callbacks);
  EXPECT_TRUE(Error::isError(reported, TextError::domain(), 1));
  loop.advanceTestClock(Minute);
  EXPECT_EQ(3, device->identifyCalls);
}

TEST_F(VdcTest, IdentificationWithoutDeviceIsAnError)
{
  TestDevicePtr device(new TestDevice(*vdc, "silent"));
  device->identifyLater = true;
  ErrorPtr reported;
  vdc->identifyDevice(device, [&](ErrorPtr error, Device*) { reported = error; }, 0, 0);
  // Identification without an error but with no device is reported as VdcError code 1; advancing
  // by 0 runs the report scheduled on the loop.
  device->completeIdentify(ErrorPtr(), nullptr);
  loop.advanceTestClock(0);
  EXPECT_TRUE(Error::isError(reported, VdcError::domain(), 1));
}

TEST_F(VdcTest, DevicesAreIdentifiedAndAddedOneAfterTheOther)
{
  std::list<DevicePtr> found;
  std::vector<TestDevicePtr> devices;
  for (const char* name : {"a", "b", "c"}) {
    TestDevicePtr device(new TestDevice(*vdc, name));
    device->identifyLater = true;
    devices.push_back(device);
    found.push_back(device);
  }
  devices[1]->identifyError = TextError::err("gone");
  int completions = 0;
  vdc->identifyAndAddDevices(found, [&completions](ErrorPtr error) {
    EXPECT_EQ(nullptr, error);
    completions++;
  }, 0, 0, 2 * Second);
  ASSERT_TRUE(devices[0]->pendingIdentify);
  EXPECT_EQ(0, devices[1]->identifyCalls);
  devices[0]->completeIdentify(ErrorPtr(), devices[0].get());
  EXPECT_EQ(1u, vdc->numDevices());
  loop.advanceTestClock(2 * Second);
  EXPECT_EQ(1, devices[1]->identifyCalls);   // fails: skipped
  loop.advanceTestClock(2 * Second);
  ASSERT_TRUE(devices[2]->pendingIdentify);
  devices[2]->completeIdentify(ErrorPtr(), devices[2].get());
  loop.advanceTestClock(2 * Second);
  EXPECT_EQ(1, completions);
  EXPECT_EQ(2u, vdc->numDevices());
  EXPECT_EQ(2u, host->getDevices().size());
  EXPECT_EQ(devices[2], vdc->getDevices()[1]);
}

TEST_F(VdcTest, AddingAtOnceNeedsInstantIdentification)
{
  TestDevicePtr instant(new TestDevice(*vdc, "instant"));
  TestDevicePtr later(new TestDevice(*vdc, "later"));
  later->identifyLater = true;
  // The device that identifies at once is added, the one that would answer later is not, and a
  // second device made with the same name is refused as a duplicate.
  EXPECT_TRUE(vdc->addDeviceIfIdentified(instant));
  EXPECT_FALSE(vdc->addDeviceIfIdentified(later));
  TestDevicePtr duplicate(new TestDevice(*vdc, "instant"));
  EXPECT_FALSE(vdc->addDeviceIfIdentified(duplicate));
  EXPECT_EQ(1u, vdc->numDevices());
  loop.advanceTestClock(0);   // the host lets go of the duplicate
}

TEST_F(VdcTest, RemovingAllDevicesEmptiesBothLists)
{
  TestDevicePtr a = addTestDevice(*vdc, "a");
  TestDevicePtr b = addTestDevice(*vdc, "b");
  // With true, each removed device is also forgotten exactly once.
  vdc->removeDevices(true);
  EXPECT_EQ(0u, vdc->numDevices());
  EXPECT_TRUE(host->getDevices().empty());
  EXPECT_EQ(1, a->forgetCalls);
  EXPECT_EQ(1, b->forgetCalls);
}

} // namespace
} // namespace ruk
