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

namespace fields {
// "param" and "changes" of a notification: kept as they came, null included.
Status ReadPresent(const Json& v, std::optional<Json>& out, const record::Where& at);
}  // namespace fields

constexpr auto JsonFields(record::Tag<Notify>) {
  using N = Notify;
  using record::Field;
  return record::Describe("Notify", Field("errors", &N::Errors), Field("cmd", &N::Cmd),
                          Field("component", &N::Component),
                          Field("param", &N::ParamRaw, 0, fields::ReadPresent, nullptr),
                          Field("changes", &N::ChangesRaw, 0, fields::ReadPresent, nullptr),
                          Field("success", &N::Success), Field("id", &N::Id, record::kOmitEmpty));
}

constexpr auto JsonFields(record::Tag<Response>) {
  using R = Response;
  using record::Field;
  return record::Describe("Response", Field("errors", &R::Errors), Field("cmd", &R::Cmd),
                          Field("param", &R::ParamRaw, record::kObject),
                          Field("RequestID", &R::RequestID), Field("success", &R::Success),
                          Field("id", &R::Id, record::kOmitEmpty));
}

constexpr auto JsonFields(record::Tag<RequestParam>) {
  using P = RequestParam;
  using record::Field;
  return record::Describe("RequestParam", Field("id", &P::Id, record::kOmitEmpty),
                          Field("components", &P::Components, record::kOmitEmpty));
}

constexpr auto JsonFields(record::Tag<Request>) {
  using R = Request;
  using record::Field;
  return record::Describe("Request", Field("cmd", &R::Cmd), Field("component", &R::Component),
                          Field("param", &R::Param, record::kOmitEmpty),
                          Field("requestId", &R::RequestID, record::kOmitEmpty),
                          Field("id", &R::Id, record::kOmitEmpty));
}

// "wrong zelk msg type" unless the message is exactly "evt.pd7.notify"; then its raw "val".
Result<Notify> ZelkToNotify(const zelk::ZelkMessage& msg);
// "wrong zelk msg type" unless the message is exactly "evt.pd7.response".
Result<Response> ZelkToResponse(const zelk::ZelkMessage& msg);

// A new site from the response's components: devices, things, rooms, areas, house,
// shortcuts, modes, timers and the fire-alarm block.
Site SiteFromResponse(const Response& r);

}  // namespace corvane::quorvel
