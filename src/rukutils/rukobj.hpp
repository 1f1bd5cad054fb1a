#pragma once

#include <cstdint>

#include <boost/intrusive_ptr.hpp>

namespace ruk {

/// Base of every reference-counted object; counted pointers are boost::intrusive_ptr.
/// Threads: counted pointers stay on the thread that made them, so the count is a plain integer; a
/// ChildThreadWrapper, which its worker may count too, changes it atomically (its own add_ref/release),
/// and a worker's MainLoop is never counted (made by the worker, deleted by its wrapper after the join).
class RukObj
{
  friend void intrusive_ptr_add_ref(RukObj* o);
  friend void intrusive_ptr_release(RukObj* o);

  int32_t refCount = 0;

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

  int32_t currentRefCount() const { return __atomic_load_n(&refCount, __ATOMIC_RELAXED); }

protected:
  /// The counting of a class whose counted pointers are copied on more than one thread: the same count,
  /// changed atomically. Such a class declares intrusive_ptr_add_ref/release for itself that call these.
  static void addRefAcrossThreads(RukObj* o) { __atomic_fetch_add(&o->refCount, 1, __ATOMIC_RELAXED); }
  static void releaseAcrossThreads(RukObj* o)
  {
    if (__atomic_fetch_sub(&o->refCount, 1, __ATOMIC_ACQ_REL) != 1) return;
    o->refCount = deletingCount;
    delete o;
  }
  /// Gives back a count that a constructor took of its own object while it could not know whether it
  /// would hand it out: the count goes down, and the object stays whatever it falls to.
  static void releaseWithoutDelete(RukObj* o) { __atomic_fetch_sub(&o->refCount, 1, __ATOMIC_ACQ_REL); }
};

inline void intrusive_ptr_add_ref(RukObj* o)
{
  o->refCount++;
}

inline void intrusive_ptr_release(RukObj* o)
{
  if (--o->refCount == 0) {
    o->refCount = RukObj::deletingCount;
    delete o;
  }
}

using RukObjPtr = boost::intrusive_ptr<RukObj>;

} // namespace ruk
