// The state machine's handler task: an action that throws must not end the process through
// std::terminate, nor leave the lifecycle stuck in a state nobody leaves.

#include "fsm/main_application_fsm.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "support/log_capture.hpp"
#include "support/tempdir.hpp"
#include "utils/task.hpp"

namespace corvane::fsm {
namespace {

using namespace std::chrono_literals;

// The site-structure integration as the state machine sees it, failing in Start.
class ThrowingSiteStruct : public SiteStructPort {
 public:
  void Start() override { throw std::runtime_error("site cache exploded"); }
  void Reconfigure(const std::string&, const std::string&, const std::string&,
                   const std::string&) override {}
  Status SiteSync(const std::string&) override { return {}; }
  void Disable() override {}
};

TEST(MainApplicationFsm, FaultInAnActionIsLoggedAndRestartsTheBridge) {
  testing::LogCapture cap;
  testing::TempDir dir{"corvane-fsm"};
  const nlohmann::json cfg = {
      {"Brokers",
       {{{"Name", "local"}, {"Host", "127.0.0.1"}, {"Port", 1}},
        {{"Name", "awsiot"}, {"Host", "127.0.0.1"}, {"Port", 1}, {"CertDir", dir.path()}}}},
      {"HubId", "hub-1"},
      {"CloudTopicPrefix", "site-1"},
      {"BackendVersion", 2},
      {"HubRegistrationUrlV2", "https://127.0.0.1:1/hubs/factory"},
      {"SiteStructApiUrl", "https://127.0.0.1:1/graph/"},
      {"HprEndpoint", "https://127.0.0.1:1/hubs"},
      {"PublicKeyStorePath", dir.File("keys.json")},
      {"InternetConnectionChecker",
       {{"Network", "tcp"}, {"Address", "127.0.0.1:1"}, {"Timeout", "1s"}}}};
  app::Lifecycle lifecycle;
  app::Config config(dir.Write("config.json", cfg.dump()), lifecycle);
  ASSERT_TRUE(config.LoadFile());
  config.SetAuthToken("token");
  lifecycle.SetBackendVersion(2);

  auto diag = std::make_shared<metrics::Diagnostics>();
  auto exchange =
      std::make_shared<msgex::MessageExchange>(lifecycle, diag, nullptr, nullptr, [](int) {});
  std::atomic<int> exitStatus{-1};
  Event exited;
  MainApplicationFSM fsm(
      FsmParts{lifecycle, config, std::make_shared<client::AwsClient>("cloud", nullptr),
               std::make_shared<client::LocalClient>("local"), exchange,
               std::make_shared<ThrowingSiteStruct>(), nullptr},
      {}, {}, [&](int status) {
        exitStatus = status;
        exited.Set();
      });
  fsm.StartApplicationFSM();
  lifecycle.SetCurrentState(app::states::kRunning);

  ASSERT_TRUE(exited.WaitFor(10s));
  EXPECT_EQ(exitStatus, 1);
  const auto lines = cap.LinesWithLevel();
  for (const char* want :
       {"error <sysStateH> State handler of RUNNING crashed with error: site cache exploded",
        "error <sysStateH> The application will be restarted"})
    EXPECT_NE(std::ranges::find(lines, want), lines.end()) << want;
}

}  // namespace
}  // namespace corvane::fsm
