// The report endpoint's answer: a list of tasks, each carrying one zelk message as text.
#include <cstdint>
#include <string_view>

#include "fuzz_input.hpp"
#include "hub/report.hpp"
#include "zelk/message.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto tasks = corvane::hub::DecodeTasks(corvane::fuzz::Text(data, size));
  if (!tasks) return 0;
  for (const auto& t : *tasks) {
    auto m = corvane::zelk::NewMessageFromBytes(t.Payload);
    if (m.msg) (void)m.msg->SerializeToJson();
  }
  return 0;
}
