#pragma once

#include <functional>

#include <boost/signals2/connection.hpp>

#include "rukutils/json_object.hpp"

namespace ruk {

/// Receives the "devices" array of a cloud answer (null when the answer has none).
using NetatmoDataCallback = std::function<void(JsonObjectPtr devices)>;

/// The cloud client as the weather devices see it.
class INetatmoComm
{
public:
  virtual ~INetatmoComm() = default;

  /// Connects the callback to every later poll answer, on the main thread, in connection order. The
  /// caller keeps the connection and disconnects it before it goes away.
  virtual boost::signals2::connection registerCallback(NetatmoDataCallback callback) = 0;
};

} // namespace ruk
