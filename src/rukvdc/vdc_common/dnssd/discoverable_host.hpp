#pragma once

#include <string>

#include "rukutils/socket_comm.hpp"

namespace ruk {

/// What DNS-SD publication needs of a vDC host, and all it sees of it. `VdcHost` implements it.
class DiscoverableHost
{
public:
  /// The host has a usable IP address; publication waits until it has one.
  virtual bool isNetworkConnected() = 0;
  /// The text the services are published under.
  virtual std::string publishedDescription() const = 0;
  /// The listening socket of the vDC API server, whose port is published; null without server.
  virtual SocketCommPtr apiServerSocket() const = 0;
  /// The host's kVUID as text, for the "kVUID=" record.
  virtual std::string kvUidText() const = 0;

protected:
  ~DiscoverableHost() = default;
};

} // namespace ruk
