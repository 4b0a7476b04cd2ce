// The public-key store file. The store only reads from a path, so each input is written to a
// scratch file first. A file that loaded saves back to one that loads to the same records.
#include <cstdint>
#include <fstream>
#include <string>
#include <string_view>

#include "fuzz_input.hpp"
#include "zelk/security/ecdsa_key.hpp"
#include "zelk/security/key_store.hpp"

namespace {

void WriteFile(const std::filesystem::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using corvane::fuzz::Require;
  namespace sec = corvane::zelk::security;
  const auto path = corvane::fuzz::ScratchDir() / "pub_key_store.json";
  std::filesystem::remove(path.string() + ".bad");
  WriteFile(path, corvane::fuzz::Text(data, size));

  sec::KeyStore store(path, false);
  (void)store.Load();
  auto records = store.Records();
  for (const auto& r : records) (void)sec::EcdsaKey::FromPublicPem(r.SerializedKey);
  if (records.empty()) return 0;

  auto text = sec::EncodeKeyRecords(records);
  Require(text.has_value());
  WriteFile(path, *text);
  sec::KeyStore again(path, false);
  Require(again.Load().has_value());
  auto back = sec::EncodeKeyRecords(again.Records());
  Require(back.has_value() && *back == *text);
  return 0;
}
