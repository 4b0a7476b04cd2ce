/*
 * Turns PEM text in memory into owned certificates and private keys through OpenSSL and checks a
 * key against a certificate. Each function clears the thread's OpenSSL error queue, so a failure
 * shows only in the returned value.
 */
#include "client/pem.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>

namespace corvane::client {

namespace {

BioPtr MemBio(std::string_view text) {
  return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// Returning 0 supplies no pass phrase, so an encrypted key fails to load instead of prompting.
int NoPassword(char*, int, int, void*) {
  return 0;
}

}  // namespace

std::vector<X509Ptr> ParseCertificates(std::string_view pem) {
  std::vector<X509Ptr> out;
  BioPtr bio = MemBio(pem);
  while (bio) {
    X509* x = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
    if (!x) break;
    out.emplace_back(x);
  }
  ERR_clear_error();
  return out;
}

PkeyPtr ParsePrivateKey(std::string_view pem) {
  BioPtr bio = MemBio(pem);
  PkeyPtr key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, &NoPassword, nullptr) : nullptr);
  ERR_clear_error();
  return key;
}

bool KeyMatchesCertificate(X509* cert, EVP_PKEY* key) {
  bool ok = X509_check_private_key(cert, key) == 1;
  ERR_clear_error();
  return ok;
}

}  // namespace corvane::client
