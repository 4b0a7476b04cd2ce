// Route lookup on the exchange's hot path: the cloud topic for a local topic (and back) over the
// built-in tables, the way the exchange does it for every forwarded message.
// Run: build with -DCORVANE_BENCH=ON, then build/bench/route_bench.

#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>

#include <string>
#include <vector>

#include "app/routes.hpp"
#include "msgex/route_registry.hpp"

namespace corvane::msgex {
namespace {

void Configure(RouteRegistry& reg, std::vector<app::Route> table) {
  for (auto& r : table) (void)app::ConfigureSingleRoute(r, "site-bench-1", "hub-bench-1");
  reg.ReplaceRoutes(std::move(table));
}

struct Case {
  const char* name;
  std::vector<app::Route> (*table)();
  std::string topic;
  bool up;
};

// Topics chosen so that a late route matches (most filters are tried) or none does.
const Case kCases[] = {
    {"SduDeviceEventUp", app::GetSDUSiteDefaultRoutes,
     "pt:j1/mt:evt/rt:dev/rn:zigbee/ad:1/sv:alarm_fire/ad:5_0", true},
    {"MduGasAlarmUp", app::GetMduSiteDefaultRoutes,
     "pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:alarm_gas/ad:12_0", true},
    {"SduUnroutedUp", app::GetSDUSiteDefaultRoutes, "pt:j1/mt:evt/rt:app/rn:unknown_app/ad:1",
     true},
    {"SduDeviceCommandDown", app::GetSDUSiteDefaultRoutes,
     "site-bench-1/pt:j1/mt:cmd/rt:dev/rn:zigbee/ad:1/sv:out_bin_switch/ad:2_0", false},
};

void BM_RouteLookup(benchmark::State& state, const Case& c) {
  RouteRegistry reg;
  Configure(reg, c.table());
  for (auto _ : state) {
    std::string out = c.up ? reg.getRemoteTopic(c.topic) : reg.getLocalTopic(c.topic);
    benchmark::DoNotOptimize(out);
  }
  state.counters["routes"] = static_cast<double>(reg.Routes()->size());
}

int Register() {
  // Configuring a table logs every route; that is not what is measured.
  spdlog::set_level(spdlog::level::off);
  for (const auto& c : kCases)
    benchmark::RegisterBenchmark((std::string("BM_RouteLookup/") + c.name).c_str(),
                                 [&c](benchmark::State& s) { BM_RouteLookup(s, c); });
  return 0;
}
[[maybe_unused]] const int kRegistered = Register();

}  // namespace
}  // namespace corvane::msgex

BENCHMARK_MAIN();
