/*
 * Builds the PKI by running openssl req and x509 inside the temp dir. The constructor writes the
 * extension files first because Issue passes them with -extfile, then makes both CAs and the
 * server certificate. Client and rogue certificates are memoized by file name in issued_. serial_
 * grows by one per issued certificate, so certificates from one CA never share a serial.
 */
#include "support/pki.hpp"

#include <stdexcept>

#include "support/process.hpp"

namespace corvane::testing {

namespace {

const std::vector<std::string> kEcKey = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                                         "-nodes"};

// File-name friendly form of a common name.
std::string Slug(std::string_view cn) {
  std::string s;
  // Example: "hub 1/a" becomes "hub_1_a".
  for (char c : cn) s += (isalnum(static_cast<unsigned char>(c)) || c == '-') ? c : '_';
  return s;
}

}  // namespace

TestPki::TestPki() {
  dir_.Write("server.ext",
             "subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n");
  dir_.Write("client.ext", "extendedKeyUsage=clientAuth\n");
  ca_ = MakeCa("ca");
  rogue_ca_ = MakeCa("rogue-ca");
  server_ = Issue(ca_, "server", "localhost", true);
}

CertFiles TestPki::MakeCa(const std::string& name) {
  CertFiles f{dir_.File(name + ".crt"), dir_.File(name + ".key")};
  std::vector<std::string> argv = {"openssl", "req", "-x509"};
  argv.insert(argv.end(), kEcKey.begin(), kEcKey.end());
  // Self-signed for ten years; the "corvane-" prefix gives the two CAs distinct subjects.
  argv.insert(argv.end(),
              {"-days", "3650", "-keyout", f.key, "-out", f.cert, "-subj", "/CN=corvane-" + name});
  RunCommandOrThrow(argv);
  return f;
}

CertFiles TestPki::Issue(const CertFiles& ca, const std::string& name, const std::string& cn,
                         bool server, int days) {
  CertFiles f{dir_.File(name + ".crt"), dir_.File(name + ".key")};
  std::string csr = dir_.File(name + ".csr");
  std::vector<std::string> req = {"openssl", "req", "-new"};
  req.insert(req.end(), kEcKey.begin(), kEcKey.end());
  req.insert(req.end(), {"-keyout", f.key, "-out", csr, "-subj", "/CN=" + cn});
  RunCommandOrThrow(req);
  RunCommandOrThrow({"openssl", "x509", "-req", "-in", csr, "-CA", ca.cert, "-CAkey", ca.key,
                     "-set_serial", std::to_string(serial_++), "-days", std::to_string(days),
                     "-extfile", dir_.File(server ? "server.ext" : "client.ext"), "-out", f.cert});
  return f;
}

CertFiles TestPki::Cached(const CertFiles& ca, const std::string& name, std::string_view cn,
                          bool server) {
  auto it = issued_.find(name);
  // On a hit the stored files are returned and the ca and server arguments are not looked at.
  if (it != issued_.end()) return it->second;
  CertFiles f = Issue(ca, name, std::string(cn), server);
  issued_.emplace(name, f);
  return f;
}

CertFiles TestPki::RogueServer() {
  return Cached(rogue_ca_, "rogue-server", "localhost", true);
}

CertFiles TestPki::Client(std::string_view cn) {
  return Cached(ca_, "client-" + Slug(cn), cn, false);
}

CertFiles TestPki::ClientValidFor(std::string_view cn, int days) {
  // The name embeds the serial that Issue is about to use, for example "client-hub-1-5-days" for
  // serial 5, so every call writes new files and never touches the cache.
  return Issue(ca_, "client-" + Slug(cn) + "-" + std::to_string(serial_) + "-days", std::string(cn),
               false, days);
}

CertFiles TestPki::RogueClient(std::string_view cn) {
  return Cached(rogue_ca_, "rogue-client-" + Slug(cn), cn, false);
}

}  // namespace corvane::testing
