// The hub registry's answer: certificate, key and site of a registration.
#include <cstdint>

#include "fuzz_input.hpp"
#include "process/registration_common.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace p = corvane::process;
  auto r = p::DecodeCertResponse(corvane::fuzz::Text(data, size));
  if (r) (void)p::CheckCertificateAndKey(r->Certificate, r->PrivateKey);
  return 0;
}
