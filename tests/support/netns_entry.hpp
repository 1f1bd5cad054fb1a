#pragma once

#include <string>

namespace ruk {

/// Moves the calling thread (only it) into a network namespace made by a NetnsFixture, and back into its
/// own one when it goes away. Sockets created meanwhile belong to that namespace for good, so code under
/// test can run in the test's own loop while none of its traffic reaches the machine's real interfaces.
/// `entered()` is false and `error()` says why when the namespace could not be entered.
class NetnsEntry
{
public:
  explicit NetnsEntry(const std::string& namespaceName);
  /// Back to the thread's own namespace; aborts the program when that fails, since every test after
  /// it would run in the wrong network.
  ~NetnsEntry();
  NetnsEntry(const NetnsEntry&) = delete;
  NetnsEntry& operator=(const NetnsEntry&) = delete;

  bool entered() const { return inside; }
  const std::string& error() const { return lastError; }

private:
  int homeFd = -1;        // owned: the thread's own namespace
  bool inside = false;
  std::string lastError;
};

} // namespace ruk
