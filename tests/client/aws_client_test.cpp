// The cloud broker client against a mosquitto that stands in for the cloud: mutual TLS, the
// certificate CN as user, and a role per certificate that refuses subscriptions.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "client/aws_client.hpp"
#include "client_test_util.hpp"
#include "metrics/diagnostics.hpp"
#include "support/fake_https.hpp"
#include "support/log_capture.hpp"
#include "support/mosquitto.hpp"

namespace corvane::client {
namespace {

using namespace std::chrono_literals;
using test::CertDir;
using test::Eventually;
using testing::LogCapture;
using testing::MosquittoBroker;
using testing::MqttPeer;
using testing::TestPki;

// Most log lines of the client begin with this name in angle brackets; several tests match on that
// prefix.
constexpr const char* kAwsName = "AWS IoT Core Client";

// The checker probes TCP at the test broker's loopback port with a 1 s timeout, so the check run
// after a lost connection targets the test broker.
std::shared_ptr<internet::ConnectionChecker> LoopbackChecker(int port) {
  return std::make_shared<internet::ConnectionChecker>(
      internet::ConnectionCheckerConfig{"tcp", fmt::format("127.0.0.1:{}", port), 1s});
}

// All tests share one PKI, one broker that knows only the CN hub-1, a directory holding its CA and
// hub-1's pair, and a started loop.
class AwsClientTest : public ::testing::Test {
 protected:
  // Each call replaces `events` with a fresh channel of 20, so ExpectEvent reads only the newest
  // client's events, while an older client keeps its own channel through the captured pointer. The
  // exit callback only records the status, so the guard test can check it without ending the
  // process.
  std::unique_ptr<AwsClient> NewClient(Timings t = test::FastTimings()) {
    auto c = std::make_unique<AwsClient>(tl.loop, kAwsName, LoopbackChecker(broker.port()), t,
                                         [this](int status) { exitStatus = status; });
    events = std::make_shared<Chan<BrokerEvent>>(20);
    c->SetEventHandler([ev = events](const BrokerEvent& e) { ev->try_send(e); });
    return c;
  }
  void Configure(AwsClient& c, const std::string& certDir) {
    ASSERT_TRUE(c.SetOptions(broker.host(), broker.port(), "hub-1", true, certDir));
  }
  void ExpectEvent(AwsClient&, const std::string& what) {
    // Waits up to 10 s for the next event; each expected event carries code 0 and source "awsiot".
    auto ev = events->recv_for(10s);
    ASSERT_TRUE(ev) << "no " << what << " event";
    EXPECT_EQ(ev->Event, what);
    EXPECT_EQ(ev->Code, 0);
    EXPECT_EQ(ev->Source, "awsiot");
  }

  // Declared first, so it is built before and destroyed after the broker and clients, and captures
  // their log lines for the whole test.
  LogCapture cap;
  TestPki pki;
  // hub-1 may subscribe to hub-1/# and site-1/# but publish only under hub-1/#; the broker refuses
  // any other filter.
  MosquittoBroker broker{
      pki,
      {{.cn = "hub-1", .allow_subscribe = {"hub-1/#", "site-1/#"}, .allow_publish = {"hub-1/#"}}}};
  CertDir certs{pki.CaCert(), pki.Client("hub-1")};
  std::atomic<int> exitStatus{-1};
  std::shared_ptr<Chan<BrokerEvent>> events;
  test::TestLoop tl;
};

TEST_F(AwsClientTest, ConnectsOverMutualTlsAndReportsConnectionEvents) {
  auto client = NewClient();
  auto diag = std::make_shared<metrics::Diagnostics>();
  auto out = std::make_shared<test::MessageChan>(20);
  client->SetDiagnostics(diag);
  client->SetMessageSink(test::ToChan(out));
  Configure(*client, certs.path());
  EXPECT_TRUE(
      cap.Contains(fmt::format("<{}> Broker URI: ssl://127.0.0.1:{}", kAwsName, broker.port())));
  ASSERT_OK(client->Connect());
  ExpectEvent(*client, "connected");
  EXPECT_TRUE(cap.Contains("<iotcore> Connection established to MQTT broker "));

  ASSERT_OK(client->Subscribe("hub-1/cmd", 1));
  MqttPeer peer(broker);
  peer.Subscribe("hub-1/#");
  peer.Publish("hub-1/cmd", "down");
  auto m = out->recv_for(5s);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Payload, "down");
  ASSERT_OK(client->Publish("hub-1/up", "abc", 1, true));
  auto up = peer.NextOn("hub-1/up");
  ASSERT_TRUE(up);
  EXPECT_EQ(up->payload, "abc");
  // The counters count payload bytes: "down" is one received message of 4 bytes, "abc" one sent
  // message of 3 bytes.
  EXPECT_EQ(diag->MqttRxMsg.load(), 1u);
  EXPECT_EQ(diag->MqttRxBytes.load(), 4u);
  EXPECT_EQ(diag->MqttTxMsg.load(), 1u);
  EXPECT_EQ(diag->MqttTxBytes.load(), 3u);

  // Stopping the broker drops the connection; the client reports "disconnected" and reconnects by
  // itself, with no Connect call.
  broker.Stop();
  ExpectEvent(*client, "disconnected");
  EXPECT_TRUE(
      cap.Contains("<AWS IoT Core Client> Connection lost to AWS IoT Core MQTT broker . Error : "));
  // The probe runs off the loop, after the event.
  EXPECT_TRUE(cap.WaitFor("Internet connection checker: Connection is"));
  broker.Start();
  ExpectEvent(*client, "connected");
  EXPECT_TRUE(cap.Contains("<AWS IoT Core Client> Reconnecting to AwsIoTCore broker after 2 sec"));
  // hub-1/cmd, subscribed before the restart, is subscribed again after the reconnect, hence "1
  // topics".
  EXPECT_TRUE(cap.Contains("<AWS IoT Core Client> Successfully subscribed to 1 topics"));

  // A new Connect reports on the same handler.
  ASSERT_OK(client->Connect());
  ExpectEvent(*client, "connected");
}

// The trusted roots are held in memory: reconnections need no file, and nothing is left in
// $TMPDIR.
TEST_F(AwsClientTest, ReconnectsAfterABrokerRestartLeavingNothingInTmpdir) {
  testing::TempDir tmp{"corvane-tmpdir"};
  auto client = NewClient();
  {
    // TMPDIR names an empty directory only while the certificates are loaded; its staying empty
    // shows the load created no temporary files there.
    testing::ScopedEnv tmpdir("TMPDIR", tmp.path());
    Configure(*client, certs.path());
  }
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));

  ASSERT_OK(client->Connect());
  ExpectEvent(*client, "connected");
  broker.Stop();
  ExpectEvent(*client, "disconnected");
  broker.Start();
  ExpectEvent(*client, "connected");
}

TEST_F(AwsClientTest, RefusedSubscriptionIsAnErrorWhileAllowedOnesSucceed) {
  auto client = NewClient();
  Configure(*client, certs.path());
  ASSERT_OK(client->Connect());
  // site-2 is outside the role's subscribe list, so the broker refuses it; the refused filter is
  // not recorded, and SubscribedTopics lists the two accepted filters with QoS 1, in key order.
  auto r = client->Subscribe("site-2/pt:j1/mt:cmd/#", 1);
  ASSERT_FALSE(r);
  EXPECT_TRUE(cap.Contains("<AWS IoT Core Client> Can't subscribe. Error: "));
  EXPECT_TRUE(client->Subscribe("site-1/pt:j1/mt:cmd/#", 1));
  EXPECT_TRUE(client->Subscribe("hub-1/pt:j1/mt:cmd/#", 1));
  EXPECT_EQ(
      client->SubscribedTopics(),
      (std::map<std::string, uint8_t>{{"hub-1/pt:j1/mt:cmd/#", 1}, {"site-1/pt:j1/mt:cmd/#", 1}}));
}

TEST_F(AwsClientTest, PayloadLimitIs128000Bytes) {
  auto client = NewClient();
  auto diag = std::make_shared<metrics::Diagnostics>();
  client->SetDiagnostics(diag);
  Configure(*client, certs.path());
  ASSERT_OK(client->Connect());
  MqttPeer peer(broker);
  peer.Subscribe("hub-1/#");

  ASSERT_OK(client->Publish("hub-1/big", std::string(128000, 'x'), 1, true));
  auto m = peer.NextOn("hub-1/big");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->payload.size(), 128000u);

  auto r = client->Publish("hub-1/big", std::string(128001, 'x'), 1, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "msg exceeded AWS msg size limit of 128KB");
  // The oversized publish is rejected by the client before sending: the counters still hold only
  // the first message, 1 message of 128000 bytes.
  EXPECT_EQ(diag->MqttTxMsg.load(), 1u);
  EXPECT_EQ(diag->MqttTxBytes.load(), 128000u);
}

TEST_F(AwsClientTest, TlsRefusalsCarryTheReason) {
  struct Case {
    const char* name;
    std::string rootCa;
    testing::CertFiles pair;
    const char* errorPart;
  };
  // In the first case the client trusts only a rogue root, so it rejects the broker's certificate;
  // in the second the broker's CA did not issue the client's pair, so the broker aborts the
  // handshake and the client reports the remote alert.
  const Case cases[] = {
      {"server certificate from an untrusted CA", pki.RogueCaCert(), pki.Client("hub-1"),
       "failed to verify certificate"},
      // The state machine looks for "tls: unknown certificate" in this text.
      {"client certificate from an unknown CA", pki.CaCert(), pki.RogueClient("hub-1"),
       "remote error: tls: unknown certificate authority"},
  };
  for (const auto& c : cases) {
    CertDir dir(c.rootCa, c.pair);
    auto client = NewClient();
    Configure(*client, dir.path());
    auto r = client->Connect();
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().Contains(c.errorPart)) << c.name << ": " << r.error().text();
    EXPECT_FALSE(client->IsConnected());
  }
}

TEST_F(AwsClientTest, EmptyCertificateGivesThePemError) {
  certs.dir.Write("awsiot.crt", "");
  auto client = NewClient();
  auto r = client->SetOptions(broker.host(), broker.port(), "hub-1", true, certs.path());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Contains("failed to find any PEM data in certificate")) << r.error().text();
  EXPECT_FALSE(client->Connect()) << "options were stored after a failure";
}

// A TLS listener that records the application protocols a client offers.
class AlpnRecorder {
 public:
  explicit AlpnRecorder(const testing::CertFiles& server) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_chain_file(ctx_, server.cert.c_str());
    SSL_CTX_use_PrivateKey_file(ctx_, server.key.c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_set_alpn_select_cb(ctx_, &AlpnRecorder::Select, this);
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len);
    ::listen(fd_, 4);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::jthread([this] { Serve(); });
  }
  // Serve returns once accept fails, so the socket goes before the join; the context is freed last
  // because Serve's handshakes use it.
  ~AlpnRecorder() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
    SSL_CTX_free(ctx_);
  }
  int port() const { return port_; }
  std::string Offered() {
    std::lock_guard lk(mu_);
    return offered_;
  }

 private:
  // `in` holds the client's protocols in ALPN wire form, each name preceded by its length byte.
  // Only the first handshake's list is kept; the server selects the first name, whose length is
  // in[0] and which starts at in + 1: for one name of 14 characters, in[0] is 14.
  static int Select(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                    unsigned inlen, void* arg) {
    auto* self = static_cast<AlpnRecorder*>(arg);
    std::lock_guard lk(self->mu_);
    if (self->offered_.empty()) self->offered_.assign(reinterpret_cast<const char*>(in), inlen);
    *out = in + 1;
    *outlen = in[0];
    return SSL_TLSEXT_ERR_OK;
  }
  void Serve() {
    // Each connection gets one handshake, whose result is ignored since only the offered list
    // matters, then is closed; the handshake's errors are cleared from this thread's OpenSSL
    // queue.
    while (true) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, c);
      SSL_accept(ssl);
      SSL_free(ssl);
      ERR_clear_error();
      ::close(c);
    }
  }

  SSL_CTX* ctx_ = nullptr;
  int fd_ = -1;
  int port_ = 0;
  std::mutex mu_;
  std::string offered_;
  std::jthread thread_;
};

TEST_F(AwsClientTest, OffersTheCloudAlpnProtocol) {
  AlpnRecorder recorder(pki.Server());
  auto client = NewClient();
  ASSERT_TRUE(client->SetOptions("127.0.0.1", recorder.port(), "hub-1", true, certs.path()));
  EXPECT_FALSE(client->Connect());  // the recorder speaks no MQTT
  // Exactly one protocol is offered: the length byte 0x0e, that is 14, then the 14-character name.
  EXPECT_EQ(recorder.Offered(), std::string("\x0e") + "x-amzn-mqtt-ca");
}

TEST_F(AwsClientTest, ReconnectGuardTripsOnQuickConnectionsOnly) {
  Timings t = test::FastTimings();
  // When too many connections fall within reconnectWindow, the guard logs a restart, disconnects
  // and calls the exit callback with 1; here reconnectLimit is 2.
  t.reconnectLimit = 2;
  {
    // Connections further apart than the window never add up (a TLS connection takes longer
    // than a millisecond).
    t.reconnectWindow = 1ms;
    auto client = NewClient(t);
    Configure(*client, certs.path());
    for (int i = 0; i < 5; ++i) {
      ASSERT_OK(client->Connect());
      ExpectEvent(*client, "connected");
    }
    EXPECT_FALSE(cap.Contains("Restarting adapter"));
  }
  t.reconnectWindow = 30s;
  auto client = NewClient(t);
  Configure(*client, certs.path());
  // Subscribing before any connection fails, and the filter is not kept: the registry later holds
  // only one filter.
  ASSERT_FALSE(client->Subscribe("hub-1/x", 1));
  for (int i = 0; i < 3; ++i) {
    ASSERT_OK(client->Connect());
    ExpectEvent(*client, "connected");
  }
  ASSERT_OK(client->Subscribe("hub-1/x", 1));
  // Its result races with the guard's disconnect, which may come first.
  (void)client->Connect();
  ASSERT_TRUE(cap.WaitFor("<AWS IoT Core Client> Restarting adapter after 5 minutes"));
  EXPECT_TRUE(Eventually([&] { return !client->IsConnected(); }));
  EXPECT_FALSE(events->recv_for(300ms)) << "connected after the trip";
  EXPECT_EQ(client->SubscribedTopics().size(), 1u);  // the registry is kept
  ASSERT_TRUE(Eventually([&] { return exitStatus.load() == 1; }));
  EXPECT_TRUE(cap.Contains("<AWS IoT Core Client> Restarting adapter"));
}

}  // namespace
}  // namespace corvane::client
