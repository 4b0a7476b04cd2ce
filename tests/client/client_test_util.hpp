#pragma once
// Shared helpers of the broker-client tests: short timings, certificate directories, waits.

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "client/base_client.hpp"
#include "support/eventually.hpp"
#include "support/pki.hpp"
#include "support/tempdir.hpp"
#include "utils/chan.hpp"

namespace corvane::client::test {

using namespace std::chrono_literals;

inline Timings FastTimings() {
  Timings t;
  t.publishTimeout = 500ms;
  t.subscribeTimeout = 3s;
  t.resubscribeTimeout = 1s;
  t.backoffShort = 50ms;
  t.backoffLong = 150ms;
  t.connectionPoll = 20ms;
  t.restartDelay = 200ms;
  t.connectTimeout = 5s;
  t.cloudReconnectPause = 1s;
  t.cloudMaxReconnectInterval = 1s;
  t.localReconnectPause = 1s;
  t.localMaxReconnectInterval = 1s;
  t.localStartRetry = 100ms;
  return t;
}

// Received messages copied onto a queue, as a test reads them.
using MessageChan = Chan<BrokerMessage>;
inline MessageHandler ToChan(std::shared_ptr<MessageChan> ch) {
  return [ch](const MessageView& m) {
    ch->try_send(BrokerMessage{std::string(m.Topic), std::string(m.Payload)});
  };
}

// A started event loop for the clients of one test.
struct TestLoop {
  EventLoop loop{"test-loop"};
  TestLoop() { loop.Start(); }
};

// A certificate directory as registration leaves it: the roots, the hub's pair.
struct CertDir {
  testing::TempDir dir{"corvane-certs"};

  CertDir(const std::string& rootCaFile, const testing::CertFiles& pair) {
    dir.Write("root-ca-1.pem", testing::ReadFileText(rootCaFile));
    dir.Write("awsiot.crt", testing::ReadFileText(pair.cert));
    dir.Write("awsiot.private.key", testing::ReadFileText(pair.key));
  }
  const std::string& path() const { return dir.path(); }
};

// The error text of a failed operation, for assertion messages.
inline std::string Why(const Status& s) {
  return s ? std::string() : s.error().text();
}

#define ASSERT_OK(expr)                                    \
  do {                                                     \
    auto ok_ = (expr);                                     \
    ASSERT_TRUE(ok_) << ::corvane::client::test::Why(ok_); \
  } while (0)

using testing::Eventually;

}  // namespace corvane::client::test
