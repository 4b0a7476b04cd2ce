/*
 * Builds the registration processes on demand and writes the hub's site file. The V2 process is
 * kept under a mutex, so a restart or a shutdown replaces or ends the one in flight.
 */
#include "fsm/adapters.hpp"

#include "process/hub_registration_v1.hpp"
#include "utils/host.hpp"

namespace corvane::fsm {

bool RegistrationAdapter::RegisterV1(std::stop_token st) {
  // A fresh V1 process is built for each call and run on the caller's thread, so the caller blocks
  // for as long as its retry runs.
  process::HubRegistrationProcV1 proc(std::string(app::kAwsIotBroker), config_, timings_);
  return proc.RegisterNewGatewayWithRetry(st);
}

void RegistrationAdapter::StartV2() {
  std::lock_guard lk(mu_);
  // An earlier registration still waiting would hold a second connection and a stale wait.
  if (v2_) v2_->Shutdown();
  v2_ = std::make_unique<process::HubRegistrationProcV2>(loop_, std::string(app::kAwsIotBroker),
                                                         config_, lifecycle_, 0, timings_);
  (void)v2_->StartRegApiCmdHandler();
}

void RegistrationAdapter::Shutdown() {
  std::lock_guard lk(mu_);
  if (v2_) v2_->Shutdown();
  v2_.reset();
}

Status HubFilesAdapter::WriteSiteData(const std::string& siteId) {
  // The site id is the whole content of the file, written with mode 0644.
  return WriteFileAtomic(paths_.siteDataFile, siteId, 0644);
}

}  // namespace corvane::fsm
