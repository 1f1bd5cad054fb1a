#pragma once

#include <cstddef>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define RUK_HEAP_METER_HOOKS 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define RUK_HEAP_METER_HOOKS 1
#endif
#ifdef RUK_HEAP_METER_HOOKS
#include <sanitizer/allocator_interface.h>
#endif

namespace ruk {

/// The heap that this thread takes while metering, current and at its peak, each allocation rounded up
/// to the chunk glibc's 64-bit allocator gives it: the unit JsonObject::weigh is in. Only a build with
/// AddressSanitizer lets every allocation and release be seen (its allocator hooks); elsewhere the
/// meter sees nothing, and `available` says so.
class HeapMeter
{
public:
#ifdef RUK_HEAP_METER_HOOKS
  static constexpr bool available = true;
#else
  static constexpr bool available = false;
#endif
  /// Why a check that needs the meter cannot run where it is not available.
  static constexpr const char* unavailableReason =
    "the heap meter needs AddressSanitizer's allocator hooks, which this build has not";

  /// Meters this thread from zero on; false when no allocator hooks could be installed.
  static bool start()
  {
#ifdef RUK_HEAP_METER_HOOKS
    // hooks are the process's and cannot be removed: installed once, they count while a thread meters
    static const bool installed = __sanitizer_install_malloc_and_free_hooks(allocated, released) != 0;
    if (!installed) return false;
    state().current = 0;
    state().peak = 0;
    state().metering = true;
    return true;
#else
    return false;
#endif
  }

  /// Stops metering; current() and peak() keep what was seen.
  static void stop() { state().metering = false; }

  static size_t current() { return state().current; }
  static size_t peak() { return state().peak; }

  /// The chunk glibc's 64-bit allocator takes for a request: 8 bytes of header, 16-byte steps, 32 at
  /// least; a large request is mapped on its own, in pages.
  static size_t chunk(size_t bytes)
  {
    if (bytes >= 128 * 1024) return (bytes + 16 + 4095) & ~size_t(4095);
    return bytes + 8 + 15 < 32 ? 32 : (bytes + 8 + 15) & ~size_t(15);
  }

private:
  struct State
  {
    bool metering = false;
    size_t current = 0;
    size_t peak = 0;
  };

  static State& state()
  {
    static thread_local State threadState;
    return threadState;
  }

#ifdef RUK_HEAP_METER_HOOKS
  static void allocated(const volatile void*, size_t bytes)
  {
    State& s = state();
    if (!s.metering) return;
    s.current += chunk(bytes);
    if (s.current > s.peak) s.peak = s.current;
  }

  static void released(const volatile void* ptr)
  {
    State& s = state();
    if (!s.metering || !ptr || !__sanitizer_get_ownership(const_cast<const void*>(ptr))) return;
    s.current -= chunk(__sanitizer_get_allocated_size(const_cast<const void*>(ptr)));
  }
#endif
};

} // namespace ruk
