#include "client/aws_client.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

namespace corvane::client {

namespace {
constexpr const char* kSource = "awsiot";
}

AwsClient::AwsClient(std::string name, std::shared_ptr<const internet::ConnectionChecker> checker,
                     Timings timings, ExitFn exitFn)
    : BaseClient(std::move(name), true, timings, std::move(exitFn)), checker_(std::move(checker)) {}

AwsClient::~AwsClient() {
  Shutdown();
}

Status AwsClient::SetOptions(const std::string& host, int port, const std::string& clientId,
                             bool cleanSession, const std::string& certDir) {
  spdlog::debug("<{}> Client ID: {}", Name(), clientId);
  auto tls = TlsFiles::Load(certDir, Name());
  if (!tls) return Fail(tls.error());

  const Timings& t = timings();
  auto ssl = mqtt::ssl_options_builder()
                 .trust_store((*tls)->rootsFile())
                 .key_store((*tls)->certFile())
                 .private_key((*tls)->keyFile())
                 .enable_server_cert_auth(true)
                 .verify(true)  // host name; off by default in the library
                 .alpn_protos({kAlpnProtocol})
                 .finalize();
  auto connect =
      CommonConnectOptions(cleanSession, t.cloudReconnectPause, t.cloudMaxReconnectInterval)
          .ssl(std::move(ssl))
          .finalize();
  ConnectionOptions opts{"", clientId, std::move(connect), *tls};
  if (!host.empty()) {
    opts.uri = fmt::format("{}://{}:{}", "ssl", host, port);
    spdlog::info("<{}> Broker URI: {}", Name(), opts.uri);
  }
  {
    std::lock_guard lk(mu_);
    certDir_ = certDir;
    host_ = host;
    port_ = port;
    tls_ = *tls;
  }
  SetConnectionOptions(std::move(opts));
  return {};
}

Error AwsClient::ConnectError(const mqtt::exception& e) {
  Error err(e.what());
  if (e.get_return_code() != MQTTASYNC_FAILURE) return err;
  std::shared_ptr<TlsFiles> tls;
  std::string host;
  int port = 0;
  {
    std::lock_guard lk(mu_);
    tls = tls_;
    host = host_;
    port = port_;
  }
  if (!tls) return err;
  auto why = ProbeTlsHandshake(host, port, *tls, timings().tlsProbeTimeout);
  if (!why) return err;
  return Error::Wrap(fmt::format("{}: ", err.text()), *why);
}

void AwsClient::checkConnection() const {
  if (checker_) checker_->CheckConnection();
}

void AwsClient::OnConnected() {
  spdlog::info("<iotcore> Connection established to MQTT broker ");
  // A tripped guard has closed the connection: nothing to subscribe, nothing to report.
  if (checkReconnectLimits()) return;
  if (auto r = SubscribeOnConnect(); !r) {
    spdlog::error("<{}> Failed to subscribe to topics on connect. Error: {}", Name(), r.error());
    return;
  }
  if (!SendSystemEvent(BrokerEvent{"connected", 0, kSource}))
    spdlog::error("<{}> Can't send system event, the channel is busy", Name());
}

void AwsClient::OnConnectionLost(const std::string& cause, Ms sinceLastPub, Ms sinceLastSub) {
  CancelSubscription();
  checkConnection();
  if (sinceLastPub < Ms(500))
    spdlog::debug("<{}>Time since last pub {} milisec", Name(), sinceLastPub.count());
  if (sinceLastSub < Ms(500))
    spdlog::debug("<{}>Time since last sub {} milisec", Name(), sinceLastSub.count());
  spdlog::error("<{}> Connection lost to AWS IoT Core MQTT broker . Error : {}", Name(), cause);
  if (!SendSystemEvent(BrokerEvent{"disconnected", 0, kSource}))
    spdlog::error("<{}> Can't send system even, the channel is busy", Name());
}

void AwsClient::OnReconnecting() {
  // The pause itself is the library's first retry interval (Timings::cloudReconnectPause).
  spdlog::info("<{}> Reconnecting to AwsIoTCore broker after 2 sec", Name());
  checkConnection();
}

}  // namespace corvane::client
