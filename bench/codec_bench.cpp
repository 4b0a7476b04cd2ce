// Codec and routing hot paths: what every forwarded message costs on the hub.
// Run: build with -DCORVANE_BENCH=ON, then build/bench/codec_bench. The "allocs" counter is heap
// allocations per iteration.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "utils/host.hpp"
#include "zelk/address.hpp"
#include "zelk/compressor.hpp"
#include "zelk/message.hpp"

namespace {

// Running total of heap allocations made through the replaced operator new below. Benchmarks read
// it before and after their loop and report the difference, so only allocations made in between
// are counted.
std::atomic<uint64_t> gAllocs{0};

}  // namespace

// Counting replacements of the global allocation functions. GCC takes the free() in a replaced
// operator delete for a mismatch; it is the documented way to replace them.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t n) {
  // Relaxed ordering is enough because the counter is only ever read as a total and guards no
  // other data.
  gAllocs.fetch_add(1, std::memory_order_relaxed);
  // A zero-byte request asks malloc for 1 byte, so that new(0) returns a distinct non-null
  // pointer. A null from malloc then means a real failure and becomes bad_alloc.
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// Frees are not counted, so "allocs" reports allocations per iteration, not net live blocks.
void operator delete(void* p) noexcept {
  std::free(p);
}
// The sized form also goes to free, because every block here came from malloc.
void operator delete(void* p, size_t) noexcept {
  std::free(p);
}
#pragma GCC diagnostic pop

namespace corvane::zelk {
namespace {

// A typical device event (~350 bytes).
const std::string kFloatEvent =
    R"({"type":"evt.sensor.report","serv":"sensor_temp","val_t":"float","val":21.5,)"
    R"("tags":null,"props":{"unit":"C","precision":"0.1","src_ts":"1709643429123"},)"
    R"("ver":"1","corid":"","src":"zwave-ad","ctime":"2024-03-05T14:07:09.123+01:00",)"
    R"("uid":"5f0c6a2e-6a5b-4c1e-9a43-6c0e6f0b1d2a",)"
    R"("resp_to":"pt:j1/mt:rsp/rt:app/rn:corvane/ad:1"})";

const std::string kStrMapEvent =
    R"({"type":"evt.meter_ext.report","serv":"meter_elec","val_t":"str_map",)"
    R"("val":{"e_import":"1234.56","p_import":"312","v1":"231.2","i1":"1.35"},)"
    R"("tags":["energy"],"props":{"unit":"kWh","period":"900"},"ver":"1","corid":"",)"
    R"("src":"zwave-ad","ctime":"2024-03-05T14:07:09.12+01:00",)"
    R"("uid":"7a3d0c11-9e02-4f52-8c6b-1d2e3f405060"})";

// An "object" message of about `size` bytes.
std::string ObjectMessage(size_t size) {
  std::string obj = "{\"devices\":[";
  // Appends device objects until the text reaches `size`, so the result overshoots by up to one
  // object plus the envelope. For 4096, the loop stops at the first length of 4096 or more. `i`
  // numbers the objects and suppresses the comma before the first one.
  for (int i = 0; obj.size() < size; i++) {
    if (i) obj += ',';
    obj += R"({"id":)" + std::to_string(i) + R"(,"alias":"Lamp in room )" + std::to_string(i) +
           R"(","type":"light","props":{"dim":true,"level":42.5},"tags":["a","b"]})";
  }
  obj += "]}";
  // The device list becomes the "val" of an "object"-typed message, so the parsed message carries
  // a nested JSON value.
  return R"({"type":"evt.pd7.response","serv":"morvex","val_t":"object","val":)" + obj +
         R"(,"tags":null,"props":null,"ver":"1","corid":"5f0c6a2e-6a5b-4c1e-9a43-6c0e6f0b1d2a",)"
         R"("ctime":"2024-03-05T14:07:09+01:00","uid":"7a3d0c11-9e02-4f52-8c6b-1d2e3f405060"})";
}

void CountAllocs(benchmark::State& state, uint64_t before) {
  // kAvgIterations divides the total by the iteration count, so 3000 allocations over 1000
  // iterations shows as 3.
  state.counters["allocs"] = benchmark::Counter(static_cast<double>(gAllocs.load() - before),
                                                benchmark::Counter::kAvgIterations);
}

void Parse(benchmark::State& state, const std::string& payload) {
  // Read after the payload already exists, so building the input is never counted.
  uint64_t before = gAllocs.load();
  for (auto _ : state) {
    auto r = NewMessageFromBytes(payload);
    if (!r.ok()) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(r);
  }
  CountAllocs(state, before);
  // Throughput is based on input length only, which keeps parse and round-trip figures comparable.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * payload.size()));
}

void RoundTrip(benchmark::State& state, const std::string& payload) {
  uint64_t before = gAllocs.load();
  for (auto _ : state) {
    auto r = NewMessageFromBytes(payload);
    auto out = r.msg->SerializeToJson();
    if (!r.ok() || !out) state.SkipWithError("round trip failed");
    benchmark::DoNotOptimize(out);
  }
  CountAllocs(state, before);
  // As with Parse, bytes are the input size, not the size of the serialized output.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * payload.size()));
}

void BM_ParseFloatEvent(benchmark::State& s) {
  Parse(s, kFloatEvent);
}
void BM_ParseStrMapEvent(benchmark::State& s) {
  Parse(s, kStrMapEvent);
}
void BM_RoundTripFloatEvent(benchmark::State& s) {
  RoundTrip(s, kFloatEvent);
}
void BM_RoundTripStrMapEvent(benchmark::State& s) {
  RoundTrip(s, kStrMapEvent);
}
BENCHMARK(BM_ParseFloatEvent);
BENCHMARK(BM_ParseStrMapEvent);
BENCHMARK(BM_RoundTripFloatEvent);
BENCHMARK(BM_RoundTripStrMapEvent);

void BM_SerializeFloatEvent(benchmark::State& state) {
  // The message is parsed and copied before `before` is taken. Only SerializeToJson calls inside
  // the loop add to the counter.
  ZelkMessage m = *NewMessageFromBytes(kFloatEvent).msg;
  uint64_t before = gAllocs.load();
  for (auto _ : state) benchmark::DoNotOptimize(m.SerializeToJson());
  CountAllocs(state, before);
}
BENCHMARK(BM_SerializeFloatEvent);

// The "object" pass-through (~4 KB), and the same at growing sizes to show linear cost.
void BM_ObjectPassThrough(benchmark::State& state) {
  // ObjectMessage is built before RoundTrip reads the counter, so its allocations and time stay
  // out of the figures.
  RoundTrip(state, ObjectMessage(static_cast<size_t>(state.range(0))));
}
// Each Arg is the target payload size in bytes, passed back through state.range(0).
BENCHMARK(BM_ObjectPassThrough)->Arg(4096)->Arg(16384)->Arg(65536)->Arg(262144);

void BM_AddressParse(benchmark::State& state) {
  const std::string topic = "pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:meter_elec/ad:1_1";
  uint64_t before = gAllocs.load();
  for (auto _ : state) benchmark::DoNotOptimize(NewAddressFromString(topic));
  CountAllocs(state, before);
}
BENCHMARK(BM_AddressParse);

void BM_AddressSerialize(benchmark::State& state) {
  // Parsed once outside the timed loop. This benchmark reports no allocation counter.
  Address a = *NewAddressFromString("pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:meter_elec/ad:1_1");
  for (auto _ : state) benchmark::DoNotOptimize(a.Serialize());
}
BENCHMARK(BM_AddressSerialize);

void BM_CompressEvent(benchmark::State& state) {
  MsgCompressor c;
  for (auto _ : state) benchmark::DoNotOptimize(c.CompressBinMsg(kFloatEvent));
}
BENCHMARK(BM_CompressEvent);

void BM_DecompressEvent(benchmark::State& state) {
  MsgCompressor c;
  // Compressed once outside the loop, so each iteration times only decompression of the same
  // buffer.
  std::string z = *c.CompressBinMsg(kFloatEvent);
  for (auto _ : state) benchmark::DoNotOptimize(c.DecompressBinMsg(z));
}
BENCHMARK(BM_DecompressEvent);

// The 16 route filters of the SDU table, matched against a device event topic the way the
// exchange looks for the first matching route.
void BM_RouteIncludesTopicSdu(benchmark::State& state) {
  // The cmd/app filter appears twice, so a topic under it would count two hits.
  const std::vector<std::string> routes = {
      "pt:j1/mt:evt/rt:app/rn:sysorm/+",
      "pt:j1/mt:cmd/rt:app/#",
      "pt:j1/mt:cmd/rt:app/#",
      "pt:j1/mt:cmd/rt:dev/#",
      "pt:j1/mt:cmd/rt:ad/#",
      "+/mt:evt/rt:cloud/#",
      "pt:j1/mt:evt/rt:app/rn:alarm_service/+",
      "pt:j1/mt:evt/rt:dev/+/+/sv:alarm_fire/+",
      "pt:j1/mt:evt/rt:dev/+/+/sv:alarm_heat/+",
      "pt:j1/mt:evt/rt:dev/+/+/sv:alarm_gas/+",
      "pt:j1/mt:evt/rt:app/rn:brisk_fox/+",
      "pt:j1/mt:evt/rt:app/rn:calm_heron/+",
      "+/mt:cmd/rt:cloud/#",
      "+/mt:rsp/rt:cloud/rn:backend-service/#",
      "+/mt:cmd/+/rn:cloud_adapter/#",
      "+/mt:evt/+/rn:cloud_adapter/#",
  };
  // Matches only the gas alarm route (10th), so most filters are tried.
  const std::string topic = "pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:alarm_gas/ad:12_0";
  for (auto _ : state) {
    int hits = 0;
    // Every filter is tried on each iteration; the loop does not stop at the first match. The hit
    // count goes through DoNotOptimize so the calls cannot be dropped.
    for (const auto& r : routes) hits += RouteIncludesTopic(r, topic) ? 1 : 0;
    benchmark::DoNotOptimize(hits);
  }
}
BENCHMARK(BM_RouteIncludesTopicSdu);

}  // namespace
}  // namespace corvane::zelk

// Supplies main, which runs every benchmark registered above.
BENCHMARK_MAIN();
