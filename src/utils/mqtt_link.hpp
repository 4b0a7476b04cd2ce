#pragma once
// MqttLink: one MQTT 3.1.1 connection driven by an EventLoop: name lookup (off the loop), a
// non-blocking TCP connect, TLS when a context is given, CONNECT/CONNACK, keep-alive, and the
// packets in both directions. Reads are cut into packets in place (a packet over the limit is
// never buffered); writes are gathered and leave once per round of the loop, so a burst goes out
// in few system calls. It keeps no message state of its own: acknowledgements go to the owner,
// which decides what to send again after a loss.
//
// Each attempt ends in exactly one of: `up`, then later `lost`; or `failed`. Close() ends the
// current attempt or link without any of them.
// Thread-safety: everything on the loop's thread. Handlers run there and may call back into the
// link (Close, Open, sends); the link touches nothing of the old attempt after such a call. An
// owner on another thread closes the link on the loop before destroying it.

#include <bitset>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/ssl.h>

#include "utils/error.hpp"
#include "utils/event_loop.hpp"
#include "utils/mqtt_codec.hpp"
#include "utils/packet_sink.hpp"
#include "utils/resolver.hpp"

namespace corvane::mqtt {

struct LinkOptions {
  std::string host;
  int port = 0;
  std::string clientId;
  std::optional<std::string> username;
  std::optional<std::string> password;
  bool cleanSession = true;
  std::chrono::seconds keepAlive{30};
  std::chrono::milliseconds connectTimeout{30000};  // from Open to the CONNACK
  std::chrono::milliseconds pingTimeout{10000};     // PINGREQ to PINGRESP
  std::shared_ptr<SSL_CTX> tls;  // null: plain TCP; peer verified, host name checked here
  // Largest payload taken in; a larger PUBLISH is reported through `oversized` and skipped
  // (never buffered whole).
  size_t maxIncomingPayload = size_t{1} << 20;
};

class MqttLink final : public PacketSink {
 public:
  struct Handlers {
    std::function<void(bool sessionPresent)> up;
    std::function<void(const Error&)> failed;  // the attempt did not reach a connection
    std::function<void(const Error&)> lost;    // a connection that was up is gone
    // A PUBLISH received; its acknowledgement is sent when this returns.
    std::function<void(const Publish&)> message;
    std::function<void(const OversizedPublish&)> oversized;
    std::function<void(uint16_t id)> acked;  // PUBACK, or PUBCOMP for QoS 2
    std::function<void(const Suback&)> subacked;
    std::function<void(uint16_t id)> unsubacked;
    // All output given so far has been written (the socket may have held it up for a while).
    std::function<void()> drained;
  };

  MqttLink(EventLoop& loop, std::string name, Handlers handlers);
  ~MqttLink() override;
  MqttLink(const MqttLink&) = delete;
  MqttLink& operator=(const MqttLink&) = delete;

  // Starts an attempt with `opts`, ending any current one silently.
  void Open(LinkOptions opts);
  // Ends the attempt or connection without calling a handler; a connection that is up is sent
  // DISCONNECT first when `graceful`.
  void Close(bool graceful);
  bool IsUp() const override { return state_ == State::kUp; }
  bool IsOpen() const { return state_ != State::kIdle; }

  // A packet id not in use (never 0); given back with ReleaseId once its exchange is over.
  uint16_t NewId() override;
  void ReleaseId(uint16_t id) override;
  size_t IdsInUse() const { return idsInUse_; }

  // Appends whole packets to the output; they leave at the end of this round of the loop.
  // Dropped when the link is not up.
  void Send(std::string_view packet) override;
  // Output not yet written to the socket (bytes).
  size_t Unwritten() const override { return out_.size() - outSent_; }
  const std::string& name() const { return name_; }
  EventLoop& loop() const { return loop_; }

 private:
  enum class State { kIdle, kResolving, kConnecting, kHandshaking, kWaitingConnack, kUp };

  void connectNext();
  void onSocket(uint32_t events);
  void onConnected();
  void handshake();
  void startMqtt();
  void readSome();
  bool handlePacket();             // false: the attempt ended inside
  void flush(bool notify = true);  // `notify`: call `drained` once the output is gone
  void scheduleFlush();
  void armKeepAlive();
  void keepAliveDue();
  void end(const Error& err);  // fails or loses the attempt
  void teardown();
  void setEvents(bool wantRead, bool wantWrite);
  void sendNow(std::string_view packet);  // also before the link is up (CONNECT)

  EventLoop& loop_;
  const std::string name_;
  const Handlers h_;

  State state_ = State::kIdle;
  uint64_t gen_ = 0;  // bumped by every Open and Close: stale callbacks see a new value
  LinkOptions opts_;
  std::vector<SocketAddress> addrs_;
  size_t nextAddr_ = 0;
  Error lastDialError_{""};
  int fd_ = -1;
  SSL* ssl_ = nullptr;
  uint32_t events_ = 0;
  bool tlsWantsWrite_ = false;  // a TLS read waits for the socket to take output
  size_t tlsRetryLen_ = 0;      // a TLS write that must be retried with this length

  Reader reader_;
  std::string out_;
  size_t outSent_ = 0;
  bool flushScheduled_ = false;

  EventLoop::TimerId connectTimer_ = 0;
  EventLoop::TimerId keepAliveTimer_ = 0;
  Clock::SteadyTime lastSent_{};
  bool pingOut_ = false;
  Clock::SteadyTime pingDeadline_{};

  // Expires with the link: answers posted back after it is gone see it expired.
  std::shared_ptr<char> alive_ = std::make_shared<char>();

  std::bitset<65536> ids_;
  size_t idsInUse_ = 0;
  uint16_t lastId_ = 0;
};

}  // namespace corvane::mqtt
