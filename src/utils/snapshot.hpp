#pragma once
// Published<T>: an immutable value that writers replace whole and readers take without waiting
// for writers. A reader on a hot path keeps its own copy (SnapshotReader) and looks at a version
// number per use, so it touches the shared pointer (and the holder's short lock) only when the
// value has changed.
// Thread-safety: Publish and Load from any thread; a SnapshotReader belongs to one thread.

#include <atomic>
#include <cstdint>
#include <memory>

#include "utils/shared_snapshot.hpp"

namespace corvane {

template <class T>
class Published {
 public:
  explicit Published(std::shared_ptr<const T> v = std::make_shared<const T>()) : v_(std::move(v)) {}

  void Publish(std::shared_ptr<const T> v) {
    v_.store(std::move(v));
    version_.fetch_add(1, std::memory_order_release);
  }
  std::shared_ptr<const T> Load() const { return v_.load(); }
  uint64_t Version() const { return version_.load(std::memory_order_acquire); }

 private:
  SharedSnapshot<T> v_;
  std::atomic<uint64_t> version_{1};
};

template <class T>
class SnapshotReader {
 public:
  // The current value (null when none was published); valid until the next Get.
  const T* Get(const Published<T>& p) {
    if (const uint64_t v = p.Version(); v != seen_) {
      // Read the version before the value: a newer value seen with an older version is only
      // loaded once more next time.
      cached_ = p.Load();
      seen_ = v;
    }
    return cached_.get();
  }

 private:
  uint64_t seen_ = 0;
  std::shared_ptr<const T> cached_;
};

}  // namespace corvane
