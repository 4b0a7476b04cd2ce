#pragma once
// PEM material of the cloud connection read without side effects: the TLS set-up and the
// operator's check share these.
// Thread-safety: free functions on their arguments only.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "utils/error.hpp"

namespace corvane::client {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

// Every certificate of a PEM text, in order; blocks of other kinds are skipped.
std::vector<X509Ptr> ParseCertificates(std::string_view pem);
// The first private key of a PEM text, or null. Never prompts for a pass phrase: an encrypted
// key does not load.
PkeyPtr ParsePrivateKey(std::string_view pem);
// Whether `key` is the private half of the certificate's public key.
bool KeyMatchesCertificate(X509* cert, EVP_PKEY* key);

}  // namespace corvane::client
