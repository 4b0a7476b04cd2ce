#pragma once
// SharedSnapshot<T>: the current std::shared_ptr<const T>, replaced whole by a writer and taken
// by readers, as std::atomic<std::shared_ptr<const T>> would be. That one is no lock-free type
// in libstdc++ 12 either (a bit of its control-block pointer is a spin lock), and its load
// releases that lock with a relaxed store, so a reader's read of the pointer is not ordered
// before the next writer's store: ThreadSanitizer reports it, and the memory model calls it a
// race. This holder takes a mutex for just the pointer copy instead: no dearer uncontended
// (bench/site_bench), and sound.
// The value a store replaces is released after the lock, so a reader never waits for it.
// Thread-safety: load and store may be called from any thread.

#include <memory>
#include <mutex>

namespace corvane {

template <class T>
class SharedSnapshot {
 public:
  SharedSnapshot() = default;
  explicit SharedSnapshot(std::shared_ptr<const T> value) : value_(std::move(value)) {}
  SharedSnapshot(const SharedSnapshot&) = delete;
  SharedSnapshot& operator=(const SharedSnapshot&) = delete;

  std::shared_ptr<const T> load() const {
    std::lock_guard lk(mu_);
    return value_;
  }

  void store(std::shared_ptr<const T> value) {
    {
      std::lock_guard lk(mu_);
      value_.swap(value);
    }
    // `value` now holds the old snapshot; it goes here, outside the lock.
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const T> value_;
};

}  // namespace corvane
