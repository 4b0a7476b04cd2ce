#pragma once
// The hub's site as the core service (morvex) describes it: devices, things, rooms, areas,
// shortcuts, modes, timers, house, hub and the fire-alarm block, in the core service's JSON.
// Free values ("any") are held as nlohmann::json (null when absent) and written back as they
// came. A Site owns its lists by value.
// Thread-safety: plain values; the API client guards its cached Site.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "utils/error.hpp"
#include "utils/record.hpp"

namespace corvane::quorvel {

using Json = nlohmann::json;
using OJson = nlohmann::ordered_json;
// Map text -> any: a JSON object, or null when absent.
using AnyMap = Json;
// Map of whole-number ids to free values (written with decimal keys); absent when nullopt.
using IdMap = std::optional<std::map<int32_t, Json>>;

struct Zelk {
  std::string Adapter;          // "adapter"
  std::string Address;          // "address"
  std::string AdapterResource;  // "adapter_resource"
  std::string AdapterAddress;   // "adapter_address"
  std::string Group;            // "group"
};

struct Client {
  std::optional<std::string> Name;           // "name", omitted when absent
  std::optional<std::string> OpenStateType;  // "openStateType", omitted when absent
};

struct Service {
  std::string Addr;      // "addr", omitted when empty; begins with "/rt:dev/"
  bool Enabled = false;  // "enabled", omitted when false
  std::optional<std::vector<std::string>> Interfaces;  // "intf"
  AnyMap Props;                                        // "props"
};

struct Device {
  quorvel::Zelk Zelk;                               // "zelk"
  quorvel::Client Client;                           // "client"
  std::optional<std::string> Functionality;         // "functionality"
  std::map<std::string, quorvel::Service> Service;  // "services" (empty writes null)
  int32_t ID = 0;                                   // "id"
  bool Lrn = false;                                 // "lrn"
  std::string Model;                                // "model"
  std::string ModelAlias;                           // "modelAlias"
  AnyMap Param;                                     // "param"
  bool Problem = false;                             // "problem"
  std::optional<int32_t> Room;                      // "room"
  AnyMap Changes;                                   // "changes"
  std::optional<int32_t> ThingID;                   // "thing"
  AnyMap Type;                                      // "type"
};

struct ThingZelk {
  std::string Address;          // "address"
  std::string AdapterService;   // "adapter_service"
  std::string AdapterResource;  // "adapter_resource"
  std::string AdapterAddress;   // "adapter_address"
};

struct Thing {
  int32_t ID = 0;                // "id"
  ThingZelk Zelk;                // "zelk"
  std::string Address;           // "addr"
  std::string Name;              // "name"
  std::vector<int32_t> Devices;  // "devices", omitted when empty
  AnyMap Props;                  // "props", omitted when empty
  int32_t RoomID = 0;            // "room"
};

struct RoomHeating {
  double Desired = 0;       // "desired"
  double Target = 0;        // "target"
  bool Thermostat = false;  // "thermostat"
  bool Actuator = false;    // "actuator"
  std::string Power;        // "power"
};

struct RoomParams {
  RoomHeating Heating;                              // "heating"
  Json Lighting;                                    // "lighting"
  Json Security;                                    // "security"
  std::optional<std::vector<std::string>> Sensors;  // "sensors"
  Json Shading;                                     // "shading"
  Json Triggers;                                    // "triggers"
};

struct Room {
  std::string Alias;                // "alias"
  int32_t ID = 0;                   // "id"
  RoomParams Param;                 // "param"
  quorvel::Client Client;           // "client"
  std::optional<std::string> Type;  // "type"
  std::optional<int32_t> Area;      // "area"
  bool Outside = false;             // "outside"
};

struct AreaProps {
  std::string HNumber;  // "hNumber"
  std::string TransNr;  // "transNr"
};

struct Area {
  int32_t ID = 0;    // "id"
  std::string Name;  // "name"
  std::string Type;  // "type"
  AreaProps Props;   // "props"
};

// ActionDevice and ActionRoom are maps text -> any, held as AnyMap.
struct ShortcutAction {
  IdMap Device;  // "device": device id -> ActionDevice
  IdMap Room;    // "room": room id -> ActionRoom
};

struct Shortcut {
  int32_t ID = 0;          // "id"
  quorvel::Client Client;  // "client"
  ShortcutAction Action;   // "action"
};

struct ModeAction {
  AnyMap Device;  // "device"
  AnyMap Room;    // "room"
};

struct Mode {
  std::string Id;     // "id"
  ModeAction Action;  // "action"
};

// Keys are written capitalised, as the field names.
struct TimerAction {
  std::string Type;       // "Type"
  int32_t Shortcut = 0;   // "Shortcut"
  std::string Mode;       // "Mode"
  ShortcutAction Action;  // "Action"
};

struct Timer {
  TimerAction Action;      // "Action" (reads "action" too)
  quorvel::Client Client;  // "client"
  bool Enabled = false;    // "enabled"
  AnyMap Time;             // "time"
  int32_t ID = 0;          // "id"
};

struct House {
  Json Learning;     // "learning"
  std::string Mode;  // "mode"
  // "time": RFC 3339 text as the core service sent it; empty writes the zero time.
  std::string Time;
};

struct HubMode {
  std::string Current;   // "current"
  std::string Previous;  // "prev"
};

struct Hub {
  HubMode Mode;  // "mode"
};

struct MorvServices {
  AnyMap FireAlarm;  // "fireAlarm"
};

struct Site {
  int32_t ID = 0;                       // "id", omitted when empty
  std::vector<Device> Devices;          // "device", omitted when empty
  std::vector<Thing> Things;            // "thing", omitted when empty
  std::vector<Room> Rooms;              // "room", omitted when empty
  std::optional<quorvel::House> House;  // "house", omitted when absent
  std::optional<quorvel::Hub> Hub;      // "hub", omitted when absent
  std::vector<Area> Areas;              // "area", omitted when empty
  std::vector<Shortcut> Shortcuts;      // "shortcut", omitted when empty
  MorvServices Services;                // "service"
  std::vector<Mode> Modes;              // "mode", omitted when empty
  std::vector<Timer> Timers;            // "timer", omitted when empty
  bool Problem = false;                 // "problem", omitted when false

  // Index of the first element with `id` in the list named by `component`, or -1.
  int FindIndex(std::string_view component, int32_t id) const;
  // Moves the last element into the removed one's place.
  Status RemoveWithID(std::string_view component, int32_t id);
  // Replace the first element with the record's id, or append.
  void UpdateDevice(const Device& d);
  void UpdateArea(const Area& a);
  void UpdateRoom(const Room& r);
  void UpdateThing(const Thing& t);
  void UpdateTimer(const Timer& t);
  void UpdateShortcut(const Shortcut& s);
  // The first device having a service whose "addr" equals `address` byte for byte.
  const Device* GetDeviceByServiceAddress(std::string_view address) const;
  // True when any of devices, things, rooms or areas is non-empty.
  bool HasStructure() const {
    return !Devices.empty() || !Things.empty() || !Rooms.empty() || !Areas.empty();
  }
};

}  // namespace corvane::quorvel

#include "quorvel/site_fields.hpp"

namespace corvane::quorvel {

// Reads a record, or a list or map of them, by the core service's rules; the error names the
// field where reading failed.
template <class T>
Result<T> ReadRecord(const Json& v) {
  return record::Decode<T>(v, record::ErrorStyle::kField);
}

// Parses JSON text; the parser's complaint becomes the error.
template <class T>
Result<T> ReadRecordText(std::string_view text) {
  auto j = record::Parse(text);
  if (!j) return std::unexpected(j.error());
  return ReadRecord<T>(*j);
}

// A record as JSON with its keys in declared order.
template <record::Described T>
OJson Encode(const T& v) {
  return record::ToDom(v);
}

// JSON text through the project's writer.
Result<std::string> JsonText(const OJson& v);
template <class T>
Result<std::string> EncodeText(const T& v) {
  return JsonText(Encode(v));
}

}  // namespace corvane::quorvel
