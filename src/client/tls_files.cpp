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

namespace corvane::client {

namespace {

struct CtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};

std::string OpenSslErrorText() {
  unsigned long e = ERR_peek_last_error();
  char buf[256] = {0};
  if (e != 0) ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return buf[0] ? std::string(buf) : std::string("unknown error");
}

// TLS alert descriptions in the usual "remote error: tls: ..." wording.
std::string AlertText(int alert) {
  switch (alert) {
    case 0:
      return "close notify";
    case 10:
      return "unexpected message";
    case 20:
      return "bad record MAC";
    case 22:
      return "record overflow";
    case 40:
      return "handshake failure";
    case 42:
      return "bad certificate";
    case 43:
      return "unsupported certificate";
    case 44:
      return "revoked certificate";
    case 45:
      return "expired certificate";
    case 46:
      return "unknown certificate";
    case 47:
      return "illegal parameter";
    case 48:
      return "unknown certificate authority";
    case 49:
      return "access denied";
    case 50:
      return "error decoding message";
    case 51:
      return "error decrypting message";
    case 70:
      return "protocol version not supported";
    case 71:
      return "insufficient security level";
    case 80:
      return "internal error";
    case 86:
      return "inappropriate fallback";
    case 90:
      return "user canceled";
    case 109:
      return "missing extension";
    case 110:
      return "unsupported extension";
    case 112:
      return "unrecognized name";
    case 116:
      return "certificate required";
    case 120:
      return "no application protocol";
    default:
      return fmt::format("alert({})", alert);
  }
}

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
  if ((st.st_mode & 077) != 0) {
    const unsigned mode = st.st_mode & 07777;
    if (st.st_uid != ::geteuid())
      return Fail(fmt::format(
          "private key {} is readable by group or others (mode {:04o}) and belongs to another "
          "user; make it 0600",
          path, mode));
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
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(fmt::format("read {}: {}", path, std::strerror(errno)));
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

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
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  int err = 0;
  for (addrinfo* a = res; a; a = a->ai_next) {
    Fd fd(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol));
    if (fd.get() < 0) {
      err = errno;
      continue;
    }
    setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (::connect(fd.get(), a->ai_addr, a->ai_addrlen) == 0) {
      return fd.release();
    }
    err = errno;
  }
  return Fail(fmt::format("dial tcp {}:{}: {}", host, port, std::strerror(err)));
}

// Why the handshake on `ssl` failed, from the alert, the verification result or the error queue.
Error HandshakeError(SSL* ssl) {
  unsigned long e = ERR_peek_last_error();
  if (e != 0 && ERR_GET_LIB(e) == ERR_LIB_SSL) {
    int reason = ERR_GET_REASON(e);
    if (reason >= SSL_AD_REASON_OFFSET && reason < SSL_AD_REASON_OFFSET + 256) {
      ERR_clear_error();
      return Error("remote error: tls: " + AlertText(reason - SSL_AD_REASON_OFFSET));
    }
  }
  if (long vr = SSL_get_verify_result(ssl); vr != X509_V_OK) {
    ERR_clear_error();
    return Error(
        fmt::format("tls: failed to verify certificate: {}", X509_verify_cert_error_string(vr)));
  }
  return Error("tls: " + OpenSslErrorText());
}

}  // namespace

Result<std::shared_ptr<TlsFiles>> TlsFiles::Load(const std::string& certDir,
                                                 const std::string& name) {
  namespace fs = std::filesystem;
  const fs::path dir(certDir);
  std::shared_ptr<TlsFiles> files(new TlsFiles());

  auto first = ReadWholeFile((dir / "root-ca-1.pem").string());
  if (!first) return Fail(first.error());
  std::vector<X509Ptr> roots = ParseCertificates(*first);
  for (const char* extra : {"root-ca-2.pem", "root-ca-3.pem"}) {
    if (auto more = ReadWholeFile((dir / extra).string()); more)
      for (auto& c : ParseCertificates(*more)) roots.push_back(std::move(c));
  }

  // The library takes one trust-store file and reads it again at every connection attempt, its
  // own reconnections included: the bundle lives beside the certificates for as long as they do,
  // and is rewritten only when the roots change.
  BioPtr mem(BIO_new(BIO_s_mem()));
  if (!mem) return Fail("tls: " + OpenSslErrorText());
  for (const auto& c : roots)
    if (PEM_write_bio_X509(mem.get(), c.get()) != 1) return Fail("tls: " + OpenSslErrorText());
  char* data = nullptr;
  const long len = BIO_get_mem_data(mem.get(), &data);
  const std::string bundle(data ? data : "", len > 0 ? static_cast<size_t>(len) : 0);
  files->rootsFile_ = (dir / kRootsBundleFile).string();
  if (auto old = ReadWholeFile(files->rootsFile_); !old || *old != bundle) {
    if (auto st = WriteFileAtomic(files->rootsFile_, bundle, 0600); !st) return Fail(st.error());
  }
  spdlog::info("<{}> CA certificates are loaded.", name);

  files->certFile_ = (dir / kCertFile).string();
  files->keyFile_ = (dir / kKeyFile).string();
  auto certPem = ReadWholeFile(files->certFile_);
  if (!certPem) return Fail(certPem.error());
  spdlog::info("<{}> Certificate is loaded.", name);

  auto certs = ParseCertificates(*certPem);
  if (certs.empty()) return Fail("tls: failed to find any PEM data in certificate input");
  auto keyPem = ReadPrivateKey(files->keyFile_, name);
  if (!keyPem) return Fail(keyPem.error());
  PkeyPtr key = ParsePrivateKey(*keyPem);
  if (!key) return Fail("tls: failed to find any PEM data in key input");
  if (!KeyMatchesCertificate(certs.front().get(), key.get()))
    return Fail("tls: private key does not match public key");
  return files;
}

std::optional<Error> ProbeTlsHandshake(const std::string& host, int port, const TlsFiles& files,
                                       std::chrono::milliseconds timeout) {
  auto sock = Dial(host, port, timeout);
  if (!sock) return sock.error();
  Fd fd(*sock);

  ERR_clear_error();
  std::unique_ptr<SSL_CTX, CtxFree> ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return Error("tls: " + OpenSslErrorText());
  if (SSL_CTX_load_verify_locations(ctx.get(), files.rootsFile().c_str(), nullptr) != 1 ||
      SSL_CTX_use_certificate_chain_file(ctx.get(), files.certFile().c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx.get(), files.keyFile().c_str(), SSL_FILETYPE_PEM) != 1)
    return Error("tls: " + OpenSslErrorText());
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  std::string alpn;
  alpn.push_back(static_cast<char>(std::strlen(kAlpnProtocol)));
  alpn += kAlpnProtocol;
  SSL_CTX_set_alpn_protos(ctx.get(), reinterpret_cast<const unsigned char*>(alpn.data()),
                          static_cast<unsigned>(alpn.size()));

  std::unique_ptr<SSL, SslFree> ssl(SSL_new(ctx.get()));
  if (!ssl) return Error("tls: " + OpenSslErrorText());
  SSL_set_fd(ssl.get(), fd.get());
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl.get());
  if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1) {
    ERR_clear_error();
    SSL_set_tlsext_host_name(ssl.get(), host.c_str());
    SSL_set1_host(ssl.get(), host.c_str());
  }

  ERR_clear_error();
  if (SSL_connect(ssl.get()) != 1) return HandshakeError(ssl.get());
  // With TLS 1.3 the server judges our certificate after our side of the handshake is done:
  // its verdict arrives as the first record. An accepted client just waits for MQTT.
  char byte = 0;
  if (int r = SSL_read(ssl.get(), &byte, 1); r <= 0 && SSL_get_error(ssl.get(), r) == SSL_ERROR_SSL)
    return HandshakeError(ssl.get());
  ERR_clear_error();
  return std::nullopt;
}

}  // namespace corvane::client
