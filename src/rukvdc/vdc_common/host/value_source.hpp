#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "rukutils/main_loop.hpp"

namespace ruk {

class ValueSource;

/// What happened to a value source. A lost value counts as a change; a listener that must tell the
/// two apart finds the source's last update 0 once the value is gone.
enum ValueListenerEvent : int {
  valueEventSame = 0,                          // the value was reported again without change
  valueEventChanged = 1,                       // a new value
  valueEventInvalidated = valueEventChanged,   // the value is no longer available
  valueEventRemoved = 2                        // the source is being destroyed
};

using ValueListenerCallback = std::function<void(ValueSource& source, ValueListenerEvent event)>;

/// Something whose current value others can follow (a sensor reading, a binary input state): it tells
/// its registered listeners about each new value, each loss of the value and its own destruction.
/// A second base of behaviours; it is always destroyed through the class that derives from it, so
/// its destructor is protected and not virtual.
class ValueSource
{
public:
  virtual std::string getSourceName() = 0;
  virtual double getSourceValue() = 0;
  virtual MicroSeconds getSourceLastUpdate() = 0;
  /// The operation level of the source (its device's).
  virtual int getSourceOpLevel() = 0;

  /// Adds an entry; registering a subscriber twice makes two entries.
  void addSourceListener(ValueListenerCallback callback, void* subscriber);
  /// Removes every entry of the subscriber.
  void removeSourceListener(void* subscriber);
  /// Calls every entry in map order (subscribers by address, each one's entries in the order added).
  /// A listener may remove entries while it is called; entries removed meanwhile are not called any
  /// more, except for valueEventRemoved, which reaches every entry registered when it started.
  void notifyListeners(ValueListenerEvent event);

protected:
  ValueSource() = default;
  ValueSource(const ValueSource&) = delete;
  ValueSource& operator=(const ValueSource&) = delete;
  /// While the application's main loop runs, notifies valueEventRemoved first; at process shut-down
  /// nobody is notified. The deriving class is already destroyed by then, so a listener must not call
  /// the source's operations for that event.
  ~ValueSource();

private:
  struct Listener
  {
    uint64_t serial;                  // identifies the entry while a notification runs
    ValueListenerCallback callback;
  };
  using ListenerMap = std::multimap<void*, Listener>;

  bool isRegistered(void* subscriber, uint64_t serial) const;

  ListenerMap listeners;              // owned entries, by subscriber identity (not owned)
  uint64_t nextSerial = 0;
};

} // namespace ruk
