/*
 * Gives each site record a constexpr JsonFields table, found through record::Tag, that lists its
 * JSON keys in write order with per-key flags and, for three fields, custom reader or writer
 * functions. utils/record walks these same tables to decode and to encode. Renaming a key or
 * moving a Field here therefore changes both what is read and the order things are written. The
 * flags set per key, such as kOmitEmpty, kObject and kNullWhenEmpty, are what realise the "omitted
 * when empty" and "empty writes null" notes on the members in site.hpp.
 */
#pragma once
// The field lists of the site's records, in the order the core service writes them; they drive
// both the reading and the writing of each record (utils/record).
// Included by quorvel/site.hpp after the records it describes.
// Thread-safety: constant tables.

#include <string>

#include "utils/record.hpp"

namespace corvane::quorvel {

namespace fields {
// An action map's values are objects (or null), whatever they hold.
Status ReadActionMap(const Json& v, IdMap& out, const record::Where& at);
// The house time stays the text the core service sent, once it parses; empty is written as
// the zero time.
Status ReadHouseTime(const Json& v, std::string& out, const record::Where& at);
// Writer for House::Time, passed as the fifth Field argument below; the two action maps pass
// nullptr in that slot and so get no custom writer.
OJson WriteHouseTime(const std::string& t);
}  // namespace fields

// Keys keep the core service's snake_case spelling, so adapter_resource and adapter_address differ
// from the member names they fill.
constexpr auto JsonFields(record::Tag<Zelk>) {
  return record::Describe("Zelk", record::Field("adapter", &Zelk::Adapter),
                          record::Field("address", &Zelk::Address),
                          record::Field("adapter_resource", &Zelk::AdapterResource),
                          record::Field("adapter_address", &Zelk::AdapterAddress),
                          record::Field("group", &Zelk::Group));
}

// kOmitEmpty on both optional members is what keeps an absent name or openStateType out of the
// written JSON, as site.hpp describes.
constexpr auto JsonFields(record::Tag<Client>) {
  return record::Describe(
      "Client", record::Field("name", &Client::Name, record::kOmitEmpty),
      record::Field("openStateType", &Client::OpenStateType, record::kOmitEmpty));
}

// addr and enabled are dropped when empty or false, while intf is written as its optional stands.
// props carries kObject, as every AnyMap member in these tables does; plain Json members such as
// the room's lighting or house learning carry no flag.
constexpr auto JsonFields(record::Tag<Service>) {
  return record::Describe("Service", record::Field("addr", &Service::Addr, record::kOmitEmpty),
                          record::Field("enabled", &Service::Enabled, record::kOmitEmpty),
                          record::Field("intf", &Service::Interfaces),
                          record::Field("props", &Service::Props, record::kObject));
}

// services is the only field in these tables with kNullWhenEmpty, which is how an empty service
// map comes to be written as null, as the header notes. param, changes and type are AnyMap and so
// are flagged kObject.
constexpr auto JsonFields(record::Tag<Device>) {
  using D = Device;
  return record::Describe(
      "Device", record::Field("zelk", &D::Zelk), record::Field("client", &D::Client),
      record::Field("functionality", &D::Functionality),
      record::Field("services", &D::Service, record::kNullWhenEmpty), record::Field("id", &D::ID),
      record::Field("lrn", &D::Lrn), record::Field("model", &D::Model),
      record::Field("modelAlias", &D::ModelAlias),
      record::Field("param", &D::Param, record::kObject), record::Field("problem", &D::Problem),
      record::Field("room", &D::Room), record::Field("changes", &D::Changes, record::kObject),
      record::Field("thing", &D::ThingID), record::Field("type", &D::Type, record::kObject));
}

constexpr auto JsonFields(record::Tag<ThingZelk>) {
  using Z = ThingZelk;
  return record::Describe("ThingZelk", record::Field("address", &Z::Address),
                          record::Field("adapter_service", &Z::AdapterService),
                          record::Field("adapter_resource", &Z::AdapterResource),
                          record::Field("adapter_address", &Z::AdapterAddress));
}

// The flags on props combine with |, so props is both treated as an object and left out when
// empty; devices is left out when its vector is empty.
constexpr auto JsonFields(record::Tag<Thing>) {
  using T = Thing;
  return record::Describe("Thing", record::Field("id", &T::ID), record::Field("zelk", &T::Zelk),
                          record::Field("addr", &T::Address), record::Field("name", &T::Name),
                          record::Field("devices", &T::Devices, record::kOmitEmpty),
                          record::Field("props", &T::Props, record::kObject | record::kOmitEmpty),
                          record::Field("room", &T::RoomID));
}

constexpr auto JsonFields(record::Tag<RoomHeating>) {
  using H = RoomHeating;
  return record::Describe(
      "RoomHeating", record::Field("desired", &H::Desired), record::Field("target", &H::Target),
      record::Field("thermostat", &H::Thermostat), record::Field("actuator", &H::Actuator),
      record::Field("power", &H::Power));
}

// Only heating is a typed record here; lighting, security, shading and triggers are plain Json
// with no kObject, unlike the AnyMap fields elsewhere.
constexpr auto JsonFields(record::Tag<RoomParams>) {
  using P = RoomParams;
  return record::Describe(
      "RoomParams", record::Field("heating", &P::Heating), record::Field("lighting", &P::Lighting),
      record::Field("security", &P::Security), record::Field("sensors", &P::Sensors),
      record::Field("shading", &P::Shading), record::Field("triggers", &P::Triggers));
}

constexpr auto JsonFields(record::Tag<Room>) {
  using R = Room;
  return record::Describe("Room", record::Field("alias", &R::Alias), record::Field("id", &R::ID),
                          record::Field("param", &R::Param), record::Field("client", &R::Client),
                          record::Field("type", &R::Type), record::Field("area", &R::Area),
                          record::Field("outside", &R::Outside));
}

constexpr auto JsonFields(record::Tag<AreaProps>) {
  return record::Describe("AreaProps", record::Field("hNumber", &AreaProps::HNumber),
                          record::Field("transNr", &AreaProps::TransNr));
}

constexpr auto JsonFields(record::Tag<Area>) {
  return record::Describe("Area", record::Field("id", &Area::ID),
                          record::Field("name", &Area::Name), record::Field("type", &Area::Type),
                          record::Field("props", &Area::Props));
}

// Both maps are read through ReadActionMap with no flags and no custom writer, so writing IdMap is
// left to utils/record; per site.hpp, that writes decimal keys.
constexpr auto JsonFields(record::Tag<ShortcutAction>) {
  using A = ShortcutAction;
  return record::Describe("ShortcutAction",
                          record::Field("device", &A::Device, 0, fields::ReadActionMap, nullptr),
                          record::Field("room", &A::Room, 0, fields::ReadActionMap, nullptr));
}

constexpr auto JsonFields(record::Tag<Shortcut>) {
  return record::Describe("Shortcut", record::Field("id", &Shortcut::ID),
                          record::Field("client", &Shortcut::Client),
                          record::Field("action", &Shortcut::Action));
}

constexpr auto JsonFields(record::Tag<ModeAction>) {
  return record::Describe("ModeAction",
                          record::Field("device", &ModeAction::Device, record::kObject),
                          record::Field("room", &ModeAction::Room, record::kObject));
}

constexpr auto JsonFields(record::Tag<Mode>) {
  return record::Describe("Mode", record::Field("id", &Mode::Id),
                          record::Field("action", &Mode::Action));
}

// These keys are capitalised, unlike the other records apart from Timer's own Action key. Action
// reuses ShortcutAction's table, including its ReadActionMap readers.
constexpr auto JsonFields(record::Tag<TimerAction>) {
  using A = TimerAction;
  return record::Describe("TimerAction", record::Field("Type", &A::Type),
                          record::Field("Shortcut", &A::Shortcut), record::Field("Mode", &A::Mode),
                          record::Field("Action", &A::Action));
}

// Action is listed under the capitalised key and first in order; time is an AnyMap and so is
// flagged kObject.
constexpr auto JsonFields(record::Tag<Timer>) {
  using T = Timer;
  return record::Describe(
      "Timer", record::Field("Action", &T::Action), record::Field("client", &T::Client),
      record::Field("enabled", &T::Enabled), record::Field("time", &T::Time, record::kObject),
      record::Field("id", &T::ID));
}

// time is the one field with both a custom reader and a custom writer. Its text therefore
// round-trips as sent once it parses, and an empty Time is written as the zero time rather than
// dropped.
constexpr auto JsonFields(record::Tag<House>) {
  return record::Describe(
      "House", record::Field("learning", &House::Learning), record::Field("mode", &House::Mode),
      record::Field("time", &House::Time, 0, fields::ReadHouseTime, fields::WriteHouseTime));
}

constexpr auto JsonFields(record::Tag<HubMode>) {
  return record::Describe("HubMode", record::Field("current", &HubMode::Current),
                          record::Field("prev", &HubMode::Previous));
}

constexpr auto JsonFields(record::Tag<Hub>) {
  return record::Describe("Hub", record::Field("mode", &Hub::Mode));
}

constexpr auto JsonFields(record::Tag<MorvServices>) {
  return record::Describe("MorvServices",
                          record::Field("fireAlarm", &MorvServices::FireAlarm, record::kObject));
}

// Every key here except service carries kOmitEmpty. The list keys are singular (device, thing,
// room, area, shortcut, mode, timer) even though each holds a vector.
constexpr auto JsonFields(record::Tag<Site>) {
  using S = Site;
  return record::Describe("Site", record::Field("id", &S::ID, record::kOmitEmpty),
                          record::Field("device", &S::Devices, record::kOmitEmpty),
                          record::Field("thing", &S::Things, record::kOmitEmpty),
                          record::Field("room", &S::Rooms, record::kOmitEmpty),
                          record::Field("house", &S::House, record::kOmitEmpty),
                          record::Field("hub", &S::Hub, record::kOmitEmpty),
                          record::Field("area", &S::Areas, record::kOmitEmpty),
                          record::Field("shortcut", &S::Shortcuts, record::kOmitEmpty),
                          record::Field("service", &S::Services),
                          record::Field("mode", &S::Modes, record::kOmitEmpty),
                          record::Field("timer", &S::Timers, record::kOmitEmpty),
                          record::Field("problem", &S::Problem, record::kOmitEmpty));
}

}  // namespace corvane::quorvel
