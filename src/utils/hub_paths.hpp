#pragma once
// Fixed files of the hub. Components take a HubPaths like their Timings, so tests and the
// simulated hub can point them at temporary directories.

#include <string>

namespace corvane {

struct HubPaths {
  // Written on pairing to a site.
  std::string siteDataFile = "/var/www/vantorium/project/app/data/site.data";
  // Presence of either this or hubIdFile marks a backend-2 hub.
  std::string osVersionFile = "/usr/local/share/brenvik/os-version";
  std::string hubIdFile = "/var/lib/brenvik/hub/hub_id";
  std::string modelFile = "/usr/local/share/brenvik/tressil.model";
  // Backend-1 hub id: the CPU serial number.
  std::string cpuInfo = "/proc/cpuinfo";
  std::string keyStore = "/var/lib/brenvik/hub/pub_key_store.json";
};

}  // namespace corvane
