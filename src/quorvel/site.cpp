#include "quorvel/site.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "utils/record.hpp"
#include "utils/timefmt.hpp"
#include "zelk/json_write.hpp"

namespace corvane::quorvel {
namespace {

constexpr std::string_view kZeroTimeText = "0001-01-01T00:00:00Z";

// An action map's values are objects (or null), whatever they hold.
Status ReadActionMap(const Json& v, IdMap& out, const record::Where& at) {
  if (v.is_null()) return {};
  std::map<int32_t, Json> m;
  if (auto st = record::Read(v, m, at); !st) return st;
  for (const auto& [id, e] : m) {
    if (!e.is_null() && !e.is_object()) return record::NotMap(e, at);
  }
  out = std::move(m);
  return {};
}

// The house time stays the text the core service sent, once it parses.
Status ReadHouseTime(const Json& v, std::string& out, const record::Where& at) {
  std::string t;
  if (auto st = record::Read(v, t, at); !st) return st;
  if (t.empty()) return {};
  if (auto parsed = ParseRfc3339(t); !parsed) {
    return Fail(fmt::format("parsing time \"{}\": {}", t, parsed.error().text()));
  }
  out = std::move(t);
  return {};
}

OJson WriteHouseTime(const std::string& t) {
  return t.empty() ? OJson(kZeroTimeText) : OJson(t);
}

template <class T>
int FindById(const std::vector<T>& list, int32_t id) {
  for (size_t i = 0; i < list.size(); ++i) {
    if (list[i].ID == id) return static_cast<int>(i);
  }
  return -1;
}

template <class T>
void Upsert(std::vector<T>& list, const T& rec) {
  int i = FindById(list, rec.ID);
  if (i >= 0) {
    list[static_cast<size_t>(i)] = rec;
  } else {
    list.push_back(rec);
  }
}

template <class T>
void RemoveAt(std::vector<T>& list, size_t i) {
  if (i + 1 != list.size()) list[i] = std::move(list.back());
  list.pop_back();
}

}  // namespace

// ---- field lists, in the order the core service writes them ----

using record::Field;
using record::kNullWhenEmpty;
using record::kObject;
using record::kOmitEmpty;

constexpr auto JsonFields(record::Tag<Zelk>) {
  return record::Describe(
      "Zelk", Field("adapter", &Zelk::Adapter), Field("address", &Zelk::Address),
      Field("adapter_resource", &Zelk::AdapterResource),
      Field("adapter_address", &Zelk::AdapterAddress), Field("group", &Zelk::Group));
}

constexpr auto JsonFields(record::Tag<Client>) {
  return record::Describe("Client", Field("name", &Client::Name, kOmitEmpty),
                          Field("openStateType", &Client::OpenStateType, kOmitEmpty));
}

constexpr auto JsonFields(record::Tag<Service>) {
  return record::Describe("Service", Field("addr", &Service::Addr, kOmitEmpty),
                          Field("enabled", &Service::Enabled, kOmitEmpty),
                          Field("intf", &Service::Interfaces),
                          Field("props", &Service::Props, kObject));
}

constexpr auto JsonFields(record::Tag<Device>) {
  using D = Device;
  return record::Describe("Device", Field("zelk", &D::Zelk), Field("client", &D::Client),
                          Field("functionality", &D::Functionality),
                          Field("services", &D::Service, kNullWhenEmpty), Field("id", &D::ID),
                          Field("lrn", &D::Lrn), Field("model", &D::Model),
                          Field("modelAlias", &D::ModelAlias), Field("param", &D::Param, kObject),
                          Field("problem", &D::Problem), Field("room", &D::Room),
                          Field("changes", &D::Changes, kObject), Field("thing", &D::ThingID),
                          Field("type", &D::Type, kObject));
}

constexpr auto JsonFields(record::Tag<ThingZelk>) {
  using Z = ThingZelk;
  return record::Describe(
      "ThingZelk", Field("address", &Z::Address), Field("adapter_service", &Z::AdapterService),
      Field("adapter_resource", &Z::AdapterResource), Field("adapter_address", &Z::AdapterAddress));
}

constexpr auto JsonFields(record::Tag<Thing>) {
  using T = Thing;
  return record::Describe(
      "Thing", Field("id", &T::ID), Field("zelk", &T::Zelk), Field("addr", &T::Address),
      Field("name", &T::Name), Field("devices", &T::Devices, kOmitEmpty),
      Field("props", &T::Props, kObject | kOmitEmpty), Field("room", &T::RoomID));
}

constexpr auto JsonFields(record::Tag<RoomHeating>) {
  using H = RoomHeating;
  return record::Describe("RoomHeating", Field("desired", &H::Desired), Field("target", &H::Target),
                          Field("thermostat", &H::Thermostat), Field("actuator", &H::Actuator),
                          Field("power", &H::Power));
}

constexpr auto JsonFields(record::Tag<RoomParams>) {
  using P = RoomParams;
  return record::Describe("RoomParams", Field("heating", &P::Heating),
                          Field("lighting", &P::Lighting), Field("security", &P::Security),
                          Field("sensors", &P::Sensors), Field("shading", &P::Shading),
                          Field("triggers", &P::Triggers));
}

constexpr auto JsonFields(record::Tag<Room>) {
  using R = Room;
  return record::Describe("Room", Field("alias", &R::Alias), Field("id", &R::ID),
                          Field("param", &R::Param), Field("client", &R::Client),
                          Field("type", &R::Type), Field("area", &R::Area),
                          Field("outside", &R::Outside));
}

constexpr auto JsonFields(record::Tag<AreaProps>) {
  return record::Describe("AreaProps", Field("hNumber", &AreaProps::HNumber),
                          Field("transNr", &AreaProps::TransNr));
}

constexpr auto JsonFields(record::Tag<Area>) {
  return record::Describe("Area", Field("id", &Area::ID), Field("name", &Area::Name),
                          Field("type", &Area::Type), Field("props", &Area::Props));
}

constexpr auto JsonFields(record::Tag<ShortcutAction>) {
  using A = ShortcutAction;
  return record::Describe("ShortcutAction", Field("device", &A::Device, 0, ReadActionMap, nullptr),
                          Field("room", &A::Room, 0, ReadActionMap, nullptr));
}

constexpr auto JsonFields(record::Tag<Shortcut>) {
  return record::Describe("Shortcut", Field("id", &Shortcut::ID),
                          Field("client", &Shortcut::Client), Field("action", &Shortcut::Action));
}

constexpr auto JsonFields(record::Tag<ModeAction>) {
  return record::Describe("ModeAction", Field("device", &ModeAction::Device, kObject),
                          Field("room", &ModeAction::Room, kObject));
}

constexpr auto JsonFields(record::Tag<Mode>) {
  return record::Describe("Mode", Field("id", &Mode::Id), Field("action", &Mode::Action));
}

constexpr auto JsonFields(record::Tag<TimerAction>) {
  using A = TimerAction;
  return record::Describe("TimerAction", Field("Type", &A::Type), Field("Shortcut", &A::Shortcut),
                          Field("Mode", &A::Mode), Field("Action", &A::Action));
}

constexpr auto JsonFields(record::Tag<Timer>) {
  using T = Timer;
  return record::Describe("Timer", Field("Action", &T::Action), Field("client", &T::Client),
                          Field("enabled", &T::Enabled), Field("time", &T::Time, kObject),
                          Field("id", &T::ID));
}

constexpr auto JsonFields(record::Tag<House>) {
  return record::Describe("House", Field("learning", &House::Learning), Field("mode", &House::Mode),
                          Field("time", &House::Time, 0, ReadHouseTime, WriteHouseTime));
}

constexpr auto JsonFields(record::Tag<HubMode>) {
  return record::Describe("HubMode", Field("current", &HubMode::Current),
                          Field("prev", &HubMode::Previous));
}

constexpr auto JsonFields(record::Tag<Hub>) {
  return record::Describe("Hub", Field("mode", &Hub::Mode));
}

constexpr auto JsonFields(record::Tag<MorvServices>) {
  return record::Describe("MorvServices", Field("fireAlarm", &MorvServices::FireAlarm, kObject));
}

constexpr auto JsonFields(record::Tag<Site>) {
  using S = Site;
  return record::Describe(
      "Site", Field("id", &S::ID, kOmitEmpty), Field("device", &S::Devices, kOmitEmpty),
      Field("thing", &S::Things, kOmitEmpty), Field("room", &S::Rooms, kOmitEmpty),
      Field("house", &S::House, kOmitEmpty), Field("hub", &S::Hub, kOmitEmpty),
      Field("area", &S::Areas, kOmitEmpty), Field("shortcut", &S::Shortcuts, kOmitEmpty),
      Field("service", &S::Services), Field("mode", &S::Modes, kOmitEmpty),
      Field("timer", &S::Timers, kOmitEmpty), Field("problem", &S::Problem, kOmitEmpty));
}

// ---- the readers and writers the rest of the site code calls ----

namespace {

// Readers here throw, as the other readers of the core service's records do.
template <class T>
void ReadOrThrow(const Json& v, T& out, std::string_view field) {
  if (auto st = record::Read(v, out, record::Where{record::ErrorStyle::kField, {}, field}); !st) {
    throw ReadError(st.error().text());
  }
}

}  // namespace

void ReadValue(const Json& v, Zelk& out, std::string_view field) {
  ReadOrThrow(v, out, field);
}
void ReadValue(const Json& v, Client& out, std::string_view field) {
  ReadOrThrow(v, out, field);
}
void ReadValue(const Json& v, Service& out, std::string_view field) {
  ReadOrThrow(v, out, field);
}
void ReadValue(const Json& v, Device& out, std::string_view field) {
  ReadOrThrow(v, out, field);
}
void ReadValue(const Json& v, ThingZelk& out, std::string_view field) {
  ReadOrThrow(v, out, field);
}
void ReadValue(const Json& v, Thing& out, std::string_view field) {
  ReadOrThrow(v, out, field);
}
void ReadValue(const Json& v, RoomHeating& out, std::string_view field) {
  ReadOrThrow(v, out, field);
}
void ReadValue(const Json& v, RoomParams& out, std::string_view field) {
  ReadOrThrow(v, out, field);
}
void ReadValue(const Json& v, Room& out, std::string_view field) {
  ReadOrThrow(v, out, field);
}
void ReadValue(const Json& v, AreaProps& out, std::string_view field) {
  ReadOrThrow(v, out, field);
}
void ReadValue(const Json& v, Area& out, std::string_view field) {
  ReadOrThrow(v, out, field);
}
void ReadValue(const Json& v, ShortcutAction& out, std::string_view field) {
  ReadOrThrow(v, out, field);
}
void ReadValue(const Json& v, Shortcut& out, std::string_view field) {
  ReadOrThrow(v, out, field);
}
void ReadValue(const Json& v, ModeAction& out, std::string_view field) {
  ReadOrThrow(v, out, field);
}
void ReadValue(const Json& v, Mode& out, std::string_view field) {
  ReadOrThrow(v, out, field);
}
void ReadValue(const Json& v, TimerAction& out, std::string_view field) {
  ReadOrThrow(v, out, field);
}
void ReadValue(const Json& v, Timer& out, std::string_view field) {
  ReadOrThrow(v, out, field);
}
void ReadValue(const Json& v, House& out, std::string_view field) {
  ReadOrThrow(v, out, field);
}
void ReadValue(const Json& v, HubMode& out, std::string_view field) {
  ReadOrThrow(v, out, field);
}
void ReadValue(const Json& v, Hub& out, std::string_view field) {
  ReadOrThrow(v, out, field);
}
void ReadValue(const Json& v, MorvServices& out, std::string_view field) {
  ReadOrThrow(v, out, field);
}
void ReadValue(const Json& v, Site& out, std::string_view field) {
  ReadOrThrow(v, out, field);
}

OJson Encode(const Zelk& v) {
  return record::ToDom(v);
}
OJson Encode(const Client& v) {
  return record::ToDom(v);
}
OJson Encode(const Service& v) {
  return record::ToDom(v);
}
OJson Encode(const Device& v) {
  return record::ToDom(v);
}
OJson Encode(const ThingZelk& v) {
  return record::ToDom(v);
}
OJson Encode(const Thing& v) {
  return record::ToDom(v);
}
OJson Encode(const RoomHeating& v) {
  return record::ToDom(v);
}
OJson Encode(const RoomParams& v) {
  return record::ToDom(v);
}
OJson Encode(const Room& v) {
  return record::ToDom(v);
}
OJson Encode(const AreaProps& v) {
  return record::ToDom(v);
}
OJson Encode(const Area& v) {
  return record::ToDom(v);
}
OJson Encode(const ShortcutAction& v) {
  return record::ToDom(v);
}
OJson Encode(const Shortcut& v) {
  return record::ToDom(v);
}
OJson Encode(const ModeAction& v) {
  return record::ToDom(v);
}
OJson Encode(const Mode& v) {
  return record::ToDom(v);
}
OJson Encode(const TimerAction& v) {
  return record::ToDom(v);
}
OJson Encode(const Timer& v) {
  return record::ToDom(v);
}
OJson Encode(const House& v) {
  return record::ToDom(v);
}
OJson Encode(const HubMode& v) {
  return record::ToDom(v);
}
OJson Encode(const Hub& v) {
  return record::ToDom(v);
}
OJson Encode(const MorvServices& v) {
  return record::ToDom(v);
}
OJson Encode(const Site& v) {
  return record::ToDom(v);
}

Result<std::string> JsonText(const OJson& v) {
  return zelk::ToJson(v);
}

// ---- site operations ----

int Site::FindIndex(std::string_view component, int32_t id) const {
  if (component == "area") return FindById(Areas, id);
  if (component == "room") return FindById(Rooms, id);
  if (component == "thing") return FindById(Things, id);
  if (component == "timer") return FindById(Timers, id);
  if (component == "device") return FindById(Devices, id);
  if (component == "shortcut") return FindById(Shortcuts, id);
  spdlog::error("Component does not support find index.");
  return -1;
}

Status Site::RemoveWithID(std::string_view component, int32_t id) {
  auto remove = [&](auto& list, std::string_view kind) -> Status {
    int i = FindIndex(component, id);
    if (i < 0) return Fail(fmt::format("RemoveWithID: {} ID:{} not found", kind, id));
    RemoveAt(list, static_cast<size_t>(i));
    return {};
  };
  if (component == "area") return remove(Areas, "Area");
  if (component == "room") return remove(Rooms, "Room");
  if (component == "thing") return remove(Things, "Thing");
  if (component == "timer") return remove(Timers, "Timer");
  if (component == "device") return remove(Devices, "Device");
  if (component == "shortcut") return remove(Shortcuts, "Shortcut");
  return Fail(fmt::format("RemoveWithID: {} does not support removal", component));
}

void Site::UpdateDevice(const Device& d) {
  Upsert(Devices, d);
}
void Site::UpdateArea(const Area& a) {
  Upsert(Areas, a);
}
void Site::UpdateRoom(const Room& r) {
  Upsert(Rooms, r);
}
void Site::UpdateThing(const Thing& t) {
  Upsert(Things, t);
}
void Site::UpdateTimer(const Timer& t) {
  Upsert(Timers, t);
}
void Site::UpdateShortcut(const Shortcut& s) {
  Upsert(Shortcuts, s);
}

const Device* Site::GetDeviceByServiceAddress(std::string_view address) const {
  for (const auto& d : Devices) {
    for (const auto& [name, svc] : d.Service) {
      if (svc.Addr == address) return &d;
    }
  }
  return nullptr;
}

}  // namespace corvane::quorvel
