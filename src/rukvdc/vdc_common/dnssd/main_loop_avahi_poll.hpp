#pragma once

#include <map>
#include <set>
#include <vector>

#include <avahi-common/watch.h>

#include "rukutils/main_loop.hpp"
#include "rukutils/rukobj.hpp"

namespace ruk {

class MainLoopAvahiPoll;
using MainLoopAvahiPollPtr = boost::intrusive_ptr<MainLoopAvahiPoll>;

/// Avahi's event abstraction (AvahiPoll) served by a MainLoop: Avahi's watches become the loop's
/// descriptor watches and its timeouts the loop's timers, so the Avahi client does its I/O when its
/// socket is ready and wakes the loop only for its own deadlines.
///
/// Everything an Avahi client made on it must be freed (avahi_client_free) before the adapter goes;
/// what is left then is unregistered without being called.
class MainLoopAvahiPoll : public RukObj
{
public:
  explicit MainLoopAvahiPoll(MainLoop& loop);
  ~MainLoopAvahiPoll() override;

  MainLoopAvahiPoll(const MainLoopAvahiPoll&) = delete;
  MainLoopAvahiPoll& operator=(const MainLoopAvahiPoll&) = delete;

  /// What avahi_client_new takes; valid as long as the adapter lives.
  const AvahiPoll* api() const { return &pollApi; }

  /// Watches and timeouts Avahi holds now (for tests).
  size_t watchCount() const;
  size_t timeoutCount() const { return timeouts.size(); }

private:
  static MainLoopAvahiPoll* adapterOf(const AvahiPoll* api);

  static AvahiWatch* watchNew(const AvahiPoll* api, int fd, AvahiWatchEvent event, AvahiWatchCallback callback,
    void* userdata);
  static void watchUpdate(AvahiWatch* watch, AvahiWatchEvent event);
  static AvahiWatchEvent watchGetEvents(AvahiWatch* watch);
  static void watchFree(AvahiWatch* watch);
  static AvahiTimeout* timeoutNew(const AvahiPoll* api, const struct timeval* tv, AvahiTimeoutCallback callback,
    void* userdata);
  static void timeoutUpdate(AvahiTimeout* timeout, const struct timeval* tv);
  static void timeoutFree(AvahiTimeout* timeout);

  /// Registers the descriptor with the loop for what its watches want together, or unregisters it.
  void updateDescriptor(int fd);
  /// Hands the events to every watch of the descriptor that wants them.
  bool dispatch(int fd, int pollFlags);
  /// Arms the timeout's timer for the absolute wall-clock time, or disarms it for null.
  void arm(AvahiTimeout* timeout, const struct timeval* tv);
  void deleteDeadWatches();

  MainLoop& mainLoop;                                 // not owned; outlives the adapter
  AvahiPoll pollApi;                                  // embedded; its userdata points back here
  std::map<int, std::vector<AvahiWatch*>> watches;    // owned, by descriptor; D-Bus watches one descriptor twice
  std::set<int> registeredFds;                        // descriptors registered with the loop
  std::set<AvahiTimeout*> timeouts;                   // owned
  std::vector<AvahiWatch*> deadWatches;               // owned; freed during a dispatch, deleted after it
  int dispatching = 0;                                // nesting depth of dispatch
};

} // namespace ruk
