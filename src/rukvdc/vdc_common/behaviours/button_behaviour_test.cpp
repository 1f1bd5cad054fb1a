// The button behaviour: click detection on the test clock (standard, simple and dimmer machines),
// local switching and dimming of the device's output, pushed actions, settings with fixed modes and
// paired rockers, and the settings row in a real store.

#include "rukvdc/vdc_common/behaviours/button_behaviour.hpp"

#include <gtest/gtest.h>

#include "log_capture.hpp"
#include "sqlite_cli.hpp"
#include "test_behaviour_device.hpp"

namespace ruk {
namespace {

/// A press (true) or release (false) at a time in milliseconds from the script's start.
struct Report
{
  // Milliseconds counted from the fixture's start time, which recordClicks sets or a test sets
  // directly, so a script gives its presses and releases in increasing times.
  int atMs;
  bool pressed;
};

/// A click and when it came, in milliseconds from the script's start.
struct Click
{
  ClickType click;
  int atMs;
  // Comparing the time as well as the click makes each EXPECT_EQ on a click list check both when
  // each click came and what it was.
  bool operator==(const Click& other) const { return click == other.click && atMs == other.atMs; }
};

// Lets gtest print the expected and the recorded clicks when a comparison fails.
std::ostream& operator<<(std::ostream& out, const Click& click)
{
  return out << "{" << click.click << " at " << click.atMs << "}";
}

class ButtonFixture : public BehaviourDeviceFixture
{
protected:
  // The monitor lambda holds a raw pointer to the button, so it is removed before the device that
  // owns the button is released; otherwise a late user action could call into a destroyed button.
  void TearDown() override
  {
    host->setUserActionMonitor(nullptr);
    device.reset();
    BehaviourDeviceFixture::TearDown();
  }

  /// A device with one output channel 0..100 (when withOutput) and one button added.
  ButtonBehaviourPtr newButtonDevice(bool withOutput = true, bool localKeyMode = false)
  {
    // The store tests reload a device of this same name to find the row saved here.
    device = newBehaviourDevice("button device");
    if (withOutput) {
      OutputBehaviourPtr output(new OutputBehaviour(*device));
      output->addChannel(new TestChannel(*output, "brightness", TestChannel::Shape()));
      device->addBehaviour(output);
    }
    ButtonBehaviourPtr button(new ButtonBehaviour(*device, ""));
    // With a combinable count of 1 the mode is not fixed, so settings can change it freely.
    button->configureButton(1, buttonTypeSingle, buttonElementCenter, localKeyMode, 0, 1);
    device->addBehaviour(button);
    return button;
  }

  /// Every click the button emits is consumed by the host's monitor and recorded with its time.
  void recordClicks(ButtonBehaviour* button)
  {
    // Every recorded time and every script time is measured from this moment.
    start = MainLoop::now();
    host->setUserActionMonitor([this, button](DevicePtr, bool) {
      // Integer division truncates to whole milliseconds, so a click at 190.4 ms is recorded as
      // 190.
      clicks.push_back({button->getLastClick(), static_cast<int>((MainLoop::now() - start) / MilliSecond)});
    });
  }

  /// Reports the presses and releases at their times, then lets the clock run to endMs.
  void play(ButtonBehaviour& button, const std::vector<Report>& reports, int endMs)
  {
    // advanceTo never moves the clock back, so a report whose time has already passed is given at
    // the current time.
    for (const Report& report : reports) {
      advanceTo(report.atMs);
      button.reportButtonState(report.pressed);
    }
    advanceTo(endMs);
  }

  void advanceTo(int ms)
  {
    // Example: with start at 5 s and ms 200, the target is 5.2 s, and the clock runs only the 200
    // ms that remain.
    MicroSeconds target = start + ms * MilliSecond;
    // Running the test clock fires the button's timers that fall due on the way, so clicks from
    // timeouts land at their real times.
    if (target > MainLoop::now()) loop.advanceTestClock(target - MainLoop::now());
  }

  // Reads the single brightness channel, which runs from 0 to 100.
  double channelValue() { return device->getOutput()->channelAt(0, false)->getChannelValue(); }

  TestBehaviourDevicePtr device;
  MicroSeconds start = 0;
  std::vector<Click> clicks;
};

// MARK: click scripts

struct ClickScript
{
  const char* name;
  int stateMachineMode;
  // Presses and releases in increasing time.
  std::vector<Report> reports;
  // Every click the script must give, in order; any extra or missing click fails the test.
  std::vector<Click> expected;
};

// The name is enough to tell the scripts apart in gtest output.
std::ostream& operator<<(std::ostream& out, const ClickScript& script)
{
  return out << script.name;
}

/// A hold of 40 s: hold start, 30 repeats a second apart, then the hold ends by itself at 31.5 s.
std::vector<Click> endlessHold()
{
  // The repeats fall at 1500, 2500 and so on up to 30500 ms (i from 0 to 29). The hold ends one
  // second after the last repeat, so the release at 40 s adds nothing.
  std::vector<Click> clicks{{clickHoldStart, 500}};
  for (int i = 0; i < 30; i++) clicks.push_back({clickHoldRepeat, 1500 + 1000 * i});
  clicks.push_back({clickHoldEnd, 31500});
  return clicks;
}

class ClickScriptTest : public ButtonFixture, public ::testing::WithParamInterface<ClickScript> {};

TEST_P(ClickScriptTest, EmitsTheClicksAtTheirTimes)
{
  const ClickScript& script = GetParam();
  ButtonBehaviourPtr button = newButtonDevice();
  // The machine is chosen through the settings property, the same way a client would choose it.
  ASSERT_TRUE(Error::succeeded(writeBehaviourValue(*device, "buttonInputSettings", "button", "x-ruk-stateMachineMode",
    std::to_string(script.stateMachineMode))));
  recordClicks(button.get());
  // Running two seconds past the last report lets trailing timeouts fire, such as a short click
  // that comes 140 ms after its release.
  play(*button, script.reports, script.reports.back().atMs + 2000);
  EXPECT_EQ(script.expected, clicks);
  // After the script, no timer may fall due within another second, so a button that has finished
  // its sequence must have given up its ticket.
  EXPECT_EQ(0, loop.runDueTimers(Second)) << "an idle button keeps polling";
}

// Timings traced in the standard machine: a short click is reported 140 ms after its release
// (50→190, 150→290); a third short click is reported at once on its release; a hold starts 500 ms
// after the press, repeats every 1000 ms and ends on release; a fifth tip wraps to tip 2; a 900 ms
// pause starts a new sequence. The simple machine reports a tip at each press and wraps to tip 1
// after four. The dimmer machine starts a hold at the press itself.
INSTANTIATE_TEST_SUITE_P(Scripts, ClickScriptTest, ::testing::Values(
  ClickScript{"TipAtRelease", 0, {{0, true}, {200, false}}, {{clickTip1, 200}}},
  ClickScript{"ShortClick140msAfterRelease", 0, {{0, true}, {50, false}}, {{clickShort1, 190}}},
  ClickScript{"TwoShortClicks", 0, {{0, true}, {50, false}, {100, true}, {150, false}}, {{clickShort2, 290}}},
  ClickScript{"ThreeShortClicksAtTheThirdRelease", 0,
    {{0, true}, {50, false}, {100, true}, {150, false}, {200, true}, {250, false}}, {{clickShort3, 250}}},
  ClickScript{"HoldWithRepeats", 0, {{0, true}, {3200, false}},
    {{clickHoldStart, 500}, {clickHoldRepeat, 1500}, {clickHoldRepeat, 2500}, {clickHoldEnd, 3200}}},
  ClickScript{"EndlessHoldEndsAfterThirtyRepeatsAndTheReleaseIsSilent", 0, {{0, true}, {40000, false}},
    endlessHold()},
  ClickScript{"ShortThenHold", 0, {{0, true}, {50, false}, {100, true}, {1000, false}}, {{clickShortLong, 610}}},
  ClickScript{"TwoShortsThenHold", 0,
    {{0, true}, {50, false}, {100, true}, {150, false}, {200, true}, {1000, false}}, {{clickShortShortLong, 700}}},
  ClickScript{"ThirdPressHeldIsATipAndTheSequenceGoesOn", 0,
    {{0, true}, {50, false}, {100, true}, {150, false}, {200, true}, {500, false}, {600, true}, {800, false}},
    {{clickTip3, 500}, {clickTip4, 800}}},
  ClickScript{"FiveTipsWrapToTheSecond", 0,
    {{0, true}, {200, false}, {300, true}, {500, false}, {600, true}, {800, false}, {900, true}, {1100, false},
     {1200, true}, {1400, false}},
    {{clickTip1, 200}, {clickTip2, 500}, {clickTip3, 800}, {clickTip4, 1100}, {clickTip2, 1400}}},
  ClickScript{"PauseEndsTheSequence", 0, {{0, true}, {200, false}, {1100, true}, {1300, false}},
    {{clickTip1, 200}, {clickTip1, 1300}}},
  ClickScript{"SimpleMachineCountsPressesUpToFour", 1,
    {{0, true}, {100, false}, {200, true}, {300, false}, {400, true}, {500, false}, {600, true}, {700, false},
     {800, true}, {900, false}},
    {{clickTip1, 0}, {clickTip2, 200}, {clickTip3, 400}, {clickTip4, 600}, {clickTip1, 800}}},
  ClickScript{"SimpleMachineStartsAgainAfterAPause", 1, {{0, true}, {100, false}, {200, true}, {300, false},
    {1500, true}, {1600, false}}, {{clickTip1, 0}, {clickTip2, 200}, {clickTip1, 1500}}},
  ClickScript{"DimmerMachineHolds", 2, {{0, true}, {3500, false}},
    {{clickHoldStart, 0}, {clickHoldRepeat, 1000}, {clickHoldRepeat, 2000}, {clickHoldRepeat, 3000},
     {clickHoldEnd, 3500}}}
), [](const ::testing::TestParamInfo<ClickScript>& info) { return std::string(info.param.name); });

// Pressing once and never releasing yields one hold start at 0 and 30 repeats, the last at 30000
// ms, then nothing more up to 60 s; unlike the standard machine's endless hold, a late release
// still yields a hold end.
TEST_F(ButtonFixture, DimmerMachineRepeatsAtMostThirtyTimes)
{
  ButtonBehaviourPtr button = newButtonDevice();
  ASSERT_TRUE(Error::succeeded(writeBehaviourValue(*device, "buttonInputSettings", "button",
    "x-ruk-stateMachineMode", "2")));
  recordClicks(button.get());
  play(*button, {{0, true}}, 60000);
  ASSERT_EQ(31u, clicks.size());
  EXPECT_EQ((Click{clickHoldRepeat, 30000}), clicks.back());
  // The release is reported without moving the clock, so the hold end comes straight from the
  // report rather than from a timer.
  button->reportButtonState(false);
  EXPECT_EQ(clickHoldEnd, clicks.back().click);
}

TEST_F(ButtonFixture, ButtonModeOneSelectsTheSimpleMachine)
{
  ButtonBehaviourPtr button = newButtonDevice();
  // Button mode 1 picks the simple machine even though stateMachineMode stays at its standard
  // default.
  ASSERT_TRUE(Error::succeeded(writeBehaviourValue(*device, "buttonInputSettings", "button", "mode", "1")));
  recordClicks(button.get());
  play(*button, {{0, true}, {1000, false}}, 2000);
  // The 1 s hold gives no hold clicks, only the tip at the press.
  EXPECT_EQ((std::vector<Click>{{clickTip1, 0}}), clicks);
}

TEST_F(ButtonFixture, UnknownMachineModeIsLoggedAndDropsTheReport)
{
  ButtonBehaviourPtr button = newButtonDevice();
  // The setting accepts any number; only the report is refused when it hits an unknown mode.
  ASSERT_TRUE(Error::succeeded(writeBehaviourValue(*device, "buttonInputSettings", "button",
    "x-ruk-stateMachineMode", "7")));
  recordClicks(button.get());
  // The capture is made before the reports so that it catches the error logged while the reports
  // are handled.
  LogCapture log;
  play(*button, {{0, true}, {200, false}}, 1000);
  EXPECT_TRUE(clicks.empty());
  EXPECT_TRUE(log.has(LOG_ERR_LVL, "invalid stateMachineMode"));
}

// MARK: local key mode

TEST_F(ButtonFixture, LocalShortClicksToggleTheOutput)
{
  ButtonBehaviourPtr button = newButtonDevice(true, true);
  // Local key mode needs both the hardware support given above and function 0.
  button->setFunction(0);
  recordClicks(button.get());
  play(*button, {{0, true}, {50, false}}, 1000);
  EXPECT_EQ(100, channelValue());
  ASSERT_EQ(1u, device->applies.size());
  // Switching on applies the channel's maximum, 100, once, and the click is pushed as clickLocalOn
  // at the usual short-click time of 190 ms.
  EXPECT_EQ(100, device->applies[0][0]);
  play(*button, {{2000, true}, {2050, false}}, 3000);
  EXPECT_EQ(0, channelValue());
  EXPECT_EQ((std::vector<Click>{{clickLocalOn, 190}, {clickLocalOff, 2190}}), clicks);
}

TEST_F(ButtonFixture, LocalTipSwitchesInsteadOfTheFirstTip)
{
  // Only the first tip of a sequence switches; the second tip, 300 ms later, is reported as tip 2
  // and leaves the output at 100.
  ButtonBehaviourPtr button = newButtonDevice(true, true);
  button->setFunction(0);
  recordClicks(button.get());
  play(*button, {{0, true}, {200, false}, {300, true}, {500, false}}, 2000);
  EXPECT_EQ(100, channelValue());
  EXPECT_EQ((std::vector<Click>{{clickLocalOn, 200}, {clickTip2, 500}}), clicks);
}

TEST_F(ButtonFixture, WithoutLocalFunctionClicksAreOnlyReported)
{
  // The default function is 5, so the local path is never taken.
  ButtonBehaviourPtr button = newButtonDevice(true, true);   // supports it, but function 5
  recordClicks(button.get());
  play(*button, {{0, true}, {50, false}}, 1000);
  EXPECT_EQ(0, channelValue());
  EXPECT_TRUE(device->applies.empty());
  EXPECT_EQ((std::vector<Click>{{clickShort1, 190}}), clicks);
}

TEST_F(ButtonFixture, HoldDimsAnOutputThatIsOnAndAlternatesTheDirection)
{
  ButtonBehaviourPtr button = newButtonDevice(true, true);
  button->setFunction(0);
  // Setting 40 with alwaysApply marks the output as on, so the holds dim it instead of being
  // reported.
  device->getOutput()->channelAt(0, false)->setChannelValue(40, 0, true);
  recordClicks(button.get());
  play(*button, {{0, true}, {2000, false}, {3000, true}, {4000, false}}, 5000);
  // Each press starts a dim and each release stops it, which gives four entries; the second hold
  // dims down because local dimming alternates its direction.
  ASSERT_EQ(4u, device->dims.size());
  EXPECT_EQ(dimModeUp, device->dims[0].direction);
  EXPECT_EQ(dimModeStop, device->dims[1].direction);
  EXPECT_EQ(dimModeDown, device->dims[2].direction);
  EXPECT_EQ(dimModeStop, device->dims[3].direction);
  EXPECT_EQ(0, device->dims[0].channelIndex);
  EXPECT_TRUE(clicks.empty()) << "local dimming reports no hold";
}

TEST_F(ButtonFixture, HoldOnAnOutputThatIsOffIsReported)
{
  // The output starts at 0, so the hold falls back to the normal hold start at 500 ms and hold end
  // at release.
  ButtonBehaviourPtr button = newButtonDevice(true, true);
  button->setFunction(0);
  recordClicks(button.get());
  play(*button, {{0, true}, {700, false}}, 2000);
  EXPECT_TRUE(device->dims.empty());
  EXPECT_EQ((std::vector<Click>{{clickHoldStart, 500}, {clickHoldEnd, 700}}), clicks);
}

TEST_F(ButtonFixture, RockerElementsSwitchInTheirDirection)
{
  device = newBehaviourDevice("rocker");
  OutputBehaviourPtr output(new OutputBehaviour(*device));
  output->addChannel(new TestChannel(*output, "brightness", TestChannel::Shape()));
  device->addBehaviour(output);
  ButtonBehaviourPtr down(new ButtonBehaviour(*device, ""));
  // Both elements share button id 1; the down element gets the lower rocker mode 5 and the up
  // element gets the upper mode 9, and each takes its element name as its id.
  down->configureButton(1, buttonTypeTwoWay, buttonElementDown, true, 0, 1);
  device->addBehaviour(down);
  ButtonBehaviourPtr up(new ButtonBehaviour(*device, ""));
  up->configureButton(1, buttonTypeTwoWay, buttonElementUp, true, 0, 1);
  device->addBehaviour(up);
  EXPECT_EQ("down", down->getBehaviourId());
  EXPECT_EQ("up", up->getBehaviourId());
  EXPECT_EQ(5, down->getButtonMode());
  EXPECT_EQ(9, up->getButtonMode());
  down->setFunction(0);
  up->setFunction(0);
  // Only the down element feeds the monitor, but this also sets the start time that the up
  // element's reports use.
  recordClicks(down.get());
  play(*down, {{0, true}, {50, false}}, 1000);   // down while off: stays off
  EXPECT_EQ(0, channelValue());
  EXPECT_EQ(clickLocalOff, down->getLastClick());
  // The up element's direction is on, so it switches the output on from 0.
  play(*up, {{2000, true}, {2050, false}}, 3000);
  EXPECT_EQ(100, channelValue());
  // A rocker element switches only in its own direction, so pressing up again keeps the output on
  // rather than toggling it.
  play(*up, {{4000, true}, {4050, false}}, 5000);   // up again: stays on
  EXPECT_EQ(100, channelValue());
  EXPECT_EQ(clickLocalOn, up->getLastClick());
}

TEST_F(ButtonFixture, LocalSwitchWithoutOutputOnlyReports)
{
  // With no output the local click is still reported as clickLocalOn, and the hold, which has no
  // output to dim, is reported at 1500 ms, 500 ms after its press at 1000.
  ButtonBehaviourPtr button = newButtonDevice(false, true);
  button->setFunction(0);
  recordClicks(button.get());
  play(*button, {{0, true}, {50, false}, {1000, true}, {1700, false}}, 2000);
  EXPECT_TRUE(device->applies.empty());
  EXPECT_TRUE(device->dims.empty());
  EXPECT_EQ((std::vector<Click>{{clickLocalOn, 190}, {clickHoldStart, 1500}, {clickHoldEnd, 1700}}), clicks);
}

// MARK: pushes and state

TEST_F(ButtonFixture, StateIsUndefinedBeforeTheFirstClick)
{
  newButtonDevice();
  // Value and age stay null until something has been pushed.
  EXPECT_TRUE(readBehaviourValue(*device, "buttonInputStates", "button", "value")->isNull());
  EXPECT_TRUE(readBehaviourValue(*device, "buttonInputStates", "button", "age")->isNull());
  // 255 is clickNone, the value before the first click.
  EXPECT_EQ(255, readBehaviourValue(*device, "buttonInputStates", "button", "clickType")->int32Value());
  // With no action pushed the actionMode property is not there at all, so the read gives no value.
  EXPECT_FALSE(readBehaviourValue(*device, "buttonInputStates", "button", "actionMode"));
}

TEST_F(ButtonFixture, ClicksArePushedWithTheirState)
{
  ButtonBehaviourPtr button = newButtonDevice();
  // With no monitor set, clicks go to this session as pushes.
  VkvmConnectionPtr vkvm = sessionFor(*device);
  start = MainLoop::now();
  play(*button, {{0, true}, {200, false}}, 1200);
  EXPECT_EQ(1, pushCount(vkvm));
  EXPECT_EQ(clickTip1, readBehaviourValue(*device, "buttonInputStates", "button", "clickType")->int32Value());
  EXPECT_FALSE(readBehaviourValue(*device, "buttonInputStates", "button", "value")->boolValue());
  // The tip was pushed at 200 ms and read at 1200 ms, which gives an age of 1.0 s; the value is
  // false because the button had been released.
  EXPECT_DOUBLE_EQ(1.0, readBehaviourValue(*device, "buttonInputStates", "button", "age")->doubleValue());
}

TEST_F(ButtonFixture, ConfiguredActionReplacesTheFirstClickOnly)
{
  ButtonBehaviourPtr button = newButtonDevice();
  // Action mode 3 with id 7 replaces the first click of each sequence.
  ASSERT_TRUE(Error::succeeded(writeBehaviourValue(*device, "buttonInputSettings", "button",
    "x-ruk-buttonActionMode", "3")));
  ASSERT_TRUE(Error::succeeded(writeBehaviourValue(*device, "buttonInputSettings", "button",
    "x-ruk-buttonActionId", "7")));
  VkvmConnectionPtr vkvm = sessionFor(*device);
  start = MainLoop::now();
  play(*button, {{0, true}, {200, false}}, 1500);
  EXPECT_EQ(1, pushCount(vkvm));
  EXPECT_EQ(3, readBehaviourValue(*device, "buttonInputStates", "button", "actionMode")->int32Value());
  EXPECT_EQ(7, readBehaviourValue(*device, "buttonInputStates", "button", "actionId")->int32Value());
  // While an action is the last push, clickType is hidden instead of showing a click.
  EXPECT_FALSE(readBehaviourValue(*device, "buttonInputStates", "button", "clickType"));
  play(*button, {{2000, true}, {2050, false}}, 3000);   // a short click is a first click too
  EXPECT_EQ(2, pushCount(vkvm));
  // The last click stays clickNone because the action took the place of the short click.
  EXPECT_EQ(clickNone, button->getLastClick());
  play(*button, {{4000, true}, {4050, false}, {4100, true}, {4150, false}}, 5000);
  EXPECT_EQ(3, pushCount(vkvm));
  // A double short click is not a first click, so it is pushed as a click and the action fields
  // disappear.
  EXPECT_EQ(clickShort2, readBehaviourValue(*device, "buttonInputStates", "button", "clickType")->int32Value());
  EXPECT_FALSE(readBehaviourValue(*device, "buttonInputStates", "button", "actionMode"));
  EXPECT_FALSE(readBehaviourValue(*device, "buttonInputStates", "button", "actionId"));
}

TEST_F(ButtonFixture, ConsumedClicksAreNotPushed)
{
  ButtonBehaviourPtr button = newButtonDevice();
  VkvmConnectionPtr vkvm = sessionFor(*device);
  // The monitor receives the click and consumes it, so it is recorded but never pushed.
  recordClicks(button.get());
  play(*button, {{0, true}, {200, false}}, 1200);
  EXPECT_EQ(1u, clicks.size());
  EXPECT_EQ(0, pushCount(vkvm));
}

// MARK: settings

TEST_F(ButtonFixture, FixedModeOverridesWritesExceptNone)
{
  device = newBehaviourDevice("fixed");
  ButtonBehaviourPtr button(new ButtonBehaviour(*device, ""));
  // Combinable count 0 fixes the mode; for the up element with partner index 0 it is 9.
  button->configureButton(3, buttonTypeTwoWay, buttonElementUp, false, 0, 0);
  device->addBehaviour(button);
  EXPECT_EQ(9, readBehaviourValue(*device, "buttonInputSettings", "up", "mode")->int32Value());
  // The write succeeds but the fixed mode stays in force.
  ASSERT_TRUE(Error::succeeded(writeBehaviourValue(*device, "buttonInputSettings", "up", "mode", "0")));
  EXPECT_EQ(9, button->getButtonMode());
  // 255, "not set", is the one value that can replace a fixed mode.
  ASSERT_TRUE(Error::succeeded(writeBehaviourValue(*device, "buttonInputSettings", "up", "mode", "255")));
  EXPECT_EQ(255, button->getButtonMode());
  EXPECT_EQ(2, readBehaviourValue(*device, "buttonInputDescriptions", "up", "buttonElementID")->int32Value());
  EXPECT_EQ(0, readBehaviourValue(*device, "buttonInputDescriptions", "up", "combinables")->int32Value());
}

TEST_F(ButtonFixture, PairedRockerSharesGroupAndFunction)
{
  device = newBehaviourDevice("pair");
  ButtonBehaviourPtr first(new ButtonBehaviour(*device, ""));
  // Each element names the other by its index on the device, which makes them a pair.
  first->configureButton(0, buttonTypeTwoWay, buttonElementDown, false, 1, 0);   // fixed mode 6
  device->addBehaviour(first);
  ButtonBehaviourPtr second(new ButtonBehaviour(*device, ""));
  second->configureButton(0, buttonTypeTwoWay, buttonElementUp, false, 0, 0);    // fixed mode 9
  device->addBehaviour(second);
  LogCapture log;
  // A group written on one element is copied to its partner, and the copy is logged as a notice.
  ASSERT_TRUE(Error::succeeded(writeBehaviourValue(*device, "buttonInputSettings", "down", "group", "2")));
  EXPECT_EQ(2, second->getGroup());
  EXPECT_TRUE(log.has(LOG_NOTICE_LVL, "paired button group changed in button0 -> also changed in button1"));
  // The function is copied the same way, from the up element to the down element.
  ASSERT_TRUE(Error::succeeded(writeBehaviourValue(*device, "buttonInputSettings", "up", "function", "0")));
  EXPECT_EQ(0, first->getFunction());
  EXPECT_TRUE(log.has(LOG_NOTICE_LVL, "paired button function changed in button1 -> also changed in button0"));
  ASSERT_TRUE(Error::succeeded(writeBehaviourValue(*device, "buttonInputSettings", "up", "group", "3")));
  EXPECT_EQ(3, first->getGroup());
  // The copied group can also be read back through the partner's property.
  EXPECT_EQ(3, readBehaviourValue(*device, "buttonInputSettings", "down", "group")->int32Value());
}

TEST_F(ButtonFixture, SettingsMarkTheRowDirtyOnlyOnChange)
{
  ButtonBehaviourPtr button = newButtonDevice();
  // Starting clean means any dirty flag below comes from the writes.
  button->clearDirty();
  ASSERT_TRUE(Error::succeeded(writeBehaviourValue(*device, "buttonInputSettings", "button", "group", "1")));
  ASSERT_TRUE(Error::succeeded(writeBehaviourValue(*device, "buttonInputSettings", "button", "function", "5")));
  // Writing the values already held leaves the row clean.
  EXPECT_FALSE(button->isDirty());
  ASSERT_TRUE(Error::succeeded(writeBehaviourValue(*device, "buttonInputSettings", "button", "callsPresent", "true")));
  EXPECT_TRUE(button->isDirty());
  // State properties refuse writes, unlike settings.
  EXPECT_TRUE(Error::notOK(writeBehaviourValue(*device, "buttonInputStates", "button",
    "clickType", "3"))) << "state is read-only";
}

// MARK: persistence

class ButtonStoreTest : public ButtonFixture
{
protected:
  /// A fresh device of the same name with an unconfigured button, loaded from the store.
  ButtonBehaviourPtr reloadedButton()
  {
    // The same name lets load find the saved row; the button is left unconfigured, so no fixed
    // mode overrides what is stored.
    TestBehaviourDevicePtr fresh = newBehaviourDevice("button device");
    ButtonBehaviourPtr button(new ButtonBehaviour(*fresh, ""));
    fresh->addBehaviour(button);
    fresh->load();
    // The button keeps a reference to its device, so the fixture holds the device to keep it alive
    // after this returns.
    reloaded = fresh;
    return button;
  }

  TestBehaviourDevicePtr reloaded;
};

TEST_F(ButtonStoreTest, SettingsSurviveARestart)
{
  ButtonBehaviourPtr button = newButtonDevice();
  // Every stored setting is given a value that differs from its default.
  const std::vector<std::pair<const char*, const char*>> settings = {
    {"group", "4"}, {"mode", "11"}, {"function", "7"}, {"channel", "3"}, {"setsLocalPriority", "true"},
    {"callsPresent", "true"}, {"x-ruk-buttonActionMode", "6"}, {"x-ruk-buttonActionId", "9"},
    {"x-ruk-stateMachineMode", "2"}};
  for (const auto& setting : settings) {
    ASSERT_TRUE(Error::succeeded(writeBehaviourValue(*device, "buttonInputSettings", "button",
      setting.first, setting.second)))
      << setting.first;
  }
  // Saving clears the dirty flag; in the row, setsLocalPriority and callsPresent both true give
  // buttonFlags 3.
  ASSERT_TRUE(Error::succeeded(device->save()));
  EXPECT_FALSE(button->isDirty());
  reloadedButton();
  // Boolean values are compared as "true" or "false" and all others as integers, to match the
  // strings that were written.
  for (const auto& setting : settings) {
    ApiValuePtr value = readBehaviourValue(*reloaded, "buttonInputSettings", "button", setting.first);
    ASSERT_TRUE(value) << setting.first;
    std::string expected = setting.second;
    EXPECT_EQ(expected, value->getType() == apiValueBool ? (value->boolValue() ? "true" : "false")
      : std::to_string(value->int32Value())) << setting.first;
  }
  // the column named for the function holds the mode, and the reverse
  EXPECT_EQ("4|11|7|3|3|6|9|2", sqliteCli(storePath(), "SELECT kvGroup, buttonFunc, buttonGroup, buttonFlags, "
    "buttonChannel, buttonActionMode, buttonActionId, buttonSMMode FROM ButtonSettings"));
}

TEST_F(ButtonStoreTest, OldRowsWithTheSimpleFlagLoadTheSimpleMachine)
{
  // Saving a changed channel puts a row in the store that the update below can then alter.
  newButtonDevice();
  ASSERT_TRUE(Error::succeeded(writeBehaviourValue(*device, "buttonInputSettings", "button", "channel", "1")));
  ASSERT_TRUE(Error::succeeded(device->save()));
  // An UPDATE prints nothing, so empty output means the statement ran; a row with no machine mode
  // and flags 4 stands for the older row layout.
  ASSERT_EQ("", sqliteCli(storePath(), "UPDATE ButtonSettings SET buttonSMMode = NULL, buttonFlags = 4"));
  ButtonBehaviourPtr button = reloadedButton();
  // Flags 4 with no machine mode loads the simple machine, and this flag does not turn on
  // setsLocalPriority.
  EXPECT_EQ(stateMachineSimple, button->getStateMachineMode());
  EXPECT_FALSE(readBehaviourValue(*reloaded, "buttonInputSettings", "button", "setsLocalPriority")->boolValue());
}

TEST_F(ButtonStoreTest, StoredModeGivesWayToAFixedMode)
{
  newButtonDevice();
  ASSERT_TRUE(Error::succeeded(writeBehaviourValue(*device, "buttonInputSettings", "button", "mode", "12")));
  ASSERT_TRUE(Error::succeeded(device->save()));
  TestBehaviourDevicePtr fresh = newBehaviourDevice("button device");
  ButtonBehaviourPtr button(new ButtonBehaviour(*fresh, ""));
  // Configuring before adding and loading makes fixed mode 6 override the stored mode 12.
  button->configureButton(0, buttonTypeTwoWay, buttonElementDown, false, 1, 0);   // fixed mode 6
  fresh->addBehaviour(button);
  fresh->load();
  EXPECT_EQ(6, button->getButtonMode());
}

} // namespace
} // namespace ruk
