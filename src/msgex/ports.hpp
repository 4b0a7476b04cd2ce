#pragma once
// What the exchange needs from services that live above it or arrive later (site structure,
// hub report, hub auth token). Start-up adapts the real objects; while one is absent the
// exchange carries on and logs what it skipped.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "utils/error.hpp"

namespace corvane::msgex {

// Site facts added to a device message.
struct DeviceFacts {
  int64_t deviceId = 0;
  std::optional<int64_t> roomId;
  std::optional<int64_t> thingId;
  // Set when the device's service named by the message has a "thing_role" property: its text,
  // or empty when that property is not text.
  std::optional<std::string> thingRole;
};

class SiteStructure {
 public:
  virtual ~SiteStructure() = default;
  virtual bool IsRunning() const = 0;
  virtual void SiteSync(const std::string& value) = 0;
  // The device whose service address (beginning with "/rt:dev/") is given, with the facts of its
  // service `service`. An error when the site can't be had; no value when there is no such
  // device.
  virtual Result<std::optional<DeviceFacts>> LookupDevice(std::string_view serviceAddress,
                                                          std::string_view service) = 0;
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
