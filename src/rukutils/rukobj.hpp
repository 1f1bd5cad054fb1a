#pragma once

#include <atomic>
#include <cstdint>

#include <boost/intrusive_ptr.hpp>

namespace ruk {

/// Base of every reference-counted object; counted pointers are boost::intrusive_ptr.
/// The count is atomic because worker threads copy counted pointers too.
class RukObj
{
  friend void intrusive_ptr_add_ref(RukObj* o);
  friend void intrusive_ptr_release(RukObj* o);

  std::atomic<int32_t> refCount{0};

public:
  static constexpr int32_t embeddedCount = 4242;
  static constexpr int32_t deletingCount = -4242;

  RukObj() = default;
  RukObj(const RukObj&) : refCount(0) {}   // a copy is a new object with its own count
  RukObj& operator=(const RukObj&) { return *this; }
  virtual ~RukObj() = default;

  /// For objects living inside another object or in static storage that are still handed out
  /// as counted pointers: the count never falls to zero, so no release deletes them.
  void markAsEmbedded() { refCount = embeddedCount; }

  int32_t currentRefCount() const { return refCount.load(); }
};

inline void intrusive_ptr_add_ref(RukObj* o)
{
  o->refCount.fetch_add(1, std::memory_order_relaxed);
}

inline void intrusive_ptr_release(RukObj* o)
{
  if (o->refCount.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    o->refCount = RukObj::deletingCount;
    delete o;
  }
}

using RukObjPtr = boost::intrusive_ptr<RukObj>;

} // namespace ruk
