// Scene calls, undo, local priority, scene saving, area dimming and generic step dimming of a device.
// Every new channel value goes to the hardware through the serializer (device_serializer.cpp).

#include "rukvdc/vdc_common/host/device.hpp"

#include "rukutils/logger.hpp"

namespace ruk {

namespace {

// Scene and dimming commands become channel changes here: callScene chooses a path by the scene's
// command, either an area continue, area step dimming or a normal call. A normal call passes the
// area and local-priority checks. It then captures the current values into the undo scene, loads
// the scene's values, requests an apply, and runs the scene's actions last. Dimming shares state
// across calls: dimModeNow, dimChannelNow, the last area and direction, and two timer tickets. An
// auto-stop timer ends area dimming unless renewed, while a step timer moves the value in fixed
// slots as long as dimmingActive stays set.
constexpr MicroSeconds sceneDimAutoStop = 500 * MilliSecond;
// Spacing of generic dim steps, and also the duration passed to each dimChannelValue call, so one
// step covers one slot.
constexpr MicroSeconds dimStepInterval = 300 * MilliSecond;
// The first step slot is counted from the moment dimChannel is called, not from when the start
// apply finishes.
constexpr MicroSeconds firstDimStepDelay = 10 * MilliSecond;
constexpr double dimStepMilliseconds = 300;

} // namespace

// MARK: areas

SceneNumber Device::mainSceneForArea(int area)
{
  // Areas 1 to 4 map to main scenes 6 to 9; area 0, negative areas and areas above 4 all fall back
  // to scene 5.
  switch (area) {
    case 1: return 6;
    case 2: return 7;
    case 3: return 8;
    case 4: return 9;
    default: return 5;
  }
}

SceneNumber Device::offSceneForArea(int area)
{
  // Area 2 has off scene 2; any area outside 1 to 4 gives scene 0.
  if (area >= 1 && area <= 4) return static_cast<SceneNumber>(area);
  return 0;
}

// MARK: output hooks

bool Device::processControlValue(const std::string& name, double value)
{
  // Without an output behaviour no control value is handled and false is returned.
  return outputBehaviour ? outputBehaviour->processControlValue(name, value) : false;
}

void Device::identify()
{
  if (outputBehaviour) {
    outputBehaviour->identify();
    return;
  }
  LOG(LOG_INFO_LVL, "***** device 'identify' called (for device with no real identify implementation) *****");
}

void Device::runSceneActions(KvScenePtr scene, SimpleCallback done)
{
  if (outputBehaviour) {
    outputBehaviour->runSceneActions(scene, done);
    return;
  }
  // With no output there are no actions, so the callback runs at once, before this returns.
  if (done) done();
}

void Device::cancelSceneActions()
{
  if (outputBehaviour) outputBehaviour->cancelSceneActions();
}

// MARK: scene call

void Device::callScene(SceneNumber sceneNo, bool force)
{
  SceneDeviceSettingsPtr sceneSettings = getSceneDeviceSettings();
  if (!sceneSettings) return;
  KvScenePtr scene = sceneSettings->getScene(sceneNo);
  SceneCommand command = scene->sceneCmd;
  int area = scene->sceneArea;
  // A continue only renews the auto-stop of the area dimming in progress; it loads no scene values
  // and captures no undo.
  if (command == sceneCmdAreaContinue) {
    MainLoop& loop = MainLoop::forCurrentThread();
    // rescheduleTimer succeeds only while the auto-stop is still pending; the dimming then goes on
    // without a break for another 500 ms.
    if (dimAutoStopTicket && loop.rescheduleTimer(dimAutoStopTicket, sceneDimAutoStop, 0)) return;
    // The auto-stop has already fired: if the last area dimming was not a stop, the same direction
    // starts again on channel 0.
    if (lastDimArea != 0 && lastAreaDimMode != dimModeStop) {
      DEVICE_LOG(*this, LOG_DEBUG_LVL, "Area scene dimming continue received too late -> restarting dimming, will not be smooth");
      dimChannelForArea(channelAt(0, false), lastAreaDimMode, lastDimArea, sceneDimAutoStop);
    }
    return;
  }
  if (command == sceneCmdIncrement || command == sceneCmdDecrement || command == sceneCmdStop) {
    // Dimming commands also pass prepareSceneCall but take no undo capture; the local priority
    // test for area 0 happens inside dimChannelForArea.
    if (!prepareSceneCall(scene)) return;
    VdcDimMode direction = command == sceneCmdIncrement ? dimModeUp : command == sceneCmdDecrement ? dimModeDown : dimModeStop;
    // A stop gets no auto-stop time, while up and down end by themselves 500 ms later unless a
    // continue arrives.
    dimChannelForArea(channelAt(0, false), direction, area, command == sceneCmdStop ? 0 : sceneDimAutoStop);
    return;
  }
  DEVICE_LOG(*this, LOG_NOTICE_LVL, "CallScene(%d) (non-dimming!):", sceneNo);
  // Any other command first stops a running dimming, so later steps cannot overwrite the scene's
  // values.
  if (dimModeNow != dimModeStop) {
    LOG(LOG_NOTICE_LVL, "- interrupts dimming in progress");
    dimChannelForArea(dimChannelNow, dimModeStop, area, 0);
  }
  if (area != 0) {
    LOG(LOG_INFO_LVL, "- callScene(%d): is area #%d scene", sceneNo, area);
    SceneNumber mainScene = mainSceneForArea(area);
    // A dontCare main scene marks a device outside this area, so every scene of the area, its off
    // scene included, is ignored.
    if (sceneSettings->getScene(mainScene)->isDontCare()) {
      LOG(LOG_INFO_LVL, "- area main scene(%d) is dontCare -> suppress", mainScene);
      return;
    }
    if (command == sceneCmdOff) {
      LOG(LOG_INFO_LVL, "- is area off scene -> ends localPriority now");
      if (outputBehaviour) outputBehaviour->setLocalPriority(false);
    }
  }
  // A dontCare scene changes no values and leaves the undo capture as it was, but its actions
  // still run.
  if (scene->isDontCare()) {
    DevicePtr self(this);   // scene actions may complete from outside the device
    runSceneActions(scene, [self, scene] { self->sceneActionsComplete(scene); });
    return;
  }
  // Local priority only blocks non-area scenes; a forced call or a scene that ignores it clears
  // the priority and goes on.
  if (area == 0 && outputBehaviour && outputBehaviour->hasLocalPriority()) {
    if (!force && !scene->ignoresLocalPriority()) {
      LOG(LOG_DEBUG_LVL, "- Non-area scene, localPriority set, scene does not ignore local prio and not forced -> suppressed");
      return;
    }
    outputBehaviour->setLocalPriority(false);
  }
  // The undo scene is created once and then reused; each call overwrites its number and values, so
  // only the most recent call can be undone.
  if (!undoCapture) undoCapture = sceneSettings->makeUndoScene();
  undoCapture->sceneNo = sceneNo;
  OutputBehaviourPtr output = outputBehaviour;
  if (!output) return;
  // the values from before the call are read back from the hardware first
  output->captureScene(undoCapture, true, [this, output, scene] { callSceneApply(output, scene); });
}

void Device::callSceneApply(OutputBehaviourPtr output, KvScenePtr scene)
{
  // Runs after the undo values are captured; prepareSceneCall can still end the call before any
  // value is loaded.
  if (!prepareSceneCall(scene)) {
    DEVICE_LOG(*this, LOG_DEBUG_LVL, "Device level prepareSceneCall() returns false -> no more actions");
    return;
  }
  // A false return means the command loads no values, so no apply is requested and the actions run
  // directly.
  if (!output->applySceneValues(scene)) {
    sceneValuesApplied(scene);   // a command that loads no values
    return;
  }
  // If beginSceneApply refuses, the call ends with neither an apply nor the scene's actions.
  if (!beginSceneApply(scene)) return;
  // The actions start from the apply's completion, after the new values have been written.
  requestApplyingChannels([this, scene] { sceneValuesApplied(scene); }, false, false);
}

void Device::sceneValuesApplied(KvScenePtr scene)
{
  DevicePtr self(this);   // scene actions may complete from outside the device
  runSceneActions(scene, [self, scene] { self->sceneActionsComplete(scene); });
}

void Device::sceneActionsComplete(KvScenePtr scene)
{
  DEVICE_LOG(*this, LOG_INFO_LVL, "Scene actions for callScene(%d) complete -> now in final state", scene->sceneNo);
}

// MARK: undo, local priority, minimum

void Device::undoScene(SceneNumber sceneNo)
{
  DEVICE_LOG(*this, LOG_NOTICE_LVL, "UndoScene(%d):", sceneNo);
  // Only the most recently called scene number can be undone; other numbers, a missing capture or
  // a missing output do nothing.
  if (!undoCapture || undoCapture->sceneNo != sceneNo || !outputBehaviour) return;
  outputBehaviour->applySceneValues(undoCapture);
  // the capture stays: the same undo can be repeated until the next scene call
  if (beginSceneApply(undoCapture)) requestApplyingChannels(SimpleCallback(), false, false);
}

void Device::setLocalPriority(SceneNumber sceneNo)
{
  SceneDeviceSettingsPtr sceneSettings = getSceneDeviceSettings();
  if (!sceneSettings) return;
  DEVICE_LOG(*this, LOG_NOTICE_LVL, "SetLocalPriority(%d):", sceneNo);
  KvScenePtr scene = sceneSettings->getScene(sceneNo);
  // A missing or dontCare scene sets no local priority.
  if (!scene || scene->isDontCare()) return;
  LOG(LOG_DEBUG_LVL, "- setLocalPriority(%d): localPriority set", sceneNo);
  if (outputBehaviour) outputBehaviour->setLocalPriority(true);
}

void Device::callSceneMin(SceneNumber sceneNo)
{
  SceneDeviceSettingsPtr sceneSettings = getSceneDeviceSettings();
  if (!sceneSettings) return;
  DEVICE_LOG(*this, LOG_NOTICE_LVL, "CallSceneMin(%d):", sceneNo);
  KvScenePtr scene = sceneSettings->getScene(sceneNo);
  if (!scene || scene->isDontCare() || !outputBehaviour) return;
  // switchOnAtMinimum sets the values; the apply needs beginSceneApply's consent and has no
  // completion callback.
  outputBehaviour->switchOnAtMinimum(scene);
  if (beginSceneApply(scene)) requestApplyingChannels(SimpleCallback(), false, false);
}

// MARK: saving a scene

void Device::saveScene(SceneNumber sceneNo)
{
  DEVICE_LOG(*this, LOG_NOTICE_LVL, "SaveScene(%d)", sceneNo);
  SceneDeviceSettingsPtr sceneSettings = getSceneDeviceSettings();
  if (!sceneSettings || !outputBehaviour) return;
  KvScenePtr scene = sceneSettings->getScene(sceneNo);
  if (!scene) return;
  // The values are read from the hardware first; storing happens later, in the capture's callback.
  outputBehaviour->captureScene(scene, true, [this, scene] { saveSceneValuesCaptured(scene); });
}

void Device::saveSceneValuesCaptured(KvScenePtr scene)
{
  int area = scene->sceneArea;
  // Only an area's main scene (6 to 9) decides area membership; all other scenes are just stored.
  if (area != 0 && mainSceneForArea(area) == scene->sceneNo) {
    // an area's main scene saved at 0 takes the device out of the area, any other value puts it back
    ChannelBehaviourPtr channel = channelOfType(0, false);
    SceneDeviceSettingsPtr sceneSettings = getSceneDeviceSettings();
    if (channel && sceneSettings) {
      // A value of exactly 0 on the type-0 channel makes both scenes dontCare; for example, saving
      // scene 7 at 0 also marks scene 2.
      bool dontCare = channel->getChannelValue() == 0;
      scene->setDontCare(dontCare);
      KvScenePtr offScene = sceneSettings->getScene(offSceneForArea(area));
      offScene->setDontCare(dontCare);
      // The off scene is stored on its own, since it is not the scene that was captured.
      updateSceneIfDirty(offScene);
    }
  }
  // Stored only if the capture or the dontCare change actually modified the scene.
  updateSceneIfDirty(scene);
}

void Device::updateSceneIfDirty(KvScenePtr scene)
{
  SceneDeviceSettingsPtr sceneSettings = getSceneDeviceSettings();
  if (sceneSettings && scene && scene->isDirty()) sceneSettings->updateScene(scene);
}

// MARK: area dimming

void Device::dimChannelForArea(ChannelBehaviourPtr channel, VdcDimMode direction, int area,
  MicroSeconds autoStopAfter)
{
  if (!channel) return;
  LOG(LOG_DEBUG_LVL, "dimChannelForArea: aChannel=%s, aDimMode=%d, aArea=%d", channel->getName(), direction, area);
  // Starting a dimming needs the output's consent, while a stop always passes.
  if (direction != dimModeStop && outputBehaviour && !outputBehaviour->canDim(channel)) {
    LOG(LOG_DEBUG_LVL, "- behaviour does not allow dimming channel '%s' now (e.g. because light is off)",
      channel->getName());
    return;
  }
  // Area 0 dimming is blocked by local priority just like area 0 scenes; negative areas skip this
  // test and the area test below.
  if (area == 0 && outputBehaviour && outputBehaviour->hasLocalPriority()) {
    LOG(LOG_DEBUG_LVL, "- Non-area dimming, localPriority set -> suppressed");
    return;
  }
  SceneDeviceSettingsPtr sceneSettings = getSceneDeviceSettings();
  // For areas from 1 up, a dontCare main scene means the device is outside the area; areas above 4
  // test scene 5.
  if (area >= 1 && sceneSettings) {
    SceneNumber mainScene = mainSceneForArea(area);
    if (sceneSettings->getScene(mainScene)->isDontCare()) {
      LOG(LOG_DEBUG_LVL, "- area main scene(%d) is dontCare -> suppress dimChannel for Area %d", mainScene, area);
      return;
    }
  }
  if (direction == dimModeStop) cancelSceneActions();
  MainLoop& loop = MainLoop::forCurrentThread();
  // A new direction or channel restarts the dimming, while the same dimming again only renews the
  // auto-stop.
  if (direction != dimModeNow || channel != dimChannelNow) {
    if (direction != dimModeStop) {
      if (dimModeNow != dimModeStop) {
        // a new dimming while one runs: stop that first; the auto-stop keeps its channel
        dimChannel(dimChannelNow, dimModeStop);
        loop.rescheduleTimer(dimAutoStopTicket, autoStopAfter, 0);
      }
      else {
        // The new ticket is stored in dimAutoStopTicket, and the timer stops this channel after
        // autoStopAfter.
        loop.replaceTimer(dimAutoStopTicket, [this, channel](MLTimer&, MicroSeconds) { dimAutostop(channel); },
          autoStopAfter, 0);
      }
    }
    else {
      // A stop drops any pending auto-stop so it cannot fire later.
      loop.cancelTimer(dimAutoStopTicket);
    }
    dimChannel(channel, direction);
    dimModeNow = direction;
    dimChannelNow = channel;
    // Also recorded for a stop; callScene restarts on a late continue only if this mode is not a
    // stop.
    lastDimArea = static_cast<uint8_t>(area);
    lastAreaDimMode = direction;
  }
  else if (direction != dimModeStop) {
    // a repeated dim command keeps the dimming going
    loop.rescheduleTimer(dimAutoStopTicket, autoStopAfter, 0);
  }
}

void Device::dimAutostop(ChannelBehaviourPtr channel)
{
  // Cleared because the timer has fired; callScene treats a non-zero ticket as a dimming that is
  // still running.
  dimAutoStopTicket = 0;
  dimChannel(channel, dimModeStop);
  // the last area and direction stay, so that a late "continue" can restart the dimming
  dimModeNow = dimModeStop;
}

// MARK: generic step dimming

void Device::dimChannel(ChannelBehaviourPtr channel, VdcDimMode direction)
{
  if (!channel) return;
  DEVICE_LOG(*this, LOG_INFO_LVL, "dimChannel (generic): channel '%s' %s", channel->getName(),
    direction == dimModeUp ? "starts dimming UP" : direction == dimModeStop ? "STOPS dimming" : "starts dimming DOWN");
  MainLoop& loop = MainLoop::forCurrentThread();
  // Clearing dimmingActive keeps a step whose apply is still running from scheduling another one.
  if (direction == dimModeStop) {
    dimmingActive = false;
    loop.cancelTimer(dimStepTicket);
    return;
  }
  channel->getComputedChannelValue();   // lets a channel refresh its value before it is dimmed
  channel->setNeedsApplying(0);
  // The sign comes from the direction and the size is 300 ms times the channel's rate; the start
  // apply below writes the value unchanged.
  double increment = (direction > 0 ? 1 : -1) * dimStepMilliseconds * channel->dimStepPerMs();
  dimmingActive = true;
  // start is taken now, so the first step is due 10 ms after this call even if the applies before
  // it take longer.
  MicroSeconds start = MainLoop::now();
  // Any apply in progress finishes first, then the starting value is written before stepping
  // begins.
  waitForApplyComplete([this, channel, start, increment] {
    requestApplyingChannels([this, channel, start, increment] {
      dimStepApplied(channel, start + firstDimStepDelay, increment);
    }, false, false);
  });
}

void Device::dimStep(ChannelBehaviourPtr channel, double increment, MicroSeconds now)
{
  dimStepTicket = 0;
  // Changes the value by one increment spread over one interval; this apply is flagged as a
  // dimming apply.
  channel->dimChannelValue(increment, dimStepInterval);
  requestApplyingChannels([this, channel, now, increment] {
    // The next slot counts from this step's scheduled time, not from when the apply ends, so slow
    // applies do not stretch the dimming.
    dimStepApplied(channel, now + dimStepInterval, increment);
  }, true, false);
}

void Device::dimStepApplied(ChannelBehaviourPtr channel, MicroSeconds nextStepTime, double increment)
{
  // steps whose slot has passed are counted into the value; only the next apply writes it
  while (nextStepTime < MainLoop::now()) {
    LOG(LOG_DEBUG_LVL, "dimChannel: applyChannelValues() was too slow while dimming channel=%d -> skipping next dim step",
      channel->getChannelType());
    // Example: the step due at 10 ms completes at 720 ms; the slots at 310 and 610 ms have passed,
    // so two increments are added and the next step falls at 910 ms.
    channel->dimChannelValue(increment, dimStepInterval);
    nextStepTime += dimStepInterval;
  }
  // Checked after the catch-up, so a stop that arrived during the apply ends the stepping here.
  if (!dimmingActive) return;
  // An absolute time keeps the steps on their 300 ms grid.
  MainLoop::forCurrentThread().replaceTimerAt(dimStepTicket,
    [this, channel, increment](MLTimer&, MicroSeconds now) { dimStep(channel, increment, now); }, nextStepTime, 0);
}

// MARK: property writes

ErrorPtr Device::propertyWritten(PropertyAccessMode mode, const PropertyDescriptorPtr& descriptor, int domain,
  const PropertyContainerPtr& container)
{
  // A write into a scene of the scene list stores the changed scene and returns without the
  // inherited handling.
  if (descriptor && descriptor->hasObjectKey(&sceneListKey)) {
    SceneDeviceSettingsPtr sceneSettings = getSceneDeviceSettings();
    KvScenePtr scene = boost::dynamic_pointer_cast<KvScene>(container);
    if (sceneSettings && scene && scene->isDirty()) {
      sceneSettings->updateScene(scene);
      return ErrorPtr();
    }
  }
  // Only the top-level channelStates group of a channel list triggers the apply, and only for
  // accessWrite, so preloads just store values.
  if (mode == accessWrite && descriptor && descriptor->hasObjectKey(&channelListKey) &&
    descriptor->fieldKey() == statesGroupKey &&
    !(descriptor->parentDescriptor && descriptor->parentDescriptor->hasObjectKey(&channelListKey))) {
    // all written channels are stored by now: one apply serves them all
    requestApplyingChannels(SimpleCallback(), false, false);
  }
  return inherited::propertyWritten(mode, descriptor, domain, container);
}

} // namespace ruk
