// Route lists from outside: the command API's route add/delete payloads (a zelk message whose
// value is a list of routes) and the user-routes file. What decodes must encode back to itself.
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/routes.hpp"
#include "fuzz_input.hpp"
#include "zelk/message.hpp"

namespace {

using corvane::fuzz::Require;
namespace app = corvane::app;

void CheckRoutes(std::vector<app::Route> routes) {
  for (auto& r : routes) {
    auto text = app::RouteToJson(r);
    Require(text.has_value());
    auto back = app::RouteFromJson(nlohmann::json::parse(*text));
    Require(back.has_value() && *back == r);
    (void)app::ConfigureSingleRoute(r, "site-1", "hub-1");
  }
}

void RouteList(std::string_view json) {
  auto j = nlohmann::json::parse(json, nullptr, false);
  if (j.is_discarded()) return;
  if (auto routes = app::RoutesFromJson(j)) CheckRoutes(std::move(*routes));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = corvane::fuzz::Text(data, size);
  if (auto m = corvane::zelk::NewMessageFromBytes(in); m.msg) RouteList(m.msg->ValueObj);
  RouteList(in);

  if (auto file = app::DecodeUserRoutes(in)) {
    auto text = app::EncodeUserRoutes(*file);
    Require(text.has_value());
    auto again = app::DecodeUserRoutes(*text);
    Require(again.has_value() && again->Routes == file->Routes);
    CheckRoutes(std::move(file->Routes));
  }
  return 0;
}
