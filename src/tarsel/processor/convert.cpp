/*
 * Converts the hub's quorvel records (devices, things, rooms, areas, and lists of modes,
 * shortcuts, timers and room triggers) into the cloud input records of tarsel/model.hpp. Each
 * public Prepare function calls one builder in the anonymous namespace. Its Edit variant copies
 * that builder's result into the base part of the derived Edit type, so Add and Edit differ only
 * in how they are encoded, plus how a thing's Properties are set. The device and thing builders
 * first copy the record's own adapter fields, then fill any that are still absent or empty from a
 * parsed address, then rename the "zw" adapter. Every application carries a copy of the single
 * morvex service record, which is built once on first use.
 */
#include "tarsel/processor/convert.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

namespace corvane::tarsel::processor {
namespace {

// Writes ids as decimal text, e.g. 42 gives "42" and -7 gives "-7".
std::string IdText(int32_t id) {
  return std::to_string(id);
}

// Keeps only the text before the first underscore: "12_0" becomes "12", "_x" becomes "", and text
// without an underscore stays unchanged.
void CutAtUnderscore(std::string& s) {
  if (auto p = s.find('_'); p != std::string::npos) s.resize(p);
}

// Only an absent value or "" is replaced; any non-empty value from the record wins over the parsed
// one.
void FillIfEmpty(OptText& field, const std::string& value) {
  if (!field || field->empty()) field = value;
}

std::vector<ServiceInput> MorvexServices() {
  return {morvexServiceInput()};
}

// Records written by the core service's rules and read back as free values.
template <class T>
Json ListValue(const std::vector<T>& list) {
  // An empty list gives null rather than [], so the application's config key becomes null. Each
  // element is encoded by quorvel::Encode and converted to unordered Json.
  if (list.empty()) return nullptr;
  Json a = Json::array();
  for (const auto& e : list) a.push_back(Json(quorvel::Encode(e)));
  return a;
}

template <class T>
AddApplication App(const char* id, const char* key, const std::vector<T>& list) {
  AddApplication app;
  app.ID = id;
  app.Config = Json::object();
  app.Config[key] = ListValue(list);
  app.Services = MorvexServices();
  return app;
}

// Config is keyed by the room id as text. With two rooms of the same id the later room's triggers
// overwrite the earlier ones, and no rooms give an empty object.
AddApplication Triggers(const std::vector<quorvel::Room>& rooms) {
  AddApplication app;
  app.ID = kTriggersAppId;
  app.Config = Json::object();
  for (const auto& r : rooms) app.Config[IdText(r.ID)] = r.Param.Triggers;
  app.Services = MorvexServices();
  return app;
}

// Assigns only the AddApplication part; the Edit types declare no fields of their own, so nothing
// else needs setting.
template <class Out>
Out Edit(AddApplication a) {
  Out out;
  static_cast<AddApplication&>(out) = std::move(a);
  return out;
}

AddDevice Device(const quorvel::Device& d, std::string_view origin) {
  AddDevice in;
  in.ID = IdText(d.ID);
  in.Address = d.Zelk.Address;
  in.AdapterService = d.Zelk.Adapter;
  in.AdapterResource = d.Zelk.AdapterResource;
  in.AdapterAddress = d.Zelk.AdapterAddress;
  in.Group = d.Zelk.Group;
  in.Name = d.Client.Name;
  in.Model = d.Model;
  in.ModelAlias = d.ModelAlias;
  in.LocationRef = locationFromDevice(d);
  in.Origin = std::string(origin);
  in.Services = convertQuorvelDeviceServices(d.Service);
  if (d.ThingID) in.ThingRef = ThingRefInput{IdText(*d.ThingID)};
  in.Type = d.Type;

  // If the device has no services or its first service address does not parse, the record keeps
  // its own values, with no underscore cut and no "zw" rename.
  auto addr = extractZelkAddress(d);
  if (!addr) return in;
  FillIfEmpty(in.Address, addr->ServiceAddress);
  // AdapterService and AdapterResource both fall back to the same ResourceName.
  FillIfEmpty(in.AdapterService, addr->ResourceName);
  FillIfEmpty(in.AdapterResource, addr->ResourceName);
  FillIfEmpty(in.AdapterAddress, addr->ResourceAddress);
  // Address always holds a value here, because FillIfEmpty has just set it if it was absent.
  CutAtUnderscore(*in.Address);
  if (*in.AdapterService == "zw") in.AdapterService = "zwave-ad";
  return in;
}

// The area reference is set only when the room has an area. The heating desired and target values
// go into metadata under "heating".
AddLocation RoomLocation(const quorvel::Room& r, std::string_view origin) {
  AddLocation loc;
  loc.ID = IdText(r.ID);
  loc.Name = r.Client.Name;
  loc.Type = kLocationRoom;
  loc.SubType = r.Type;
  if (r.Area) loc.LocationRef = LocationRefInput{kLocationArea, IdText(*r.Area)};
  loc.Origin = std::string(origin);
  loc.Metadata = Json::object();
  loc.Metadata["heating"] = Json::object();
  loc.Metadata["heating"]["desired"] = r.Param.Heating.Desired;
  loc.Metadata["heating"]["target"] = r.Param.Heating.Target;
  return loc;
}

// An area gets no parent reference, no services (null) and no metadata (null).
AddLocation AreaLocation(const quorvel::Area& a, std::string_view origin) {
  AddLocation loc;
  loc.ID = IdText(a.ID);
  loc.Name = a.Name;
  loc.Type = kLocationArea;
  loc.SubType = a.Type;
  loc.Origin = std::string(origin);
  return loc;
}

// For an add, Props that are not an object become {}; an edit passes Props through as they are, so
// null stays null. Services is set to an empty list, so a thing always sends []. The location is
// always a room reference built from RoomID.
AddThing Thing(const quorvel::Thing& t, bool forAdd) {
  AddThing in;
  in.ID = IdText(t.ID);
  in.Name = t.Name;
  in.Address = t.Zelk.Address;
  in.AdapterService = t.Zelk.AdapterService;
  in.AdapterResource = t.Zelk.AdapterResource;
  in.AdapterAddress = t.Zelk.AdapterAddress;
  if (forAdd) {
    in.Properties = t.Props.is_object() ? t.Props : Json::object();
  } else {
    in.Properties = t.Props;
  }
  in.LocationRef = LocationRefInput{kLocationRoom, IdText(t.RoomID)};
  in.Services = std::vector<ServiceInput>{};

  auto parsed = parseThingAddress(t.Address);
  // A thing address that fails to parse leaves the record's own values and skips the "zw" rename.
  if (!parsed) return in;
  FillIfEmpty(in.Address, parsed->ServiceAddress);
  FillIfEmpty(in.AdapterAddress, parsed->ResourceAddress);
  FillIfEmpty(in.AdapterResource, parsed->ResourceName);
  FillIfEmpty(in.AdapterService, parsed->ResourceName);
  if (*in.AdapterService == "zw") in.AdapterService = "zwave-ad";
  return in;
}

// Empty pieces are kept: "a//b" gives "a", "", "b", and "" gives one empty piece. The views point
// into s, so s must outlive the result.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t p = s.find(sep, start);
    if (p == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, p - start));
    start = p + 1;
  }
}

}  // namespace

const ServiceInput& morvexServiceInput() {
  static const ServiceInput in{
      .Name = "morvex",
      .Address = "pt:j1/mt:cmd/rt:app/rn:morvex/ad:1",
      .Enabled = true,
      .Props = Json::object(),
      .Interfaces = {"cmd.pd7.request", "evt.pd7.notify", "evt.pd7.response"},
      .Metadata = nullptr,
  };
  return in;
}

AddApplication PrepareAddApplicationForModes(const std::vector<quorvel::Mode>& modes) {
  return App(kModesAppId, "modes", modes);
}
EditApplication PrepareEditApplicationForModes(const std::vector<quorvel::Mode>& modes) {
  return Edit<EditApplication>(PrepareAddApplicationForModes(modes));
}
AddApplication PrepareAddApplicationForShortcuts(const std::vector<quorvel::Shortcut>& list) {
  return App(kShortcutsAppId, "shortcuts", list);
}
EditApplication PrepareEditApplicationForShortcuts(const std::vector<quorvel::Shortcut>& list) {
  return Edit<EditApplication>(PrepareAddApplicationForShortcuts(list));
}
AddApplication PrepareAddApplicationForTimers(const std::vector<quorvel::Timer>& timers) {
  return App(kTimersAppId, "timers", timers);
}
EditApplication PrepareEditApplicationForTimers(const std::vector<quorvel::Timer>& timers) {
  return Edit<EditApplication>(PrepareAddApplicationForTimers(timers));
}
AddApplication PrepareAddApplicationForTriggers(const std::vector<quorvel::Room>& rooms) {
  return Triggers(rooms);
}
EditApplication PrepareEditApplicationForTriggers(const std::vector<quorvel::Room>& rooms) {
  return Edit<EditApplication>(Triggers(rooms));
}

AddDevice PrepareAddDeviceInput(const quorvel::Device& d, std::string_view origin) {
  return Device(d, origin);
}
EditDevice PrepareEditDeviceInput(const quorvel::Device& d, std::string_view origin) {
  EditDevice out;
  static_cast<AddDevice&>(out) = Device(d, origin);
  return out;
}
AddLocation PrepareAddLocationInputFromRoom(const quorvel::Room& r, std::string_view origin) {
  return RoomLocation(r, origin);
}
EditLocation PrepareEditLocationInputFromRoom(const quorvel::Room& r, std::string_view origin) {
  EditLocation out;
  static_cast<AddLocation&>(out) = RoomLocation(r, origin);
  return out;
}
AddLocation PrepareAddLocationFromArea(const quorvel::Area& a, std::string_view origin) {
  return AreaLocation(a, origin);
}
EditLocation PrepareEditLocationFromArea(const quorvel::Area& a, std::string_view origin) {
  EditLocation out;
  static_cast<AddLocation&>(out) = AreaLocation(a, origin);
  return out;
}
AddThing PrepareAddThingInput(const quorvel::Thing& t) {
  return Thing(t, true);
}
EditThing PrepareEditThingInput(const quorvel::Thing& t) {
  EditThing out;
  static_cast<AddThing&>(out) = Thing(t, false);
  return out;
}

// An absent interface list becomes [], and metadata is always null.
std::vector<ServiceInput> convertQuorvelDeviceServices(
    const std::map<std::string, quorvel::Service>& services) {
  // std::map walks its keys in byte order already.
  std::vector<ServiceInput> out;
  out.reserve(services.size());
  for (const auto& [name, svc] : services) {
    out.push_back(ServiceInput{
        .Name = name,
        .Address = svc.Addr,
        .Enabled = svc.Enabled,
        .Props = svc.Props,
        .Interfaces = svc.Interfaces.value_or(std::vector<std::string>{}),
        .Metadata = nullptr,
    });
  }
  return out;
}

std::optional<LocationRefInput> locationFromDevice(const quorvel::Device& d) {
  if (!d.Room) return std::nullopt;
  return LocationRefInput{kLocationRoom, IdText(*d.Room)};
}

// Takes the first service in the map's key order, so with several services the smallest name
// decides the address. An empty map is a failure.
Result<zelk::Address> extractZelkAddress(const quorvel::Device& d) {
  if (d.Service.empty()) return Fail("no service found");
  return zelk::NewAddressFromString(d.Service.begin()->second.Addr);
}

// One leading slash is dropped and at least three pieces are required. Every piece must contain a
// colon, so a trailing slash, which yields an empty piece, fails. The first "ad" sets
// ResourceAddress and each later "ad" overwrites ServiceAddress, and anything after a second colon
// is ignored. For example, "rt:dev/rn:zw/ad:1/sv:meter/ad:12_1" gives ResourceName "zw",
// ResourceAddress "1" and ServiceAddress "12".
Result<ThingAddress> parseThingAddress(std::string_view address) {
  std::string_view text = address;
  if (text.starts_with('/')) text.remove_prefix(1);
  auto pieces = Split(text, '/');
  if (pieces.size() < 3) {
    return Fail(fmt::format(
        "invalid address format: expected 3 pieces after splitting by /, got {} instead, thing "
        "address [{}]",
        pieces.size(), address));
  }
  ThingAddress out;
  for (auto piece : pieces) {
    auto parts = Split(piece, ':');
    if (parts.size() < 2) {
      return Fail(fmt::format(
          "invalid address format: expected 2 pieces after splitting by colon, got {} instead, "
          "block: [{}]",
          parts.size(), piece));
    }
    if (parts[0] == "ad") {
      if (out.ResourceAddress.empty()) {
        out.ResourceAddress = parts[1];
      } else {
        out.ServiceAddress = parts[1];
      }
    } else if (parts[0] == "rn") {
      out.ResourceName = parts[1];
    } else {
      // Levels such as rt: and sv: are normal in a thing address: worth a debug line only.
      spdlog::debug("Invalid input");
    }
  }
  // Only ServiceAddress is cut at the underscore; ResourceAddress keeps its full text.
  CutAtUnderscore(out.ServiceAddress);
  return out;
}

}  // namespace corvane::tarsel::processor
