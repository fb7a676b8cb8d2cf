/*
 * Issues TOTP secrets, checks codes and builds provisioning URIs. generate_secret draws 20 random
 * bytes from OpenSSL. verify_step checks the parameters, turns the clock into a 30-second step and
 * compares hotp_code for the steps on either side of it. verify reduces that result to a bool.
 * provisioning_uri builds an otpauth URI from base32_encode and percent_encode. The codes, MACs,
 * the base32 secret and the URI are wiped with OPENSSL_cleanse once they have been used.
 */
#include "infra/totp/totp_adapter.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <array>
#include <chrono>
#include <optional>
#include <utility>

namespace kestro::infra {
namespace totp_adapter_local {
namespace {

// The step is the Unix seconds divided by this: t = 59 gives step 1 and t = 60 gives step 2.
constexpr std::uint64_t kStepSecs = 30;
// 160 bits, the SHA-1 output size; base32 turns 20 bytes into exactly 32 characters with no
// partial group.
constexpr std::size_t kSecretBytes = 20;
constexpr std::size_t kMinSecretBytes = 16;  // 128 bits
constexpr std::size_t kDigits = 6;
// verify_step builds no URI, so this name only feeds the parameter checks; there only the issuer
// can fail them.
constexpr std::string_view kVerifyAccount = "verify";

// The checks an authenticator's parameter set makes; the reason when it is refused.
std::optional<std::string_view> refuse_parameters(std::span<const std::uint8_t> secret,
                                                  std::string_view issuer,
                                                  std::string_view account) {
  if (secret.size() < kMinSecretBytes) return "secret shorter than 128 bits";
  if (issuer.find(':') != std::string_view::npos) return "issuer contains ':'";
  if (account.find(':') != std::string_view::npos) return "account name contains ':'";
  return std::nullopt;
}

// Only ASCII digits count, and leading zeros are kept: "000123" passes, while "12345" and "12a456"
// do not.
bool is_six_digits(std::string_view code) {
  if (code.size() != kDigits) return false;
  for (char c : code) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Equal without an early exit, so the time taken says nothing about how much matched.
bool same_code(std::string_view a, std::string_view b) {
  // An empty expected code, which hotp_code gives when OpenSSL fails, has size 0 and never
  // matches.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace
}  // namespace totp_adapter_local

TotpAdapter::TotpAdapter(std::string issuer, std::shared_ptr<const app::Clock> clock)
    : issuer_(std::move(issuer)), clock_(std::move(clock)) {}

auto TotpAdapter::generate_secret() const -> SecretResult {
  app::SecretBytes secret(totp_adapter_local::kSecretBytes);
  // RAND_bytes returns 1 on success; any other value becomes an adapter error.
  if (RAND_bytes(secret.bytes().data(), static_cast<int>(secret.size())) != 1) {
    return std::unexpected(app::TotpError::adapter("generate_secret: the random source failed"));
  }
  return secret;
}

auto TotpAdapter::verify(std::span<const std::uint8_t> secret, std::string_view code) const
    -> VerifyResult {
  auto step = verify_step(secret, code);
  // A matched step gives true and nullopt gives false; errors pass through unchanged.
  if (!step) return std::unexpected(std::move(step.error()));
  return step->has_value();
}

auto TotpAdapter::verify_step(std::span<const std::uint8_t> secret, std::string_view code) const
    -> StepResult {
  // This runs before the code's format is checked, so an empty secret is an error even when the
  // code is malformed.
  if (secret.empty()) return std::unexpected(app::TotpError::invalid_secret("secret vacío"));
  // A malformed code is a plain "no match", not an error.
  if (!totp_adapter_local::is_six_digits(code)) return std::nullopt;
  if (auto reason = totp_adapter_local::refuse_parameters(secret, issuer_,
                                                          totp_adapter_local::kVerifyAccount)) {
    return std::unexpected(app::TotpError::adapter("TOTP::new: " + std::string(*reason)));
  }
  const auto since_epoch = clock_->now().time_since_epoch();
  // A time before the epoch would wrap when cast to unsigned below.
  if (since_epoch.count() < 0) {
    return std::unexpected(
        app::TotpError::adapter("check_current: the clock is before 1970-01-01"));
  }
  const auto seconds = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
  // For example, 1000 seconds gives step 33, and the loop checks steps 32, 33 and 34.
  const std::uint64_t now_step = seconds / totp_adapter_local::kStepSecs;

  // All three steps are computed and compared whatever matches, so timing shows nothing. Of two
  // matching steps the later is given: claiming it shuts out the earlier one as well.
  std::optional<std::uint64_t> matched;
  // At step 0 the window is only 0 and 1, so now_step - 1 never underflows. The loop ascends, so
  // the last assignment is the latest matching step.
  for (std::uint64_t step = now_step == 0 ? 0 : now_step - 1; step <= now_step + 1; ++step) {
    std::string expected = hotp_code(secret, step);
    if (totp_adapter_local::same_code(expected, code)) matched = step;
    OPENSSL_cleanse(expected.data(), expected.size());
  }
  return matched;
}

auto TotpAdapter::provisioning_uri(std::span<const std::uint8_t> secret, std::string_view account,
                                   std::string_view issuer) const -> UriResult {
  if (secret.empty()) return std::unexpected(app::TotpError::invalid_secret("secret vacío"));
  if (auto reason = totp_adapter_local::refuse_parameters(secret, issuer, account)) {
    return std::unexpected(app::TotpError::adapter("TOTP::new: " + std::string(*reason)));
  }
  // The issuer appears both in the label and as a query parameter. The ':' between issuer and
  // account is why refuse_parameters rejects ':' in either.
  const std::string encoded_issuer = percent_encode(issuer);
  std::string b32 = base32_encode(secret);
  std::string uri = "otpauth://totp/" + encoded_issuer + ":" + percent_encode(account) +
                    "?secret=" + b32 + "&issuer=" + encoded_issuer;
  // Only `out` keeps the secret; the intermediate strings are wiped once it holds its copy.
  OPENSSL_cleanse(b32.data(), b32.size());
  app::SecretBytes out = app::SecretBytes::copy_of(uri);
  OPENSSL_cleanse(uri.data(), uri.size());
  return out;
}

std::string hotp_code(std::span<const std::uint8_t> secret, std::uint64_t counter) {
  // The counter is big-endian: counter 1 becomes bytes 00 00 00 00 00 00 00 01.
  std::array<unsigned char, 8> message{};
  for (int i = 7; i >= 0; --i) {
    message[static_cast<std::size_t>(i)] = static_cast<unsigned char>(counter & 0xff);
    counter >>= 8;
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
  unsigned int mac_len = 0;
  // Only allocation failure inside OpenSSL fails this; an empty code then matches nothing.
  if (HMAC(EVP_sha1(), secret.data(), static_cast<int>(secret.size()), message.data(),
           message.size(), mac.data(), &mac_len) == nullptr ||
      mac_len < 20) {
    return {};
  }
  // The low nibble of byte 19 picks an offset from 0 to 15, so bytes up to index 18 are read; the
  // mac_len check keeps them inside the MAC.
  const std::size_t offset = mac[19] & 0x0f;
  // The top bit is masked, so the value is at most 2^31 - 1.
  const std::uint32_t binary = (static_cast<std::uint32_t>(mac[offset] & 0x7f) << 24) |
                               (static_cast<std::uint32_t>(mac[offset + 1]) << 16) |
                               (static_cast<std::uint32_t>(mac[offset + 2]) << 8) |
                               static_cast<std::uint32_t>(mac[offset + 3]);
  OPENSSL_cleanse(mac.data(), mac.size());
  std::uint32_t value = binary % 1000000;
  std::string code(totp_adapter_local::kDigits, '0');
  // Digits are filled from the right over the '0' fill: a value of 42 gives "000042".
  for (std::size_t i = totp_adapter_local::kDigits; i > 0; --i) {
    code[i - 1] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  return code;
}

std::string base32_encode(std::span<const std::uint8_t> bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::string out;
  // ceil(8n / 5) characters: 20 bytes give 32.
  out.reserve((bytes.size() * 8 + 4) / 5);
  std::uint32_t buffer = 0;
  int bits = 0;
  for (std::uint8_t b : bytes) {
    buffer = (buffer << 8) | b;
    bits += 8;
    while (bits >= 5) {
      out.push_back(kAlphabet[(buffer >> (bits - 5)) & 0x1f]);
      bits -= 5;
    }
  }
  // Leftover bits are padded on the right with zeros: 1 byte (8 bits) gives one full character
  // plus one from 3 bits, so 2 characters.
  if (bits > 0) out.push_back(kAlphabet[(buffer << (5 - bits)) & 0x1f]);
  return out;
}

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    // Bytes are read unsigned, so bytes of 0x80 and above index kHex correctly: ' ' gives "%20"
    // and UTF-8 'é' gives "%C3%A9".
    const auto c = static_cast<unsigned char>(ch);
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                            (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0f]);
    }
  }
  return out;
}

}  // namespace kestro::infra
