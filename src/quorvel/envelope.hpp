#pragma once
// Envelopes of the core service's site API, carried in the "val" of local-bus messages:
// the request ("cmd.pd7.request"), its response ("evt.pd7.response") and change
// notifications ("evt.pd7.notify").
// Thread-safety: plain values.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel/site.hpp"
#include "utils/error.hpp"
#include "zelk/message.hpp"

namespace corvane::quorvel {

// One change announced by the core service.
struct Notify {
  Json Errors;                     // "errors"
  std::string Cmd;                 // "cmd": "add", "edit", "delete", "set", ...
  std::string Component;           // "component": "device", "thing", "room", ...
  std::optional<Json> ParamRaw;    // "param": the changed record in full; nullopt when missing
  std::optional<Json> ChangesRaw;  // "changes"
  bool Success = false;            // "success"
  Json Id;                         // "id": a number or a text; null when absent

  // The record when Component names its kind and the param reads; otherwise nullopt.
  std::optional<Device> GetDevice() const;
  std::optional<Thing> GetThing() const;
  std::optional<Room> GetRoom() const;
  std::optional<Area> GetArea() const;
  std::optional<Shortcut> GetShortcut() const;
  std::optional<Timer> GetTimer() const;
};

// The answer to a request: "param" maps component names to their JSON.
struct Response {
  Json Errors;           // "errors"
  std::string Cmd;       // "cmd"
  Json ParamRaw;         // "param": object of component name -> value; null when absent
  Json RequestID;        // written "RequestID", read from "requestId" too
  bool Success = false;  // "success"
  Json Id;               // "id"

  // A missing key or a value that does not read gives an empty list / nullopt.
  std::vector<Device> GetDevices() const;
  std::vector<Room> GetRooms() const;
  std::vector<Thing> GetThings() const;
  std::vector<Area> GetAreas() const;
  std::optional<House> GetHouse() const;
  std::vector<Shortcut> GetShortcuts() const;
  std::vector<Mode> GetModes() const;
  std::vector<Timer> GetTimers() const;
  // The "fireAlarm" map of "service" (null when missing).
  Json GetMorvServices() const;
};

struct RequestParam {
  int32_t Id = 0;                       // "id", omitted when 0
  std::vector<std::string> Components;  // "components", omitted when empty
};

struct Request {
  std::string Cmd;                    // "cmd"
  Json Component;                     // "component", null when absent
  std::optional<RequestParam> Param;  // "param", omitted when absent
  Json RequestID;                     // "requestId", omitted when null
  Json Id;                            // "id", omitted when null
};

// In memory only: which notifications a subscriber of the API client wants.
struct NotifyFilter {
  std::string Cmd;
  std::string Component;
};

void ReadValue(const Json& v, Notify& out, std::string_view field);
void ReadValue(const Json& v, Response& out, std::string_view field);
void ReadValue(const Json& v, RequestParam& out, std::string_view field);
void ReadValue(const Json& v, Request& out, std::string_view field);
OJson Encode(const Notify& v);
OJson Encode(const Response& v);
OJson Encode(const RequestParam& v);
OJson Encode(const Request& v);

// "wrong zelk msg type" unless the message is exactly "evt.pd7.notify"; then its raw "val".
Result<Notify> ZelkToNotify(const zelk::ZelkMessage& msg);
// "wrong zelk msg type" unless the message is exactly "evt.pd7.response".
Result<Response> ZelkToResponse(const zelk::ZelkMessage& msg);

// A new site from the response's components: devices, things, rooms, areas, house,
// shortcuts, modes, timers and the fire-alarm block.
Site SiteFromResponse(const Response& r);

}  // namespace corvane::quorvel
