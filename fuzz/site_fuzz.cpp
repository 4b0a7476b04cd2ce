// The core service's answers and change notifications: a zelk message ("evt.pd7.response",
// "evt.pd7.notify") or the site JSON itself. What reads must write back to text that reads to
// the same text again.
#include <cstdint>
#include <string_view>

#include "fuzz_input.hpp"
#include "quorvel/api_client.hpp"
#include "quorvel/device_index.hpp"
#include "quorvel/envelope.hpp"
#include "quorvel/site.hpp"
#include "zelk/message.hpp"

namespace {

using corvane::fuzz::Require;
namespace q = corvane::quorvel;

template <class T>
void RoundTrip(const T& v) {
  auto text = q::EncodeText(v);
  if (!text) return;  // NaN and infinities can't come from JSON; stay safe
  auto back = q::ReadRecordText<T>(*text);
  Require(back.has_value());
  auto again = q::EncodeText(*back);
  Require(again.has_value() && *again == *text);
}

// A notification's record applied to a whole site, as the API client does to its cache.
void Apply(const q::Notify& n, q::Site& site) {
  if (auto d = n.GetDevice()) site.UpdateDevice(*d);
  if (auto t = n.GetThing()) site.UpdateThing(*t);
  if (auto r = n.GetRoom()) site.UpdateRoom(*r);
  if (auto a = n.GetArea()) site.UpdateArea(*a);
  if (auto s = n.GetShortcut()) site.UpdateShortcut(*s);
  if (auto t = n.GetTimer()) site.UpdateTimer(*t);
  if (n.Id.is_number_integer()) (void)site.RemoveWithID(n.Component, n.Id.get<int32_t>());
  RoundTrip(site);
}

// The device index answers every address as a walk through the site does, with the same roles.
void CheckIndex(const q::Site& site, const q::DeviceIndex& index) {
  for (const auto& dev : site.Devices) {
    for (const auto& [name, svc] : dev.Service) {
      if (svc.Addr.empty()) continue;
      const q::Device* want = site.GetDeviceByServiceAddress(svc.Addr);
      const q::DeviceIndex::Device* got = index.Find(svc.Addr);
      Require(want != nullptr && got != nullptr && got->id == want->ID && got->room == want->Room &&
              got->thing == want->ThingID);
      for (const auto& [service, s] : want->Service) {
        auto role = got->ThingRole(service);
        const bool has = s.Props.is_object() && s.Props.contains("thing_role");
        Require(role.has_value() == has);
        if (has && s.Props["thing_role"].is_string()) {
          Require(*role == s.Props["thing_role"].get_ref<const std::string&>());
        } else if (has) {
          Require(role->empty());
        }
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = corvane::fuzz::Text(data, size);
  if (auto m = corvane::zelk::NewMessageFromBytes(in); m.msg) {
    if (auto r = q::ZelkToResponse(*m.msg)) {
      q::Site site = q::SiteFromResponse(*r);
      RoundTrip(site);
      (void)site.GetDeviceByServiceAddress("/rt:dev/rn:zigbee/ad:1/sv:sensor_presence/ad:1_1");
      CheckIndex(site, q::DeviceIndex(site));
      RoundTrip(*r);
    }
    if (auto n = q::ZelkToNotify(*m.msg)) {
      RoundTrip(*n);
      q::ApiClientOptions o;
      o.isMorvAppsSyncEnabled = true;
      q::ApiClient api("fuzz", nullptr, o);
      api.UpdateSite(*n);
      RoundTrip(*api.CacheSnapshot());
      CheckIndex(*api.CacheSnapshot(), *api.CacheIndex());
    }
    return 0;
  }
  if (auto site = q::ReadRecordText<q::Site>(in)) {
    RoundTrip(*site);
    if (auto n = q::ReadRecordText<q::Notify>(in)) Apply(*n, *site);
  }
  return 0;
}
