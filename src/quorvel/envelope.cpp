#include "quorvel/envelope.hpp"

#include <utility>

namespace corvane::quorvel {
namespace {

std::optional<Json> ReadRaw(const Json& obj, std::string_view key) {
  const Json* v = Lookup(obj, key);
  if (v == nullptr) return std::nullopt;
  return *v;
}

template <class T>
std::optional<T> FromParam(const Notify& n, std::string_view component) {
  if (n.Component != component || !n.ParamRaw) return std::nullopt;
  auto r = ReadRecord<T>(*n.ParamRaw);
  if (!r) return std::nullopt;
  return std::move(*r);
}

// The component's value in "param", looked up by its exact name.
const Json* Part(const Response& r, std::string_view key) {
  if (!r.ParamRaw.is_object()) return nullptr;
  auto it = r.ParamRaw.find(key);
  return it == r.ParamRaw.end() ? nullptr : &*it;
}

template <class T>
T FromPart(const Response& r, std::string_view key) {
  const Json* v = Part(r, key);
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
  return FromPart<MorvServices>(*this, "service").FireAlarm;
}

void ReadValue(const Json& v, Notify& out, std::string_view field) {
  if (!BeginRecord(v, field)) return;
  ReadField(v, "errors", out.Errors);
  ReadField(v, "cmd", out.Cmd);
  ReadField(v, "component", out.Component);
  out.ParamRaw = ReadRaw(v, "param");
  out.ChangesRaw = ReadRaw(v, "changes");
  ReadField(v, "success", out.Success);
  ReadField(v, "id", out.Id);
}

void ReadValue(const Json& v, Response& out, std::string_view field) {
  if (!BeginRecord(v, field)) return;
  ReadField(v, "errors", out.Errors);
  ReadField(v, "cmd", out.Cmd);
  ReadAnyMapField(v, "param", out.ParamRaw);
  ReadField(v, "RequestID", out.RequestID);
  ReadField(v, "success", out.Success);
  ReadField(v, "id", out.Id);
}

void ReadValue(const Json& v, RequestParam& out, std::string_view field) {
  if (!BeginRecord(v, field)) return;
  ReadField(v, "id", out.Id);
  ReadField(v, "components", out.Components);
}

void ReadValue(const Json& v, Request& out, std::string_view field) {
  if (!BeginRecord(v, field)) return;
  ReadField(v, "cmd", out.Cmd);
  ReadField(v, "component", out.Component);
  ReadField(v, "param", out.Param);
  ReadField(v, "requestId", out.RequestID);
  ReadField(v, "id", out.Id);
}

OJson Encode(const Notify& v) {
  OJson o = OJson::object();
  o["errors"] = OJson(v.Errors);
  o["cmd"] = v.Cmd;
  o["component"] = v.Component;
  o["param"] = v.ParamRaw ? OJson(*v.ParamRaw) : OJson(nullptr);
  o["changes"] = v.ChangesRaw ? OJson(*v.ChangesRaw) : OJson(nullptr);
  o["success"] = v.Success;
  if (!v.Id.is_null()) o["id"] = OJson(v.Id);
  return o;
}

OJson Encode(const Response& v) {
  OJson o = OJson::object();
  o["errors"] = OJson(v.Errors);
  o["cmd"] = v.Cmd;
  o["param"] = OJson(v.ParamRaw);
  o["RequestID"] = OJson(v.RequestID);
  o["success"] = v.Success;
  if (!v.Id.is_null()) o["id"] = OJson(v.Id);
  return o;
}

OJson Encode(const RequestParam& v) {
  OJson o = OJson::object();
  if (v.Id != 0) o["id"] = v.Id;
  if (!v.Components.empty()) o["components"] = v.Components;
  return o;
}

OJson Encode(const Request& v) {
  OJson o = OJson::object();
  o["cmd"] = v.Cmd;
  o["component"] = OJson(v.Component);
  if (v.Param) o["param"] = Encode(*v.Param);
  if (!v.RequestID.is_null()) o["requestId"] = OJson(v.RequestID);
  if (!v.Id.is_null()) o["id"] = OJson(v.Id);
  return o;
}

Result<Notify> ZelkToNotify(const zelk::ZelkMessage& msg) {
  if (msg.Type != "evt.pd7.notify") return Fail("wrong zelk msg type");
  return ReadRecordText<Notify>(msg.ValueObj);
}

Result<Response> ZelkToResponse(const zelk::ZelkMessage& msg) {
  if (msg.Type != "evt.pd7.response") return Fail("wrong zelk msg type");
  return ReadRecordText<Response>(msg.ValueObj);
}

Site SiteFromResponse(const Response& r) {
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
