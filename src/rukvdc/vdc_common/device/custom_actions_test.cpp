/*
 * Runs the custom and standard action lists end to end on a host with a real SQLite parameter
 * store. Each test writes and reads the device's properties as JSON (once as protobuf), calls
 * macros, and checks the stored rows with the sqlite command line. newDevice builds a device of
 * the same identity, so a reload acts like a restart. Triggers that abort deletes or updates make
 * the store refuse changes.
 */
#include "rukvdc/vdc_common/device/custom_actions.hpp"

#include <memory>

#include <gtest/gtest.h>

#include "log_capture.hpp"
#include "rukutils/logger.hpp"
#include "rukvdc/vdc_common/api/pbuf_api_value.hpp"
#include "rukvdc/vdc_common/api/vdc_api_error.hpp"
#include "rukvdc/vdc_common/device/enum_value_descriptor.hpp"
#include "rukvdc/vdc_common/device/numeric_value_descriptor.hpp"
#include "rukvdc/vdc_common/device/standard_actions.hpp"
#include "sqlite_cli.hpp"
#include "test_action_device.hpp"
#include "test_json_values.hpp"
#include "vdc_host_test_support.hpp"

namespace ruk {
namespace {

// Filled by a call's callback; the tests assert done right after call returns, so the calls they
// check finish before call returns.
struct CallOutcome
{
  bool done = false;
  ErrorPtr error;
};

/// A device "washer" with the actions "start" (a mandatory percentage "level", an optional "mode"
/// defaulting to "auto") and "stop" (an optional boolean "force"), on a host whose parameter store
/// is a real SQLite file in a temporary directory.
class CustomActionsTest : public HostFixture
{
protected:
  void SetUp() override
  {
    HostFixture::SetUp();
    host->prepareForVdcs(false);
    // Everything below needs the SQLite file, so a store that failed to open stops the test here
    // and names its directory.
    ASSERT_TRUE(host->paramStore().isAvailable()) << "the parameter store could not be opened in " << dir.path();
    vdc = addTestVdc(1);
    device = newDevice();
  }

  void TearDown() override
  {
    // Released in reverse order of creation, before the fixture tears down the host.
    start.reset();
    stop.reset();
    device.reset();
    vdc.reset();
    HostFixture::TearDown();
  }

  /// A device of the same identity each time, as after a restart.
  ActionTestDevicePtr newDevice()
  {
    ActionTestDevicePtr d(new ActionTestDevice(*vdc, "washer"));
    start = new TestAction(*d, "start", "Start a program");
    // The flag passed to addParameter makes level mandatory, and mode and force optional.
    start->addParameter(new NumericValueDescriptor("level", valueTypeNumeric, 0x0A02, 0, 100, 1, 0, false), true);
    EnumValueDescriptorPtr mode(new EnumValueDescriptor("mode", false));
    // 'auto' is the default a call without mode receives: given {"level":70}, start sees
    // {"level":70,"mode":"auto"}.
    mode->addEnum("auto", 0, true);
    mode->addEnum("manual", 1);
    start->addParameter(mode, false);
    d->deviceActions->addAction(start);
    stop = new TestAction(*d, "stop", "Stop the program");
    stop->addParameter(new NumericValueDescriptor("force", valueTypeBoolean, valueUnitNone, 0, 1, 1, 0, true), false);
    d->deviceActions->addAction(stop);
    return d;
  }

  ErrorPtr write(const char* json, PropertyAccessMode mode = accessWrite)
  {
    auto error = std::make_shared<ErrorPtr>();
    // The error is read right after accessProperty returns, so write relies on the access
    // answering synchronously; an access that answered later would leave the slot null and count
    // as success.
    device->accessProperty(mode, jsonValue(json), 0, 3, [error](ApiValuePtr, ErrorPtr e) { *error = e; });
    return *error;
  }

  std::string read(const char* json)
  {
    auto result = std::make_shared<ApiValuePtr>();
    device->accessProperty(accessRead, jsonValue(json), 0, 3, [result](ApiValuePtr r, ErrorPtr e) {
      EXPECT_TRUE(Error::succeeded(e)) << Error::text(e);
      *result = r;
    });
    return jsonText(*result);
  }

  std::shared_ptr<CallOutcome> call(const std::string& id, const char* params)
  {
    auto outcome = std::make_shared<CallOutcome>();
    // The returned flag only says whether the identifier names a custom action; the outcome says
    // how the call went.
    bool taken = device->customActions->call(id, jsonValue(params), [outcome](ErrorPtr e) {
      outcome->done = true;
      outcome->error = e;
    });
    EXPECT_TRUE(taken) << id;
    return outcome;
  }

  std::string rows()
  {
    // Rows come in rowid order, which here follows insertion; the expected strings show one row
    // per line with '|' between the columns.
    return sqliteCli(storePath(),
      "SELECT parentID, customActionId, title, actionId, paramsJSON, flags FROM customActions ORDER BY ROWID;");
  }

  std::string parentId() const { return device->getKvUid().getString(); }

  /// The quick-start custom action, created and saved.
  void createQuick()
  {
    ASSERT_TRUE(Error::succeeded(write(
      R"({"customActions":{"quick":{"action":"start","title":"Quick start","params":{"level":20}}}})")));
    ASSERT_TRUE(Error::succeeded(device->customActions->save()));
  }

  /// A stored row that no write through the API would make.
  void insertRow(const char* id, const char* baseId, const char* paramsJson)
  {
    // Writes straight to the table, so a row can name a base action the device lacks, or an old
    // 'std.' prefix.
    std::string sql = "INSERT INTO customActions (parentID, customActionId, title, actionId, paramsJSON, flags) "
      "VALUES ('" + parentId() + "', '" + id + "', '', '" + baseId + "', '" + paramsJson + "', 0);";
    // Any output from sqliteCli fails the test; an insert that works prints nothing.
    ASSERT_EQ("", sqliteCli(storePath(), sql));
  }

  TestVdcPtr vdc;
  ActionTestDevicePtr device;
  TestActionPtr start;
  TestActionPtr stop;
};

// ---- creating, storing, reloading

TEST_F(CustomActionsTest, CreatedThroughSetPropertyAndStoredAtTheNextSave)
{
  EXPECT_TRUE(Error::succeeded(write(
    R"({"customActions":{"quick":{"action":"start","title":"Quick start","params":{"level":20}}}})")));
  EXPECT_TRUE(device->customActions->isDirty());
  EXPECT_EQ(std::string::npos, rows().find("quick")) << "nothing is written before the save";
  EXPECT_TRUE(Error::succeeded(device->customActions->save()));
  EXPECT_FALSE(device->customActions->isDirty());
  // The row holds the parent identifier, the action identifier, the title, the base action's
  // identifier, params as compact JSON, and flags 0.
  EXPECT_EQ(parentId() + R"(|quick|Quick start|start|{"level":20}|0)", rows());

  // A later write replaces params as a whole and leaves action and title as they were.
  EXPECT_TRUE(Error::succeeded(write(R"({"customActions":{"quick":{"params":{"level":30,"mode":"manual"}}}})")));
  EXPECT_TRUE(Error::succeeded(device->customActions->save()));
  EXPECT_EQ(parentId() + R"(|quick|Quick start|start|{"level":30,"mode":"manual"}|0)", rows());
}

TEST_F(CustomActionsTest, WrittenAndReadInTheProtobufEncoding)
{
  ApiValuePtr query(new PbufApiValue);
  // The protobuf value is filled from JSON so the same query travels in the other encoding; the
  // row still stores params as JSON.
  query->assignFrom(jsonValue(R"({"customActions":{"quick":{"action":"start","params":{"level":20,"mode":"manual"}}}})"));
  auto error = std::make_shared<ErrorPtr>();
  device->accessProperty(accessWrite, query, 0, 3, [error](ApiValuePtr, ErrorPtr e) { *error = e; });
  ASSERT_TRUE(Error::succeeded(*error)) << Error::text(*error);
  ASSERT_TRUE(Error::succeeded(device->customActions->save()));
  EXPECT_EQ(parentId() + R"(|quick||start|{"level":20,"mode":"manual"}|0)", rows());

  ApiValuePtr readQuery(new PbufApiValue);
  readQuery->assignFrom(jsonValue(R"({"customActions":{"quick":{"params":null}}})"));
  auto result = std::make_shared<ApiValuePtr>();
  device->accessProperty(accessRead, readQuery, 0, 3, [result](ApiValuePtr r, ErrorPtr) { *result = r; });
  ASSERT_TRUE(*result);
  // description() prints the protobuf value in its own notation, without quotes around the keys.
  EXPECT_EQ(R"({ customActions:{ quick:{ params:{ level:20, mode:"manual" } } } })", (*result)->description());
}

TEST_F(CustomActionsTest, ReloadedAfterARestart)
{
  createQuick();
  ASSERT_TRUE(Error::succeeded(write(R"({"customActions":{"second":{"action":"stop"}}})")));
  ASSERT_TRUE(Error::succeeded(device->customActions->save()));

  // A fresh device with the same identity loads both rows; 'second' never got a title, so its
  // description falls back to the base action's.
  device = newDevice();
  EXPECT_TRUE(Error::succeeded(device->customActions->load()));
  EXPECT_FALSE(device->customActions->isDirty());
  EXPECT_EQ(R"({"customActions":{"quick":{"action":"start","title":"Quick start","description":"Quick start",)"
    R"("params":{"level":20}},"second":{"action":"stop","title":"","description":"Stop the program","params":{}}}})",
    read(R"({"customActions":null})"));
  // The loaded macro points at the new device's own start action, not at the one of the device
  // before the restart.
  EXPECT_EQ(start, device->customActions->getAction("quick")->getBaseAction());
}

TEST_F(CustomActionsTest, CallUsesGivenValuesOverPresets)
{
  createQuick();
  auto given = call("quick", R"({"level":70})");
  ASSERT_TRUE(given->done);
  EXPECT_TRUE(Error::succeeded(given->error)) << Error::text(given->error);
  auto preset = call("quick", "{}");
  ASSERT_TRUE(preset->done);
  ASSERT_EQ(2u, start->calls.size());
  // Given values override presets, the mode default fills the gap, and the preset level 20 is used
  // when nothing is given.
  EXPECT_EQ(R"({"level":70,"mode":"auto"})", start->calls[0]);
  EXPECT_EQ(R"({"level":20,"mode":"auto"})", start->calls[1]);
}

TEST_F(CustomActionsTest, CallWithInvalidValueFailsInTheDeviceAction)
{
  createQuick();
  auto outcome = call("quick", R"({"level":700})");
  ASSERT_TRUE(outcome->done);
  ASSERT_TRUE(Error::notOK(outcome->error));
  // The out-of-range value reaches the device action's own check, which refuses it before anything
  // is recorded in calls.
  EXPECT_EQ("parameter 'level': number out of range", outcome->error->message());
  EXPECT_TRUE(start->calls.empty());
}

TEST_F(CustomActionsTest, UnknownIdentifierIsLeftToTheCaller)
{
  createQuick();
  bool called = false;
  // 'start' is a device action, not a custom one, so call returns false and never runs the
  // callback.
  EXPECT_FALSE(device->customActions->call("start", jsonValue("{}"), [&called](ErrorPtr) { called = true; }));
  EXPECT_FALSE(called);
}

// ---- writes

TEST_F(CustomActionsTest, ParamsThatDoNotFitAreRefusedAndPresetsStay)
{
  createQuick();
  LogCapture log;
  ErrorPtr error = write(R"({"customActions":{"quick":{"params":{"level":40,"bogus":1}}}})");
  ASSERT_TRUE(Error::notOK(error));
  // A refused params write comes back as 403 with a generic message; only the log gives the
  // reason.
  EXPECT_EQ(403, error->codeValue());
  EXPECT_EQ("Write access to 'params' denied", error->message());
  EXPECT_TRUE(log.has(LOG_ERR_LVL, "writing 'params' failed: parameter 'bogus' unknown for action 'start'")) << log.text();
  // The presets from createQuick are unchanged after the refusal.
  EXPECT_EQ(R"({"customActions":{"quick":{"params":{"level":20}}}})", read(R"({"customActions":{"quick":{"params":null}}})"));

  error = write(R"({"customActions":{"quick":{"params":{"level":400}}}})");
  ASSERT_TRUE(Error::notOK(error));
  EXPECT_TRUE(log.has(LOG_ERR_LVL, "writing 'params' failed: invalid parameter 'level' for custom action 'quick': number out of range"))
    << log.text();
  // Neither refused write marked anything dirty after the last save.
  EXPECT_FALSE(device->customActions->isDirty());
}

TEST_F(CustomActionsTest, NewBaseActionDropsPresetsThatDoNotFit)
{
  ASSERT_TRUE(Error::succeeded(write(R"({"customActions":{"quick":{"action":"stop","params":{"force":true}}}})")));
  ASSERT_TRUE(Error::succeeded(write(R"({"customActions":{"quick":{"action":"start","params":{"level":5}}}})")));
  ASSERT_TRUE(Error::succeeded(write(R"({"customActions":{"quick":{"action":"stop"}}})")));
  // Each switch of base action drops the presets the new action lacks: force goes when switching
  // to start, and level when switching back to stop, which leaves {}.
  EXPECT_EQ(R"({"customActions":{"quick":{"action":"stop","params":{}}}})",
    read(R"({"customActions":{"quick":{"action":null,"params":null}}})"));
}

TEST_F(CustomActionsTest, UnknownBaseActionIsRefused)
{
  LogCapture log;
  ErrorPtr error = write(R"({"customActions":{"quick":{"action":"fly"}}})");
  ASSERT_TRUE(Error::notOK(error));
  EXPECT_EQ("Write access to 'action' denied", error->message());
  EXPECT_TRUE(log.has(LOG_ERR_LVL, "there is no deviceAction called 'fly'")) << log.text();
  // The action exists although the write failed, because the list adds it before the field write;
  // its action reads 'INVALID'.
  EXPECT_EQ(R"({"customActions":{"quick":{"action":"INVALID"}}})", read(R"({"customActions":{"quick":{"action":null}}})"));
}

TEST_F(CustomActionsTest, NullifyingActionTakesNullForAnInvalidPreset)
{
  // With nullify set, start takes an invalid optional value as null instead of refusing the write.
  start->nullify = true;
  ASSERT_TRUE(Error::succeeded(write(
    R"({"customActions":{"quick":{"action":"start","params":{"level":10,"mode":"bogus"}}}})")));
  EXPECT_EQ(R"({"customActions":{"quick":{"params":{"level":10,"mode":null}}}})",
    read(R"({"customActions":{"quick":{"params":null}}})"));
}

TEST_F(CustomActionsTest, OnlyAPlainWriteCreatesAnAction)
{
  // A preload write does not create the action, so the path is not found (404).
  ErrorPtr error = write(R"({"customActions":{"quick":{"title":"x"}}})", accessWritePreload);
  ASSERT_TRUE(Error::notOK(error));
  EXPECT_EQ(404, error->codeValue());
  // Neither '#0' nor '*' creates an action: the first write fails, and the second succeeds without
  // effect.
  EXPECT_TRUE(Error::notOK(write(R"({"customActions":{"#0":{"title":"x"}}})")));
  EXPECT_TRUE(Error::succeeded(write(R"({"customActions":{"*":{"title":"x"}}})")));
  EXPECT_TRUE(device->customActions->getActions().empty());
}

TEST_F(CustomActionsTest, DescriptionIsTheBaseDescriptionUntilThereIsATitle)
{
  ASSERT_TRUE(Error::succeeded(write(R"({"customActions":{"quick":{"action":"start"}}})")));
  EXPECT_EQ(R"({"customActions":{"quick":{"description":"Start a program"}}})",
    read(R"({"customActions":{"quick":{"description":null}}})"));
  ASSERT_TRUE(Error::succeeded(write(R"({"customActions":{"quick":{"title":"Mine"}}})")));
  EXPECT_EQ(R"({"customActions":{"quick":{"description":"Mine"}}})",
    read(R"({"customActions":{"quick":{"description":null}}})"));
}

// ---- stored rows the device actions no longer match

TEST_F(CustomActionsTest, StoredActionOnAVanishedBaseLoadsInvalidAndAnswers500)
{
  createQuick();
  // A row whose base action the device lacks, written beside the saved 'quick'.
  insertRow("old", "vanished", "{\"level\":1}");
  device = newDevice();
  LogCapture log;
  // load still succeeds: the bad row is logged and kept as a macro without a base action.
  EXPECT_TRUE(Error::succeeded(device->customActions->load()));
  EXPECT_TRUE(log.has(LOG_ERR_LVL, "error loading custom action: device action 'vanished' is unknown - cannot base macro 'old' on it"))
    << log.text();
  ASSERT_EQ(2u, device->customActions->getActions().size());
  EXPECT_EQ(R"({"customActions":{"old":{"action":"INVALID","params":{}}}})",
    read(R"({"customActions":{"old":{"action":null,"params":null}}})"));
  auto outcome = call("old", "{}");
  ASSERT_TRUE(outcome->done);
  ASSERT_TRUE(Error::notOK(outcome->error));
  // Calling it answers 500 in the VdcApi error domain without reaching any device action.
  EXPECT_TRUE(outcome->error->isError(VdcApiError::domain(), 500));
  EXPECT_EQ("action macro has no valid device action to call", outcome->error->message());
  EXPECT_TRUE(log.has(LOG_ERR_LVL, "- action macro 'old' cannot be invoked because it is not based on a valid device action"))
    << log.text();
}

TEST_F(CustomActionsTest, OldStdPrefixIsResolved)
{
  createQuick();
  // An old row that names 'std.start' and carries an unknown preset 'bogus'.
  insertRow("legacy", "std.start", "{\"level\":3,\"bogus\":true}");
  device = newDevice();
  LogCapture log;
  EXPECT_TRUE(Error::succeeded(device->customActions->load()));
  EXPECT_TRUE(log.has(LOG_INFO_LVL,
    "old-style macro 'legacy' still uses 'std.' prefix for deviceAction -> last saved before standardActions"))
    << log.text();
  // The prefix is removed with an info log, and bogus is dropped while level stays.
  EXPECT_EQ(R"({"customActions":{"legacy":{"action":"start","params":{"level":3}}}})",
    read(R"({"customActions":{"legacy":{"action":null,"params":null}}})"));
}

// ---- deleting

TEST_F(CustomActionsTest, DeletingRemovesTheRowAtOnce)
{
  createQuick();
  // Writing null to an element deletes it; the row is gone without a save.
  EXPECT_TRUE(Error::succeeded(write(R"({"customActions":{"quick":null}})")));
  EXPECT_TRUE(device->customActions->getActions().empty());
  EXPECT_EQ("", rows());
}

TEST_F(CustomActionsTest, DeleteThatFailsIsReportedAndTheActionStays)
{
  createQuick();
  // The trigger aborts every DELETE on the table, so deleteFromStore fails.
  ASSERT_EQ("", sqliteCli(storePath(),
    "CREATE TRIGGER keepRows BEFORE DELETE ON customActions BEGIN SELECT RAISE(ABORT, 'kept'); END;"));
  LogCapture log;
  ErrorPtr error = write(R"({"customActions":{"quick":null}})");
  ASSERT_TRUE(Error::notOK(error));
  EXPECT_EQ(403, error->codeValue());
  // The refusal reaches the API as 403, and both the action and its row stay.
  EXPECT_EQ("Cannot delete 'quick'", error->message());
  EXPECT_TRUE(log.has(LOG_ERR_LVL, "cannot delete custom action 'quick'")) << log.text();
  EXPECT_TRUE(device->customActions->getAction("quick"));
  EXPECT_EQ(parentId() + R"(|quick|Quick start|start|{"level":20}|0)", rows());

  // once the store lets it, the same action can be deleted
  ASSERT_EQ("", sqliteCli(storePath(), "DROP TRIGGER keepRows;"));
  EXPECT_TRUE(Error::succeeded(write(R"({"customActions":{"quick":null}})")));
  EXPECT_EQ("", rows());
}

TEST_F(CustomActionsTest, ForgetDeletesEveryRow)
{
  createQuick();
  ASSERT_TRUE(Error::succeeded(write(R"({"customActions":{"second":{"action":"stop"}}})")));
  ASSERT_TRUE(Error::succeeded(device->customActions->save()));
  EXPECT_EQ("2", sqliteCli(storePath(), "SELECT count(*) FROM customActions;"));
  EXPECT_TRUE(Error::succeeded(device->customActions->forget()));
  EXPECT_EQ("0", sqliteCli(storePath(), "SELECT count(*) FROM customActions;"));
}

TEST_F(CustomActionsTest, ForgetThatFailsIsReported)
{
  createQuick();
  ASSERT_EQ("", sqliteCli(storePath(),
    "CREATE TRIGGER keepRows BEFORE DELETE ON customActions BEGIN SELECT RAISE(ABORT, 'kept'); END;"));
  // forget reports the failure and keeps the actions, so a second forget can still delete the row.
  EXPECT_TRUE(Error::notOK(device->customActions->forget()));
  ASSERT_EQ("", sqliteCli(storePath(), "DROP TRIGGER keepRows;"));
  EXPECT_TRUE(Error::succeeded(device->customActions->forget()));
  EXPECT_EQ("0", sqliteCli(storePath(), "SELECT count(*) FROM customActions;"));
}

// ---- saving

TEST_F(CustomActionsTest, SaveThatFailsIsReportedAndTriedAgain)
{
  createQuick();
  ASSERT_EQ("", sqliteCli(storePath(),
    "CREATE TRIGGER freezeRows BEFORE UPDATE ON customActions BEGIN SELECT RAISE(ABORT, 'frozen'); END;"));
  ASSERT_TRUE(Error::succeeded(write(R"({"customActions":{"quick":{"title":"Renamed"}}})")));
  ASSERT_TRUE(Error::succeeded(write(R"({"customActions":{"later":{"action":"stop"}}})")));
  LogCapture log;
  EXPECT_TRUE(Error::notOK(device->customActions->save())) << "a failure before a success is still a failure";
  EXPECT_TRUE(log.has(LOG_ERR_LVL, "Error saving custom action 'quick'")) << log.text();
  // The failed action stays dirty, so the next save tries it again.
  EXPECT_TRUE(device->customActions->isDirty());

  ASSERT_EQ("", sqliteCli(storePath(), "DROP TRIGGER freezeRows;"));
  EXPECT_TRUE(Error::succeeded(device->customActions->save()));
  EXPECT_FALSE(device->customActions->isDirty());
  EXPECT_EQ("Renamed", sqliteCli(storePath(), "SELECT title FROM customActions WHERE customActionId='quick';"));
}

TEST_F(CustomActionsTest, ClearDirtyMarksAllClean)
{
  ASSERT_TRUE(Error::succeeded(write(R"({"customActions":{"quick":{"action":"start"}}})")));
  EXPECT_TRUE(device->customActions->isDirty());
  // clearDirty makes the next save skip the unsaved action, so its row is never written.
  device->customActions->clearDirty();
  EXPECT_FALSE(device->customActions->isDirty());
  EXPECT_TRUE(Error::succeeded(device->customActions->save()));
  EXPECT_EQ(std::string::npos, rows().find("quick"));
}

// ---- standard actions

TEST_F(CustomActionsTest, StandardActionKeepsOnlyPresetsThatFit)
{
  StandardActionPtr standard(new StandardAction(*device, device->deviceActions, "std-quick", "Quick"));
  // configureMacro succeeds even with the unknown preset, which is dropped, while the known level
  // is kept.
  EXPECT_TRUE(Error::succeeded(standard->configureMacro("start", JsonObject::parseText(R"({"level":10,"bogus":1})"))));
  standard->addPresetParam("mode", JsonObject::newString("manual"));
  device->standardActions->addStandardAction(standard);
  EXPECT_EQ(R"({"standardActions":{"std-quick":{"action":"start","title":"Quick","description":"Quick",)"
    R"("params":{"level":10,"mode":"manual"}}}})", read(R"({"standardActions":null})"));
  auto outcome = std::make_shared<CallOutcome>();
  EXPECT_TRUE(device->standardActions->call("std-quick", jsonValue("{}"), [outcome](ErrorPtr e) {
    outcome->done = true;
    outcome->error = e;
  }));
  ASSERT_TRUE(outcome->done);
  ASSERT_EQ(1u, start->calls.size());
  // The enum preset reaches the device action as its number 1 rather than the text 'manual'.
  EXPECT_EQ(R"({"level":10,"mode":1})", start->calls[0]);
  std::string hash;
  device->standardActions->addToModelUIDHash(hash);
  // The hash gains ':' followed by the standard action's identifier.
  EXPECT_EQ(":std-quick", hash);
}

TEST_F(CustomActionsTest, StandardActionsAreNeitherDeletableNorWritable)
{
  device->standardActions->addStandardAction(new StandardAction(*device, device->deviceActions, "s", "S"));
  ErrorPtr error = write(R"({"standardActions":{"s":null}})");
  ASSERT_TRUE(Error::notOK(error));
  // Standard actions refuse both deletion and field writes, unlike custom ones.
  EXPECT_EQ("Cannot delete or invalidate 's'", error->message());
  error = write(R"({"standardActions":{"s":{"title":"T"}}})");
  ASSERT_TRUE(Error::notOK(error));
  EXPECT_EQ("Write access to 'title' denied", error->message());
}

TEST_F(CustomActionsTest, MacroBindingErrors)
{
  StandardActionPtr standard(new StandardAction(*device, device->deviceActions, "s", "S"));
  ErrorPtr error = standard->configureMacro("fly", JsonObjectPtr());
  ASSERT_TRUE(Error::notOK(error));
  EXPECT_EQ("device action 'fly' is unknown - cannot base macro 's' on it", error->message());
  // A failed binding leaves the macro without a base action.
  EXPECT_FALSE(standard->getBaseAction());
  error = standard->configureMacro("start", JsonObject::newString("level"));
  ASSERT_TRUE(Error::notOK(error));
  EXPECT_EQ("params needs to be an object", error->message());
  ApiValuePtr validated;
  error = standard->validateParams(jsonValue(R"({"level":"x"})"), validated, false);
  ASSERT_TRUE(Error::notOK(error));
  EXPECT_EQ("invalid parameter 'level' for custom action 's': invalid number", error->message());
  // A null params value validates to an empty object.
  EXPECT_TRUE(Error::succeeded(standard->validateParams(jsonValue("null"), validated, false)));
  EXPECT_EQ("{}", jsonText(validated));
}

} // namespace
} // namespace ruk
