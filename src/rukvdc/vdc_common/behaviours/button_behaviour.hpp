#pragma once

#include <cstdint>
#include <string>

#include "rukutils/main_loop.hpp"
#include "rukvdc/vdc_common/behaviours/kv_behaviour.hpp"

namespace ruk {

/// Kind of button hardware; 2 is a two-way rocker, any other value a single button.
using ButtonType = int;
enum : int {
  buttonTypeUndefined = 0,
  buttonTypeSingle = 1,
  buttonTypeTwoWay = 2
};

/// Which element of a two-way rocker a button is.
using ButtonElement = int;
enum : int {
  buttonElementCenter = 0,
  buttonElementDown = 1,
  buttonElementUp = 2
};

/// What a button reports (state "clickType").
enum ClickType : int {
  clickTip1 = 0,
  clickTip2 = 1,
  clickTip3 = 2,
  clickTip4 = 3,
  clickHoldStart = 4,
  clickHoldRepeat = 5,
  clickHoldEnd = 6,
  clickShort1 = 7,
  clickShort2 = 8,
  clickShort3 = 9,
  clickShortLong = 10,
  clickLocalOff = 11,
  clickLocalOn = 12,
  clickShortShortLong = 13,
  clickNone = 255
};

/// Which state machine turns presses and releases into clicks.
enum ButtonStateMachineMode : int {
  stateMachineStandard = 0,   // tips, short clicks, holds with repeats
  stateMachineSimple = 1,     // every press is a tip
  stateMachineDimmer = 2      // every press is a hold
};

/// "not set" for the button mode, the fixed mode and the action mode
constexpr int buttonModeNone = 255;

class ButtonBehaviour;
using ButtonBehaviourPtr = boost::intrusive_ptr<ButtonBehaviour>;

/// One pushbutton of a device, or one element of a two-way rocker. The device class reports raw
/// presses and releases; the behaviour turns them into clicks through one of its state machines,
/// pushes them (or a configured action) as the button's state, and in local key mode switches or
/// dims the device's own output. Settings live in the table "ButtonSettings".
class ButtonBehaviour : public KvBehaviour
{
  typedef KvBehaviour inherited;

public:
  ButtonBehaviour(Device& device, const std::string& behaviourId);
  /// Cancels the machine's timer, whose callbacks refer to the behaviour.
  ~ButtonBehaviour() override;

  /// The hardware description; called by the device class before the behaviour is added. A two-way
  /// button gets the mode of its element and partner; with no combinables that mode is fixed.
  void configureButton(int buttonId, ButtonType type, ButtonElement element, bool localKeyMode, int partnerIndex,
    int combinableCount);

  /// The device class reports a press (true) or a release (false).
  void reportButtonState(bool pressed);
  /// Pushes a click (or, for a first tip or short click, the configured action).
  void emitClick(ClickType click);
  /// The element number of a typed button, else 0.
  int effectiveElement() const;

  bool getSupportsLocalKeyMode() const { return supportsLocalKeyMode; }
  int getCombinables() const { return combinables; }
  int getGroup() const { return group; }
  int getButtonMode() const { return buttonMode; }
  int getFunction() const { return buttonFunc; }
  int getStateMachineMode() const { return stateMachineMode; }
  /// The last pushed click; clickNone before the first.
  ClickType getLastClick() const { return static_cast<ClickType>(clickType); }

  // ---- KvBehaviour

  void setGroup(int newGroup) override;
  bool hasDefinedState() const override { return false; }
  std::string description() const override;
  BehaviourType getType() const override { return behaviourButton; }
  std::string getAutoId() const override;
  bool accessValue(PropertyAccessMode mode, const ApiValuePtr& propValue,
    const PropertyDescriptorPtr& descriptor) override;

  virtual void setFunction(int newFunction);

  // ---- persistence (table "ButtonSettings")

  const char* sqlTableName() override;
  size_t fieldCount() override;
  const ColumnSpec* fieldAt(size_t index) override;
  /// Hands the whole "buttonFlags" value back as common flags.
  void readRow(sqlite3pp::query::iterator& row, int& index, uint64_t* commonFlags) override;
  void bindRow(sqlite3pp::statement& statement, int& index, const char* parentIdentifier,
    uint64_t commonFlags) override;

private:
  void resetStateMachine();
  void stepStandardMachine(bool changed, MicroSeconds now);
  void stepAlternateMachine(bool changed, MicroSeconds now);
  void repeatHold();
  bool localKeyModeActive() const;
  bool outputIsOn() const;
  /// -1 for a lower, +1 for an upper rocker element's mode, else 0.
  int modeDirection() const;
  void switchOutputLocally();
  void dimOutputLocally(bool start);
  void pushAction(int mode, uint8_t id);
  /// A paired rocker's partner gets the same group or function.
  void syncPartner(const char* what, bool function, int value);
  bool readState(PropertyDescriptorPtr descriptor, ApiValuePtr propValue);
  bool writeSetting(PropertyDescriptorPtr descriptor, ApiValuePtr propValue);

  // hardware description
  bool supportsLocalKeyMode = false;
  int buttonID = 0;
  ButtonType buttonType = buttonTypeSingle;
  ButtonElement buttonElementID = buttonElementCenter;
  int fixedButtonMode = buttonModeNone;   // a mode settings cannot change
  int combinables = 1;                // buttons this one can be combined with; 0 fixes the mode

  // settings (stored)
  int group = 1;
  int buttonFunc = 5;                 // 0 enables local key mode
  int buttonMode = buttonModeNone;    // 5..8 lower, 9..12 upper rocker elements; 1 the simple machine
  uint8_t buttonChannel = 0;
  bool setsLocalPriority = false;
  bool callsPresent = false;
  int buttonActionMode = buttonModeNone;   // not none: the first click pushes this action instead
  uint8_t buttonActionId = 0;
  int stateMachineMode = stateMachineStandard;

  // state (not stored)
  bool buttonPressed = false;
  MicroSeconds lastAction = 0;        // last pushed click or action; 0: never
  int clickType = clickNone;          // last pushed click
  int actionMode = buttonModeNone;    // last pushed action; none: the last push was a click
  uint8_t actionId = 0;

  // state machine
  int machineState = 0;
  int clickCounter = 0;
  int holdRepeatCount = 0;
  bool dimmingUp = false;             // direction of the next local dimming without mode direction
  MicroSeconds timerRef = 0;          // reference time of the running sequence; 0: idle
  TimerTicket machineTicket = 0;      // polling or hold repeat; one ticket serves both machines
};

} // namespace ruk
