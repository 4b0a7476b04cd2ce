/*
 * Wraps a Paho async_client for tests. The message callback only copies each message into a
 * bounded Chan, and a worker thread drains it: it runs the optional handler, then appends the
 * message to inbox_ and wakes Next and NextOn. Every blocking operation goes through Await, which
 * keeps the token and bounds the wait to kOpTimeout. The worker starts before connect, so it is
 * running before any message can arrive.
 */
#include "support/mqtt_peer.hpp"

#include <mqtt/async_client.h>

#include <random>
#include <stdexcept>

#include "support/mosquitto.hpp"

namespace corvane::testing {

namespace {

constexpr auto kOpTimeout = std::chrono::seconds(10);

std::string RandomId() {
  std::random_device rd;
  // Two random_device draws are concatenated, which makes id clashes between peers in one run
  // unlikely.
  return "peer-" + std::to_string(rd()) + std::to_string(rd());
}

MqttPeerOptions FromBroker(const MosquittoBroker& b, std::string id) {
  MqttPeerOptions o{.uri = b.uri(), .client_id = std::move(id)};
  if (b.tls()) {
    // The broker's TLS constructor already issued this certificate and allowed it everything, so
    // Client() returns the cached files.
    CertFiles c = b.pki()->Client(kTestPeerCn);
    o.ca_file = b.pki()->CaCert();
    o.cert_file = c.cert;
    o.key_file = c.key;
  } else {
    o.user = b.user();
    o.password = b.password();
  }
  return o;
}

}  // namespace

void MqttPeer::Await(::mqtt::token_ptr tok, const std::string& what) {
  kept_.Keep(tok);
  // A timeout is reported here; a failed operation makes wait_for throw the library's exception
  // instead, which Subscribe inspects.
  if (!tok->wait_for(kOpTimeout)) throw std::runtime_error("mqtt peer: " + what + " timed out");
}

MqttPeer::MqttPeer(const MosquittoBroker& broker, std::string client_id)
    : MqttPeer(FromBroker(broker, std::move(client_id))) {}

MqttPeer::MqttPeer(MqttPeerOptions o) : incoming_(std::make_shared<Chan<PeerMessage>>(100000)) {
  if (o.client_id.empty()) o.client_id = RandomId();
  client_ = std::make_unique<::mqtt::async_client>(o.uri, o.client_id);
  auto in = incoming_;
  // Copy and hand off; nothing in the callback may block.
  client_->set_message_callback([in](::mqtt::const_message_ptr m) {
    in->try_send(PeerMessage{m->get_topic(), m->to_string(), m->get_qos(), m->is_retained()});
  });
  auto b = ::mqtt::connect_options_builder()
               .mqtt_version(MQTTVERSION_3_1_1)
               .clean_session(true)
               .keep_alive_interval(std::chrono::seconds(30))
               .connect_timeout(std::chrono::seconds(5));
  if (!o.user.empty()) b.user_name(o.user).password(o.password);
  if (!o.cert_file.empty()) {
    b.ssl(::mqtt::ssl_options_builder()
              .trust_store(o.ca_file)
              .key_store(o.cert_file)
              .private_key(o.key_file)
              .verify(true)
              .finalize());
  }
  // If connect fails, the stop request and the closed channel end Run, and the jthread member
  // joins while the constructor unwinds.
  worker_ = std::jthread([this](std::stop_token st) { Run(st); });
  try {
    Await(client_->connect(b.finalize()), "connect");
  } catch (...) {
    worker_.request_stop();
    incoming_->close();
    throw;
  }
}

MqttPeer::~MqttPeer() {
  try {
    // Disconnect errors are swallowed so the worker is still stopped and joined; the callback is
    // cleared last, once nothing reads the channel.
    if (client_->is_connected()) Await(client_->disconnect(), "disconnect");
  } catch (...) {
  }
  incoming_->close();
  worker_.request_stop();
  if (worker_.joinable()) worker_.join();
  client_->set_message_callback(nullptr);
}

void MqttPeer::Run(std::stop_token st) {
  while (auto m = incoming_->recv(st)) {
    std::function<void(const PeerMessage&)> h;
    {
      std::lock_guard lk(mu_);
      // The handler is copied under mu_ and called without it, so a handler may call Publish, Next
      // or OnMessage without deadlocking; its exceptions are dropped.
      h = handler_;
    }
    if (h) {
      try {
        h(*m);
      } catch (...) {
      }
    }
    {
      std::lock_guard lk(mu_);
      // A message enters inbox_ only after the handler returns, so Next sees it no earlier than
      // the handler's reply.
      inbox_.push_back(std::move(*m));
    }
    cv_.notify_all();
  }
}

int MqttPeer::Subscribe(const std::string& filter, int qos) {
  auto tok = client_->subscribe(filter, qos);
  try {
    Await(tok, "subscribe " + filter);
  } catch (const ::mqtt::exception& e) {
    // A refused subscription reaches here as an exception whose return code is 0x80 or more; it is
    // returned as that code rather than thrown.
    if (e.get_return_code() >= 0x80) return e.get_return_code();
    throw std::runtime_error(std::string("mqtt peer: subscribe failed: ") + e.what());
  }
  auto codes = tok->get_subscribe_response().get_reason_codes();
  // Only the first reason code is used, because one filter is subscribed; an empty list counts as
  // QoS 0 granted.
  return codes.empty() ? 0 : static_cast<int>(codes.front());
}

void MqttPeer::Unsubscribe(const std::string& filter) {
  Await(client_->unsubscribe(filter), "unsubscribe " + filter);
}

void MqttPeer::Publish(const std::string& topic, const std::string& payload, int qos,
                       bool retained) {
  Await(client_->publish(topic, payload.data(), payload.size(), qos, retained), "publish " + topic);
}

std::optional<PeerMessage> MqttPeer::Next(std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  if (!cv_.wait_for(lk, timeout, [&] { return !inbox_.empty(); })) return std::nullopt;
  PeerMessage m = std::move(inbox_.front());
  inbox_.pop_front();
  return m;
}

std::optional<PeerMessage> MqttPeer::NextOn(const std::string& topic,
                                            std::chrono::milliseconds timeout) {
  // One deadline covers the whole call, so skipped messages do not extend the wait; the skipped
  // ones are discarded, not kept for Next.
  auto until = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lk(mu_);
  for (;;) {
    while (!inbox_.empty()) {
      PeerMessage m = std::move(inbox_.front());
      inbox_.pop_front();
      if (m.topic == topic) return m;
    }
    if (cv_.wait_until(lk, until, [&] { return !inbox_.empty(); }) == false) return std::nullopt;
  }
}

size_t MqttPeer::Pending() const {
  std::lock_guard lk(mu_);
  return inbox_.size();
}

void MqttPeer::OnMessage(std::function<void(const PeerMessage&)> fn) {
  std::lock_guard lk(mu_);
  handler_ = std::move(fn);
}

bool MqttPeer::Connected() const {
  return client_->is_connected();
}

}  // namespace corvane::testing
