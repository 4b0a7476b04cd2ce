#pragma once
// A throw-away test PKI made with the openssl CLI (EC P-256 keys):
//   - a CA, and a server certificate signed by it for localhost / 127.0.0.1;
//   - client certificates signed by the CA, one per common name (made on first request);
//   - a second, untrusted "rogue" CA with its own client and server certificates.
// All files live in a private temp dir removed with the object.
// Thread-safety: not thread-safe; make certificates from the test's main thread.

#include <map>
#include <string>
#include <string_view>

#include "support/tempdir.hpp"

namespace corvane::testing {

struct CertFiles {
  std::string cert;  // PEM certificate
  std::string key;   // PEM private key (PKCS#8, unencrypted)
};

class TestPki {
 public:
  TestPki();
  TestPki(const TestPki&) = delete;
  TestPki& operator=(const TestPki&) = delete;

  const std::string& dir() const { return dir_.path(); }
  const std::string& CaCert() const { return ca_.cert; }
  const std::string& CaKey() const { return ca_.key; }
  const std::string& RogueCaCert() const { return rogue_ca_.cert; }

  // Server certificate for DNS:localhost and IP:127.0.0.1, signed by the CA.
  const CertFiles& Server() const { return server_; }
  // The same names, signed by the rogue CA (a server the clients must not trust).
  CertFiles RogueServer();
  // Client certificate with CN = `cn` (extendedKeyUsage clientAuth), signed by the CA.
  CertFiles Client(std::string_view cn);
  // Client certificate with CN = `cn`, signed by the CA, valid from now for `days` days (-1: it
  // ended a day ago). Made anew on every call.
  CertFiles ClientValidFor(std::string_view cn, int days);
  // Client certificate with CN = `cn`, signed by the rogue CA.
  CertFiles RogueClient(std::string_view cn);

 private:
  CertFiles MakeCa(const std::string& name);
  CertFiles Issue(const CertFiles& ca, const std::string& name, const std::string& cn, bool server,
                  int days = 825);
  CertFiles Cached(const CertFiles& ca, const std::string& name, std::string_view cn, bool server);

  TempDir dir_{"corvane-pki"};
  CertFiles ca_, rogue_ca_, server_;
  std::map<std::string, CertFiles, std::less<>> issued_;
  int serial_ = 1;
};

}  // namespace corvane::testing
