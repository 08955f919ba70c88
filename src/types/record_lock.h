#pragma once
// The lock of the live scheme's records.
//
// One reader-writer lock per circle guards every field of the circle, of its
// devices and of their ports, the circle's table of devices and each device's
// table of ports. The records of one circle share it through their parents,
// so a change or a copy of a circle with its devices and ports is one locked
// step and a reader always sees one consistent state of the whole circle.
// DevicesScheme has its own lock over its table of circles, taken before a
// circle's lock and never while one is held. A device's parameter set has
// its own lock, taken after the circle's. No lock is held across link I/O,
// sleeps, publishing or logging: operations here copy what they need, let
// go, and only then talk to the link or write log lines.
#include <atomic>
#include <cstdint>
#include <memory>
#include <shared_mutex>

namespace velmor::types {

// A reader-writer lock that counts its writers: every release of the
// exclusive lock moves the generation on. While a reader holds the shared
// lock the generation stands still, so text written from the records under
// it stays valid for as long as the generation is the same.
class RecordLock {
 public:
  void lock() { mu_.lock(); }
  bool try_lock() { return mu_.try_lock(); }
  void unlock() {
    generation_.fetch_add(1, std::memory_order_relaxed);
    mu_.unlock();
  }
  void lock_shared() { mu_.lock_shared(); }
  bool try_lock_shared() { return mu_.try_lock_shared(); }
  void unlock_shared() { mu_.unlock_shared(); }

  // Exact while the lock is held, shared or exclusive.
  std::uint64_t Generation() const { return generation_.load(std::memory_order_relaxed); }

 private:
  std::shared_mutex mu_;
  std::atomic<std::uint64_t> generation_{0};
};

using RecordLockPtr = std::shared_ptr<RecordLock>;

}  // namespace velmor::types
