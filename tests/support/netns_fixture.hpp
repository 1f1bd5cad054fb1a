#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <type_traits>
#include <vector>

namespace ruk {

/// A throw-away network namespace with a unique name, deleted again when the object goes away.
/// The test program itself never enters it: code that must run inside is run in a forked child.
/// Creating namespaces needs root (CAP_SYS_ADMIN); `ready()` is false and `error()` says why otherwise.
class NetnsFixture
{
public:
  NetnsFixture();
  ~NetnsFixture();
  NetnsFixture(const NetnsFixture&) = delete;
  NetnsFixture& operator=(const NetnsFixture&) = delete;

  bool ready() const { return created; }
  const std::string& name() const { return nsName; }
  /// What went wrong in the last failed step, with the tool's own output.
  const std::string& error() const { return lastError; }

  /// Runs `ip -n <namespace> <args...>`.
  bool ip(const std::vector<std::string>& args);

  /// Adds an Ethernet-like interface that is up, answers ARP, has the MAC given as "02:00:..." and,
  /// when `cidr` is not empty, the IPv4 address given as "10.1.2.3/24". `index` 0 takes the next free
  /// one counting from 2; the index is returned (0 on failure). Kernels without dummy interfaces get one
  /// end of a veth pair; its other end gets an index above 200, out of reach of index walks.
  int addInterface(const std::string& ifName, const std::string& mac, const std::string& cidr = "",
                   int index = 0);

  /// Runs `body` in a forked child that has entered the namespace; the child hands back what it wrote
  /// into `result`. The body must not use test assertions (they would be lost with the child).
  template<typename Result>
  bool runInside(Result& result, const std::function<void(Result&)>& body)
  {
    static_assert(std::is_trivially_copyable<Result>::value, "the result crosses a pipe as bytes");
    return runChild(&result, sizeof(Result), [&](void* buffer) { body(*static_cast<Result*>(buffer)); });
  }

private:
  bool runTool(const std::vector<std::string>& argv);
  bool runChild(void* buffer, size_t size, const std::function<void(void*)>& body);

  std::string nsName;     // unique per process and fixture
  bool created = false;   // namespace exists and must be deleted
  int nextIndex = 2;      // next interface index handed out; 1 is the loopback
  std::string lastError;
};

} // namespace ruk
