#pragma once

// A vDC and a device whose work ends a while later, from a timer that holds them as a connector's
// request under way holds its object: for tests of what happens when an owner lets go meanwhile.

#include <memory>
#include <string>
#include <utility>

#include "rukutils/main_loop.hpp"
#include "test_device.hpp"

namespace ruk {

/// How long the work of SlowVdc and SlowDevice takes.
constexpr MicroSeconds slowWorkTime = 200 * MilliSecond;

/// Runs the work after slowWorkTime from a timer that holds the worker, as a request under way holds
/// its object. Like a finished request, it lets go of the work (and what the work holds) while it runs.
template <class WorkerPtr> inline void runLater(WorkerPtr worker, SimpleCallback work)
{
  auto pending = std::make_shared<SimpleCallback>(std::move(work));
  MainLoop::forCurrentThread().scheduleOnce([worker, pending](MLTimer&, MicroSeconds) {
    SimpleCallback finished = std::move(*pending);
    *pending = nullptr;
    finished();
  }, slowWorkTime);
}

/// A vDC whose initialisation and scan end a while later.
class SlowVdc : public TestVdc
{
public:
  SlowVdc(VdcHost& host, int instance) : TestVdc(host, instance) {}

  void initialize(StatusCallback completedCB, bool factoryReset) override
  {
    (void)factoryReset;
    later([completedCB] { completedCB(ErrorPtr()); });
  }

  void scanForDevices(StatusCallback completedCB, RescanFlags flags) override
  {
    scanFlags.push_back(flags);
    later([completedCB] { completedCB(ErrorPtr()); });
  }

private:
  void later(SimpleCallback work) { runLater(VdcPtr(this), std::move(work)); }
};

/// A device whose initialisation and disconnection end a while later, the same way.
class SlowDevice : public TestDevice
{
public:
  SlowDevice(Vdc& vdc, const std::string& name) : TestDevice(vdc, name) {}

  void initializeDevice(StatusCallback completedCB, bool factoryReset) override
  {
    (void)factoryReset;
    initializeCalls++;
    later([completedCB] { completedCB(ErrorPtr()); });
  }

  void disconnect(bool forgetParams, DisconnectCallback disconnectCB) override
  {
    disconnectCalls++;
    DevicePtr self(this);
    later([self, forgetParams, disconnectCB] { self->Device::disconnect(forgetParams, disconnectCB); });
  }

private:
  void later(SimpleCallback work) { runLater(DevicePtr(this), std::move(work)); }
};

} // namespace ruk
