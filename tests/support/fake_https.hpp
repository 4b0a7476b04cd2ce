#pragma once
// An in-process HTTPS/1.1 server on a free 127.0.0.1 port, for the HTTPS peers of the daemon
// (hub registry, GraphQL site service, hub report endpoint). It records every request and
// answers from a scripted queue first, then from the handler, else 404.
//
//   TestPki pki;
//   FakeHttpsServer srv(pki);
//   ScopedCaTrust trust(pki.CaCert());          // SSL_CERT_FILE for the HTTP client
//   srv.Enqueue({.status = 200, .body = R"({"ok":true})"});
//   srv.SetHandler([](const HttpRequest& r) { return HttpResponse{.status = 201}; });
//   ... srv.Url("/api/v1/hubs") ...
//   EXPECT_EQ(srv.Requests().at(0).Header("authorization"), "Bearer x");
//
// Content-Length bodies, keep-alive and "Expect: 100-continue" are supported.
// Thread-safety: every member is safe from any thread; handlers run on connection threads.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/pki.hpp"

using SSL_CTX = struct ssl_ctx_st;

namespace corvane::testing {

struct HttpRequest {
  std::string method;
  std::string target;                          // path and query as sent, e.g. "/graphql?x=1"
  std::string path;                            // target without the query
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;

  // Header value by case-insensitive name; empty when absent.
  std::string Header(std::string_view name) const;
};

struct HttpResponse {
  int status = 200;  // 0: close the connection without answering
  std::vector<std::pair<std::string, std::string>> headers{};
  std::string body{};
  std::chrono::milliseconds delay{0};  // waited before answering (cut short by Stop)
};

class FakeHttpsServer {
 public:
  // Serves the PKI's server certificate (localhost, 127.0.0.1), or `cert` when given.
  explicit FakeHttpsServer(TestPki& pki, std::optional<CertFiles> cert = std::nullopt);
  ~FakeHttpsServer();
  FakeHttpsServer(const FakeHttpsServer&) = delete;
  FakeHttpsServer& operator=(const FakeHttpsServer&) = delete;

  int port() const { return port_; }
  std::string host() const { return "127.0.0.1"; }
  // "https://127.0.0.1:PORT" + path.
  std::string Url(std::string_view path = "") const;

  // Answers for the next requests, in order, before the handler is asked.
  void Enqueue(HttpResponse r);
  void SetHandler(std::function<HttpResponse(const HttpRequest&)> fn);

  std::vector<HttpRequest> Requests() const;
  size_t RequestCount() const;
  // True once at least `n` requests have been received.
  bool WaitForRequests(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  // Closes the listener and every connection; joins all threads. Idempotent.
  void Stop();

 private:
  void AcceptLoop();
  void Serve(int fd);
  HttpResponse Answer(const HttpRequest& req);
  bool SleepUnlessStopped(std::chrono::milliseconds d);

  SSL_CTX* ctx_ = nullptr;
  int listen_fd_ = -1;
  int port_ = 0;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool stopping_ = false;
  std::deque<HttpResponse> script_;
  std::function<HttpResponse(const HttpRequest&)> handler_;
  std::vector<HttpRequest> requests_;
  std::vector<int> open_fds_;
  std::list<std::thread> conn_threads_;
  std::thread acceptor_;
};

// Sets the environment variable `name` to `value` for its lifetime; the previous value (or its
// absence) is restored. Make it before any threads that read it start.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::string& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

// SSL_CERT_FILE set to `ca_file` for its lifetime: the HTTP client's trust for test servers.
class ScopedCaTrust {
 public:
  explicit ScopedCaTrust(const std::string& ca_file) : env_("SSL_CERT_FILE", ca_file) {}

 private:
  ScopedEnv env_;
};

}  // namespace corvane::testing
