/*
 * Turns OpenSSL failures into error texts. OpenSslErrorText reports the newest queued error.
 * TlsHandshakeError tries, in turn, an alert sent by the peer, the certificate verification result
 * and finally the queue. Each of its return paths clears the calling thread's error queue, so a
 * later failure is not reported with a stale reason.
 */
#include "utils/tls_error.hpp"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/x509.h>

namespace corvane {

namespace {

// TLS alert descriptions in the usual "remote error: tls: ..." wording.
std::string AlertText(int alert) {
  // The cases are TLS alert description codes; any other code prints as alert(n).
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

}  // namespace

std::string OpenSslErrorText() {
  // Peeks at the newest entry instead of popping the oldest one, then clears the whole queue.
  unsigned long e = ERR_peek_last_error();
  char buf[256] = {0};
  if (e != 0) ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return buf[0] ? std::string(buf) : std::string("unknown error");
}

Error TlsHandshakeError(SSL* ssl) {
  unsigned long e = ERR_peek_last_error();
  if (e != 0 && ERR_GET_LIB(e) == ERR_LIB_SSL) {
    int reason = ERR_GET_REASON(e);
    // OpenSSL reports a received alert as an SSL-library reason equal to SSL_AD_REASON_OFFSET plus
    // the alert code.
    if (reason >= SSL_AD_REASON_OFFSET && reason < SSL_AD_REASON_OFFSET + 256) {
      ERR_clear_error();
      return Error("remote error: tls: " + AlertText(reason - SSL_AD_REASON_OFFSET));
    }
  }
  // Only reached when no alert was received; any verify result other than X509_V_OK names the
  // certificate problem.
  if (long vr = SSL_get_verify_result(ssl); vr != X509_V_OK) {
    ERR_clear_error();
    return Error(
        fmt::format("tls: failed to verify certificate: {}", X509_verify_cert_error_string(vr)));
  }
  // No alert and no verification failure: falls back to the newest queued error, or "unknown
  // error".
  return Error("tls: " + OpenSslErrorText());
}

}  // namespace corvane
