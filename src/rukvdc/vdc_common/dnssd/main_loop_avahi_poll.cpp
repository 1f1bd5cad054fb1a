#include "rukvdc/vdc_common/dnssd/main_loop_avahi_poll.hpp"

#include <algorithm>

#include <poll.h>
#include <sys/time.h>

// The objects behind Avahi's opaque watch and timeout handles, as this adapter keeps them.
struct AvahiWatch
{
  ruk::MainLoopAvahiPoll* adapter;   // back pointer
  int fd;
  AvahiWatchEvent events;            // wanted
  AvahiWatchEvent lastEvents;        // handed over by the last dispatch
  AvahiWatchCallback callback;
  void* userdata;
  bool dead;                         // freed by Avahi during a dispatch
};

struct AvahiTimeout
{
  ruk::MainLoopAvahiPoll* adapter;   // back pointer
  ruk::TimerTicket ticket;           // 0 while disarmed
  AvahiTimeoutCallback callback;
  void* userdata;
};

namespace ruk {

namespace {

// conditions poll reports whether asked for or not
constexpr int alwaysReported = POLLERR | POLLHUP | POLLNVAL;

// Avahi gives absolute times of the wall clock (gettimeofday); the loop counts on its own clock.
MicroSeconds delayUntil(const struct timeval& tv)
{
  struct timeval now;
  gettimeofday(&now, nullptr);
  const MicroSeconds delay = (static_cast<MicroSeconds>(tv.tv_sec) - now.tv_sec) * Second +
    (static_cast<MicroSeconds>(tv.tv_usec) - now.tv_usec);
  return std::max<MicroSeconds>(0, delay);
}

} // namespace


MainLoopAvahiPoll::MainLoopAvahiPoll(MainLoop& loop) :
  mainLoop(loop)
{
  pollApi.userdata = this;
  pollApi.watch_new = &MainLoopAvahiPoll::watchNew;
  pollApi.watch_update = &MainLoopAvahiPoll::watchUpdate;
  pollApi.watch_get_events = &MainLoopAvahiPoll::watchGetEvents;
  pollApi.watch_free = &MainLoopAvahiPoll::watchFree;
  pollApi.timeout_new = &MainLoopAvahiPoll::timeoutNew;
  pollApi.timeout_update = &MainLoopAvahiPoll::timeoutUpdate;
  pollApi.timeout_free = &MainLoopAvahiPoll::timeoutFree;
}


MainLoopAvahiPoll::~MainLoopAvahiPoll()
{
  for (auto& entry : watches) {
    for (AvahiWatch* watch : entry.second) delete watch;
  }
  watches.clear();
  for (int fd : registeredFds) mainLoop.unwatchFd(fd);
  registeredFds.clear();
  for (AvahiTimeout* timeout : timeouts) {
    mainLoop.cancelTimer(timeout->ticket);
    delete timeout;
  }
  timeouts.clear();
  deleteDeadWatches();
}


MainLoopAvahiPoll* MainLoopAvahiPoll::adapterOf(const AvahiPoll* api)
{
  return static_cast<MainLoopAvahiPoll*>(api->userdata);
}


size_t MainLoopAvahiPoll::watchCount() const
{
  size_t count = 0;
  for (const auto& entry : watches) count += entry.second.size();
  return count;
}

// ---- watches

AvahiWatch* MainLoopAvahiPoll::watchNew(const AvahiPoll* api, int fd, AvahiWatchEvent event,
  AvahiWatchCallback callback, void* userdata)
{
  MainLoopAvahiPoll* adapter = adapterOf(api);
  AvahiWatch* watch = new AvahiWatch{adapter, fd, event, static_cast<AvahiWatchEvent>(0), callback, userdata, false};
  adapter->watches[fd].push_back(watch);
  adapter->updateDescriptor(fd);
  return watch;
}


void MainLoopAvahiPoll::watchUpdate(AvahiWatch* watch, AvahiWatchEvent event)
{
  if (watch->dead) return;
  watch->events = event;
  watch->adapter->updateDescriptor(watch->fd);
}


AvahiWatchEvent MainLoopAvahiPoll::watchGetEvents(AvahiWatch* watch)
{
  return watch->lastEvents;
}


void MainLoopAvahiPoll::watchFree(AvahiWatch* watch)
{
  MainLoopAvahiPoll* adapter = watch->adapter;
  auto pos = adapter->watches.find(watch->fd);
  if (pos != adapter->watches.end()) {
    std::vector<AvahiWatch*>& list = pos->second;
    list.erase(std::remove(list.begin(), list.end(), watch), list.end());
  }
  adapter->updateDescriptor(watch->fd);
  if (adapter->dispatching > 0) {
    // a dispatch under way may still hold it in its list
    watch->dead = true;
    adapter->deadWatches.push_back(watch);
    return;
  }
  delete watch;
}


void MainLoopAvahiPoll::updateDescriptor(int fd)
{
  auto pos = watches.find(fd);
  if (pos == watches.end()) return;
  if (pos->second.empty()) {
    watches.erase(pos);
    registeredFds.erase(fd);
    mainLoop.unwatchFd(fd);
    return;
  }
  int wanted = 0;
  for (const AvahiWatch* watch : pos->second) wanted |= watch->events;
  if (registeredFds.count(fd)) {
    // an update keeps the registration, and with it the events of a poll round under way
    mainLoop.updateFdEvents(fd, wanted, -1);
    return;
  }
  registeredFds.insert(fd);
  mainLoop.watchFd(fd, wanted, [this](int readyFd, int pollFlags) { return dispatch(readyFd, pollFlags); });
}


bool MainLoopAvahiPoll::dispatch(int fd, int pollFlags)
{
  auto pos = watches.find(fd);
  if (pos == watches.end()) return false;
  MainLoopAvahiPollPtr keepAlive(this);   // a callback may stop the client and release the adapter
  // a copy: callbacks may free and create watches of this descriptor
  const std::vector<AvahiWatch*> ready = pos->second;
  dispatching++;
  bool handled = false;
  for (AvahiWatch* watch : ready) {
    if (watch->dead) continue;
    const int events = pollFlags & (watch->events | alwaysReported);
    if (events == 0) continue;
    watch->lastEvents = static_cast<AvahiWatchEvent>(events);
    watch->callback(watch, fd, watch->lastEvents, watch->userdata);
    handled = true;
  }
  dispatching--;
  if (dispatching == 0) deleteDeadWatches();
  return handled;
}


void MainLoopAvahiPoll::deleteDeadWatches()
{
  for (AvahiWatch* watch : deadWatches) delete watch;
  deadWatches.clear();
}

// ---- timeouts

AvahiTimeout* MainLoopAvahiPoll::timeoutNew(const AvahiPoll* api, const struct timeval* tv,
  AvahiTimeoutCallback callback, void* userdata)
{
  MainLoopAvahiPoll* adapter = adapterOf(api);
  AvahiTimeout* timeout = new AvahiTimeout{adapter, 0, callback, userdata};
  adapter->timeouts.insert(timeout);
  adapter->arm(timeout, tv);
  return timeout;
}


void MainLoopAvahiPoll::timeoutUpdate(AvahiTimeout* timeout, const struct timeval* tv)
{
  timeout->adapter->arm(timeout, tv);
}


void MainLoopAvahiPoll::timeoutFree(AvahiTimeout* timeout)
{
  MainLoopAvahiPoll* adapter = timeout->adapter;
  adapter->mainLoop.cancelTimer(timeout->ticket);
  adapter->timeouts.erase(timeout);
  delete timeout;
}


void MainLoopAvahiPoll::arm(AvahiTimeout* timeout, const struct timeval* tv)
{
  mainLoop.cancelTimer(timeout->ticket);
  if (!tv) return;
  // the timer is the timeout's own and is cancelled when Avahi frees it, also from inside the callback
  timeout->ticket = mainLoop.scheduleOnce([timeout](MLTimer&, MicroSeconds) {
    timeout->ticket = 0;
    timeout->callback(timeout, timeout->userdata);
  }, delayUntil(*tv));
}

} // namespace ruk
