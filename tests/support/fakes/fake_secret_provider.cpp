/*
 * Builds and checks the fake envelopes. seal() writes the header, a zero-filled nonce, the
 * plaintext XORed with kMask, and a tag made of 16 copies of one checksum byte; open() undoes
 * this. Both hold mu_, hand out a queued failure first, and refuse when built without a KEK, all
 * before touching last_sealed_ or the envelope.
 */
#include "support/fakes/fake_secret_provider.hpp"

#include <numeric>

namespace kestro::testing_support {
namespace {

constexpr std::size_t kHeader = 6;
constexpr std::size_t kNonce = 12;
constexpr std::size_t kTag = 16;
constexpr std::uint8_t kMask = 0x5A;

// Depends on every byte before the tag, so any flipped bit is noticed.
std::uint8_t checksum(const std::vector<std::uint8_t>& bytes, std::size_t end) {
  return std::accumulate(
      bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(end), std::uint8_t{0x33},
      [](std::uint8_t acc, std::uint8_t b) { return static_cast<std::uint8_t>((acc * 31) ^ b); });
}

}  // namespace

app::SecretProviderHealth FakeSecretProvider::health() const {
  if (has_kek_) return app::SecretProviderHealth::ready();
  // A provider built with has_kek false reports degraded here and also refuses every seal and
  // open.
  return app::SecretProviderHealth::degraded("KEK ausente");
}

FakeSecretProvider::SealResult FakeSecretProvider::seal(app::SecretPurpose purpose,
                                                        app::SecretBytes plaintext) const {
  std::lock_guard lock(mu_);
  if (auto e = take_failure()) return std::unexpected(std::move(*e));
  if (!has_kek_) return std::unexpected(app::SecretProviderError::no_kek());
  last_sealed_.assign(plaintext.bytes().begin(), plaintext.bytes().end());
  // Header layout: byte 0 is the format byte, bytes 1 to 4 hold the key version big-endian, and
  // byte 5 holds the purpose.
  std::vector<std::uint8_t> out = {0x01,
                                   static_cast<std::uint8_t>(key_version_ >> 24),
                                   static_cast<std::uint8_t>(key_version_ >> 16),
                                   static_cast<std::uint8_t>(key_version_ >> 8),
                                   static_cast<std::uint8_t>(key_version_),
                                   static_cast<std::uint8_t>(purpose)};
  out.resize(kHeader + kNonce, 0);
  for (std::uint8_t b : plaintext.bytes()) out.push_back(b ^ kMask);
  const std::uint8_t sum = checksum(out, out.size());
  // A 3-byte plaintext gives 6 + 12 + 3 + 16 = 37 bytes, and the checksum covers the first 21 of
  // them.
  out.resize(out.size() + kTag, sum);
  return out;
}

FakeSecretProvider::OpenResult FakeSecretProvider::open(app::SecretPurpose purpose,
                                                        std::vector<std::uint8_t> envelope) const {
  using E = app::SecretProviderError;
  std::lock_guard lock(mu_);
  if (auto e = take_failure()) return std::unexpected(std::move(*e));
  if (!has_kek_) return std::unexpected(E::no_kek());
  // The shortest accepted envelope is 34 bytes, which is the seal of an empty plaintext; 33 bytes
  // or fewer cannot hold header, nonce and tag.
  if (envelope.size() <= kHeader + kNonce + kTag - 1) return std::unexpected(E::malformed());
  if (envelope[0] != 0x01) return std::unexpected(E::unsupported_version(envelope[0]));
  // Purpose bytes outside 1..3 are rejected before the match check, so an unknown purpose is
  // reported as such and not as a mismatch.
  if (envelope[5] < 1 || envelope[5] > 3) return std::unexpected(E::unsupported_purpose(envelope[5]));
  if (envelope[5] != static_cast<std::uint8_t>(purpose)) {
    return std::unexpected(E::purpose_mismatch(static_cast<std::uint8_t>(purpose), envelope[5]));
  }
  const std::uint32_t version = (std::uint32_t{envelope[1]} << 24) |
                                (std::uint32_t{envelope[2]} << 16) |
                                (std::uint32_t{envelope[3]} << 8) | envelope[4];
  // Only the provider's own key_version_ opens. An envelope sealed by a provider built with
  // another version fails here, before the tag is looked at.
  if (version != key_version_) return std::unexpected(E::key_version_unavailable(version));
  const std::size_t body_end = envelope.size() - kTag;
  const std::uint8_t sum = checksum(envelope, body_end);
  // Every tag byte must equal the checksum of all bytes before the tag, so changing any single tag
  // byte also fails.
  for (std::size_t i = body_end; i < envelope.size(); ++i) {
    if (envelope[i] != sum) return std::unexpected(E::not_authenticated());
  }
  // The size check guarantees body_end is at least 18, so this length cannot underflow.
  app::SecretBytes plain(body_end - kHeader - kNonce);
  auto out = plain.bytes();
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = envelope[kHeader + kNonce + i] ^ kMask;
  return plain;
}

}  // namespace kestro::testing_support
