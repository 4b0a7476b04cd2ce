/*
 * Converts bus topics to and from the Address record. NewAddressFromString splits the topic on
 * '/', takes a bare first level as the global prefix and assigns key:value levels by key. The
 * first "ad" goes to the resource and any "ad" read once a non-empty "sv" has been seen goes to
 * the service. Serialize writes the levels back through Level in a fixed order chosen by
 * ResourceType, then puts the global prefix in front.
 */
#include "zelk/address.hpp"

namespace corvane::zelk {
namespace {

constexpr std::string_view kBadAddress = "Incorrectly formatted address";

void Level(std::string& out, std::string_view key, std::string_view value) {
  // Levels are joined by '/', with none before the first one.
  if (!out.empty()) out.push_back('/');
  // Wildcards stand alone so the topic stays a valid MQTT filter.
  if (value == "+" || value == "#") {
    out.append(value);
    return;
  }
  out.append(key);
  out.push_back(':');
  out.append(value);
}

}  // namespace

Result<Address> NewAddressFromString(std::string_view topic) {
  Address a;
  size_t start = 0;
  bool first = true;
  while (true) {
    size_t slash = topic.find('/', start);
    std::string_view level = topic.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    size_t colon = level.find(':');
    if (colon == std::string_view::npos) {
      // Only the first level may lack a colon.
      if (!first) return Fail(std::string(kBadAddress));
      a.GlobalPrefix = level;
    } else {
      if (level.find(':', colon + 1) != std::string_view::npos) {
        return Fail(std::string(kBadAddress));
      }
      std::string_view key = level.substr(0, colon);
      std::string_view value = level.substr(colon + 1);
      // Unknown keys are skipped without error, and a repeated key overwrites the earlier value.
      if (key == "pt") {
        a.PayloadType = value;
      } else if (key == "mt") {
        a.MsgType = value;
      } else if (key == "rt") {
        a.ResourceType = value;
      } else if (key == "rn") {
        a.ResourceName = value;
      } else if (key == "sv") {
        a.ServiceName = value;
      } else if (key == "ad") {
        (a.ServiceName.empty() ? a.ResourceAddress : a.ServiceAddress) = value;
      }
    }
    first = false;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return a;
}

std::string Address::Serialize() {
  if (PayloadType.empty()) PayloadType = "j1";
  std::string out;
  // A ResourceType matching none of these branches writes no levels, so the result is empty or
  // just the prefix followed by "/".
  if (ResourceType == "app" || ResourceType == "ad" || ResourceType == "cloud") {
    Level(out, "pt", PayloadType);
    Level(out, "mt", MsgType);
    Level(out, "rt", ResourceType);
    Level(out, "rn", ResourceName);
    Level(out, "ad", ResourceAddress);
  } else if (ResourceType == "dev") {
    Level(out, "pt", PayloadType);
    Level(out, "mt", MsgType);
    Level(out, "rt", ResourceType);
    Level(out, "rn", ResourceName);
    Level(out, "ad", ResourceAddress);
    Level(out, "sv", ServiceName);
    Level(out, "ad", ServiceAddress);
  } else if (ResourceType == "discovery") {
    Level(out, "pt", PayloadType);
    Level(out, "mt", MsgType);
    Level(out, "rt", ResourceType);
  }
  // With no prefix, the topic starts directly with the pt level.
  if (GlobalPrefix.empty()) return out;
  return GlobalPrefix + "/" + out;
}

}  // namespace corvane::zelk
