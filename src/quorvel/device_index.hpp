#pragma once
// DeviceIndex: the site's devices by service address ("/rt:dev/..."), holding what a device's
// messages are enriched with. Built whole from a Site and never changed after: it is shared as
// std::shared_ptr<const DeviceIndex>, and a reader on any thread uses its snapshot with no lock.
// A snapshot may also stand for "no site" and carry why, so that a reader can tell an absent
// site from an absent device.
// Thread-safety: immutable after construction.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "utils/error.hpp"

namespace corvane::quorvel {

struct Site;

class DeviceIndex {
 public:
  struct Device {
    int32_t id = 0;
    std::optional<int32_t> room;
    std::optional<int32_t> thing;

    // The "thing_role" of the service named `service`: its text, or empty text when it is not
    // text; nullopt when that service has none or the device has no such service.
    std::optional<std::string_view> ThingRole(std::string_view service) const;

    // Service name -> role, only for services whose props hold a "thing_role".
    std::vector<std::pair<std::string, std::string>> roles;
  };

  // An empty site.
  DeviceIndex() = default;
  explicit DeviceIndex(const Site& site);
  // No site to look in, because of `why`.
  explicit DeviceIndex(Error why) : siteError_(std::move(why)) {}

  // Set when there is no site to look in: why not.
  const std::optional<Error>& SiteError() const { return siteError_; }
  // True when the site holds a device, thing, room or area.
  bool HasStructure() const { return hasStructure_; }
  // The device with a service at exactly `serviceAddress` (the first in the site's order when
  // several claim it), or null.
  const Device* Find(std::string_view serviceAddress) const;
  // Number of addresses indexed.
  size_t size() const { return byAddress_.size(); }

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept {
      return std::hash<std::string_view>{}(s);
    }
  };

  std::vector<Device> devices_;
  std::unordered_map<std::string, uint32_t, Hash, std::equal_to<>> byAddress_;
  std::optional<Error> siteError_;
  bool hasStructure_ = false;
};

}  // namespace corvane::quorvel
