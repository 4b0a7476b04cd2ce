/*
 * Asks sysorm for one report by sending a string message, whose type names the report, to
 * kSysormCommandTopic with kSysormResponseTopic as the reply topic. The answer's ValueObj is then
 * decoded by the DecodeSysormJson overload matching the target record. The three public calls
 * differ only in command type, timeout and record type.
 */
#include "integration/clients/sysorm_client.hpp"

#include <string>

namespace corvane::integration::clients {
namespace {

template <class T>
Result<T> DecodeAnswer(Result<zelk::ZelkMessage> answer) {
  // A send or timeout error from the SyncClient is passed on unchanged, and nothing is decoded.
  if (!answer) return std::unexpected(answer.error());
  T out{};
  // Only an "object" answer has a raw value; anything else fails as empty input.
  if (auto st = DecodeSysormJson(answer->ValueObj, out); !st) return std::unexpected(st.error());
  return out;
}

}  // namespace

SysormClient::SysormClient(std::shared_ptr<zelk::MqttTransport> mqt,
                           zelk::SyncClientTimings timings)
    : mqt_(std::move(mqt)), timings_(timings) {}

Result<zelk::ZelkMessage> SysormClient::Ask(std::string_view type, int64_t timeoutSec) {
  zelk::SyncClient client = zelk::NewSyncClient(mqt_, timings_);
  // The request's value is an empty string: the message type alone says which report is wanted.
  zelk::ZelkMessage req = zelk::NewStringMessage(type, "sysorm", "");
  req.ResponseToTopic = std::string(kSysormResponseTopic);
  return client.SendZelk(std::string(kSysormCommandTopic), req, timeoutSec);
}

Result<SysormFullSystemInfo> SysormClient::GetFullSystemInfo() {
  return DecodeAnswer<SysormFullSystemInfo>(Ask("cmd.systemos.get_system_report", 60));
}

Result<SystemActivityInfo> SysormClient::GetSystemActivityReport() {
  return DecodeAnswer<SystemActivityInfo>(Ask("cmd.systemos.get_activity_report", 30));
}

Result<std::vector<SysormAppVersionsReport>> SysormClient::GetAppsVersionReport() {
  return DecodeAnswer<std::vector<SysormAppVersionsReport>>(Ask("cmd.app.get_version", 30));
}

}  // namespace corvane::integration::clients
