// The signed catalog: a document signed with a fixed seed is verified and parsed, so the fuzzer
// reaches the entry readers; the same document under a signature text taken from the input must
// not verify unless it is that signature. The first line of the input is the signature text, the
// rest the document.

#include <array>

#include "fuzz_check.hpp"
#include "infra/catalog_sync/offline_catalog_source.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestro::infra;
  using kestro::fuzz::check;
  const std::string_view input = kestro::fuzz::as_text(data, size);
  const std::size_t eol = input.find('\n');
  const std::string_view signature_text =
      eol == std::string_view::npos ? std::string_view() : input.substr(0, eol);
  const std::string_view document =
      eol == std::string_view::npos ? input : input.substr(eol + 1);

  static constexpr std::array<std::uint8_t, 32> kSeed = [] {
    std::array<std::uint8_t, 32> s{};
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint8_t>(7 * i + 1);
    return s;
  }();
  auto source = sign_catalog_document(std::string(document), kSeed);
  check(source.has_value(), "signing succeeds");
  auto snapshot = (*source)->fetch_now();
  if (document.empty()) {
    check(!snapshot.has_value(), "an empty document is refused");
  } else if (snapshot) {
    check(snapshot->signature == (*source)->signature(), "the snapshot keeps its signature");
    check(snapshot->payload_hash.size() == 64, "the hash is SHA-256 in hex");
  }

  auto verified = verify_catalog_signature((*source)->public_key(), document, signature_text);
  if (verified && *verified) {
    // Only the true signature (white space around it aside) verifies.
    check(signature_text.find((*source)->signature()) != std::string_view::npos,
          "only the document's own signature verifies");
  }
  return 0;
}
