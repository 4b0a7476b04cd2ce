// Answers of the cloud site-structure service: the same body answers the id query of a sync
// and every mutation it sends (deletes of unknown ids, adds). Nothing leaves the process.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <spdlog/logger.h>
#include <spdlog/sinks/null_sink.h>

#include "fuzz_input.hpp"
#include "tarsel/client.hpp"
#include "utils/http_client.hpp"

namespace {

class Answer : public corvane::HttpClient {
 public:
  std::string body;

  corvane::Result<corvane::HttpResponse> Post(std::string_view, const corvane::HttpHeaders&,
                                              std::string_view) override {
    return corvane::HttpResponse{200, "200 OK", body};
  }
  corvane::Result<corvane::HttpResponse> Get(std::string_view,
                                             const corvane::HttpHeaders&) override {
    return corvane::HttpResponse{200, "200 OK", body};
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace q = corvane::quorvel;
  static auto answer = std::make_shared<Answer>();
  static corvane::tarsel::Client client = [] {
    corvane::tarsel::Option o;
    o.SetBaseURL("https://127.0.0.1/graphql/");
    o.SetHubID("hub-1");
    o.SetSiteID("site-1");
    o.SetLogger(
        std::make_shared<spdlog::logger>("fuzz", std::make_shared<spdlog::sinks::null_sink_mt>()));
    o.SetHTTPClient(answer);
    return corvane::tarsel::Client(o);
  }();
  answer->body.assign(corvane::fuzz::Text(data, size));

  q::Device device;
  device.ID = 1;
  (void)client.SyncDevices({device});
  q::Area area;
  area.ID = 2;
  (void)client.SyncAreas({area});
  return 0;
}
