// The host's identity, settings, properties, initialisation, periodic task and device registry.

#include "rukvdc/vdc_common/host/vdc_host.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "netns_fixture.hpp"
#include "rukutils/sqlite3pp.hpp"
#include "rukutils/string_utils.hpp"
#include "rukvdc/vdc_common/api/vdc_api_error.hpp"
#include "rukvdc/vdc_common/api/vdc_pbuf_api_server.hpp"
#include "vdc_host_test_support.hpp"

namespace ruk {
namespace {

// Namespace id that derivedKvUid combines with a name; the tests compare every kVUID the host
// derives against an id built this way.
const char* const hostNamespace = "9888dd3d-b345-4109-b088-2673306d0c65";

/// Rows of a query as texts; a NULL column reads as "<NULL>".
std::vector<std::vector<std::string>> queryRows(const std::string& dbPath, const char* sql)
{
  std::vector<std::vector<std::string>> rows;
  // Each call opens its own connection, so rows reflect what the host has actually written to the
  // store file.
  sqlite3pp::database db(dbPath.c_str());
  sqlite3pp::query query(db, sql);
  for (auto row = query.begin(); row != query.end(); ++row) {
    std::vector<std::string> columns;
    for (int i = 0; i < query.column_count(); i++) {
      // NULL is turned into a marker so a test can tell a NULL column from an empty text, as the
      // external-kVUID test expects {"external", "<NULL>"}.
      columns.push_back(row->column_type(i) == SQLITE_NULL ? "<NULL>" : row->get<std::string>(i));
    }
    rows.push_back(columns);
  }
  return rows;
}

// Expected kVUID for a name, such as a MAC written as twelve upper-case hex digits: mac
// 0x020000000001 gives the name "020000000001".
KvUid derivedKvUid(const std::string& name)
{
  KvUid id;
  id.deriveFromName(name, KvUid(hostNamespace));
  return id;
}

// Adds nothing to HostFixture; it names the suite and serves as the base of the two parameterised
// suites below.
class VdcHostTest : public HostFixture
{
};

// MARK: identity and settings

TEST_F(VdcHostTest, FirstStartCreatesStoreWithDerivedKvUidAndEmptyName)
{
  host->prepareForVdcs(false);
  EXPECT_EQ(derivedKvUid("0011223344AA"), host->getKvUid());
  // After the first prepare the store holds schema version 3 and exactly one VdcHostSettings row,
  // with parentID "vDChost", an empty name and the kVUID as text.
  EXPECT_EQ((std::vector<std::vector<std::string>>{{"3"}}), queryRows(storePath(), "SELECT schemaVersion FROM globs"));
  auto rows = queryRows(storePath(), "SELECT parentID, vdcHostName, vdcHostKVUID FROM VdcHostSettings");
  ASSERT_EQ(1u, rows.size());
  EXPECT_EQ("vDChost", rows[0][0]);
  EXPECT_EQ("", rows[0][1]);
  EXPECT_EQ(host->getKvUid().getString(), rows[0][2]);
  // The stored kVUID text is 34 characters long, the same length as the hex text given as an
  // external id further down.
  EXPECT_EQ(34u, rows[0][2].size());
}

TEST_F(VdcHostTest, HostWithoutMacDerivesFromUnknownMacAddress)
{
  // A zero MAC counts as unknown, and the kVUID is then derived from the fixed name
  // "UnknownMACAddress".
  host->mac = 0;
  host->prepareForVdcs(false);
  EXPECT_EQ(derivedKvUid("UnknownMACAddress"), host->getKvUid());
}

TEST_F(VdcHostTest, NameAndKvUidSurviveANewHostObject)
{
  host->prepareForVdcs(false);
  host->setName("Kitchen controller");
  EXPECT_TRUE(host->isDirty());
  ASSERT_TRUE(Error::succeeded(host->save()));
  // A successful save clears the dirty flag that setName raised.
  EXPECT_FALSE(host->isDirty());
  KvUid first = host->getKvUid();
  // Dropping the host forces the next host object to read the name and kVUID back from the store.
  host.reset();

  host = newHost();
  host->prepareForVdcs(false);
  EXPECT_EQ("Kitchen controller", host->getName());
  EXPECT_EQ(first, host->getKvUid());
  // storedKvUidFound is true when the kVUID came from the store rather than from derivation.
  EXPECT_TRUE(host->storedKvUidFound);
  EXPECT_FALSE(host->isDirty());
  // One ROWID only: saving a second time updates the existing settings row instead of adding a new
  // one.
  EXPECT_EQ(1u, queryRows(storePath(), "SELECT ROWID FROM VdcHostSettings").size());
}

TEST_F(VdcHostTest, ChangesNotYetSavedByThePeriodicTaskAreNotSavedAtTheEnd)
{
  host->prepareForVdcs(false);
  {
    // The vDC and device pointers live only in this block, so the test no longer holds them when
    // the host is dropped.
    TestVdcPtr vdc = addTestVdc(1);
    TestDevicePtr device = addTestDevice(*vdc, "lamp");
    vdc->load();
    host->startRunning();
    // The first periodic run comes one second after startRunning and saves the device once.
    loop.advanceTestClock(Second);   // the first periodic run works
    host->setName("renamed at the end");
    vdc->setName("vdc renamed at the end");
    loop.advanceTestClock(4500 * MilliSecond);
    host->signalActivity();
    // The next run is due at 6 s (1 s plus 5 s); activity signalled half a second earlier makes it
    // skip saving.
    loop.advanceTestClock(500 * MilliSecond);   // the API was busy: the run saves nothing
    ASSERT_TRUE(host->isDirty());
    ASSERT_TRUE(vdc->isDirty());
    EXPECT_EQ(1, device->saveCalls);
  }
  // Destroying the host writes none of the pending changes: the store still has the empty host
  // name and no vDC settings rows.
  host.reset();
  EXPECT_EQ((std::vector<std::vector<std::string>>{{""}}), queryRows(storePath(), "SELECT vdcHostName FROM VdcHostSettings"));
  EXPECT_TRUE(queryRows(storePath(), "SELECT vdcName FROM VdcSettings").empty());
  // Leaves the fixture holding a live host object again, as it did at the start of the test.
  host = newHost();
}

TEST_F(VdcHostTest, StoredKvUidOfAnotherUnitWinsAndIsReported)
{
  host->prepareForVdcs(false);
  KvUid original = host->getKvUid();
  host.reset();

  LogCapture log;
  host = newHost();
  // A different MAC, but the same store: the id derived from this MAC would differ from the stored
  // one.
  host->mac = 0x020000000001ULL;   // a replacement unit with the copied store
  host->prepareForVdcs(false);
  // The stored kVUID is kept, and the mismatch produces three warnings; the second names the id
  // this MAC would have given.
  EXPECT_EQ(original, host->getKvUid());
  EXPECT_EQ(1, log.count(LOG_WARNING_LVL, "Running a migrated configuration: kVUID collisions with original unit possible"));
  EXPECT_EQ(1, log.count(LOG_WARNING_LVL,
    "- native vDC host kVUID of this instance would be " + derivedKvUid("020000000001").getString()));
  EXPECT_EQ(1, log.count(LOG_WARNING_LVL, "- if this is not a replacement unit -> factory reset recommended!"));
}

TEST_F(VdcHostTest, UnreadableStoredKvUidIsReplacedByTheDerivedOne)
{
  host->prepareForVdcs(false);
  host.reset();
  {
    sqlite3pp::database db(storePath().c_str());
    // Overwrites the stored id with text that cannot be read as a kVUID.
    ASSERT_EQ(SQLITE_OK, db.execute("UPDATE VdcHostSettings SET vdcHostKVUID='not an identifier'"));
  }
  host = newHost();
  host->prepareForVdcs(false);
  EXPECT_FALSE(host->storedKvUidFound);
  EXPECT_EQ(derivedKvUid("0011223344AA"), host->getKvUid());
  // The derived id replaces the unreadable one, both in memory and in the store.
  EXPECT_EQ(host->getKvUid().getString(), queryRows(storePath(), "SELECT vdcHostKVUID FROM VdcHostSettings")[0][0]);
}

TEST_F(VdcHostTest, ExternalKvUidIsUsedAndNeverStored)
{
  // a stored kVUID from an earlier start must not be read either
  host->prepareForVdcs(false);
  host.reset();

  // The external id is 34 hex digits, the length of a stored kVUID text.
  KvUidPtr external(new KvUid("0102030405060708090A0B0C0D0E0F1011"));
  host = newHost();
  // An external id together with an empty interface name.
  host->setIdMode(external, "");
  host->prepareForVdcs(false);
  EXPECT_EQ(*external, host->getKvUid());
  EXPECT_FALSE(host->storedKvUidFound);
  host->setName("external");
  ASSERT_TRUE(Error::succeeded(host->save()));
  // The name is saved, but the kVUID column stays NULL because an external id is never written.
  EXPECT_EQ((std::vector<std::vector<std::string>>{{"external", "<NULL>"}}),
    queryRows(storePath(), "SELECT vdcHostName, vdcHostKVUID FROM VdcHostSettings"));
}

TEST_F(VdcHostTest, MacOfANamedInterfaceAndLinkLocalAddressCountAsNoNetwork)
{
  // Gives the test a network namespace of its own, so the interface it adds touches nothing
  // outside.
  NetnsFixture netns;
  ASSERT_TRUE(netns.ready()) << "this test makes a network namespace of its own and must run as root: "
                             << netns.error();
  // The interface gets a known MAC and a 169.254.x.x link-local address, which must not count as a
  // network connection.
  ASSERT_NE(0, netns.addInterface("vhost0", "02:11:22:33:44:55", "169.254.7.8/16"));
  // The lambda fills this inside the namespace, and the test checks it afterwards. Each starting
  // value is the opposite of the expected one, so a lambda that never ran fails every check.
  struct Result
  {
    bool derivedFromInterface;
    bool connected;
    bool lostPosted;
  } result = {false, true, false};
  ASSERT_TRUE(netns.runInside<Result>(result, [this](Result& r) {
    TestHostPtr h = newHost();
    // A null external id plus an interface name: the kVUID comes from vhost0's MAC,
    // "021122334455".
    h->setIdMode(KvUidPtr(), "vhost0");
    h->setNetworkInterfaceForConnectivity("vhost0");
    h->prepareForVdcs(false);
    r.derivedFromInterface = h->getKvUid() == derivedKvUid("021122334455");
    // The monitor is installed after prepare, so only events from the connectivity check below are
    // seen. lostPosted latches once networkLost arrives.
    h->setEventMonitor([&r](HostEvent event) { r.lostPosted = r.lostPosted || event == networkLost; });
    r.connected = h->isNetworkConnected();
  }));
  EXPECT_TRUE(result.derivedFromInterface);
  EXPECT_FALSE(result.connected);
  EXPECT_TRUE(result.lostPosted);
}

TEST_F(VdcHostTest, NetworkCheckReportsOnlyChanges)
{
  std::vector<HostEvent> events;
  host->setEventMonitor([&events](HostEvent event) { events.push_back(event); });
  LogCapture log;
  // Loopback has an address, so the first check is connected and posts nothing, because nothing
  // changed.
  host->setNetworkInterfaceForConnectivity("lo");   // 127.0.0.1 counts as an address
  EXPECT_TRUE(host->isNetworkConnected());
  EXPECT_TRUE(events.empty());
  host->setNetworkInterfaceForConnectivity("no-such-if0");   // no address: 0.0.0.0
  // Two failed checks in a row post networkLost only once; the repeat is not a change.
  EXPECT_FALSE(host->isNetworkConnected());
  EXPECT_FALSE(host->isNetworkConnected());
  host->setNetworkInterfaceForConnectivity("lo");
  EXPECT_TRUE(host->isNetworkConnected());
  // Only the two transitions appear as events, each with one notice line.
  EXPECT_EQ((std::vector<HostEvent>{networkLost, networkReconnected}), events);
  EXPECT_EQ(1, log.count(LOG_NOTICE_LVL, "*** Network connection lost"));
  EXPECT_EQ(1, log.count(LOG_NOTICE_LVL, "*** Network connection re-established"));
}

TEST_F(VdcHostTest, PresetFileAppliesAllLinesFirstThenOnlyOverrides)
{
  // A plain "key,value" line applies when no settings row exists yet, as on this first start.
  writeFile("vdchostsettings.csv", "name,From file\n");
  host->prepareForVdcs(false);
  EXPECT_EQ("From file", host->getName());
  host->setName("From vkVM");
  ASSERT_TRUE(Error::succeeded(host->save()));
  host.reset();

  host = newHost();
  host->prepareForVdcs(false);
  // Once a stored row exists, plain preset lines are skipped and the saved name wins.
  EXPECT_EQ("From vkVM", host->getName());   // the row exists: plain lines are skipped
  host.reset();

  // A leading "!" makes the line override the stored value even though a row exists.
  writeFile("vdchostsettings.csv", "!name,Forced\n");
  host = newHost();
  host->prepareForVdcs(false);
  EXPECT_EQ("Forced", host->getName());
  // A forced value does not mark the host dirty, so it is never written back to the store.
  EXPECT_FALSE(host->isDirty());   // values from files are not written back
}

TEST_F(VdcHostTest, StoreThatCannotBeOpenedLeavesTheDerivedKvUid)
{
  LogCapture log;
  // The directory does not exist, so the store cannot be opened; the derived kVUID is still set
  // and one error is logged.
  host->setDataDirectory((dir.withSlash() + "missing/dir").c_str());
  host->prepareForVdcs(false);
  EXPECT_EQ(derivedKvUid("0011223344AA"), host->getKvUid());
  EXPECT_EQ(1, log.count(LOG_ERR_LVL, "Error loading settings for vdc host: "));
}

// name labels the parameterised case, given is passed to all three directory setters, and kept is
// what each getter must return.
struct DirCase
{
  const char* name;
  const char* given;
  const char* kept;
};

class VdcHostDirTest : public VdcHostTest, public ::testing::WithParamInterface<DirCase>
{
};

TEST_P(VdcHostDirTest, EndsWithSlashUnlessEmpty)
{
  host->setDataDirectory(GetParam().given);
  host->setConfigDir(GetParam().given);
  host->setIconDir(GetParam().given);
  EXPECT_STREQ(GetParam().kept, host->dataDirectory());
  EXPECT_STREQ(GetParam().kept, host->getConfigDir());
  EXPECT_STREQ(GetParam().kept, host->getIconDir());
}

// Null and empty both read back as empty, and any other path ends in exactly one slash, without a
// second one added.
INSTANTIATE_TEST_SUITE_P(Dirs, VdcHostDirTest, ::testing::Values(
  DirCase{"Null", nullptr, ""},
  DirCase{"Empty", "", ""},
  DirCase{"NoSlash", "/data/vdc", "/data/vdc/"},
  DirCase{"WithSlash", "/data/vdc/", "/data/vdc/"}),
  [](const ::testing::TestParamInfo<DirCase>& info) { return info.param.name; });

// Inputs for publishedDescription; in expected, the first "$" is replaced by the host's kVUID
// text.
struct DescriptionCase
{
  const char* name;
  const char* descriptionTemplate;
  const char* hostName;
  const char* deviceId;
  const char* expected;   // "$" stands for the kVUID text
};

class PublishedDescriptionTest : public VdcHostTest, public ::testing::WithParamInterface<DescriptionCase>
{
};

TEST_P(PublishedDescriptionTest, ExpandsPlaceholders)
{
  host->prepareForVdcs(false);
  host->setProductName("kv-vdc");
  host->setDescriptionTemplate(GetParam().descriptionTemplate);
  host->initializeName(GetParam().hostName);
  host->setDeviceId(GetParam().deviceId);
  std::string expected = GetParam().expected;
  size_t at = expected.find('$');
  // Only the first "$" is replaced, and a case without one is compared unchanged.
  if (at != std::string::npos) expected.replace(at, 1, host->getKvUid().getString());
  EXPECT_EQ(expected, host->publishedDescription());
}

// An empty template falls back to "ruk <product> [\"name\"] #<kVUID>". %M gives the product name,
// %S the device id, %N the quoted name with a leading space, and %V "ruk". The "x%S" case shows
// that %S is still expanded inside the name inserted for %N, while "a%Nb" shows that %N inside the
// name is left alone. Every occurrence of a placeholder is replaced.
INSTANTIATE_TEST_SUITE_P(Templates, PublishedDescriptionTest, ::testing::Values(
  DescriptionCase{"Default", "", "", "", "ruk kv-vdc #$"},
  DescriptionCase{"DefaultWithName", "", "Hall", "", "ruk kv-vdc \"Hall\" #$"},
  DescriptionCase{"DeviceIdBeforeKvUid", "%M @ %S", "", "SN42", "kv-vdc @ SN42"},
  DescriptionCase{"NameWithPlaceholderN", "%N|%N", "a%Nb", "", " \"a%Nb\"| \"a%Nb\""},
  DescriptionCase{"NameWithPlaceholderS", "%N", "x%S", "SN1", " \"xSN1\""},
  DescriptionCase{"RepeatedPlaceholders", "%V%V %M", "", "", "rukruk kv-vdc"}),
  [](const ::testing::TestParamInfo<DescriptionCase>& info) { return info.param.name; });

TEST_F(VdcHostTest, RenamingMarksDirtyAndReportsDescriptionChange)
{
  host->prepareForVdcs(false);
  std::vector<HostEvent> events;
  host->setEventMonitor([&events](HostEvent event) { events.push_back(event); });
  host->setName("A");
  // Setting the same name again posts no second event; only the first setName changes anything.
  host->setName("A");
  EXPECT_TRUE(host->isDirty());
  EXPECT_EQ((std::vector<HostEvent>{descriptionChanged}), events);
}

TEST_F(VdcHostTest, TextsOfTheHost)
{
  // An empty product name makes the model name fall back to "vDC host"; the description counts the
  // vDCs, here 0.
  host->setProductName("");
  host->setProductVersion("1.2");
  EXPECT_EQ("vDC host", host->modelName());
  EXPECT_EQ("1.2", host->modelVersion());
  EXPECT_EQ("4E2E874A-11E1-4A6D-BDBD-D2556CAE3CE5", host->modelUID());
  EXPECT_STREQ("vDChost", host->entityType());
  EXPECT_EQ("VdcHost with 0 vDCs:", host->description());
}

// MARK: properties

/// Reads properties of the host into a JSON tree.
JsonObjectPtr readProperties(VdcHost& host, const char* query)
{
  JsonObjectPtr answer;
  // The answer is read right after the call, so this helper only sees a result when the host
  // answers before accessProperty returns. A null result leaves answer null, and callers then fail
  // on ASSERT_TRUE.
  host.accessProperty(accessRead, jsonParams(query), 0, 3, [&answer](ApiValuePtr result, ErrorPtr error) {
    EXPECT_TRUE(Error::succeeded(error)) << Error::text(error);
    if (result) answer = static_cast<JsonApiValue&>(*result).jsonObject();
  });
  return answer;
}

TEST_F(VdcHostTest, VdcListHasElementsInKvUidOrder)
{
  host->prepareForVdcs(false);
  TestVdcPtr one = addTestVdc(1);
  TestVdcPtr two = addTestVdc(2);
  const bool oneFirst = one->getKvUid() < two->getKvUid();
  // The empty-string key under x-ruk-vdcs asks for every element, each with its instance number
  // only.
  JsonObjectPtr answer = readProperties(*host, "{\"x-ruk-vdcs\":{\"\":{\"x-ruk-instanceNo\":null}}}");
  ASSERT_TRUE(answer);
  JsonObjectPtr vdcs = answer->get("x-ruk-vdcs");
  ASSERT_TRUE(vdcs);
  ASSERT_TRUE(vdcs->get("0"));
  ASSERT_TRUE(vdcs->get("1"));
  EXPECT_FALSE(vdcs->get("2"));
  // Elements are numbered "0", "1" in kVUID order, not in the order the vDCs were added.
  EXPECT_EQ(oneFirst ? 1 : 2, vdcs->get("0")->get("x-ruk-instanceNo")->int32Value());
  EXPECT_EQ(oneFirst ? 2 : 1, vdcs->get("1")->get("x-ruk-instanceNo")->int32Value());
}

TEST_F(VdcHostTest, ValueSourcesOfAHostWithoutSourcesAreAnEmptyObject)
{
  host->prepareForVdcs(false);
  JsonObjectPtr answer = readProperties(*host, "{\"x-ruk-valueSources\":null}");
  ASSERT_TRUE(answer);
  JsonObjectPtr sources = answer->get("x-ruk-valueSources");
  ASSERT_TRUE(sources);
  std::string key;
  JsonObjectPtr member;
  // Rewinding succeeds, but there is no member to iterate.
  ASSERT_TRUE(sources->rewindMembers());
  EXPECT_FALSE(sources->nextMember(key, member));
  // A source name without a separator finds no value source.
  EXPECT_EQ(nullptr, host->getValueSource("no separator"));
}

TEST_F(VdcHostTest, HostPropertiesCannotBeWrittenButTheNameCan)
{
  host->prepareForVdcs(false);
  ErrorPtr writeError;
  // The write of the read-only x-ruk-vdcs entry does not stop the name from being applied.
  // writeError from this call is overwritten below and left unchecked.
  host->accessProperty(accessWrite, jsonParams("{\"x-ruk-vdcs\":{\"0\":{}},\"name\":\"new\"}"), 0, 3,
    [&writeError](ApiValuePtr, ErrorPtr error) { writeError = error; });
  EXPECT_EQ("new", host->getName());
  host->accessProperty(accessWrite, jsonParams("{\"x-ruk-valueSources\":1}"), 0, 3,
    [&writeError](ApiValuePtr, ErrorPtr error) { writeError = error; });
  // Writing the value sources is refused with 403 in the vDC API error domain.
  EXPECT_TRUE(Error::isError(writeError, VdcApiError::domain(), 403));
}

// MARK: initialisation

TEST_F(VdcHostTest, InitializeWithoutVdcsCompletesAtOnce)
{
  std::vector<HostEvent> events;
  host->setEventMonitor([&events](HostEvent event) { events.push_back(event); });
  int completions = 0;
  // With no vDCs, the completion runs before initialize returns and vdcsInitialized is posted
  // once.
  host->initialize([&completions](ErrorPtr error) {
    EXPECT_TRUE(Error::succeeded(error));
    completions++;
  }, false);
  EXPECT_EQ(1, completions);
  EXPECT_EQ((std::vector<HostEvent>{vdcsInitialized}), events);
}

TEST_F(VdcHostTest, FailingVdcIsRecordedAndTheOthersGoOnOneLoopCycleApart)
{
  host->prepareForVdcs(false);
  TestVdcPtr one = addTestVdc(1);
  TestVdcPtr two = addTestVdc(2);
  // vDCs initialise in kVUID order, so the first and second are picked by comparing their ids.
  TestVdc& first = one->getKvUid() < two->getKvUid() ? *one : *two;
  TestVdc& second = &first == one.get() ? *two : *one;
  first.initializeError = TextError::err("gateway unreachable");
  LogCapture log;
  int completions = 0;
  host->initialize([&completions](ErrorPtr error) {
    EXPECT_TRUE(Error::succeeded(error));
    completions++;
  }, true);
  EXPECT_EQ(1, first.initializeCalls);
  EXPECT_TRUE(first.lastFactoryReset);
  // The next vDC is started from the main loop, not from inside the previous vDC's completion.
  EXPECT_EQ(0, second.initializeCalls);   // not inside the first vDC's completion
  // Advancing by zero runs the step the loop has scheduled.
  loop.advanceTestClock(0);
  EXPECT_EQ(1, second.initializeCalls);
  // Overall initialisation still succeeds. The failure stays on the vDC: its error, the status
  // text "Error" and one log line.
  EXPECT_EQ(1, completions);
  EXPECT_TRUE(Error::isError(first.getVdcErr(), TextError::domain(), 1));
  EXPECT_EQ(nullptr, second.getVdcErr());
  EXPECT_EQ("Error", first.getStatusText());
  EXPECT_EQ(1, log.count(LOG_ERR_LVL, "failed to initialize: gateway unreachable"));
  // The vdcsInitialized event reaches the vDCs as well.
  EXPECT_EQ((std::vector<HostEvent>{vdcsInitialized}), second.events);
}

TEST_F(VdcHostTest, HostLetGoBetweenTwoVdcsFinishesTheirInitialisation)
{
  host->prepareForVdcs(false);
  TestVdc* one = addTestVdc(1).get();
  TestVdc* two = addTestVdc(2).get();
  int completions = 0;
  host->initialize([&completions](ErrorPtr) { completions++; }, false);
  EXPECT_EQ(1, one->initializeCalls + two->initializeCalls);
  // The host goes away while the second vDC's step is already on the loop; that step still runs
  // and completes exactly once.
  host.reset();                 // the next step is already scheduled
  loop.advanceTestClock(0);
  EXPECT_EQ(1, completions);
  // Puts a host back into the fixture after it was dropped.
  host = newHost();
}

TEST_F(VdcHostTest, ApiServerThatCannotListenFailsInitialisation)
{
  // hold a loopback port so the API server cannot bind it
  int blocker = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(blocker, 0);
  struct sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 from the zeroed address makes the kernel pick a free loopback port, and getsockname
  // reads it back.
  ASSERT_EQ(0, bind(blocker, reinterpret_cast<struct sockaddr*>(&address), sizeof(address)));
  ASSERT_EQ(0, listen(blocker, 1));
  socklen_t length = sizeof(address);
  ASSERT_EQ(0, getsockname(blocker, reinterpret_cast<struct sockaddr*>(&address), &length));
  std::string port = formatString("%d", ntohs(address.sin_port));

  VdcApiServerPtr server(new VdcPbufApiServer);
  // The API server is set to the port the blocker already listens on, so its listen fails.
  server->configure(nullptr, port.c_str(), SOCK_STREAM, PF_INET, 0);
  host->setVdcApiServer(server);
  TestVdcPtr vdc = addTestVdc(1);
  ErrorPtr result;
  int completions = 0;
  host->initialize([&](ErrorPtr error) {
    result = error;
    completions++;
  }, false);
  // The blocker is closed only after initialize has returned, so the port stays taken throughout.
  close(blocker);
  EXPECT_EQ(1, completions);
  EXPECT_TRUE(Error::notOK(result));
  // The failure comes before any vDC is started; the completion runs once with an error.
  EXPECT_EQ(0, vdc->initializeCalls);
}

// MARK: periodic task

TEST_F(VdcHostTest, PeriodicTaskRunsAfterOneSecondThenEveryFive)
{
  host->prepareForVdcs(false);
  host->setName("dirty");
  host->startRunning();
  // Nothing happens one microsecond before the first run; the run at exactly one second saves.
  loop.advanceTestClock(Second - 1);
  EXPECT_TRUE(host->isDirty());
  loop.advanceTestClock(1);
  EXPECT_FALSE(host->isDirty());
  // lastPeriodicRun records when a run happened and is used below to check the five-second
  // spacing.
  const MicroSeconds firstRun = host->lastPeriodicRun;
  host->setName("dirty again");
  loop.advanceTestClock(5 * Second - 1);
  EXPECT_TRUE(host->isDirty());
  loop.advanceTestClock(1);
  EXPECT_FALSE(host->isDirty());
  EXPECT_EQ(firstRun + 5 * Second, host->lastPeriodicRun);
}

TEST_F(VdcHostTest, SavingWaitsForAQuietApiButAtMostAMinute)
{
  host->prepareForVdcs(false);
  TestVdcPtr vdc = addTestVdc(1);
  TestDevicePtr device = addTestDevice(*vdc, "lamp");
  host->startRunning();
  // The first run saves whatever the API activity.
  loop.advanceTestClock(Second);   // the first run always works
  EXPECT_EQ(1, device->saveCalls);
  const MicroSeconds firstWork = MainLoop::now();
  host->setName("busy");
  // traffic every 500 ms: no save until a minute has passed since the last one
  while (MainLoop::now() < firstWork + 60 * Second) {
    host->signalActivity();
    loop.advanceTestClock(500 * MilliSecond);
  }
  EXPECT_TRUE(host->isDirty());
  EXPECT_EQ(1, device->saveCalls);
  // Between 60 s and 66 s a run saves despite the ongoing activity, so the wait is capped at about
  // a minute.
  while (MainLoop::now() < firstWork + 66 * Second) {
    host->signalActivity();
    loop.advanceTestClock(500 * MilliSecond);
  }
  EXPECT_FALSE(host->isDirty());
  EXPECT_EQ(2, device->saveCalls);
  // quiet again: the next run works
  host->setName("quiet");
  // Without activity, the next run within five seconds saves again.
  loop.advanceTestClock(5 * Second);
  EXPECT_FALSE(host->isDirty());
  EXPECT_EQ(3, device->saveCalls);
}

TEST_F(VdcHostTest, PeriodicWorkIsSkippedDuringACollectionButItsTimeAdvances)
{
  host->prepareForVdcs(false);
  TestVdcPtr vdc = addTestVdc(1);
  // holdScan keeps the scan pending, so the host stays in a collection until completeScan.
  vdc->holdScan = true;
  host->collectDevices(nullptr, rescanIncremental);
  host->setName("dirty");
  host->startRunning();
  loop.advanceTestClock(Second);
  EXPECT_TRUE(host->isDirty());
  // The run skipped its work but still set lastPeriodicRun to its time.
  EXPECT_EQ(MainLoop::now(), host->lastPeriodicRun);
  vdc->completeScan();
  // Once the scan is complete, the next regular run saves the pending name.
  loop.advanceTestClock(5 * Second);
  EXPECT_FALSE(host->isDirty());
}

// MARK: collecting

TEST_F(VdcHostTest, CollectingWithoutVdcsPostsBothEventsAndCompletes)
{
  std::vector<HostEvent> events;
  host->setEventMonitor([&events](HostEvent event) { events.push_back(event); });
  int completions = 0;
  // With no vDCs, the completion runs synchronously with a null error, and both events follow each
  // other.
  host->collectDevices([&completions](ErrorPtr error) {
    EXPECT_EQ(nullptr, error);
    completions++;
  }, rescanNormal);
  EXPECT_EQ(1, completions);
  EXPECT_EQ((std::vector<HostEvent>{devicesCollected, devicesInitialized}), events);
  EXPECT_FALSE(host->isCollecting());
}

TEST_F(VdcHostTest, SecondCollectWhileCollectingIsDropped)
{
  host->prepareForVdcs(false);
  TestVdcPtr vdc = addTestVdc(1);
  vdc->holdScan = true;
  int firstDone = 0;
  int secondDone = 0;
  host->collectDevices([&firstDone](ErrorPtr) { firstDone++; }, rescanIncremental);
  // A second collect during a pending one is dropped: its callback never runs and the vDC is
  // scanned only once.
  host->collectDevices([&secondDone](ErrorPtr) { secondDone++; }, rescanIncremental);
  EXPECT_EQ(1u, vdc->scanFlags.size());
  vdc->completeScan();
  EXPECT_EQ(1, firstDone);
  EXPECT_EQ(0, secondDone);
}

TEST_F(VdcHostTest, CollectReportsTheFirstFailedInitialisationAndLoadsVdcSettings)
{
  host->prepareForVdcs(false);
  TestVdcPtr one = addTestVdc(1);
  TestVdcPtr two = addTestVdc(2);
  one->initializeError = TextError::err("one failed");
  two->initializeError = TextError::err("two failed");
  two->scanError = TextError::err("never reached");
  host->initialize(nullptr, false);
  // Runs the loop step that initialises the second vDC.
  loop.advanceTestClock(0);
  const bool oneFirst = one->getKvUid() < two->getKvUid();
  LogCapture log;
  ErrorPtr result;
  host->collectDevices([&result](ErrorPtr error) { result = error; }, rescanNormal);
  ASSERT_TRUE(Error::notOK(result));
  // The collect reports the error of the first failed vDC in kVUID order.
  EXPECT_EQ(oneFirst ? "one failed" : "two failed", std::string(result->messageText()));
  // Neither failed vDC scans, so the scanError set on two is never returned.
  EXPECT_TRUE(one->scanFlags.empty());   // a vDC that failed to initialise does not scan
  // One error line per failed vDC, plus one summary line.
  EXPECT_EQ(2, log.count(LOG_ERR_LVL, "error collecting devices"));
  EXPECT_EQ(1, log.count(LOG_ERR_LVL, "*** initial device collecting incomplete because of error"));
}

TEST_F(VdcHostTest, NonIncrementalCollectEndsTheSessionAndForgetsDevices)
{
  host->prepareForVdcs(false);
  TestVdcPtr vdc = addTestVdc(1);
  TestDevicePtr lamp = addTestDevice(*vdc, "lamp");
  VkvmConnectionPtr vkvm = startSession();
  ASSERT_TRUE(host->hasSession());
  std::vector<HostEvent> events;
  host->setEventMonitor([&events](HostEvent event) { events.push_back(event); });

  // An incremental rescan keeps the session and the registered device.
  host->collectDevices(nullptr, rescanIncremental);
  EXPECT_TRUE(host->hasSession());
  EXPECT_EQ(1u, host->getDevices().size());

  // A normal rescan ends the session, posting one vkvmSessionEnded, and empties the device
  // registry.
  host->collectDevices(nullptr, rescanNormal);
  EXPECT_FALSE(host->hasSession());
  EXPECT_TRUE(host->getDevices().empty());
  EXPECT_EQ(1, std::count(events.begin(), events.end(), vkvmSessionEnded));
}

TEST_F(VdcHostTest, DevicesInitialiseOneAfterTheOtherAndSurviveRemovalDuringTheWalk)
{
  host->prepareForVdcs(false);
  TestVdcPtr vdc = addTestVdc(1);
  vdc->holdScan = true;
  ErrorPtr result = Error::ok();
  int completions = 0;
  host->collectDevices([&](ErrorPtr error) {
    result = error;
    completions++;
  }, rescanIncremental);
  std::vector<TestDevicePtr> found;
  for (const char* name : {"a", "b", "c", "d"}) {
    TestDevicePtr device = addTestDevice(*vdc, name);
    device->holdInitialize = true;
    found.push_back(device);
  }
  // Devices registered while the scan is still pending wait for the initialisation walk.
  for (auto& device : found) EXPECT_EQ(0, device->initializeCalls);   // they wait for the walk
  vdc->completeScan();

  // walk order is map order; find which device the walk works on at each step
  auto waiting = [&]() -> TestDevicePtr {
    for (auto& device : found) {
      if (device->pendingInitialize) return device;
    }
    return TestDevicePtr();
  };
  std::vector<KvUid> order;
  // getDevices iterates in map order, which is the walk order.
  for (auto& entry : host->getDevices()) order.push_back(entry.first);
  TestDevicePtr current = waiting();
  ASSERT_TRUE(current);
  EXPECT_EQ(order[0], current->getKvUid());
  current->completeInitialize();
  current = waiting();
  ASSERT_TRUE(current);
  EXPECT_EQ(order[1], current->getKvUid());
  // the device being initialised and the next one vanish before the first completes
  TestDevicePtr next;
  for (auto& device : found) {
    if (device->getKvUid() == order[2]) next = device;
  }
  // The device being initialised vanishes without being forgotten, and the next device in order
  // vanishes and is forgotten.
  current->hasVanished(false);
  next->hasVanished(true);
  EXPECT_EQ(1, next->forgetCalls);
  // A late error from the vanished device neither stops the walk nor reaches the result; the walk
  // skips the removed order[2] and moves to order[3].
  current->completeInitialize(TextError::err("late"));
  current = waiting();
  ASSERT_TRUE(current);
  EXPECT_EQ(order[3], current->getKvUid());
  EXPECT_EQ(0, completions);
  EXPECT_TRUE(host->isCollecting());
  current->completeInitialize();
  EXPECT_EQ(1, completions);
  EXPECT_EQ(nullptr, result);
  EXPECT_FALSE(host->isCollecting());
  // Only order[0] and order[3] remain, both in the host registry and in the vDC.
  EXPECT_EQ(2u, host->getDevices().size());
  EXPECT_EQ(2u, vdc->numDevices());
  EXPECT_EQ(0, next->initializeCalls);
}

TEST_F(VdcHostTest, DeviceAddedBehindTheWalkIsInitialisedAtOnceAndAheadOfItByTheWalk)
{
  host->prepareForVdcs(false);
  TestVdcPtr vdc = addTestVdc(1);
  vdc->holdScan = true;
  int completions = 0;
  host->collectDevices([&completions](ErrorPtr) { completions++; }, rescanIncremental);
  TestDevicePtr walked = addTestDevice(*vdc, "walked");
  walked->holdInitialize = true;
  vdc->completeScan();
  ASSERT_TRUE(walked->pendingInitialize);   // the walk waits on its only device

  // a connector goes on adding devices while the walk waits: one on each side of its place
  TestDevicePtr behind;
  TestDevicePtr ahead;
  // Tries up to 64 names until one kVUID sorts before the walked device and one after it.
  for (int i = 0; i < 64 && !(behind && ahead); i++) {
    TestDevicePtr candidate(new TestDevice(*vdc, formatString("late %d", i)));
    TestDevicePtr& slot = candidate->getKvUid() < walked->getKvUid() ? behind : ahead;
    // A candidate for a side that is already filled is skipped.
    if (slot) continue;
    ASSERT_TRUE(host->addDevice(candidate));
    vdc->appendDevice(candidate);
    slot = candidate;
  }
  ASSERT_TRUE(behind && ahead);
  // A device that sorts before the walk's position is initialised at once; one after it waits
  // until the walk reaches it.
  EXPECT_EQ(1, behind->initializeCalls);   // the walk has passed its place
  EXPECT_EQ(0, ahead->initializeCalls);    // the walk comes to it
  walked->completeInitialize();
  // Completing the walked device moves the walk on to ahead, which then ends the collection.
  EXPECT_EQ(1, ahead->initializeCalls);
  EXPECT_EQ(1, behind->initializeCalls);
  EXPECT_EQ(1, completions);
  EXPECT_FALSE(host->isCollecting());
}

// MARK: device registry

TEST_F(VdcHostTest, DeviceAddedOutsideACollectionIsLoadedInitialisedAndAnnounced)
{
  host->prepareForVdcs(false);
  TestVdcPtr vdc = addTestVdc(1);
  VkvmConnectionPtr vkvm = startSession();
  ASSERT_EQ(1u, vkvm->sent.size());
  EXPECT_EQ("announcevdc", vkvm->sent[0].method);
  // Answering the announcevdc request with 0 lets announcing go on; in the next 10 ms nothing else
  // is sent.
  vkvm->answer(0);
  loop.advanceTestClock(10 * MilliSecond);   // nothing else to announce yet
  EXPECT_EQ(1u, vkvm->sent.size());

  TestDevicePtr device = addTestDevice(*vdc, "lamp");
  EXPECT_EQ(1, device->loadCalls);
  EXPECT_EQ(1, device->initializeCalls);
  // A device added outside a collection is loaded, initialised and announced at once, with its own
  // kVUID and the vDC's kVUID in the message.
  ASSERT_EQ(2u, vkvm->sent.size());   // announced without waiting for the periodic task
  EXPECT_EQ("announcedevice", vkvm->sent[1].method);
  EXPECT_EQ(device->getKvUid(), kvUidOf(vkvm->sent[1].params));
  EXPECT_EQ(vdc->getKvUid(), kvUidOf(vkvm->sent[1].params, "vdc_kVUID"));
}

TEST_F(VdcHostTest, DuplicateDeviceIsRefusedAndReleasedInALaterCycle)
{
  host->prepareForVdcs(false);
  TestVdcPtr vdc = addTestVdc(1);
  TestDevicePtr first = addTestDevice(*vdc, "lamp");
  const int alive = TestDevice::liveCount();
  {
    TestDevicePtr second(new TestDevice(*vdc, "lamp"));
    // A second device with the same name is refused and never loaded.
    EXPECT_FALSE(host->addDevice(second));
    EXPECT_EQ(0, second->loadCalls);
    // Removing the refused duplicate leaves the registered device in place.
    host->removeDevice(second, false);   // does not take the registered device along
    EXPECT_EQ(1u, host->getDevices().size());
  }
  // The host keeps the refused device alive until the next loop cycle, even after the test's own
  // pointer is gone.
  EXPECT_EQ(alive + 1, TestDevice::liveCount());   // held until the loop comes round
  EXPECT_EQ(first, host->getDevices().begin()->second);
  LogCapture log;
  // The loop cycle releases the duplicate and logs the notice; the capture starts before it.
  loop.advanceTestClock(0);
  EXPECT_EQ(alive, TestDevice::liveCount());
  EXPECT_EQ(1, log.count(LOG_NOTICE_LVL, "--- ignored duplicate device: "));
  // A null device is refused.
  EXPECT_FALSE(host->addDevice(DevicePtr()));
}

TEST_F(VdcHostTest, RemovingSavesOrForgetsTheDevice)
{
  host->prepareForVdcs(false);
  TestVdcPtr vdc = addTestVdc(1);
  TestDevicePtr kept = addTestDevice(*vdc, "kept");
  TestDevicePtr forgotten = addTestDevice(*vdc, "forgotten");
  // Removing without forgetting saves the device, and removing with forgetting calls forget
  // instead; either way it leaves the registry and the vDC.
  vdc->removeDevice(kept, false);
  vdc->removeDevice(forgotten, true);
  EXPECT_EQ(1, kept->saveCalls);
  EXPECT_EQ(0, kept->forgetCalls);
  EXPECT_EQ(1, forgotten->forgetCalls);
  EXPECT_TRUE(host->getDevices().empty());
  EXPECT_EQ(0u, vdc->numDevices());
}

// MARK: learning and user actions

TEST_F(VdcHostTest, LearningReachesEveryVdcAndTheHandlerStaysInstalled)
{
  host->prepareForVdcs(false);
  TestVdcPtr vdc = addTestVdc(1);
  std::vector<bool> learned;
  // The flag passed to startLearning reaches every vDC as disableProximityCheck; onlyEstablish is
  // left undecided.
  host->startLearning([&learned](bool learnIn, ErrorPtr) { learned.push_back(learnIn); }, true);
  ASSERT_EQ(1u, vdc->learnModeCalls.size());
  EXPECT_TRUE(vdc->learnModeCalls[0].enableLearning);
  EXPECT_TRUE(vdc->learnModeCalls[0].disableProximityCheck);
  EXPECT_EQ(tristateUndecided, vdc->learnModeCalls[0].onlyEstablish);
  EXPECT_TRUE(host->isLearning());
  host->reportLearnEvent(true, ErrorPtr());
  host->reportLearnEvent(false, ErrorPtr());
  // The handler receives every learn event while learning, not just the first.
  EXPECT_EQ((std::vector<bool>{true, false}), learned);
  host->stopLearning();
  EXPECT_FALSE(host->isLearning());
  EXPECT_FALSE(vdc->learnModeCalls.back().enableLearning);
  // After stopLearning, each vDC gets learning disabled and events no longer reach the handler.
  host->reportLearnEvent(true, ErrorPtr());
  EXPECT_EQ(2u, learned.size());
}

TEST_F(VdcHostTest, UserActionsGoToTheMonitorOrIdentifyTheDevice)
{
  host->prepareForVdcs(false);
  TestVdcPtr vdc = addTestVdc(1);
  TestDevicePtr device = addTestDevice(*vdc, "button");
  // A regular action with no monitor is not consumed; a non-regular one is, even without a
  // session.
  EXPECT_FALSE(host->signalDeviceUserAction(*device, true));
  EXPECT_TRUE(host->signalDeviceUserAction(*device, false));   // consumed even without a session

  VkvmConnectionPtr vkvm = startSession();
  const size_t before = vkvm->sent.size();
  // With a session, the non-regular action sends an "identify" notification, with no response
  // handler, carrying the device's kVUID.
  EXPECT_TRUE(host->signalDeviceUserAction(*device, false));
  ASSERT_EQ(before + 1, vkvm->sent.size());
  EXPECT_EQ("identify", vkvm->sent.back().method);
  EXPECT_FALSE(vkvm->sent.back().responseHandler);
  EXPECT_EQ(device->getKvUid(), kvUidOf(vkvm->sent.back().params));

  std::vector<bool> seen;
  host->setUserActionMonitor([&seen](DevicePtr, bool regular) { seen.push_back(regular); });
  // With a monitor set, the regular action goes to the monitor, is consumed, and sends nothing.
  EXPECT_TRUE(host->signalDeviceUserAction(*device, true));
  EXPECT_EQ(before + 1, vkvm->sent.size());
  EXPECT_EQ((std::vector<bool>{true}), seen);
}

} // namespace
} // namespace ruk
