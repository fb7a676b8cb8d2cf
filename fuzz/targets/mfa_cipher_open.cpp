// The MFA secret cipher opening bytes as they come from the database. The first byte picks the
// purpose text; the rest is the envelope. Only a whole envelope of the known format under the
// MFA purpose opens, any other purpose is refused both ways, and the same bytes sealed as a
// secret open back to themselves.

#include <algorithm>
#include <array>
#include <vector>

#include "fuzz_check.hpp"
#include "infra/secrets/local_envelope_cipher.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using kestro::app::SecretBytes;
  using kestro::fuzz::check;
  if (size == 0) return 0;
  static const kestro::infra::LocalEnvelopeCipher cipher = [] {
    std::array<std::uint8_t, 32> kek{};
    for (std::size_t i = 0; i < kek.size(); ++i) kek[i] = static_cast<std::uint8_t>(0x20 + i);
    return kestro::infra::LocalEnvelopeCipher(SecretBytes::copy_of(kek));
  }();
  const bool known = data[0] % 4 != 0;
  const std::string_view purpose = known ? kestro::app::kMfaSecretsPurpose : "mfa";
  const std::vector<std::uint8_t> envelope(data + 1, data + size);
  constexpr std::size_t kOverhead = 1 + 12 + 16;

  if (auto opened = cipher.open(purpose, envelope)) {
    check(known, "only the MFA purpose opens");
    check(envelope.size() >= kOverhead && envelope[0] == 0x01, "only a whole envelope opens");
    check(opened->bytes().size() == envelope.size() - kOverhead, "the secret fills the rest");
  }
  auto sealed = cipher.seal(purpose, SecretBytes::copy_of(std::span(envelope)));
  check(sealed.has_value() == known, "only the MFA purpose seals");
  if (!known) return 0;
  auto reopened = cipher.open(purpose, *sealed);
  check(reopened.has_value(), "a sealed secret opens");
  check(std::ranges::equal(reopened->bytes(), envelope), "it opens to what was sealed");
  return 0;
}
