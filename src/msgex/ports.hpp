#pragma once
// What the exchange needs from services that live above it or arrive later (site structure,
// hub report, hub auth token). Start-up adapts the real objects; while one is absent the
// exchange carries on and logs what it skipped.

#include <cstdint>
#include <memory>
#include <string>

#include "quorvel/device_index.hpp"
#include "utils/error.hpp"

namespace corvane::msgex {

class SiteStructure {
 public:
  virtual ~SiteStructure() = default;
  virtual bool IsRunning() const = 0;
  virtual void SiteSync(const std::string& value) = 0;
  // The current snapshot of the site's devices, taken without waiting: one whose SiteError is
  // set (or null) when the site can't be had.
  virtual std::shared_ptr<const quorvel::DeviceIndex> DeviceIndex() const = 0;
  // Changes whenever DeviceIndex() would give a new snapshot (read without a lock).
  virtual uint64_t DeviceIndexVersion() const = 0;
};

class HprControl {
 public:
  virtual ~HprControl() = default;
  virtual void UpdateHprInterval(int64_t seconds) = 0;
  virtual Status SendHprToCloud() = 0;
};

class HubAuthTokenSource {
 public:
  virtual ~HubAuthTokenSource() = default;
  virtual Result<std::string> GetHubAuthToken() = 0;
};

}  // namespace corvane::msgex
