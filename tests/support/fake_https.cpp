/*
 * An in-process TLS server that speaks HTTP/1.1 on a loopback port. The constructor loads the
 * certificate, binds, and starts the acceptor thread. AcceptLoop starts one thread per connection
 * running Serve, which handshakes and reads requests through ReadRequest. Each request is recorded
 * under mu_, with cv_ notified, before Answer picks the reply: first the scripted queue, then the
 * handler, else 404. Stop sets stopping_ and shuts down every socket so blocked reads and polls
 * return, then joins all threads. cv_ also wakes delayed responses when stopping.
 */
#include "support/fake_https.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

namespace corvane::testing {

namespace {

// Checked before each read, so the buffered header may grow past this by up to one read chunk
// before the request is rejected.
constexpr size_t kMaxHeaderBytes = 64 * 1024;
// Compared with the declared Content-Length before any body bytes are awaited.
constexpr size_t kMaxBodyBytes = 16 * 1024 * 1024;

// Casting to unsigned char keeps tolower defined for bytes above 0x7F.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return out;
}

// Drops spaces and tabs in front, and spaces, tabs and CR at the end, so "  text/plain \r" gives
// "text/plain". An all-blank input gives an empty string.
std::string Trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(" \t\r");
  return std::string(s.substr(b, e - b + 1));
}

// Reason phrase for the status line; codes not listed get "Status", e.g. "HTTP/1.1 418 Status".
const char* Reason(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 409:
      return "Conflict";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "Status";
  }
}

// Each SSL_write gets at most 1 MiB so the length fits its int, and the view advances by whatever
// count comes back. Any return of zero or less fails the whole write.
bool WriteAll(SSL* ssl, std::string_view data) {
  while (!data.empty()) {
    int n = SSL_write(ssl, data.data(), static_cast<int>(std::min<size_t>(data.size(), 1 << 20)));
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads one request from `ssl` (with `buf` holding bytes already read). Empty on close/error.
std::optional<HttpRequest> ReadRequest(SSL* ssl, std::string& buf) {
  // fill appends one SSL_read result to buf and reports false on close or error.
  char chunk[16384];
  auto fill = [&]() {
    int n = SSL_read(ssl, chunk, sizeof chunk);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<size_t>(n));
    return true;
  };
  size_t end;
  // buf may already hold body bytes or a following request beyond the blank line; only the header
  // part is parsed here.
  while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
    if (buf.size() > kMaxHeaderBytes || !fill()) return std::nullopt;
  }
  HttpRequest req;
  std::string_view head(buf.data(), end);
  size_t line_end = head.find("\r\n");
  std::string_view line = head.substr(0, line_end);
  // For "GET /a?b HTTP/1.1", s1 and s2 are the first and last spaces, giving method "GET", target
  // "/a?b" and path "/a". A line with a single space gives s2 == s1 and is rejected.
  size_t s1 = line.find(' '), s2 = line.rfind(' ');
  if (s1 == std::string_view::npos || s2 == s1) return std::nullopt;
  req.method = std::string(line.substr(0, s1));
  req.target = std::string(line.substr(s1 + 1, s2 - s1 - 1));
  req.path = req.target.substr(0, req.target.find('?'));
  // Walks each header line between successive CRLFs; the last one runs to the end of head, which
  // excludes the blank line. Lines without a colon are skipped, and a repeated name keeps its last
  // value.
  while (line_end != std::string_view::npos) {
    size_t next = head.find("\r\n", line_end + 2);
    std::string_view h =
        head.substr(line_end + 2,
                    next == std::string_view::npos ? std::string_view::npos : next - line_end - 2);
    size_t colon = h.find(':');
    if (colon != std::string_view::npos)
      req.headers[Lower(h.substr(0, colon))] = Trim(h.substr(colon + 1));
    line_end = next;
  }
  // Removes the header block and its four-byte terminator, so buf now starts at the body.
  buf.erase(0, end + 4);
  size_t length = 0;
  if (auto it = req.headers.find("content-length"); it != req.headers.end()) {
    // A non-numeric value parses as 0 and is treated as no body.
    length = std::strtoull(it->second.c_str(), nullptr, 10);
    if (length > kMaxBodyBytes) return std::nullopt;
  }
  // The interim 100 is sent only while the body has not fully arrived yet.
  if (Lower(req.Header("expect")) == "100-continue" && buf.size() < length) {
    if (!WriteAll(ssl, "HTTP/1.1 100 Continue\r\n\r\n")) return std::nullopt;
  }
  while (buf.size() < length) {
    if (!fill()) return std::nullopt;
  }
  // Bytes past the body stay in buf for the next request on this keep-alive connection.
  req.body = buf.substr(0, length);
  buf.erase(0, length);
  return req;
}

}  // namespace

// Lower-casing the name matches the keys, which ReadRequest stores lower-cased.
std::string HttpRequest::Header(std::string_view name) const {
  auto it = headers.find(Lower(name));
  return it == headers.end() ? std::string() : it->second;
}

FakeHttpsServer::FakeHttpsServer(TestPki& pki, std::optional<CertFiles> cert) {
  // A client that hangs up mid-answer must not kill the test process.
  signal(SIGPIPE, SIG_IGN);
  // A given cert overrides the PKI's default server certificate.
  CertFiles files = cert ? *cert : pki.Server();
  ctx_ = SSL_CTX_new(TLS_server_method());
  if (!ctx_ || SSL_CTX_use_certificate_chain_file(ctx_, files.cert.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx_, files.key.c_str(), SSL_FILETYPE_PEM) != 1) {
    if (ctx_) SSL_CTX_free(ctx_);
    throw std::runtime_error("fake https: cannot load the server certificate");
  }
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // sin_port stays 0, so the kernel picks a free port, which getsockname then reads back into a.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      listen(listen_fd_, 64) != 0 ||
      getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    close(listen_fd_);
    SSL_CTX_free(ctx_);
    throw std::runtime_error("fake https: cannot listen on 127.0.0.1");
  }
  port_ = ntohs(a.sin_port);
  // Started last, once ctx_, listen_fd_ and port_ are set, since the loop and its connections read
  // them.
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

// Stop joins every connection thread before ctx_ is freed, since Serve calls SSL_new on it.
FakeHttpsServer::~FakeHttpsServer() {
  Stop();
  SSL_CTX_free(ctx_);
}

std::string FakeHttpsServer::Url(std::string_view path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

void FakeHttpsServer::Enqueue(HttpResponse r) {
  std::lock_guard lk(mu_);
  script_.push_back(std::move(r));
}

void FakeHttpsServer::SetHandler(std::function<HttpResponse(const HttpRequest&)> fn) {
  std::lock_guard lk(mu_);
  handler_ = std::move(fn);
}

std::vector<HttpRequest> FakeHttpsServer::Requests() const {
  std::lock_guard lk(mu_);
  return requests_;
}

size_t FakeHttpsServer::RequestCount() const {
  std::lock_guard lk(mu_);
  return requests_.size();
}

// The predicate is checked first, so this returns at once when enough requests are already
// recorded.
bool FakeHttpsServer::WaitForRequests(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] { return requests_.size() >= n; });
}

// The early return fires only once an earlier Stop has joined the acceptor. Connection threads are
// swapped out under mu_ but joined outside it, because each Serve takes mu_ before it exits.
// AcceptLoop rechecks stopping_ under mu_ before adding a thread, so none appears after the swap.
void FakeHttpsServer::Stop() {
  std::list<std::thread> threads;
  {
    std::lock_guard lk(mu_);
    if (stopping_ && !acceptor_.joinable()) return;
    stopping_ = true;
    // Wakes the acceptor's poll and every blocked SSL_read.
    shutdown(listen_fd_, SHUT_RDWR);
    for (int fd : open_fds_) shutdown(fd, SHUT_RDWR);
  }
  // Wakes connection threads sleeping out a response delay.
  cv_.notify_all();
  if (acceptor_.joinable()) acceptor_.join();
  {
    std::lock_guard lk(mu_);
    threads.swap(conn_threads_);
  }
  for (auto& t : threads) t.join();
  if (listen_fd_ >= 0) {
    close(listen_fd_);
    listen_fd_ = -1;
  }
}

// The 200 ms poll timeout makes stopping_ get checked regularly even when no connection arrives.
void FakeHttpsServer::AcceptLoop() {
  for (;;) {
    pollfd p{listen_fd_, POLLIN, 0};
    int r = poll(&p, 1, 200);
    {
      std::lock_guard lk(mu_);
      if (stopping_) return;
    }
    if (r <= 0) continue;
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lk(mu_);
    // Rechecked under the same lock as the push, so a connection accepted after Stop began is
    // closed instead of getting a thread Stop would not join.
    if (stopping_) {
      close(fd);
      return;
    }
    open_fds_.push_back(fd);
    conn_threads_.emplace_back([this, fd] { Serve(fd); });
  }
}

// Runs on its own thread per connection; a failed handshake goes straight to cleanup. The loop
// ends on read failure or close, status 0, a delay cut short by Stop, write failure, or
// "Connection: close".
void FakeHttpsServer::Serve(int fd) {
  SSL* ssl = SSL_new(ctx_);
  SSL_set_fd(ssl, fd);
  if (SSL_accept(ssl) == 1) {
    std::string buf;
    while (auto req = ReadRequest(ssl, buf)) {
      bool close_after = Lower(req->Header("connection")) == "close";
      {
        std::lock_guard lk(mu_);
        // Recorded before answering, so waiters see the request even when the reply is delayed or
        // never sent.
        requests_.push_back(*req);
      }
      cv_.notify_all();
      HttpResponse resp = Answer(*req);
      if (resp.delay.count() > 0 && !SleepUnlessStopped(resp.delay)) break;
      if (resp.status == 0) break;
      std::string out =
          "HTTP/1.1 " + std::to_string(resp.status) + " " + Reason(resp.status) + "\r\n";
      bool has_type = false, has_length = false;
      for (auto& [k, v] : resp.headers) {
        out += k + ": " + v + "\r\n";
        has_type |= Lower(k) == "content-type";
        has_length |= Lower(k) == "content-length";
      }
      // A caller's own Content-Type or Content-Length (any case) suppresses the default. Otherwise
      // a body "{}" adds "Content-Type: application/json" and "Content-Length: 2"; an empty body
      // gets only "Content-Length: 0".
      if (!has_type && !resp.body.empty()) out += "Content-Type: application/json\r\n";
      if (!has_length) out += "Content-Length: " + std::to_string(resp.body.size()) + "\r\n";
      if (close_after) out += "Connection: close\r\n";
      out += "\r\n" + resp.body;
      if (!WriteAll(ssl, out) || close_after) break;
    }
    SSL_shutdown(ssl);
  }
  SSL_free(ssl);
  // Clears this thread's OpenSSL error queue left by failed reads or handshakes.
  ERR_clear_error();
  std::lock_guard lk(mu_);
  // The fd leaves open_fds_ under mu_ before it is closed, so Stop never shuts down a closed or
  // reused descriptor.
  open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
  close(fd);
}

// A scripted entry is consumed even when a handler is set. The handler is copied under mu_ but
// called outside it, so it may call Enqueue or Requests. Only std::exception is turned into a 500.
HttpResponse FakeHttpsServer::Answer(const HttpRequest& req) {
  std::function<HttpResponse(const HttpRequest&)> h;
  {
    std::lock_guard lk(mu_);
    if (!script_.empty()) {
      HttpResponse r = std::move(script_.front());
      script_.pop_front();
      return r;
    }
    h = handler_;
  }
  if (h) {
    try {
      return h(req);
    } catch (const std::exception& e) {
      return HttpResponse{.status = 500, .body = std::string("handler threw: ") + e.what()};
    }
  }
  return HttpResponse{.status = 404, .body = "no response scripted for " + req.target};
}

// True when the full delay passed; false when Stop was called before or during it.
bool FakeHttpsServer::SleepUnlessStopped(std::chrono::milliseconds d) {
  std::unique_lock lk(mu_);
  return !cv_.wait_for(lk, d, [&] { return stopping_; });
}

// previous_ stays empty when the variable is unset, so the destructor can unset it rather than set
// it to an empty value.
ScopedEnv::ScopedEnv(std::string name, const std::string& value) : name_(std::move(name)) {
  if (const char* v = std::getenv(name_.c_str())) previous_ = v;
  setenv(name_.c_str(), value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
  if (previous_)
    setenv(name_.c_str(), previous_->c_str(), 1);
  else
    unsetenv(name_.c_str());
}

}  // namespace corvane::testing
