// The configuration file's text (also the value of a config-update command): decoding never
// crashes, a failed decode leaves the record as it was, and a saved record reads back the same.
#include <cstdint>
#include <string_view>

#include "app/config.hpp"
#include "fuzz_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using corvane::fuzz::Require;
  namespace app = corvane::app;
  std::string_view in = corvane::fuzz::Text(data, size);

  app::ConfigData d;
  d.LogLevel = "untouched";
  auto before = app::EncodeConfig(d);
  Require(before.has_value());
  if (!app::DecodeConfigText(in, d)) {
    auto after = app::EncodeConfig(d);
    Require(after.has_value() && *after == *before);
    return 0;
  }
  auto saved = app::EncodeConfig(d);
  Require(saved.has_value());
  app::ConfigData again;
  Require(app::DecodeConfigText(*saved, again).has_value());
  auto resaved = app::EncodeConfig(again);
  Require(resaved.has_value() && *resaved == *saved);
  return 0;
}
