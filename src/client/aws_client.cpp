/*
 * Adapts the generic broker client to the cloud broker. SetOptions loads the TLS context from a
 * certificate directory and hands link options, built from the cloud timings and the receive
 * limit, to BaseClient, which owns the connection. The overridden hooks run on the event loop. On
 * connect they apply the reconnect guard and re-subscribe before announcing "connected". On loss
 * or reconnect they post a connectivity probe off the loop. A failed first TLS connection whose
 * error text names no cause gets a separate handshake probe off the loop, and any finding is
 * joined to the error.
 */
#include "client/aws_client.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

namespace corvane::client {

namespace {
// Source tag carried by each broker event this client sends.
constexpr const char* kSource = "awsiot";
}

AwsClient::AwsClient(EventLoop& loop, std::string name,
                     std::shared_ptr<const internet::ConnectionChecker> checker, Timings timings,
                     ExitFn exitFn)
    : BaseClient(loop, std::move(name), true, timings, std::move(exitFn)),
      checker_(std::move(checker)) {}

AwsClient::~AwsClient() {
  // Called here while the derived part still exists, because BaseClient's destructor runs only
  // after checker_ is gone. Shutdown's exchange makes the base destructor's second call do
  // nothing.
  Shutdown();
}

Status AwsClient::SetOptions(const std::string& host, int port, const std::string& clientId,
                             bool cleanSession, const std::string& certDir) {
  spdlog::debug("<{}> Client ID: {}", Name(), clientId);
  // On a load error this returns before SetLinkOptions, so the previous options stay in place.
  auto tls = TlsContext::Load(certDir, Name());
  if (!tls) return Fail(tls.error());

  const Timings& t = timings();
  mqtt::LinkOptions o;
  o.host = host;
  o.port = port;
  o.clientId = clientId;
  o.cleanSession = cleanSession;
  o.keepAlive = t.keepAlive;
  o.connectTimeout = t.connectTimeout;
  o.pingTimeout = t.cloudPingTimeout;
  o.tls = (*tls)->get();
  o.maxIncomingPayload = kReceiveLimit;
  // An empty host only skips this log line; startConnect later refuses to connect with "no servers
  // defined to connect to".
  if (!host.empty())
    spdlog::info("<{}> Broker URI: {}", Name(), fmt::format("ssl://{}:{}", host, port));
  SetLinkOptions(std::move(o));
  return {};
}

void AwsClient::ExplainConnectFailure(const Error& err, const mqtt::LinkOptions& opts,
                                      std::function<void(Error)> done) {
  const std::string& text = err.text();
  // Error text that already names a TLS alert, a TLS error, a dial failure or a refusal needs no
  // probe.
  const bool explained = text.starts_with("remote error: tls:") || text.starts_with("tls:") ||
                         text.starts_with("dial tcp") || text.starts_with("connection refused");
  // A link without TLS has no handshake to probe.
  if (!opts.tls || explained) {
    done(err);
    return;
  }
  // The probe dials and waits for the server: off the loop.
  loop().Offload([err, host = opts.host, port = opts.port, ctx = opts.tls,
                  timeout = timings().tlsProbeTimeout, done = std::move(done)] {
    auto why = ProbeTlsHandshake(host, port, ctx.get(), timeout);
    // Runs on the worker thread, not the loop. An empty result passes the original error on
    // unchanged; otherwise the probe's finding is wrapped with the original text as its prefix.
    done(why ? Error::Wrap(fmt::format("{}: ", err.text()), *why) : err);
  });
}

std::chrono::seconds AwsClient::FirstReconnectPause() const {
  return timings().cloudReconnectPause;
}

std::chrono::seconds AwsClient::LongestReconnectPause() const {
  return timings().cloudMaxReconnectInterval;
}

void AwsClient::checkConnection() {
  // A null checker means no probe at all.
  if (!checker_) return;
  // The probe dials and may wait its whole time-out: never on the loop.
  loop().Offload([checker = checker_] { checker->CheckConnection(); });
}

void AwsClient::OnConnected() {
  spdlog::info("<iotcore> Connection established to MQTT broker ");
  // Reconnections that isolate a suspect message are the outbox's doing, not a flapping link.
  if (!LastLossWasProbe() && checkReconnectLimits()) return;
  SubscribeOnConnect([this](const Status& r) {
    if (!r) {
      spdlog::error("<{}> Failed to subscribe to topics on connect. Error: {}", Name(), r.error());
      return;
    }
    // "connected" goes out only after re-subscription succeeded; a failed re-subscription sends no
    // event.
    SendEvent(BrokerEvent{"connected", 0, kSource});
  });
}

void AwsClient::OnConnectionLost(const Error& cause, Ms sinceLastPub, Ms sinceLastSub) {
  checkConnection();
  // Gaps under 500 ms suggest the loss followed the client's own write. A time never recorded
  // arrives as Ms::max and is never logged.
  if (sinceLastPub < Ms(500))
    spdlog::debug("<{}>Time since last pub {} milisec", Name(), sinceLastPub.count());
  if (sinceLastSub < Ms(500))
    spdlog::debug("<{}>Time since last sub {} milisec", Name(), sinceLastSub.count());
  spdlog::error("<{}> Connection lost to AWS IoT Core MQTT broker . Error : {}", Name(), cause);
  SendEvent(BrokerEvent{"disconnected", 0, kSource});
}

void AwsClient::OnReconnecting() {
  spdlog::info("<{}> Reconnecting to AwsIoTCore broker after 2 sec", Name());
  checkConnection();
}

}  // namespace corvane::client
