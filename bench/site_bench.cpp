// Site structure: reading a full core-service answer and converting the whole site to cloud
// inputs (what a full sync spends in our code before it waits on HTTP), and the device index a
// forwarded device message is enriched from. The "allocs" counter is heap allocations per
// iteration.
// Site: 300 devices (3 services each), 100 things, 40 rooms with triggers, 10 areas, shortcuts,
// modes and timers.

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "quorvel/device_index.hpp"
#include "quorvel/envelope.hpp"
#include "tarsel/processor/convert.hpp"
#include "utils/shared_snapshot.hpp"
#include "zelk/json_write.hpp"

namespace {

// Benchmarks that build one large synthetic core-service answer, parse it into a quorvel::Site,
// convert every part of that site into encoded cloud inputs, and look up service addresses through
// a DeviceIndex or by walking the site. BigAnswer produces the JSON text and Answer caches it, so
// every benchmark parses the same string. ReadSite turns that string into a Site, and ConvertAll
// and the index benchmarks work from that Site. The replaced global operator new adds one to
// gAllocs for each heap allocation. CountAllocs turns the difference between two readings of
// gAllocs into a per-iteration "allocs" counter.
std::atomic<uint64_t> gAllocs{0};

}  // namespace

// Counting replacements of the global allocation functions, as in codec_bench.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t n) {
  // Relaxed ordering is enough because the counter is only read as a running total and orders no
  // other memory.
  gAllocs.fetch_add(1, std::memory_order_relaxed);
  // std::malloc(0) may return null, so a zero size is raised to 1. A null pointer then only ever
  // means failure, which becomes std::bad_alloc.
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// The operator new above allocates with malloc, so these deletes free with std::free. The sized
// form ignores the size it is given.
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, size_t) noexcept {
  std::free(p);
}
#pragma GCC diagnostic pop

namespace {

using nlohmann::json;
using namespace corvane;

// Cross-references are all derived from loop counters. Room r belongs to area (r % 10) + 1, so
// room 10 maps to area 1 and room 9 to area 10. Room r's presence trigger names devices r and r +
// 1, so room 40 names device 41.
std::string BigAnswer() {
  json devices = json::array(), things = json::array(), rooms = json::array(),
       areas = json::array();
  for (int a = 1; a <= 10; ++a) {
    areas.push_back({{"id", a},
                     {"name", "Area " + std::to_string(a)},
                     {"type", "floor"},
                     {"props", {{"hNumber", ""}, {"transNr", ""}}}});
  }
  for (int r = 1; r <= 40; ++r) {
    rooms.push_back(
        {{"id", r},
         {"alias", "Room " + std::to_string(r)},
         {"client", {{"name", "Room " + std::to_string(r)}}},
         {"type", "bedroom"},
         {"area", (r % 10) + 1},
         {"outside", false},
         {"param",
          {{"heating",
            {{"desired", 21.5},
             {"target", 20},
             {"thermostat", true},
             {"actuator", false},
             {"power", "comfort"}}},
           {"lighting", {{"brightness", 80}}},
           {"sensors", {"temperature", "presence"}},
           {"triggers", {{"presence", {{"enabled", true}, {"devices", {r, r + 1}}}}}}}}});
  }
  for (int t = 1; t <= 100; ++t) {
    // The node is t + 4, so thing 1 gets "/rt:dev/rn:zw/ad:1/ad:5" and zelk address "5". Its
    // device ids are t*3 to t*3+2.
    std::string node = std::to_string(t + 4);
    things.push_back({{"id", t},
                      {"name", "Thing " + std::to_string(t)},
                      {"addr", "/rt:dev/rn:zw/ad:1/ad:" + node},
                      {"room", (t % 40) + 1},
                      {"zelk",
                       {{"address", node},
                        {"adapter_service", "zw"},
                        {"adapter_resource", "zw"},
                        {"adapter_address", "1"}}},
                      {"devices", {t * 3, t * 3 + 1, t * 3 + 2}},
                      {"props", {{"vendor", "Acme"}}}});
  }
  const char* kinds[] = {"out_bin_switch", "meter_elec", "sensor_temp"};
  // Device d has three services, each addressed "/rt:dev/rn:zw/ad:1/sv:<kind>/ad:<d>_0", so the
  // 300 devices give 900 distinct service addresses. Device 300 lands in room (300 % 40) + 1 = 21
  // and thing (300 % 100) + 1 = 1.
  for (int d = 1; d <= 300; ++d) {
    json svcs = json::object();
    for (const char* k : kinds) {
      svcs[k] = {
          {"addr", std::string("/rt:dev/rn:zw/ad:1/sv:") + k + "/ad:" + std::to_string(d) + "_0"},
          {"enabled", true},
          {"intf", {"cmd.binary.set", "evt.binary.report"}},
          {"props", {{"sup_units", {"W", "kWh"}}}}};
    }
    devices.push_back({{"id", d},
                       {"client", {{"name", "Device " + std::to_string(d)}}},
                       {"zelk", {{"adapter", ""}, {"address", ""}, {"group", "ch_0"}}},
                       {"functionality", "lighting"},
                       {"services", svcs},
                       {"lrn", false},
                       {"model", "model-x"},
                       {"modelAlias", "Model X"},
                       {"param", {{"power", "on"}}},
                       {"problem", false},
                       {"room", (d % 40) + 1},
                       {"changes", json::object()},
                       {"thing", (d % 100) + 1},
                       {"type", {{"type", "appliance"}}}});
  }
  json shortcuts = json::array(), modes = json::array(), timers = json::array();
  // Shortcut s acts on the device whose id, written as a string key, equals s.
  for (int s = 1; s <= 10; ++s) {
    shortcuts.push_back({{"id", s},
                         {"client", {{"name", "S"}}},
                         {"action", {{"device", {{std::to_string(s), {{"power", "off"}}}}}}}});
    timers.push_back({{"id", s},
                      {"enabled", true},
                      {"time", {{"cron", "0 7 * * *"}}},
                      {"Action", {{"Type", "shortcut"}, {"Shortcut", s}, {"Mode", ""}}}});
  }
  for (const char* m : {"home", "away", "sleep", "vacation"}) {
    modes.push_back({{"id", m}, {"action", {{"device", {{"3", {{"power", "off"}}}}}}}});
  }
  json val = {{"cmd", "get"},
              {"success", true},
              {"param",
               {{"device", devices},
                {"thing", things},
                {"room", rooms},
                {"area", areas},
                {"shortcut", shortcuts},
                {"mode", modes},
                {"timer", timers},
                {"house", {{"mode", "home"}, {"time", "2026-11-02T18:04:05+01:00"}}}}}};
  return val.dump();
}

// The function-local static builds the text once, on the first call. Every later call returns that
// same string.
const std::string& Answer() {
  static const std::string a = BigAnswer();
  return a;
}

quorvel::Site ReadSite() {
  // Both the parse into a Response and the conversion to a Site run on each call, so
  // BM_SiteFromResponse times both.
  auto resp = quorvel::ReadRecordText<quorvel::Response>(Answer());
  return quorvel::SiteFromResponse(resp.value());
}

// The sum of serialised sizes makes the result depend on every converted input, which keeps the
// work from being optimised away. Per call this is 300 device, 100 thing, 40 room and 10 area
// conversions, plus one application each for modes, shortcuts, timers and room triggers.
size_t ConvertAll(const quorvel::Site& s) {
  namespace p = tarsel::processor;
  size_t bytes = 0;
  auto add = [&](const tarsel::OJson& j) { bytes += zelk::ToJson(j).value().size(); };
  for (const auto& d : s.Devices) add(tarsel::Encode(p::PrepareAddDeviceInput(d, "hub-1")));
  for (const auto& t : s.Things) add(tarsel::Encode(p::PrepareAddThingInput(t)));
  for (const auto& r : s.Rooms) add(tarsel::Encode(p::PrepareAddLocationInputFromRoom(r, "hub-1")));
  for (const auto& a : s.Areas) add(tarsel::Encode(p::PrepareAddLocationFromArea(a, "hub-1")));
  add(tarsel::Encode(p::PrepareAddApplicationForModes(s.Modes)));
  add(tarsel::Encode(p::PrepareAddApplicationForShortcuts(s.Shortcuts)));
  add(tarsel::Encode(p::PrepareAddApplicationForTimers(s.Timers)));
  add(tarsel::Encode(p::PrepareAddApplicationForTriggers(s.Rooms)));
  return bytes;
}

void BM_SiteFromResponse(benchmark::State& state) {
  for (auto _ : state) {
    auto s = ReadSite();
    benchmark::DoNotOptimize(s.Devices.data());
  }
  // Throughput is counted as bytes of answer text per iteration.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Answer().size()));
}
BENCHMARK(BM_SiteFromResponse)->Unit(benchmark::kMillisecond);

void BM_ConvertWholeSite(benchmark::State& state) {
  // The site is read once, before the loop, so only the conversion is timed.
  const auto site = ReadSite();
  for (auto _ : state) benchmark::DoNotOptimize(ConvertAll(site));
}
BENCHMARK(BM_ConvertWholeSite)->Unit(benchmark::kMillisecond);

void BM_ReadAndConvert(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(ConvertAll(ReadSite()));
}
BENCHMARK(BM_ReadAndConvert)->Unit(benchmark::kMillisecond);

// kAvgIterations divides the counted difference by the iteration count. The caller takes `before`
// after its setup, so setup allocations are left out.
void CountAllocs(benchmark::State& state, uint64_t before) {
  state.counters["allocs"] = benchmark::Counter(static_cast<double>(gAllocs.load() - before),
                                                benchmark::Counter::kAvgIterations);
}

// Every service address of the site, then as many that are not there.
std::vector<std::string> Addresses(const quorvel::Site& s) {
  std::vector<std::string> out;
  for (const auto& d : s.Devices) {
    for (const auto& [name, svc] : d.Service) out.push_back(svc.Addr);
  }
  // The bound n is fixed before appending, so only the original entries get a copy. With 900
  // addresses this yields 1800, and the copies end in "_09", e.g. "ad:7_09", which no device has.
  for (size_t i = 0, n = out.size(); i < n; ++i) out.push_back(out[i] + "9");
  return out;
}

// What every cache change costs: the index of the whole site.
void BM_DeviceIndexBuild(benchmark::State& state) {
  const auto site = ReadSite();
  // Taken after ReadSite, so only the index builds inside the loop are counted.
  const uint64_t before = gAllocs.load();
  for (auto _ : state) {
    quorvel::DeviceIndex index(site);
    benchmark::DoNotOptimize(index.size());
  }
  CountAllocs(state, before);
}
BENCHMARK(BM_DeviceIndexBuild)->Unit(benchmark::kMicrosecond);

// One look-up and the role of one service, as a device message's enrichment does; half of the
// addresses are unknown.
void BM_DeviceIndexLookup(benchmark::State& state) {
  const auto site = ReadSite();
  const quorvel::DeviceIndex index(site);
  const auto addrs = Addresses(site);
  size_t i = 0;
  const uint64_t before = gAllocs.load();
  for (auto _ : state) {
    std::string_view addr = addrs[i];
    // The index wraps to 0 at the end, so each pass visits all known addresses and then all
    // unknown ones.
    if (++i == addrs.size()) i = 0;
    const auto* d = index.Find(addr);
    benchmark::DoNotOptimize(d);
    // ThingRole runs only for addresses the index found.
    if (d != nullptr) benchmark::DoNotOptimize(d->ThingRole("meter_elec"));
  }
  CountAllocs(state, before);
}
BENCHMARK(BM_DeviceIndexLookup);

// Taking the published index, as the exchange does once per device message (uncontended), and
// the same through std::atomic<std::shared_ptr>, which SharedSnapshot stands in for.
void BM_SnapshotLoad(benchmark::State& state) {
  // The published index is default-constructed and holds no site, so only the cost of the load is
  // measured.
  SharedSnapshot<quorvel::DeviceIndex> published(std::make_shared<const quorvel::DeviceIndex>());
  for (auto _ : state) benchmark::DoNotOptimize(published.load());
}
BENCHMARK(BM_SnapshotLoad);

void BM_AtomicSharedPtrLoad(benchmark::State& state) {
  std::atomic<std::shared_ptr<const quorvel::DeviceIndex>> published(
      std::make_shared<const quorvel::DeviceIndex>());
  for (auto _ : state) benchmark::DoNotOptimize(published.load());
}
BENCHMARK(BM_AtomicSharedPtrLoad);

// The same look-ups as a walk through the site and a copy of the device found, which the
// enrichment did before the index (without the locks it took around them).
void BM_SiteWalkLookup(benchmark::State& state) {
  const auto site = ReadSite();
  const auto addrs = Addresses(site);
  size_t i = 0;
  const uint64_t before = gAllocs.load();
  for (auto _ : state) {
    const std::string& addr = addrs[i];
    if (++i == addrs.size()) i = 0;
    if (const quorvel::Device* d = site.GetDeviceByServiceAddress(addr)) {
      // The copy is kept inside the timed loop because the per-lookup copy is part of the cost
      // being compared.
      quorvel::Device copy = *d;
      benchmark::DoNotOptimize(copy.ID);
    }
  }
  CountAllocs(state, before);
}
BENCHMARK(BM_SiteWalkLookup);

}  // namespace

BENCHMARK_MAIN();
