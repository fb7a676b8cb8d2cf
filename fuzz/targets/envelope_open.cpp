// The envelope opener, fed bytes as they could come from the database. The first byte picks the
// purpose asked for, the rest is the envelope. Nothing but an envelope sealed under the fixed key
// opens; and the same bytes sealed as plaintext open back to themselves.

#include <algorithm>
#include <array>
#include <span>

#include "fuzz_check.hpp"
#include "infra/secrets/envelope.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using kestro::app::SecretPurpose;
  using kestro::fuzz::check;
  using namespace kestro::infra;
  if (size == 0) return 0;
  static constexpr std::array<std::uint8_t, kKekLen> kKek = [] {
    std::array<std::uint8_t, kKekLen> k{};
    for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(0x40 + i);
    return k;
  }();
  constexpr std::uint32_t kVersion = 1;
  const auto purpose = static_cast<SecretPurpose>(1 + data[0] % 3);
  const std::span<const std::uint8_t> envelope(data + 1, size - 1);

  const auto version = envelope_key_version(envelope);
  check(version.has_value() == (envelope.size() >= 5), "the key version is read when present");
  auto opened = open_envelope(kKek, kVersion, purpose, envelope);
  if (opened) {
    check(envelope.size() >= kEnvelopeOverhead, "only a whole envelope opens");
    check(opened->size() == envelope.size() - kEnvelopeOverhead, "the plaintext fills the rest");
    check(*version == kVersion && envelope[5] == static_cast<std::uint8_t>(purpose),
          "only the active version and the asked purpose open");
  }

  auto sealed = seal_envelope(kKek, kVersion, purpose, envelope);
  check(sealed.has_value(), "sealing succeeds");
  auto reopened = open_envelope(kKek, kVersion, purpose, *sealed);
  check(reopened.has_value(), "a sealed envelope opens");
  check(std::equal(reopened->bytes().begin(), reopened->bytes().end(), envelope.begin(),
                   envelope.end()),
        "a sealed envelope opens to what was sealed");
  return 0;
}
