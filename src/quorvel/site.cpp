#include "quorvel/site.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "utils/timefmt.hpp"
#include "zelk/json_write.hpp"

namespace corvane::quorvel {
namespace {

constexpr std::string_view kZeroTimeText = "0001-01-01T00:00:00Z";

OJson Any(const Json& v) {
  return OJson(v);
}

OJson StrList(const std::optional<std::vector<std::string>>& v) {
  if (!v) return nullptr;
  OJson a = OJson::array();
  for (const auto& s : *v) a.push_back(s);
  return a;
}

template <class T>
OJson List(const std::vector<T>& v) {
  OJson a = OJson::array();
  for (const auto& e : v) a.push_back(Encode(e));
  return a;
}

OJson EncodeIdMap(const IdMap& m) {
  if (!m) return nullptr;
  // Keys as text, in text order, as a map with text keys would be written.
  std::vector<std::pair<std::string, const Json*>> items;
  items.reserve(m->size());
  for (const auto& [k, v] : *m) items.emplace_back(std::to_string(k), &v);
  std::sort(items.begin(), items.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  OJson o = OJson::object();
  for (const auto& [k, v] : items) o[k] = Any(*v);
  return o;
}

void ReadIdMap(const Json& obj, std::string_view key, IdMap& out) {
  const Json* v = Lookup(obj, key);
  if (v == nullptr || v->is_null()) return;
  std::map<int32_t, Json> m;
  ReadValue(*v, m, key);
  for (auto& [id, e] : m) {
    if (!e.is_null() && !e.is_object()) {
      throw ReadError(
          fmt::format("json: cannot unmarshal {} into field {} of type map", e.type_name(), key));
    }
  }
  out = std::move(m);
}

bool EmptyMap(const Json& m) {
  return m.is_null() || (m.is_object() && m.empty());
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

// ---- readers ----

void ReadValue(const Json& v, Zelk& out, std::string_view field) {
  if (!BeginRecord(v, field)) return;
  ReadField(v, "adapter", out.Adapter);
  ReadField(v, "address", out.Address);
  ReadField(v, "adapter_resource", out.AdapterResource);
  ReadField(v, "adapter_address", out.AdapterAddress);
  ReadField(v, "group", out.Group);
}

void ReadValue(const Json& v, Client& out, std::string_view field) {
  if (!BeginRecord(v, field)) return;
  ReadField(v, "name", out.Name);
  ReadField(v, "openStateType", out.OpenStateType);
}

void ReadValue(const Json& v, Service& out, std::string_view field) {
  if (!BeginRecord(v, field)) return;
  ReadField(v, "addr", out.Addr);
  ReadField(v, "enabled", out.Enabled);
  ReadField(v, "intf", out.Interfaces);
  ReadAnyMapField(v, "props", out.Props);
}

void ReadValue(const Json& v, Device& out, std::string_view field) {
  if (!BeginRecord(v, field)) return;
  ReadField(v, "zelk", out.Zelk);
  ReadField(v, "client", out.Client);
  ReadField(v, "functionality", out.Functionality);
  ReadField(v, "services", out.Service);
  ReadField(v, "id", out.ID);
  ReadField(v, "lrn", out.Lrn);
  ReadField(v, "model", out.Model);
  ReadField(v, "modelAlias", out.ModelAlias);
  ReadAnyMapField(v, "param", out.Param);
  ReadField(v, "problem", out.Problem);
  ReadField(v, "room", out.Room);
  ReadAnyMapField(v, "changes", out.Changes);
  ReadField(v, "thing", out.ThingID);
  ReadAnyMapField(v, "type", out.Type);
}

void ReadValue(const Json& v, ThingZelk& out, std::string_view field) {
  if (!BeginRecord(v, field)) return;
  ReadField(v, "address", out.Address);
  ReadField(v, "adapter_service", out.AdapterService);
  ReadField(v, "adapter_resource", out.AdapterResource);
  ReadField(v, "adapter_address", out.AdapterAddress);
}

void ReadValue(const Json& v, Thing& out, std::string_view field) {
  if (!BeginRecord(v, field)) return;
  ReadField(v, "id", out.ID);
  ReadField(v, "zelk", out.Zelk);
  ReadField(v, "addr", out.Address);
  ReadField(v, "name", out.Name);
  ReadField(v, "devices", out.Devices);
  ReadAnyMapField(v, "props", out.Props);
  ReadField(v, "room", out.RoomID);
}

void ReadValue(const Json& v, RoomHeating& out, std::string_view field) {
  if (!BeginRecord(v, field)) return;
  ReadField(v, "desired", out.Desired);
  ReadField(v, "target", out.Target);
  ReadField(v, "thermostat", out.Thermostat);
  ReadField(v, "actuator", out.Actuator);
  ReadField(v, "power", out.Power);
}

void ReadValue(const Json& v, RoomParams& out, std::string_view field) {
  if (!BeginRecord(v, field)) return;
  ReadField(v, "heating", out.Heating);
  ReadField(v, "lighting", out.Lighting);
  ReadField(v, "security", out.Security);
  ReadField(v, "sensors", out.Sensors);
  ReadField(v, "shading", out.Shading);
  ReadField(v, "triggers", out.Triggers);
}

void ReadValue(const Json& v, Room& out, std::string_view field) {
  if (!BeginRecord(v, field)) return;
  ReadField(v, "alias", out.Alias);
  ReadField(v, "id", out.ID);
  ReadField(v, "param", out.Param);
  ReadField(v, "client", out.Client);
  ReadField(v, "type", out.Type);
  ReadField(v, "area", out.Area);
  ReadField(v, "outside", out.Outside);
}

void ReadValue(const Json& v, AreaProps& out, std::string_view field) {
  if (!BeginRecord(v, field)) return;
  ReadField(v, "hNumber", out.HNumber);
  ReadField(v, "transNr", out.TransNr);
}

void ReadValue(const Json& v, Area& out, std::string_view field) {
  if (!BeginRecord(v, field)) return;
  ReadField(v, "id", out.ID);
  ReadField(v, "name", out.Name);
  ReadField(v, "type", out.Type);
  ReadField(v, "props", out.Props);
}

void ReadValue(const Json& v, ShortcutAction& out, std::string_view field) {
  if (!BeginRecord(v, field)) return;
  ReadIdMap(v, "device", out.Device);
  ReadIdMap(v, "room", out.Room);
}

void ReadValue(const Json& v, Shortcut& out, std::string_view field) {
  if (!BeginRecord(v, field)) return;
  ReadField(v, "id", out.ID);
  ReadField(v, "client", out.Client);
  ReadField(v, "action", out.Action);
}

void ReadValue(const Json& v, ModeAction& out, std::string_view field) {
  if (!BeginRecord(v, field)) return;
  ReadAnyMapField(v, "device", out.Device);
  ReadAnyMapField(v, "room", out.Room);
}

void ReadValue(const Json& v, Mode& out, std::string_view field) {
  if (!BeginRecord(v, field)) return;
  ReadField(v, "id", out.Id);
  ReadField(v, "action", out.Action);
}

void ReadValue(const Json& v, TimerAction& out, std::string_view field) {
  if (!BeginRecord(v, field)) return;
  ReadField(v, "Type", out.Type);
  ReadField(v, "Shortcut", out.Shortcut);
  ReadField(v, "Mode", out.Mode);
  ReadField(v, "Action", out.Action);
}

void ReadValue(const Json& v, Timer& out, std::string_view field) {
  if (!BeginRecord(v, field)) return;
  ReadField(v, "Action", out.Action);
  ReadField(v, "client", out.Client);
  ReadField(v, "enabled", out.Enabled);
  ReadAnyMapField(v, "time", out.Time);
  ReadField(v, "id", out.ID);
}

void ReadValue(const Json& v, House& out, std::string_view field) {
  if (!BeginRecord(v, field)) return;
  ReadField(v, "learning", out.Learning);
  ReadField(v, "mode", out.Mode);
  std::string t;
  ReadField(v, "time", t);
  if (!t.empty()) {
    if (auto parsed = ParseRfc3339(t); !parsed) {
      throw ReadError(fmt::format("parsing time \"{}\": {}", t, parsed.error().text()));
    }
    out.Time = std::move(t);
  }
}

void ReadValue(const Json& v, HubMode& out, std::string_view field) {
  if (!BeginRecord(v, field)) return;
  ReadField(v, "current", out.Current);
  ReadField(v, "prev", out.Previous);
}

void ReadValue(const Json& v, Hub& out, std::string_view field) {
  if (!BeginRecord(v, field)) return;
  ReadField(v, "mode", out.Mode);
}

void ReadValue(const Json& v, MorvServices& out, std::string_view field) {
  if (!BeginRecord(v, field)) return;
  ReadAnyMapField(v, "fireAlarm", out.FireAlarm);
}

void ReadValue(const Json& v, Site& out, std::string_view field) {
  if (!BeginRecord(v, field)) return;
  ReadField(v, "id", out.ID);
  ReadField(v, "device", out.Devices);
  ReadField(v, "thing", out.Things);
  ReadField(v, "room", out.Rooms);
  ReadField(v, "house", out.House);
  ReadField(v, "hub", out.Hub);
  ReadField(v, "area", out.Areas);
  ReadField(v, "shortcut", out.Shortcuts);
  ReadField(v, "service", out.Services);
  ReadField(v, "mode", out.Modes);
  ReadField(v, "timer", out.Timers);
  ReadField(v, "problem", out.Problem);
}

// ---- writers ----

OJson Encode(const Zelk& v) {
  OJson o = OJson::object();
  o["adapter"] = v.Adapter;
  o["address"] = v.Address;
  o["adapter_resource"] = v.AdapterResource;
  o["adapter_address"] = v.AdapterAddress;
  o["group"] = v.Group;
  return o;
}

OJson Encode(const Client& v) {
  OJson o = OJson::object();
  if (v.Name) o["name"] = *v.Name;
  if (v.OpenStateType) o["openStateType"] = *v.OpenStateType;
  return o;
}

OJson Encode(const Service& v) {
  OJson o = OJson::object();
  if (!v.Addr.empty()) o["addr"] = v.Addr;
  if (v.Enabled) o["enabled"] = true;
  o["intf"] = StrList(v.Interfaces);
  o["props"] = Any(v.Props);
  return o;
}

OJson Encode(const Device& v) {
  OJson o = OJson::object();
  o["zelk"] = Encode(v.Zelk);
  o["client"] = Encode(v.Client);
  o["functionality"] = v.Functionality ? OJson(*v.Functionality) : OJson(nullptr);
  if (v.Service.empty()) {
    o["services"] = nullptr;
  } else {
    OJson s = OJson::object();
    for (const auto& [name, svc] : v.Service) s[name] = Encode(svc);
    o["services"] = std::move(s);
  }
  o["id"] = v.ID;
  o["lrn"] = v.Lrn;
  o["model"] = v.Model;
  o["modelAlias"] = v.ModelAlias;
  o["param"] = Any(v.Param);
  o["problem"] = v.Problem;
  o["room"] = v.Room ? OJson(*v.Room) : OJson(nullptr);
  o["changes"] = Any(v.Changes);
  o["thing"] = v.ThingID ? OJson(*v.ThingID) : OJson(nullptr);
  o["type"] = Any(v.Type);
  return o;
}

OJson Encode(const ThingZelk& v) {
  OJson o = OJson::object();
  o["address"] = v.Address;
  o["adapter_service"] = v.AdapterService;
  o["adapter_resource"] = v.AdapterResource;
  o["adapter_address"] = v.AdapterAddress;
  return o;
}

OJson Encode(const Thing& v) {
  OJson o = OJson::object();
  o["id"] = v.ID;
  o["zelk"] = Encode(v.Zelk);
  o["addr"] = v.Address;
  o["name"] = v.Name;
  if (!v.Devices.empty()) o["devices"] = v.Devices;
  if (!EmptyMap(v.Props)) o["props"] = Any(v.Props);
  o["room"] = v.RoomID;
  return o;
}

OJson Encode(const RoomHeating& v) {
  OJson o = OJson::object();
  o["desired"] = v.Desired;
  o["target"] = v.Target;
  o["thermostat"] = v.Thermostat;
  o["actuator"] = v.Actuator;
  o["power"] = v.Power;
  return o;
}

OJson Encode(const RoomParams& v) {
  OJson o = OJson::object();
  o["heating"] = Encode(v.Heating);
  o["lighting"] = Any(v.Lighting);
  o["security"] = Any(v.Security);
  o["sensors"] = StrList(v.Sensors);
  o["shading"] = Any(v.Shading);
  o["triggers"] = Any(v.Triggers);
  return o;
}

OJson Encode(const Room& v) {
  OJson o = OJson::object();
  o["alias"] = v.Alias;
  o["id"] = v.ID;
  o["param"] = Encode(v.Param);
  o["client"] = Encode(v.Client);
  o["type"] = v.Type ? OJson(*v.Type) : OJson(nullptr);
  o["area"] = v.Area ? OJson(*v.Area) : OJson(nullptr);
  o["outside"] = v.Outside;
  return o;
}

OJson Encode(const AreaProps& v) {
  OJson o = OJson::object();
  o["hNumber"] = v.HNumber;
  o["transNr"] = v.TransNr;
  return o;
}

OJson Encode(const Area& v) {
  OJson o = OJson::object();
  o["id"] = v.ID;
  o["name"] = v.Name;
  o["type"] = v.Type;
  o["props"] = Encode(v.Props);
  return o;
}

OJson Encode(const ShortcutAction& v) {
  OJson o = OJson::object();
  o["device"] = EncodeIdMap(v.Device);
  o["room"] = EncodeIdMap(v.Room);
  return o;
}

OJson Encode(const Shortcut& v) {
  OJson o = OJson::object();
  o["id"] = v.ID;
  o["client"] = Encode(v.Client);
  o["action"] = Encode(v.Action);
  return o;
}

OJson Encode(const ModeAction& v) {
  OJson o = OJson::object();
  o["device"] = Any(v.Device);
  o["room"] = Any(v.Room);
  return o;
}

OJson Encode(const Mode& v) {
  OJson o = OJson::object();
  o["id"] = v.Id;
  o["action"] = Encode(v.Action);
  return o;
}

OJson Encode(const TimerAction& v) {
  OJson o = OJson::object();
  o["Type"] = v.Type;
  o["Shortcut"] = v.Shortcut;
  o["Mode"] = v.Mode;
  o["Action"] = Encode(v.Action);
  return o;
}

OJson Encode(const Timer& v) {
  OJson o = OJson::object();
  o["Action"] = Encode(v.Action);
  o["client"] = Encode(v.Client);
  o["enabled"] = v.Enabled;
  o["time"] = Any(v.Time);
  o["id"] = v.ID;
  return o;
}

OJson Encode(const House& v) {
  OJson o = OJson::object();
  o["learning"] = Any(v.Learning);
  o["mode"] = v.Mode;
  o["time"] = v.Time.empty() ? std::string(kZeroTimeText) : v.Time;
  return o;
}

OJson Encode(const HubMode& v) {
  OJson o = OJson::object();
  o["current"] = v.Current;
  o["prev"] = v.Previous;
  return o;
}

OJson Encode(const Hub& v) {
  OJson o = OJson::object();
  o["mode"] = Encode(v.Mode);
  return o;
}

OJson Encode(const MorvServices& v) {
  OJson o = OJson::object();
  o["fireAlarm"] = Any(v.FireAlarm);
  return o;
}

OJson Encode(const Site& v) {
  OJson o = OJson::object();
  if (v.ID != 0) o["id"] = v.ID;
  if (!v.Devices.empty()) o["device"] = List(v.Devices);
  if (!v.Things.empty()) o["thing"] = List(v.Things);
  if (!v.Rooms.empty()) o["room"] = List(v.Rooms);
  if (v.House) o["house"] = Encode(*v.House);
  if (v.Hub) o["hub"] = Encode(*v.Hub);
  if (!v.Areas.empty()) o["area"] = List(v.Areas);
  if (!v.Shortcuts.empty()) o["shortcut"] = List(v.Shortcuts);
  o["service"] = Encode(v.Services);
  if (!v.Modes.empty()) o["mode"] = List(v.Modes);
  if (!v.Timers.empty()) o["timer"] = List(v.Timers);
  if (v.Problem) o["problem"] = true;
  return o;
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
