/*
 * Turns raw press and release reports from one physical button into click events, action pushes or
 * local output switching and dimming, and exposes its configuration and last event as properties
 * that are saved to a database table. Each report goes through reportButtonState, which chooses
 * between a polled standard state machine and the simple or dimmer machine. Both report their
 * outcome through emitClick or pushAction, which record what happened in the fields that readState
 * later returns. Timers on the current thread's main loop drive the polling and hold repeats.
 * These timers share one ticket, so starting a new timer or resetting replaces the pending one.
 */
#include "rukvdc/vdc_common/behaviours/button_behaviour.hpp"

#include <iterator>

#include "rukutils/logger.hpp"
#include "rukutils/string_utils.hpp"
#include "rukvdc/vdc_common/host/device.hpp"
#include "rukvdc/vdc_common/host/vdc_host.hpp"

namespace ruk {

namespace {

// Only the address matters: every row below carries it as its object key, and accessValue uses it
// to tell this behaviour's rows from those handled by the base class.
char buttonKey;   // the button's own rows

// The field keys in each group count up from that group's base. accessValue sorts a key into a
// group by comparing it with the bases, so a group's keys must stay below the next group's base.
enum : size_t {
  supportsLocalKeyModeFieldKey = descriptionsGroupKey,
  buttonIdFieldKey,
  buttonTypeFieldKey,
  buttonElementIdFieldKey,
  combinablesFieldKey,
  groupFieldKey = settingsGroupKey,
  modeFieldKey,
  functionFieldKey,
  channelFieldKey,
  setsLocalPriorityFieldKey,
  callsPresentFieldKey,
  actionModeSettingFieldKey,
  actionIdSettingFieldKey,
  stateMachineModeFieldKey,
  valueFieldKey = statesGroupKey,
  clickTypeFieldKey,
  actionModeFieldKey,
  actionIdFieldKey,
  ageFieldKey
};

// Read-only rows, answered from the values set by configureButton.
const PropertyTableRow descriptionRows[] = {
  {"supportsLocalKeyMode", apiValueBool, supportsLocalKeyModeFieldKey, &buttonKey},
  {"buttonID", apiValueUint64, buttonIdFieldKey, &buttonKey},
  {"buttonType", apiValueUint64, buttonTypeFieldKey, &buttonKey},
  {"buttonElementID", apiValueUint64, buttonElementIdFieldKey, &buttonKey},
  {"combinables", apiValueUint64, combinablesFieldKey, &buttonKey}
};

// Writable rows, handled by writeSetting and saved through bindRow.
const PropertyTableRow settingsRows[] = {
  {"group", apiValueUint64, groupFieldKey, &buttonKey},
  {"mode", apiValueUint64, modeFieldKey, &buttonKey},
  {"function", apiValueUint64, functionFieldKey, &buttonKey},
  {"channel", apiValueUint64, channelFieldKey, &buttonKey},
  {"setsLocalPriority", apiValueBool, setsLocalPriorityFieldKey, &buttonKey},
  {"callsPresent", apiValueBool, callsPresentFieldKey, &buttonKey},
  {"x-ruk-buttonActionMode", apiValueUint64, actionModeSettingFieldKey, &buttonKey},
  {"x-ruk-buttonActionId", apiValueUint64, actionIdSettingFieldKey, &buttonKey},
  {"x-ruk-stateMachineMode", apiValueUint64, stateMachineModeFieldKey, &buttonKey}
};

// Rows describing the last event, answered by readState.
const PropertyTableRow stateRows[] = {
  {"value", apiValueBool, valueFieldKey, &buttonKey},
  {"clickType", apiValueUint64, clickTypeFieldKey, &buttonKey},
  {"actionMode", apiValueUint64, actionModeFieldKey, &buttonKey},
  {"actionId", apiValueUint64, actionIdFieldKey, &buttonKey},
  {"age", apiValueDouble, ageFieldKey, &buttonKey}
};

// The column "buttonFunc" holds the mode and "buttonGroup" the function: stored databases depend on it.
const ColumnSpec buttonFields[] = {
  {"kvGroup", SQLITE_INTEGER},
  {"buttonFunc", SQLITE_INTEGER},
  {"buttonGroup", SQLITE_INTEGER},
  {"buttonFlags", SQLITE_INTEGER},
  {"buttonChannel", SQLITE_INTEGER},
  {"buttonActionMode", SQLITE_INTEGER},
  {"buttonActionId", SQLITE_INTEGER},
  {"buttonSMMode", SQLITE_INTEGER}
};

// bits of "buttonFlags"
constexpr uint64_t setsLocalPriorityFlag = 0x1;
// Settings flags are packed into the single "buttonFlags" column; readRow unpacks them and bindRow
// packs them again.
constexpr uint64_t callsPresentFlag = 0x2;
constexpr uint64_t simpleStateMachineFlag = 0x4;   // older rows chose the simple machine this way

// standard machine timing
constexpr MicroSeconds pollInterval = 10 * MilliSecond;
// A press shorter than this counts as a short click, and a gap longer than this after a release
// ends the wait for the next press.
constexpr MicroSeconds shortClickLength = 140 * MilliSecond;
// Measured from the start of a press: holding this long turns a tip into a hold start.
constexpr MicroSeconds tipLength = 500 * MilliSecond;
constexpr MicroSeconds holdRepeatInterval = Second;
constexpr MicroSeconds clickSequencePause = 800 * MilliSecond;
// At one repeat per second, a hold that is never released stops repeating after 30 repeats.
constexpr int maxHoldRepeats = 30;

// standard machine states
enum : int {
  stateIdle = 0,
  stateFirstPress,
  statePressHeld,
  stateHolding,
  stateBetweenTips,
  stateAfterShortClick,
  stateSecondPress,
  stateSecondPressHeld,
  stateWaitRelease,
  stateAfterTwoShortClicks,
  stateLocalDimming,
  stateThirdPress,
  stateThirdPressHeld,
  stateHoldTimedOut
};

} // namespace

ButtonBehaviour::ButtonBehaviour(Device& device, const std::string& behaviourId) :
  inherited(device, behaviourId, descriptionRows, settingsRows, stateRows)
{
  // Defaults: a single centre button with id 0 and no local key mode. Because combinableCount is
  // 1, fixedButtonMode is left as it was.
  configureButton(0, buttonTypeSingle, buttonElementCenter, false, 0, 1);
  resetStateMachine();
}

ButtonBehaviour::~ButtonBehaviour()
{
  // The poll and repeat timers capture this, so a pending one must not fire after destruction.
  MainLoop::forCurrentThread().cancelTimer(machineTicket);
}

void ButtonBehaviour::configureButton(int buttonId, ButtonType type, ButtonElement element, bool localKeyMode,
  int partnerIndex, int combinableCount)
{
  buttonID = buttonId;
  buttonType = type;
  buttonElementID = element;
  supportsLocalKeyMode = localKeyMode;
  combinables = combinableCount;
  buttonMode = 0;
  // Two-way elements derive their mode from the partner index. For example, partnerIndex 1 gives
  // mode 10 for the up element and mode 6 for the down element, which modeDirection maps to +1 and
  // -1.
  if (buttonType == buttonTypeTwoWay) {
    if (buttonElementID == buttonElementUp) buttonMode = partnerIndex + 9;
    else if (buttonElementID == buttonElementDown) buttonMode = partnerIndex + 5;
  }
  // Only non-combinable buttons lock their mode. writeSetting and readRow then replace any stored
  // mode other than none with this value.
  if (combinables == 0) fixedButtonMode = buttonMode;
}

int ButtonBehaviour::effectiveElement() const
{
  // A button of undefined type is treated as the centre element whatever element was configured.
  return buttonType != buttonTypeUndefined ? buttonElementID : buttonElementCenter;
}

std::string ButtonBehaviour::getAutoId() const
{
  if (buttonType != buttonTypeTwoWay) return "button";
  return buttonElementID == buttonElementUp ? "up" : "down";
}

// MARK: auxiliary tests

bool ButtonBehaviour::localKeyModeActive() const
{
  // Local key mode needs both hardware support and function 0.
  return supportsLocalKeyMode && buttonFunc == 0;
}

bool ButtonBehaviour::outputIsOn() const
{
  OutputBehaviourPtr output = device.getOutput();
  if (!output) return false;
  // The output counts as on only when its channel of type 0 exists and holds a value above 0.
  ChannelBehaviourPtr channel = output->channelOfType(0, false);
  return channel && channel->getChannelValue() > 0;
}

int ButtonBehaviour::modeDirection() const
{
  // Modes 5 to 8 push the output down and 9 to 12 push it up; every other mode leaves the
  // direction to the output's current state.
  if (buttonMode >= 5 && buttonMode <= 8) return -1;
  if (buttonMode >= 9 && buttonMode <= 12) return 1;
  return 0;
}

// MARK: press and release

void ButtonBehaviour::reportButtonState(bool pressed)
{
  DEVICE_LOG(device, LOG_NOTICE_LVL, "Button[%zu] %s '%s' was %s", index, behaviourId.c_str(),
    getHardwareName().c_str(), pressed ? "pressed" : "released");
  // The flag is computed before buttonPressed is stored. A repeated report of the same state
  // therefore steps the machine with changed false, just as a timer poll does.
  bool changed = pressed != buttonPressed;
  buttonPressed = pressed;
  MicroSeconds now = MainLoop::now();
  // Mode 1 always uses the alternate path, which then forces the simple machine.
  if (buttonMode == 1 || stateMachineMode != stateMachineStandard) stepAlternateMachine(changed, now);
  else stepStandardMachine(changed, now);
}

void ButtonBehaviour::resetStateMachine()
{
  buttonPressed = false;
  machineState = stateIdle;
  clickCounter = 0;
  holdRepeatCount = 0;
  dimmingUp = false;
  // A timerRef of 0 marks "no sequence running"; stepStandardMachine polls only while it is
  // non-zero.
  timerRef = 0;
  MainLoop::forCurrentThread().cancelTimer(machineTicket);
}

void ButtonBehaviour::stepStandardMachine(bool changed, MicroSeconds now)
{
  MainLoop& loop = MainLoop::forCurrentThread();
  // Every step cancels the pending poll and schedules at most one new one, so an input event and a
  // poll never both keep running.
  loop.cancelTimer(machineTicket);
  // In the idle state timerRef is 0 and t is meaningless, but no branch there reads it.
  MicroSeconds t = now - timerRef;
  bool press = changed && buttonPressed;
  bool release = changed && !buttonPressed;
  switch (machineState) {
    case stateIdle:
      timerRef = 0;
      if (press) {
        // In local key mode the counter starts at 0, so a long first press released before the
        // hold threshold switches the output locally instead of emitting a tip.
        clickCounter = localKeyModeActive() ? 0 : 1;
        timerRef = now;
        machineState = stateFirstPress;
      }
      break;
    case stateFirstPress:
      if (release) {
        timerRef = now;
        machineState = stateAfterShortClick;
      }
      else if (t >= shortClickLength) {
        machineState = statePressHeld;
      }
      break;
    case statePressHeld:
      if (release && clickCounter == 0) {
        switchOutputLocally();
        timerRef = now;
        clickCounter = 1;
        machineState = stateBetweenTips;
      }
      else if (release) {
        // The counter picks the tip: 1 gives clickTip1, 2 gives clickTip1 + 1, and so on.
        emitClick(static_cast<ClickType>(clickTip1 + clickCounter - 1));
        timerRef = now;
        machineState = stateBetweenTips;
      }
      else if (t >= tipLength && !(localKeyModeActive() && outputIsOn())) {
        holdRepeatCount = 0;
        timerRef = now;
        emitClick(clickHoldStart);
        machineState = stateHolding;
      }
      else if (t >= tipLength) {
        dimOutputLocally(true);
        machineState = stateLocalDimming;
      }
      break;
    case stateHolding:
      if (release) {
        emitClick(clickHoldEnd);
        // timerRef stays set, so one more poll runs. The idle case then clears it and polling
        // stops.
        machineState = stateIdle;
      }
      else if (t >= holdRepeatInterval && holdRepeatCount < maxHoldRepeats) {
        timerRef = now;
        emitClick(clickHoldRepeat);
        holdRepeatCount++;
      }
      else if (t >= holdRepeatInterval) {
        // a hold that never ends is ended here; the release will be silent
        emitClick(clickHoldEnd);
        machineState = stateHoldTimedOut;
      }
      break;
    case stateBetweenTips:
      if (press) {
        timerRef = now;
        // Traced: counter 1 becomes 2 and counter 3 becomes 4, but counter 4 drops back to 2, so
        // long tip sequences cycle instead of growing.
        clickCounter = clickCounter > 3 ? 2 : clickCounter + 1;
        machineState = statePressHeld;
      }
      else if (t >= clickSequencePause) {
        machineState = stateIdle;
      }
      break;
    case stateAfterShortClick:
      if (press) {
        timerRef = now;
        clickCounter = 2;
        machineState = stateSecondPress;
      }
      else if (t >= shortClickLength) {
        // No second press arrived within 140 ms of the release, so the single short click is
        // final.
        if (localKeyModeActive()) switchOutputLocally();
        else emitClick(clickShort1);
        machineState = stateBetweenTips;
      }
      break;
    case stateSecondPress:
      if (release) {
        timerRef = now;
        machineState = stateAfterTwoShortClicks;
      }
      else if (t > shortClickLength) {
        machineState = stateSecondPressHeld;
      }
      break;
    case stateSecondPressHeld:
      if (release) {
        emitClick(clickTip2);
        timerRef = now;
        machineState = stateBetweenTips;
      }
      else if (t > tipLength) {
        // A short click followed by a long press: the result is emitted once and the machine then
        // only waits for the release.
        emitClick(clickShortLong);
        machineState = stateWaitRelease;
      }
      break;
    case stateWaitRelease:
    // Both states ignore everything but the release, which emits nothing.
    case stateHoldTimedOut:
      if (release) machineState = stateIdle;
      break;
    case stateAfterTwoShortClicks:
      if (press) {
        timerRef = now;
        clickCounter = 3;
        machineState = stateThirdPress;
      }
      else if (t >= shortClickLength) {
        emitClick(clickShort2);
        machineState = stateBetweenTips;
      }
      break;
    case stateLocalDimming:
      if (release) {
        dimOutputLocally(false);
        machineState = stateIdle;
      }
      break;
    case stateThirdPress:
      if (release) {
        timerRef = now;
        emitClick(clickShort3);
        machineState = stateBetweenTips;
      }
      else if (t >= shortClickLength) {
        machineState = stateThirdPressHeld;
      }
      break;
    case stateThirdPressHeld:
      if (release) {
        timerRef = now;
        emitClick(clickTip3);
        machineState = stateBetweenTips;
      }
      else if (t >= tipLength) {
        emitClick(clickShortShortLong);
        machineState = stateWaitRelease;
      }
      break;
    default:
      // An unknown state returns before scheduling, so the machine stops polling until the next
      // input.
      return;
  }
  // a sequence in progress polls; an idle button costs no timer
  if (timerRef != 0) {
    // Polls every 10 ms with changed false, so the time-based branches fire without input. The
    // ticket is cleared first because the timer that fired is spent.
    machineTicket = loop.scheduleOnce([this](MLTimer&, MicroSeconds timerNow) {
      machineTicket = 0;
      stepStandardMachine(false, timerNow);
    }, pollInterval, 0);
  }
}

void ButtonBehaviour::stepAlternateMachine(bool changed, MicroSeconds now)
{
  // Unlike the standard machine, t is the gap since the previous event of any kind, because
  // timerRef is refreshed on every call.
  MicroSeconds t = now - timerRef;
  timerRef = now;
  // button mode 1 asks for the simple machine whatever the setting says
  switch (buttonMode == 1 ? int(stateMachineSimple) : stateMachineMode) {
    case stateMachineSimple: {
      // A gap of more than 800 ms starts a new count, so the next action is a first tip.
      if (t > clickSequencePause) clickCounter = 0;
      // a press acts and marks the button down (13); a release acts only without a press before it
      bool acts = buttonPressed || machineState == stateIdle;
      machineState = buttonPressed ? stateHoldTimedOut : stateIdle;
      if (!acts) return;
      // The first action of a count switches the output in local key mode; later ones emit tips.
      if (localKeyModeActive() && clickCounter == 0) switchOutputLocally();
      else emitClick(static_cast<ClickType>(clickTip1 + clickCounter));
      clickCounter++;
      if (clickCounter > 3) clickCounter = 0;
      return;
    }
    case stateMachineDimmer: {
      // Dimmer mode reacts only to real press and release changes, never to repeated reports.
      if (!changed) return;
      // With local key mode active and the output on, press and release start and stop local
      // dimming and nothing is emitted.
      if (localKeyModeActive() && outputIsOn()) {
        dimOutputLocally(buttonPressed);
        return;
      }
      MainLoop& loop = MainLoop::forCurrentThread();
      if (buttonPressed) {
        emitClick(clickHoldStart);
        holdRepeatCount = 0;
        // replaceTimer drops any earlier pending timer. The first repeat comes 1 s after the hold
        // start, and repeatHold chains the rest.
        loop.replaceTimer(machineTicket, [this](MLTimer&, MicroSeconds) { repeatHold(); }, holdRepeatInterval, 0);
      }
      else {
        emitClick(clickHoldEnd);
        loop.cancelTimer(machineTicket);
      }
      return;
    }
    default:
      DEVICE_LOG(device, LOG_ERR_LVL, "invalid stateMachineMode");
      return;
  }
}

void ButtonBehaviour::repeatHold()
{
  // The firing timer is spent, so the ticket is cleared before a new one may be stored.
  machineTicket = 0;
  emitClick(clickHoldRepeat);
  holdRepeatCount++;
  // After the 30th repeat no further timer is set, but the hold end is still emitted only on
  // release.
  if (holdRepeatCount < maxHoldRepeats) {
    machineTicket = MainLoop::forCurrentThread().scheduleOnce([this](MLTimer&, MicroSeconds) { repeatHold(); },
      holdRepeatInterval, 0);
  }
}

// MARK: pushing

void ButtonBehaviour::emitClick(ClickType click)
{
  // With a button action configured, a first tip or first short click is replaced by pushing that
  // action. All other click types are emitted as clicks.
  if (buttonActionMode != buttonModeNone && (click == clickTip1 || click == clickShort1)) {
    pushAction(buttonActionMode, buttonActionId);
    return;
  }
  // These fields are what readState reports. actionMode set to none marks the event as a click
  // rather than an action.
  lastAction = MainLoop::now();
  clickType = click;
  actionMode = buttonModeNone;
  VdcHost& host = device.getVdcHost();
  // When the host consumes the event, lastAction and clickType are already updated but nothing is
  // pushed and no local click handling runs.
  if (host.signalDeviceUserAction(device, true)) return;   // consumed, e.g. by a learn-in monitor
  DEVICE_LOG(device, LOG_NOTICE_LVL, "Button[%zu] '%s' pushes value = %d, clickType %d", index,
    getHardwareName().c_str(), buttonPressed, click);
  pushBehaviourState();
  host.checkForLocalClickHandling(*this, click);
}

void ButtonBehaviour::pushAction(int mode, uint8_t id)
{
  lastAction = MainLoop::now();
  // A non-none actionMode makes readState expose actionMode and actionId and hide clickType.
  actionMode = mode;
  actionId = id;
  DEVICE_LOG(device, LOG_NOTICE_LVL, "Button[%zu] %s '%s' pushes actionMode = %d, actionId %d", index,
    behaviourId.c_str(), getHardwareName().c_str(), mode, id);
  pushBehaviourState();
}

// MARK: local key mode

void ButtonBehaviour::switchOutputLocally()
{
  DEVICE_LOG(device, LOG_NOTICE_LVL, "Button[%zu] '%s': Local switch", index, getHardwareName().c_str());
  int direction = modeDirection();
  // Without a direction from the mode, a local switch toggles: an output that is on goes off, and
  // one that is off goes on.
  if (direction == 0) direction = outputIsOn() ? -1 : 1;
  OutputBehaviourPtr output = device.getOutput();
  ChannelBehaviourPtr channel = output ? output->channelOfType(0, false) : ChannelBehaviourPtr();
  if (channel) {
    // Jumps the channel to its maximum or minimum with transition time 0, then asks the device to
    // apply it.
    channel->setChannelValue(direction > 0 ? channel->getMax() : channel->getMin(), 0, false);
    device.requestApplyingChannels(SimpleCallback(), false);
  }
  // The local on or off click is emitted even when the device has no output channel.
  emitClick(direction > 0 ? clickLocalOn : clickLocalOff);
}

void ButtonBehaviour::dimOutputLocally(bool start)
{
  DEVICE_LOG(device, LOG_NOTICE_LVL, "Button[%zu] %s '%s': Local dim %s", index, behaviourId.c_str(),
    getHardwareName().c_str(), start ? "START" : "STOP");
  // Dimming uses the device's channel at index 0 rather than the output's channel of type 0 used
  // for switching.
  ChannelBehaviourPtr channel = device.channelAt(0, false);
  if (!channel) return;
  if (!start) {
    device.dimChannel(channel, dimModeStop);
    return;
  }
  int direction = modeDirection();
  // Without a direction from the mode, each dim start reverses the last one. dimmingUp starts
  // false, so the first local dim goes up.
  if (direction == 0) {
    dimmingUp = !dimmingUp;
    direction = dimmingUp ? dimModeUp : dimModeDown;
  }
  device.dimChannel(channel, direction);
}

// MARK: settings setters

void ButtonBehaviour::setGroup(int newGroup)
{
  setField(group, newGroup);
}

void ButtonBehaviour::setFunction(int newFunction)
{
  setField(buttonFunc, newFunction);
}

void ButtonBehaviour::syncPartner(const char* what, bool function, int value)
{
  const std::vector<KvBehaviourPtr>& buttons = device.getButtons();
  size_t partner;
  // Only buttons locked to modes 5, 6, 9 or 10 have a partner. Modes 6 and 10 copy changes to
  // button 1, and modes 5 and 9 copy them to button 0.
  if (fixedButtonMode == 6 || fixedButtonMode == 10) {
    DEVICE_LOG(device, LOG_NOTICE_LVL, "paired button %s changed in button0 -> also changed in button1", what);
    partner = 1;
  }
  else if (fixedButtonMode == 5 || fixedButtonMode == 9) {
    DEVICE_LOG(device, LOG_NOTICE_LVL, "paired button %s changed in button1 -> also changed in button0", what);
    partner = 0;
  }
  else {
    return;
  }
  // A missing partner index is skipped silently.
  if (partner >= buttons.size()) return;
  // setGroup and setFunction do not call syncPartner, so copying to the partner cannot bounce
  // back.
  if (!function) {
    buttons[partner]->setGroup(value);
    return;
  }
  // The function setter exists only on ButtonBehaviour, so a partner of another kind keeps its
  // function.
  ButtonBehaviour* partnerButton = dynamic_cast<ButtonBehaviour*>(buttons[partner].get());
  if (partnerButton) partnerButton->setFunction(value);
}

// MARK: texts

std::string ButtonBehaviour::description() const
{
  std::string text = formatString("%s behaviour", displayTypeName().c_str());
  // Appends the button's identity and settings to the base description.
  appendFormat(text, "\n- buttonID: %d, buttonType: %d, buttonElementID: %d", buttonID, buttonType, buttonElementID);
  appendFormat(text, "\n- buttonChannel: %d, buttonFunc: %d, buttonmode/LTMODE: %d", buttonChannel, buttonFunc,
    buttonMode);
  return text + inherited::description();
}

// MARK: properties

bool ButtonBehaviour::readState(PropertyDescriptorPtr descriptor, ApiValuePtr propValue)
{
  // A click and an action are mutually exclusive in the state properties; which one is present
  // depends on the last thing pushed.
  bool clickPushed = actionMode == buttonModeNone;
  switch (descriptor->fieldKey()) {
    case valueFieldKey:
      // Before the first click or action, lastAction is 0 and both value and age read as null.
      if (lastAction == 0) propValue->setNull();
      else propValue->setBoolValue(buttonPressed);
      return true;
    case clickTypeFieldKey:
      // Returning false leaves the field out instead of reporting a stale click type.
      if (!clickPushed) return false;
      propValue->setUint64Value(static_cast<uint64_t>(clickType));
      return true;
    case actionModeFieldKey:
      if (clickPushed) return false;
      propValue->setUint64Value(static_cast<uint64_t>(actionMode));
      return true;
    case actionIdFieldKey:
      if (clickPushed) return false;
      propValue->setUint64Value(actionId);
      return true;
    case ageFieldKey:
      if (lastAction == 0) propValue->setNull();
      else propValue->setDoubleValue(static_cast<double>(MainLoop::now() - lastAction) / Second);
      return true;
    default:
      return false;
  }
}

bool ButtonBehaviour::writeSetting(PropertyDescriptorPtr descriptor, ApiValuePtr propValue)
{
  switch (descriptor->fieldKey()) {
    case groupFieldKey: {
      int value = propValue->int32Value();
      setGroup(value);
      syncPartner("group", false, value);
      return true;
    }
    case modeFieldKey: {
      int value = propValue->int32Value();
      // A locked button keeps its fixed mode whatever non-none value is written. For example, with
      // fixed mode 10, writing 3 stores 10, while writing none is accepted.
      if (value != buttonModeNone && fixedButtonMode != buttonModeNone) value = fixedButtonMode;
      setField(buttonMode, value);
      return true;
    }
    case functionFieldKey: {
      int value = propValue->int32Value();
      setFunction(value);
      syncPartner("function", true, value);
      return true;
    }
    // These settings are taken as 8-bit values.
    case channelFieldKey: setField(buttonChannel, propValue->uint8Value()); return true;
    case setsLocalPriorityFieldKey: setField(setsLocalPriority, propValue->boolValue()); return true;
    case callsPresentFieldKey: setField(callsPresent, propValue->boolValue()); return true;
    case actionModeSettingFieldKey: setField(buttonActionMode, propValue->uint8Value()); return true;
    case actionIdSettingFieldKey: setField(buttonActionId, propValue->uint8Value()); return true;
    case stateMachineModeFieldKey: setField(stateMachineMode, propValue->uint8Value()); return true;
    default: return false;
  }
}

bool ButtonBehaviour::accessValue(PropertyAccessMode mode, const ApiValuePtr& propValue,
  const PropertyDescriptorPtr& descriptor)
{
  // Rows without this behaviour's key belong to the base class.
  if (!descriptor->hasObjectKey(&buttonKey)) return inherited::accessValue(mode, propValue, descriptor);
  size_t key = descriptor->fieldKey();
  if (mode != accessRead) {
    // Only settings keys are writable here. Writes to description or state keys, and settings that
    // writeSetting declines, go to the base class.
    if (key >= settingsGroupKey && key < statesGroupKey && writeSetting(descriptor, propValue)) return true;
    return inherited::accessValue(mode, propValue, descriptor);
  }
  // Every key from the states base upward is answered by readState.
  if (key >= statesGroupKey) return readState(descriptor, propValue);
  switch (key) {
    case supportsLocalKeyModeFieldKey: propValue->setBoolValue(supportsLocalKeyMode); return true;
    case buttonIdFieldKey: propValue->setUint64Value(static_cast<uint64_t>(buttonID)); return true;
    case buttonTypeFieldKey: propValue->setUint64Value(static_cast<uint64_t>(buttonType)); return true;
    case buttonElementIdFieldKey: propValue->setUint64Value(static_cast<uint64_t>(buttonElementID)); return true;
    case combinablesFieldKey: propValue->setUint64Value(static_cast<uint64_t>(combinables)); return true;
    // The group is the only setting reported as a 16-bit value.
    case groupFieldKey: propValue->setUint16Value(static_cast<uint16_t>(group)); return true;
    case modeFieldKey: propValue->setUint64Value(static_cast<uint64_t>(buttonMode)); return true;
    case functionFieldKey: propValue->setUint64Value(static_cast<uint64_t>(buttonFunc)); return true;
    case channelFieldKey: propValue->setUint64Value(buttonChannel); return true;
    case setsLocalPriorityFieldKey: propValue->setBoolValue(setsLocalPriority); return true;
    case callsPresentFieldKey: propValue->setBoolValue(callsPresent); return true;
    case actionModeSettingFieldKey: propValue->setUint64Value(static_cast<uint64_t>(buttonActionMode)); return true;
    case actionIdSettingFieldKey: propValue->setUint64Value(buttonActionId); return true;
    case stateMachineModeFieldKey: propValue->setUint64Value(static_cast<uint64_t>(stateMachineMode)); return true;
    default: return inherited::accessValue(mode, propValue, descriptor);
  }
}

// MARK: persistence

const char* ButtonBehaviour::sqlTableName()
{
  return "ButtonSettings";
}

size_t ButtonBehaviour::fieldCount()
{
  // This class adds the eight button columns after the base class's columns.
  return inherited::fieldCount() + std::size(buttonFields);
}

const ColumnSpec* ButtonBehaviour::fieldAt(size_t index)
{
  // Indexes below the base count go to the base class; the rest map into buttonFields.
  return chainedFieldAt<inherited>(this, index, buttonFields);
}

void ButtonBehaviour::readRow(sqlite3pp::query::iterator& row, int& index, uint64_t* commonFlags)
{
  // Columns are read in the order of buttonFields, after the base columns. index is advanced for
  // each column even when its value is null.
  inherited::readRow(row, index, commonFlags);
  row->getIfNotNull(index++, group);
  // A stored mode is subject to the same fixed-mode override as writeSetting.
  if (row->getIfNotNull(index++, buttonMode)) {
    if (buttonMode != buttonModeNone && fixedButtonMode != buttonModeNone) buttonMode = fixedButtonMode;
  }
  row->getIfNotNull(index++, buttonFunc);
  // A null flags column counts as no flags set.
  uint64_t flags = row->getWithDefault<uint64_t>(index++, 0);
  row->getIfNotNull(index++, buttonChannel);
  row->getIfNotNull(index++, buttonActionMode);
  row->getIfNotNull(index++, buttonActionId);
  // The legacy simple-machine flag is honoured only when the state machine column is null.
  if (!row->getIfNotNull(index++, stateMachineMode) && (flags & simpleStateMachineFlag)) {
    stateMachineMode = stateMachineSimple;
  }
  setsLocalPriority = (flags & setsLocalPriorityFlag) != 0;
  callsPresent = (flags & callsPresentFlag) != 0;
  // The raw flags are passed back so the caller also sees the bits read here.
  if (commonFlags) *commonFlags = flags;
}

void ButtonBehaviour::bindRow(sqlite3pp::statement& statement, int& index, const char* parentIdentifier,
  uint64_t commonFlags)
{
  inherited::bindRow(statement, index, parentIdentifier, commonFlags);
  // The simple-machine bit is not written back, because stateMachineMode is saved in its own
  // column.
  int flags = static_cast<int>((callsPresent ? callsPresentFlag : 0) | (setsLocalPriority ? setsLocalPriorityFlag : 0));
  // Bind order must match buttonFields and readRow.
  statement.bind(index++, group);
  statement.bind(index++, buttonMode);
  statement.bind(index++, buttonFunc);
  statement.bind(index++, flags);
  statement.bind(index++, buttonChannel);
  statement.bind(index++, buttonActionMode);
  statement.bind(index++, buttonActionId);
  statement.bind(index++, stateMachineMode);
}

} // namespace ruk
