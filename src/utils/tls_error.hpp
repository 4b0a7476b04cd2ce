#pragma once
// Why a TLS operation failed, in the usual wording ("remote error: tls: unknown certificate
// authority", "tls: failed to verify certificate: ...").
// Thread-safety: reads and clears the calling thread's OpenSSL error queue.

#include <string>

#include <openssl/ssl.h>

#include "utils/error.hpp"

namespace corvane {

// The last OpenSSL error of this thread (the queue is cleared).
std::string OpenSslErrorText();
// Why the handshake (or the first read after it, where TLS 1.3 servers refuse a client
// certificate) on `ssl` failed: the peer's alert, the verification result or the error queue.
Error TlsHandshakeError(SSL* ssl);

}  // namespace corvane
