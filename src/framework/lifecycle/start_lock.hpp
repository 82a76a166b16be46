#pragma once

// The guard that makes an application's Start and Stop idempotent: both hold
// the write lock for their whole run and read or flip the started flag under
// it.
//
//   Err App::Start() {
//     std::lock_guard guard(start_lock_);        // Lock / Unlock
//     if (start_lock_.IsStarted()) return errors::Plain("already started");
//     ...
//     start_lock_.Start();
//     return {};
//   }
//
// Thread safety: the lock operations may be called from any thread; the flag
// operations do no locking of their own, callers hold the lock.

#include <shared_mutex>

namespace tovik::framework::lifecycle {

class StartLock {
 public:
  void Lock() { mu_.lock(); }
  // True when the lock was taken.
  bool TryLock() { return mu_.try_lock(); }
  void Unlock() { mu_.unlock(); }
  void RLock() { mu_.lock_shared(); }
  void RUnlock() { mu_.unlock_shared(); }

  bool IsStarted() const { return is_started_; }
  void Start() { is_started_ = true; }
  void Stop() { is_started_ = false; }

  // The standard lockable names, for std::lock_guard and std::shared_lock.
  void lock() { Lock(); }
  bool try_lock() { return TryLock(); }
  void unlock() { Unlock(); }
  void lock_shared() { RLock(); }
  void unlock_shared() { RUnlock(); }

 private:
  std::shared_mutex mu_;
  bool is_started_ = false;
};

}  // namespace tovik::framework::lifecycle
