/*
 * Builds an address lookup from a Site. For each device it first collects the "thing_role" of
 * every service whose props hold one, then maps each non-empty service address to the device's
 * position. A device is stored only if it won at least one address. Find turns an address back
 * into that stored device.
 */
#include "quorvel/device_index.hpp"

#include "quorvel/site.hpp"

namespace corvane::quorvel {

std::optional<std::string_view> DeviceIndex::Device::ThingRole(std::string_view service) const {
  for (const auto& [name, role] : roles) {
    if (name == service) return std::string_view(role);
  }
  return std::nullopt;
}

DeviceIndex::DeviceIndex(const Site& site) : hasStructure_(site.HasStructure()) {
  devices_.reserve(site.Devices.size());
  for (const auto& d : site.Devices) {
    Device dev{.id = d.ID, .room = d.Room, .thing = d.ThingID, .roles = {}};
    for (const auto& [name, svc] : d.Service) {
      const auto& props = svc.Props;
      // Props that are not an object, or that lack "thing_role", add no role entry, so ThingRole
      // gives nullopt for that service.
      if (!props.is_object()) continue;
      auto role = props.find("thing_role");
      if (role == props.end()) continue;
      dev.roles.emplace_back(name, role->is_string() ? role->get<std::string>() : std::string());
    }
    // The position is taken before the device is stored, and a device that wins no address is
    // never pushed, so positions stay dense. Example: A claims x and y and gets 0. B claims only
    // x, loses it and is dropped. The next device gets 0+1=1 again.
    const auto pos = static_cast<uint32_t>(devices_.size());
    bool indexed = false;
    for (const auto& [name, svc] : d.Service) {
      // A message's address always names a resource, so an empty one can never match.
      if (svc.Addr.empty()) continue;
      // The first device claiming an address keeps it.
      indexed = byAddress_.emplace(svc.Addr, pos).second || indexed;
    }
    if (indexed) devices_.push_back(std::move(dev));
  }
}

const DeviceIndex::Device* DeviceIndex::Find(std::string_view serviceAddress) const {
  auto it = byAddress_.find(serviceAddress);
  // The pointer stays valid as long as this index lives, because devices_ is never changed after
  // construction.
  return it == byAddress_.end() ? nullptr : &devices_[it->second];
}

}  // namespace corvane::quorvel
