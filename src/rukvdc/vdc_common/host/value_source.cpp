#include "rukvdc/vdc_common/host/value_source.hpp"

#include <utility>
#include <vector>

#include "rukutils/application.hpp"

namespace ruk {

ValueSource::~ValueSource()
{
  if (Application::isRunning()) notifyListeners(valueEventRemoved);
  listeners.clear();
}

void ValueSource::addSourceListener(ValueListenerCallback callback, void* subscriber)
{
  // multimap inserts behind the entries with an equal key, so each subscriber's entries keep their order
  listeners.insert(ListenerMap::value_type(subscriber, Listener{nextSerial++, std::move(callback)}));
}

void ValueSource::removeSourceListener(void* subscriber)
{
  listeners.erase(subscriber);
}

bool ValueSource::isRegistered(void* subscriber, uint64_t serial) const
{
  auto range = listeners.equal_range(subscriber);
  for (auto it = range.first; it != range.second; ++it) {
    if (it->second.serial == serial) return true;
  }
  return false;
}

void ValueSource::notifyListeners(ValueListenerEvent event)
{
  // Called over a snapshot, so that a listener changing the entries cannot invalidate the iteration.
  std::vector<std::pair<void*, Listener>> snapshot(listeners.begin(), listeners.end());
  for (auto& entry : snapshot) {
    if (event != valueEventRemoved && !isRegistered(entry.first, entry.second.serial)) continue;
    if (entry.second.callback) entry.second.callback(*this, event);
  }
}

} // namespace ruk
