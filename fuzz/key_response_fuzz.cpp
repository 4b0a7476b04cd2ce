// Key answers on the bus: a client's "cmd.auth.set_client_key" (its public key and the signed
// challenge) and the auth service's token answer (a map holding "token").
#include <cstdint>
#include <string_view>

#include "fuzz_input.hpp"
#include "session/cv_key_store.hpp"
#include "session/nonce_signature.hpp"
#include "zelk/message.hpp"
#include "zelk/security/ecdsa_key.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace sec = corvane::zelk::security;
  static corvane::session::CvKeyStore store((corvane::fuzz::ScratchDir() / "keys.json").string());
  static const sec::EcdsaKey key = [] {
    auto k = sec::EcdsaKey::Generate();
    if (!k) std::abort();
    return *k;
  }();
  std::string_view in = corvane::fuzz::Text(data, size);

  if (auto m = corvane::zelk::NewMessageFromBytes(in); m.msg) {
    (void)store.RegisterKeyFromRemoteClient(&*m.msg);
    if (auto values = m.msg->GetStrMapValue()) (void)values->find("token");
  }
  // The signature as a client sends it, and as bytes.
  if (auto sig = corvane::session::DecodeBase64Loose(in)) (void)key.VerifyES256("1234", *sig);
  (void)key.VerifyES256("1234", in);
  return 0;
}
