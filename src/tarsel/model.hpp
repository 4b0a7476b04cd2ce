/*
 * Each input record has an Encode overload that builds an ordered JSON object, so the key order of
 * a payload is the order of the assignments in that overload, not the order of the struct's
 * fields. Optional text goes through detail::Opt and free JSON through detail::Any, while nested
 * references and service lists go through their own Encode overloads, so each record's encoding is
 * built from these pieces. The Edit records inherit every field of their Add counterpart.
 * EditLocation and EditDevice have their own overloads; an EditThing or EditApplication passed to
 * Encode binds to the Add overload through its base class and produces the same keys.
 */
#pragma once
// Input records of the cloud site-structure service, as its GraphQL schema takes them. Every
// key is always written (absent optionals, maps and lists as null, empty lists as []), except
// an EditDevice without address, which leaves "address" out.
// Header-only, so the conversion (tarsel/processor) can build them without linking the client.
// Thread-safety: plain values.

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvane::tarsel {

using Json = nlohmann::json;
using OJson = nlohmann::ordered_json;
using OptText = std::optional<std::string>;

// The two values written to a location's "type" and a LocationRefInput's Type. The conversion uses
// Room for the location of a room, thing or device, and Area for an area and for a room's parent.
inline constexpr const char* kLocationRoom = "Room";
inline constexpr const char* kLocationArea = "Area";

struct LocationRefInput {
  std::string Type;  // "type": "Room" or "Area"
  std::string ID;    // "id"
};

struct ThingRefInput {
  std::string Id;  // "id"
};

// A default-constructed Json is null, so an unset Props or Metadata goes out as null. Interfaces
// is a plain list, so an empty one goes out as [] and never as null.
struct ServiceInput {
  OptText Name;                         // "name"
  OptText Address;                      // "address"
  std::optional<bool> Enabled;          // "enabled"
  Json Props;                           // "props"
  std::vector<std::string> Interfaces;  // "interfaces"
  Json Metadata;                        // "metadata"
};
using GatewayService = ServiceInput;

// Services is optional so that absent (null) and empty ([]) stay distinct in the payload. Config
// carries the content specific to the application's kind.
struct AddApplication {
  std::string ID;                                     // "id"
  OptText Version;                                    // "version"
  Json Metadata;                                      // "metadata"
  Json Config;                                        // "config"
  std::optional<std::vector<ServiceInput>> Services;  // "services"
};
// Has no Encode of its own, so it is written exactly like an AddApplication.
struct EditApplication : AddApplication {};

struct AddLocation {
  std::string ID;                                     // "id"
  OptText Name;                                       // "name"
  std::string Type;                                   // "type"
  OptText SubType;                                    // "subType"
  std::optional<LocationRefInput> LocationRef;        // "locationRef"
  OptText Origin;                                     // "origin"
  std::optional<std::vector<ServiceInput>> Services;  // "services"
  Json Metadata;                                      // "metadata"
};
// Same fields, written in another order.
struct EditLocation : AddLocation {};

struct AddThing {
  std::string ID;                                     // "id"
  OptText Name;                                       // "name"
  OptText Address;                                    // "address"
  OptText AdapterService;                             // "adapterService"
  OptText AdapterResource;                            // "adapterResource"
  OptText AdapterAddress;                             // "adapterAddress"
  Json Properties;                                    // "properties"
  std::optional<LocationRefInput> LocationRef;        // "locationRef"
  std::optional<std::vector<ServiceInput>> Services;  // "services"
  Json Metadata;                                      // "metadata"
};
struct EditThing : AddThing {};

// Type is free JSON rather than text and is passed through detail::Any unchanged.
struct AddDevice {
  std::string ID;                                     // "id"
  OptText Address;                                    // "address" (EditDevice: omitted when absent)
  OptText AdapterService;                             // "adapterService"
  OptText AdapterResource;                            // "adapterResource"
  OptText AdapterAddress;                             // "adapterAddress"
  OptText Group;                                      // "group"
  OptText Name;                                       // "name"
  OptText Model;                                      // "model"
  OptText ModelAlias;                                 // "modelAlias"
  std::optional<LocationRefInput> LocationRef;        // "locationRef"
  OptText Origin;                                     // "origin"
  std::optional<std::vector<ServiceInput>> Services;  // "services"
  std::optional<ThingRefInput> ThingRef;              // "thingRef"
  Json Metadata;                                      // "metadata"
  Json Type;                                          // "type"
};
struct EditDevice : AddDevice {};

namespace detail {
// Only an absent value becomes null; an empty string stays "" in the payload.
inline OJson Opt(const OptText& v) {
  return v ? OJson(*v) : OJson(nullptr);
}
// Converts the unordered json to ordered_json. Nested objects come out in the sorted key order
// that nlohmann::json keeps, not in the order the keys were inserted.
inline OJson Any(const Json& v) {
  return OJson(v);
}
}  // namespace detail

inline OJson Encode(const LocationRefInput& v) {
  OJson o = OJson::object();
  o["type"] = v.Type;
  o["id"] = v.ID;
  return o;
}

inline OJson Encode(const std::optional<LocationRefInput>& v) {
  return v ? Encode(*v) : OJson(nullptr);
}

inline OJson Encode(const ServiceInput& v) {
  OJson o = OJson::object();
  o["name"] = detail::Opt(v.Name);
  o["address"] = detail::Opt(v.Address);
  // An explicit false is kept as false; only an absent flag becomes null.
  o["enabled"] = v.Enabled ? OJson(*v.Enabled) : OJson(nullptr);
  o["props"] = detail::Any(v.Props);
  o["interfaces"] = v.Interfaces;
  o["metadata"] = detail::Any(v.Metadata);
  return o;
}

// Absent gives null and an empty vector gives []. The thing conversion relies on this to always
// send [] for services.
inline OJson Encode(const std::optional<std::vector<ServiceInput>>& v) {
  if (!v) return nullptr;
  OJson a = OJson::array();
  for (const auto& s : *v) a.push_back(Encode(s));
  return a;
}

inline OJson Encode(const AddApplication& v) {
  OJson o = OJson::object();
  o["id"] = v.ID;
  o["version"] = detail::Opt(v.Version);
  o["metadata"] = detail::Any(v.Metadata);
  o["config"] = detail::Any(v.Config);
  o["services"] = Encode(v.Services);
  return o;
}

inline OJson Encode(const AddLocation& v) {
  OJson o = OJson::object();
  o["id"] = v.ID;
  o["name"] = detail::Opt(v.Name);
  o["type"] = v.Type;
  o["subType"] = detail::Opt(v.SubType);
  o["locationRef"] = Encode(v.LocationRef);
  o["origin"] = detail::Opt(v.Origin);
  o["services"] = Encode(v.Services);
  o["metadata"] = detail::Any(v.Metadata);
  return o;
}

// Writes the same set of keys as the AddLocation overload, with origin and locationRef moved ahead
// of subType.
inline OJson Encode(const EditLocation& v) {
  OJson o = OJson::object();
  o["id"] = v.ID;
  o["name"] = detail::Opt(v.Name);
  o["type"] = v.Type;
  o["origin"] = detail::Opt(v.Origin);
  o["locationRef"] = Encode(v.LocationRef);
  o["subType"] = detail::Opt(v.SubType);
  o["services"] = Encode(v.Services);
  o["metadata"] = detail::Any(v.Metadata);
  return o;
}

inline OJson Encode(const AddThing& v) {
  OJson o = OJson::object();
  o["id"] = v.ID;
  o["name"] = detail::Opt(v.Name);
  o["address"] = detail::Opt(v.Address);
  o["adapterService"] = detail::Opt(v.AdapterService);
  o["adapterResource"] = detail::Opt(v.AdapterResource);
  o["adapterAddress"] = detail::Opt(v.AdapterAddress);
  o["properties"] = detail::Any(v.Properties);
  o["locationRef"] = Encode(v.LocationRef);
  o["services"] = Encode(v.Services);
  o["metadata"] = detail::Any(v.Metadata);
  return o;
}

namespace detail {
// When omitAbsentAddress is true, a missing Address drops the "address" key entirely, while a
// present empty string is still written as "". An AddDevice without an address sends "address":
// null, but the same record as an EditDevice sends no address key at all.
inline OJson EncodeDevice(const AddDevice& v, bool omitAbsentAddress) {
  OJson o = OJson::object();
  o["id"] = v.ID;
  if (v.Address || !omitAbsentAddress) o["address"] = Opt(v.Address);
  o["adapterService"] = Opt(v.AdapterService);
  o["adapterResource"] = Opt(v.AdapterResource);
  o["adapterAddress"] = Opt(v.AdapterAddress);
  o["group"] = Opt(v.Group);
  o["name"] = Opt(v.Name);
  o["model"] = Opt(v.Model);
  o["modelAlias"] = Opt(v.ModelAlias);
  o["locationRef"] = Encode(v.LocationRef);
  o["origin"] = Opt(v.Origin);
  o["services"] = Encode(v.Services);
  // The thing reference is built inline as an object holding only "id", or null when the device
  // has none.
  if (v.ThingRef) {
    OJson t = OJson::object();
    t["id"] = v.ThingRef->Id;
    o["thingRef"] = std::move(t);
  } else {
    o["thingRef"] = nullptr;
  }
  o["metadata"] = Any(v.Metadata);
  o["type"] = Any(v.Type);
  return o;
}
}  // namespace detail

inline OJson Encode(const AddDevice& v) {
  return detail::EncodeDevice(v, false);
}
inline OJson Encode(const EditDevice& v) {
  return detail::EncodeDevice(v, true);
}

}  // namespace corvane::tarsel
