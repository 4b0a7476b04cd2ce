#pragma once
// Builds the cloud site service's inputs from the core service's site records. Pure functions:
// they read only their arguments and never fail; an address that does not parse leaves the
// fields it would have filled as the site record gives them.
// Thread-safety: free functions.

#include <string>
#include <string_view>
#include <vector>

#include "quorvel/site.hpp"
#include "tarsel/model.hpp"
#include "utils/error.hpp"
#include "zelk/address.hpp"

namespace corvane::tarsel::processor {

inline constexpr const char* kModesAppId = "morv-modes";
inline constexpr const char* kShortcutsAppId = "morv-shortcuts";
inline constexpr const char* kTimersAppId = "morv-timers";
inline constexpr const char* kTriggersAppId = "morv-triggers";
inline constexpr const char* kFireAlarmAppId = "morv-fire-alarm-services";

// The one service input that names the core service, shared by every application.
const ServiceInput& morvexServiceInput();

AddApplication PrepareAddApplicationForModes(const std::vector<quorvel::Mode>& modes);
EditApplication PrepareEditApplicationForModes(const std::vector<quorvel::Mode>& modes);
AddApplication PrepareAddApplicationForShortcuts(const std::vector<quorvel::Shortcut>& list);
EditApplication PrepareEditApplicationForShortcuts(const std::vector<quorvel::Shortcut>& list);
AddApplication PrepareAddApplicationForTimers(const std::vector<quorvel::Timer>& timers);
EditApplication PrepareEditApplicationForTimers(const std::vector<quorvel::Timer>& timers);
AddApplication PrepareAddApplicationForTriggers(const std::vector<quorvel::Room>& rooms);
EditApplication PrepareEditApplicationForTriggers(const std::vector<quorvel::Room>& rooms);

AddDevice PrepareAddDeviceInput(const quorvel::Device& d, std::string_view origin);
EditDevice PrepareEditDeviceInput(const quorvel::Device& d, std::string_view origin);
AddLocation PrepareAddLocationInputFromRoom(const quorvel::Room& r, std::string_view origin);
EditLocation PrepareEditLocationInputFromRoom(const quorvel::Room& r, std::string_view origin);
AddLocation PrepareAddLocationFromArea(const quorvel::Area& a, std::string_view origin);
EditLocation PrepareEditLocationFromArea(const quorvel::Area& a, std::string_view origin);
AddThing PrepareAddThingInput(const quorvel::Thing& t);
EditThing PrepareEditThingInput(const quorvel::Thing& t);

// Supporting pieces, exposed for their own tests.
std::vector<ServiceInput> convertQuorvelDeviceServices(
    const std::map<std::string, quorvel::Service>& services);
std::optional<LocationRefInput> locationFromDevice(const quorvel::Device& d);
// The parsed "addr" of the first service of the device ("no service found" without one).
Result<zelk::Address> extractZelkAddress(const quorvel::Device& d);

struct ThingAddress {
  std::string ServiceAddress;
  std::string ResourceAddress;
  std::string ResourceName;
};
// "/rt:dev/rn:zw/ad:3/sv:sensor/ad:7_1" -> service address 7, resource address 3, name "zw".
Result<ThingAddress> parseThingAddress(std::string_view address);

}  // namespace corvane::tarsel::processor
