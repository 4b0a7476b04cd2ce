/*
 * Builds the client's TLS context from files in a certificate directory, and can test a handshake
 * against a server with such a context. Load reads up to three root CA files, the client
 * certificate chain and the private key, and checks that the key matches the first certificate. It
 * then sets up an OpenSSL client context that trusts only those roots, requires TLS 1.2 or later,
 * verifies the peer and offers one ALPN protocol. ProbeTlsHandshake connects with Dial, runs the
 * handshake and returns the first TLS error or nothing.
 */
#include "client/tls_files.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <spdlog/spdlog.h>

#include "client/pem.hpp"
#include "utils/host.hpp"
#include "utils/tls_error.hpp"

namespace corvane::client {

namespace {

struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};

// Sole owner of a descriptor: the destructor closes it unless release() has handed it out. Copying
// is deleted so that only one object can close it.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Reads the private key, keeping it private: a key that group or others may read is made 0600
// when it is ours, and refused when it is not (someone else decides who reads it).
Result<std::string> ReadPrivateKey(const std::string& path, const std::string& name) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return Fail(fmt::format("open {}: {}", path, std::strerror(errno)));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0)
    return Fail(fmt::format("stat {}: {}", path, std::strerror(errno)));
  // Any group or other bit triggers this; for example, 0640 has the 040 bit set.
  if ((st.st_mode & 077) != 0) {
    const unsigned mode = st.st_mode & 07777;
    // A key that belongs to another user is refused rather than changed.
    if (st.st_uid != ::geteuid())
      return Fail(fmt::format(
          "private key {} is readable by group or others (mode {:04o}) and belongs to another "
          "user; make it 0600",
          path, mode));
    // If the mode cannot be narrowed, loading fails rather than using the exposed key.
    if (::fchmod(fd.get(), 0600) != 0)
      return Fail(
          fmt::format("private key {} is readable by group or others (mode {:04o}) and "
                      "can't be made 0600: {}",
                      path, mode, std::strerror(errno)));
    spdlog::warn(
        "<{}> The private key {} was readable by group or others (mode {:04o}); it is "
        "0600 now",
        name, path, mode);
  }
  std::string out;
  char buf[4096];
  // Reads the whole file in 4 KiB pieces and retries reads that a signal interrupted.
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(fmt::format("read {}: {}", path, std::strerror(errno)));
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Tries each resolved address in order and returns the first socket that connects; the caller then
// owns the descriptor.
Result<int> Dial(const std::string& host, int port, std::chrono::milliseconds timeout) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  if (int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &res); rc != 0)
    return Fail(fmt::format("dial tcp {}:{}: {}", host, port, gai_strerror(rc)));
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(res, &freeaddrinfo);
  timeval tv{};
  // The timeout is split into seconds and microseconds: 2500 ms gives 2 s and 500000 µs.
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  int err = 0;
  for (addrinfo* a = res; a; a = a->ai_next) {
    Fd fd(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol));
    if (fd.get() < 0) {
      err = errno;
      continue;
    }
    // The receive and send timeouts bound blocking reads and writes on the socket; failures to set
    // them are ignored.
    setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (::connect(fd.get(), a->ai_addr, a->ai_addrlen) == 0) {
      // release() keeps Fd's destructor from closing the returned socket.
      return fd.release();
    }
    err = errno;
  }
  // err holds the errno of the last address that failed.
  return Fail(fmt::format("dial tcp {}:{}: {}", host, port, std::strerror(err)));
}

}  // namespace

Result<std::shared_ptr<TlsContext>> TlsContext::Load(const std::string& certDir,
                                                     const std::string& name) {
  namespace fs = std::filesystem;
  const fs::path dir(certDir);
  std::shared_ptr<TlsContext> tls(new TlsContext());

  // root-ca-1.pem is required, while root-ca-2.pem and root-ca-3.pem are used only when they can
  // be read.
  auto first = ReadWholeFile((dir / "root-ca-1.pem").string());
  if (!first) return Fail(first.error());
  std::vector<X509Ptr> roots = ParseCertificates(*first);
  for (const char* extra : {"root-ca-2.pem", "root-ca-3.pem"}) {
    if (auto more = ReadWholeFile((dir / extra).string()); more)
      for (auto& c : ParseCertificates(*more)) roots.push_back(std::move(c));
  }
  spdlog::info("<{}> CA certificates are loaded.", name);

  const std::string certFile = (dir / kCertFile).string();
  auto certPem = ReadWholeFile(certFile);
  if (!certPem) return Fail(certPem.error());
  spdlog::info("<{}> Certificate is loaded.", name);

  auto certs = ParseCertificates(*certPem);
  // The first certificate is the client's own, and any further ones are sent as its chain.
  if (certs.empty()) return Fail("tls: failed to find any PEM data in certificate input");
  auto keyPem = ReadPrivateKey((dir / kKeyFile).string(), name);
  if (!keyPem) return Fail(keyPem.error());
  PkeyPtr key = ParsePrivateKey(*keyPem);
  if (!key) return Fail("tls: failed to find any PEM data in key input");
  if (!KeyMatchesCertificate(certs.front().get(), key.get()))
    return Fail("tls: private key does not match public key");

  // Everything is held in memory: the files are read once per set of options, and only the
  // roots of the directory are trusted (not the system's).
  ERR_clear_error();
  SSL_CTX* raw = SSL_CTX_new(TLS_client_method());
  if (!raw) return Fail("tls: " + OpenSslErrorText());
  // The shared_ptr owns the context at once, so each early return below frees it.
  tls->ctx_ = std::shared_ptr<SSL_CTX>(raw, &SSL_CTX_free);
  SSL_CTX* ctx = raw;
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  for (const auto& c : roots)
    if (X509_STORE_add_cert(store, c.get()) != 1) ERR_clear_error();  // a duplicate root
  if (SSL_CTX_use_certificate(ctx, certs.front().get()) != 1)
    return Fail("tls: " + OpenSslErrorText());
  for (size_t i = 1; i < certs.size(); ++i)
    if (SSL_CTX_add1_chain_cert(ctx, certs[i].get()) != 1)
      return Fail("tls: " + OpenSslErrorText());
  if (SSL_CTX_use_PrivateKey(ctx, key.get()) != 1) return Fail("tls: " + OpenSslErrorText());
  // With no verify callback, a peer certificate that fails the chain check ends the handshake with
  // an error.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  std::string alpn;
  // ALPN's wire form is one length byte followed by the name, so a 4-character name gives 5 bytes;
  // the name must fit in 255 bytes.
  alpn.push_back(static_cast<char>(std::strlen(kAlpnProtocol)));
  alpn += kAlpnProtocol;
  SSL_CTX_set_alpn_protos(ctx, reinterpret_cast<const unsigned char*>(alpn.data()),
                          static_cast<unsigned>(alpn.size()));
  // Partial writes let a large output buffer go out as far as the socket takes it.
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // Whole records per read call: fewer system calls per message.
  SSL_CTX_set_read_ahead(ctx, 1);
  return tls;
}

std::optional<Error> ProbeTlsHandshake(const std::string& host, int port, SSL_CTX* ctx,
                                       std::chrono::milliseconds timeout) {
  auto sock = Dial(host, port, timeout);
  if (!sock) return sock.error();
  Fd fd(*sock);

  ERR_clear_error();
  std::unique_ptr<SSL, SslFree> ssl(SSL_new(ctx));
  if (!ssl) return Error("tls: " + OpenSslErrorText());
  SSL_set_fd(ssl.get(), fd.get());
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl.get());
  // If host parses as an IP address literal, the certificate is checked against that address.
  // Otherwise host is sent as SNI and set as the expected host name.
  if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1) {
    // Clears the error left by the failed IP parse, so that it is not reported with a later
    // failure.
    ERR_clear_error();
    SSL_set_tlsext_host_name(ssl.get(), host.c_str());
    SSL_set1_host(ssl.get(), host.c_str());
  }

  ERR_clear_error();
  if (SSL_connect(ssl.get()) != 1) return TlsHandshakeError(ssl.get());
  // With TLS 1.3 the server judges our certificate after our side of the handshake is done:
  // its verdict arrives as the first record. An accepted client just waits for MQTT.
  char byte = 0;
  // Only an SSL_ERROR_SSL failure counts as a rejection. A received byte, a timeout or any other
  // error is taken as acceptance, and the byte is discarded.
  if (int r = SSL_read(ssl.get(), &byte, 1); r <= 0 && SSL_get_error(ssl.get(), r) == SSL_ERROR_SSL)
    return TlsHandshakeError(ssl.get());
  ERR_clear_error();
  // fd was declared before ssl, so ssl is freed first and then the socket is closed as both leave
  // scope.
  return std::nullopt;
}

}  // namespace corvane::client
