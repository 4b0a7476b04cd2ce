/*
 * Turns core-service messages into Notify and Response records, and a Response into a Site. Notify
 * getters read "param" only when the component names the asked kind. Response getters take one
 * component from the "param" object and fall back to an empty value when it is missing or
 * unreadable. SiteFromResponse gathers all of those into one Site.
 */
#include "quorvel/envelope.hpp"

#include <utility>

namespace corvane::quorvel {
namespace {

template <class T>
std::optional<T> FromParam(const Notify& n, std::string_view component) {
  // A different component, an absent param and a param that fails to read all give nullopt; the
  // read error is dropped.
  if (n.Component != component || !n.ParamRaw) return std::nullopt;
  auto r = ReadRecord<T>(*n.ParamRaw);
  if (!r) return std::nullopt;
  return std::move(*r);
}

// The component's value in "param", looked up by its exact name.
const Json* Part(const Response& r, std::string_view key) {
  // The key must match exactly here, with no case-insensitive fallback as in Lookup. A "param"
  // that is not an object counts as having no components.
  if (!r.ParamRaw.is_object()) return nullptr;
  auto it = r.ParamRaw.find(key);
  return it == r.ParamRaw.end() ? nullptr : &*it;
}

template <class T>
T FromPart(const Response& r, std::string_view key) {
  const Json* v = Part(r, key);
  // A missing or unreadable component yields a default-built T, so one bad component never fails
  // the others or the whole response.
  if (v == nullptr) return T{};
  auto rec = ReadRecord<T>(*v);
  if (!rec) return T{};
  return std::move(*rec);
}

}  // namespace

std::optional<Device> Notify::GetDevice() const {
  return FromParam<Device>(*this, "device");
}
std::optional<Thing> Notify::GetThing() const {
  return FromParam<Thing>(*this, "thing");
}
std::optional<Room> Notify::GetRoom() const {
  return FromParam<Room>(*this, "room");
}
std::optional<Area> Notify::GetArea() const {
  return FromParam<Area>(*this, "area");
}
std::optional<Shortcut> Notify::GetShortcut() const {
  return FromParam<Shortcut>(*this, "shortcut");
}
std::optional<Timer> Notify::GetTimer() const {
  return FromParam<Timer>(*this, "timer");
}

std::vector<Device> Response::GetDevices() const {
  return FromPart<std::vector<Device>>(*this, "device");
}
std::vector<Room> Response::GetRooms() const {
  return FromPart<std::vector<Room>>(*this, "room");
}
std::vector<Thing> Response::GetThings() const {
  return FromPart<std::vector<Thing>>(*this, "thing");
}
std::vector<Area> Response::GetAreas() const {
  return FromPart<std::vector<Area>>(*this, "area");
}
// Kept apart from FromPart so that an absent or unreadable house is nullopt rather than a default
// House.
std::optional<House> Response::GetHouse() const {
  const Json* v = Part(*this, "house");
  if (v == nullptr) return std::nullopt;
  auto rec = ReadRecord<House>(*v);
  if (!rec) return std::nullopt;
  return std::move(*rec);
}
std::vector<Shortcut> Response::GetShortcuts() const {
  return FromPart<std::vector<Shortcut>>(*this, "shortcut");
}
std::vector<Mode> Response::GetModes() const {
  return FromPart<std::vector<Mode>>(*this, "mode");
}
std::vector<Timer> Response::GetTimers() const {
  return FromPart<std::vector<Timer>>(*this, "timer");
}
Json Response::GetMorvServices() const {
  // Only the FireAlarm member of the read "service" block is returned.
  return FromPart<MorvServices>(*this, "service").FireAlarm;
}

Status fields::ReadPresent(const Json& v, std::optional<Json>& out, const record::Where&) {
  // Stores v even when it is JSON null, so an optional holding null marks a key that was present.
  out = v;
  return {};
}

Result<Notify> ZelkToNotify(const zelk::ZelkMessage& msg) {
  // The type must match exactly. The "val" text is then parsed and read, and a parse or read
  // failure becomes the returned error.
  if (msg.Type != "evt.pd7.notify") return Fail("wrong zelk msg type");
  return ReadRecordText<Notify>(msg.ValueObj);
}

Result<Response> ZelkToResponse(const zelk::ZelkMessage& msg) {
  if (msg.Type != "evt.pd7.response") return Fail("wrong zelk msg type");
  return ReadRecordText<Response>(msg.ValueObj);
}

Site SiteFromResponse(const Response& r) {
  // Each component is read on its own, so a bad or missing one leaves an empty list or nullopt in
  // the Site and raises no error.
  Site s;
  s.Devices = r.GetDevices();
  s.Things = r.GetThings();
  s.Rooms = r.GetRooms();
  s.Areas = r.GetAreas();
  s.House = r.GetHouse();
  s.Shortcuts = r.GetShortcuts();
  s.Modes = r.GetModes();
  s.Timers = r.GetTimers();
  s.Services.FireAlarm = r.GetMorvServices();
  return s;
}

}  // namespace corvane::quorvel
