// Answers of the system-information service: full system info, activity and app versions.
#include <cstdint>
#include <string_view>
#include <vector>

#include "fuzz_input.hpp"
#include "integration/clients/sysorm_records.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace c = corvane::integration::clients;
  std::string_view in = corvane::fuzz::Text(data, size);
  c::SysormFullSystemInfo full;
  (void)c::DecodeSysormJson(in, full);
  c::SystemActivityInfo activity;
  (void)c::DecodeSysormJson(in, activity);
  std::vector<c::SysormAppVersionsReport> apps;
  (void)c::DecodeSysormJson(in, apps);
  return 0;
}
