/*
 * Hashes secrets with Argon2id under the configured parameters and a fresh random salt, and checks
 * a secret against a stored PHC string. Verification runs in two stages: split_phc checks syntax
 * only, then verify reads the variant, version, m, t and p from the string and decodes its salt
 * and hash from B64. It then recomputes the raw hash at the stored hash's length and compares the
 * two in constant time. Bad syntax gives malformed_hash, while an unsupported or invalid field
 * gives an internal error. Raw digests are wiped with OPENSSL_cleanse once used.
 */
#include "infra/password/argon2_password_hasher.hpp"

#include <argon2.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <optional>
#include <string>
#include <vector>

namespace kestro::infra {
namespace argon2_password_hasher_local {
namespace {

// Used only when hashing; verify takes the salt length from whatever the stored string decodes to.
constexpr std::size_t kSaltLen = 16;
constexpr std::size_t kHashLen = 32;

using app::PasswordHasherError;

// A PHC string split into its fields, before any field is interpreted:
//   $<id>[$v=<version>][$<name>=<value>(,<name>=<value>)*]$<salt>$<hash>
struct PhcString {
  std::string_view id;
  std::optional<std::string_view> version;
  std::vector<std::pair<std::string_view, std::string_view>> params;
  std::string_view salt;
  std::string_view hash;
};

bool is_lower_alnum_dash(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}
// Wider than is_b64_char ('.' and '-' too), so a salt with those passes split_phc but is then
// rejected by decode_b64 as an internal error rather than as a malformed hash.
bool is_param_value_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         c == '/' || c == '+' || c == '.' || c == '-';
}
bool is_b64_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
         c == '+';
}
// An empty string fails every predicate here, so an empty id, name, value, salt or hash is
// rejected even though std::all_of alone would accept it.
bool all_of(std::string_view s, bool (*pred)(char)) {
  return !s.empty() && std::all_of(s.begin(), s.end(), pred);
}
bool is_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Syntax only; nullopt means the text is not a PHC string with a salt and a hash.
std::optional<PhcString> split_phc(std::string_view text) {
  // Splits on every '$': "$argon2id$v=19$m=8,t=1,p=1$AAAA$BBBB" gives five fields; a doubled or
  // trailing '$' makes an empty field and is rejected below.
  if (!text.starts_with('$')) return std::nullopt;
  std::vector<std::string_view> fields;
  std::size_t start = 1;
  while (true) {
    const std::size_t end = text.find('$', start);
    // With end at npos, substr takes the rest of the text as the last field.
    fields.push_back(text.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  if (std::any_of(fields.begin(), fields.end(), [](std::string_view f) { return f.empty(); })) {
    return std::nullopt;
  }
  PhcString phc;
  std::size_t i = 0;
  phc.id = fields[i++];
  if (phc.id.size() > 32 || !all_of(phc.id, is_lower_alnum_dash)) return std::nullopt;
  if (i < fields.size() && fields[i].starts_with("v=")) {
    phc.version = fields[i].substr(2);
    if (!is_digits(*phc.version)) return std::nullopt;
    ++i;
  }
  // The parameter list is recognised by its '='; salt and hash are B64 characters without '=', so
  // they are never taken for it.
  if (i < fields.size() && fields[i].find('=') != std::string_view::npos) {
    std::string_view list = fields[i++];
    while (true) {
      const std::size_t comma = list.find(',');
      const std::string_view pair = list.substr(0, comma);
      const std::size_t eq = pair.find('=');
      if (eq == std::string_view::npos) return std::nullopt;
      const std::string_view name = pair.substr(0, eq);
      const std::string_view value = pair.substr(eq + 1);
      if (name.size() > 32 || !all_of(name, is_lower_alnum_dash) ||
          !all_of(value, is_param_value_char)) {
        return std::nullopt;
      }
      phc.params.emplace_back(name, value);
      if (comma == std::string_view::npos) break;
      list.remove_prefix(comma + 1);
    }
  }
  // Salt and hash are both required: a string without its hash cannot be checked against.
  if (fields.size() - i != 2) return std::nullopt;
  phc.salt = fields[i];
  phc.hash = fields[i + 1];
  if (!all_of(phc.salt, is_param_value_char) || !all_of(phc.hash, is_b64_char)) {
    return std::nullopt;
  }
  return phc;
}

int b64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// PHC "B64": the standard alphabet without padding; the unused bits of the last character
// must be zero, so each byte string has one text.
std::optional<std::vector<std::uint8_t>> decode_b64(std::string_view s) {
  // One leftover character carries only 6 bits, not enough for a byte, so no valid text has length
  // 4k+1.
  if (s.size() % 4 == 1) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(s.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : s) {
    const int v = b64_value(c);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    // acc keeps only the bits not yet emitted, so it never holds more than 12 bits and cannot
    // overflow.
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  // Leftover bits must be zero: 22 characters give 132 bits, so 16 bytes and 4 bits that must all
  // be clear.
  if (acc != 0) return std::nullopt;
  return out;
}

std::optional<std::uint32_t> parse_u32(std::string_view s) {
  // is_digits rejects signs, spaces and empty text; from_chars then rejects anything above
  // 4294967295 as out of range.
  if (!is_digits(s)) return std::nullopt;
  std::uint32_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

PasswordHasherError internal(std::string text) {
  return PasswordHasherError::internal(std::move(text));
}

}  // namespace
}  // namespace argon2_password_hasher_local

auto Argon2PasswordHasher::hash(std::string_view secret) const -> HashResult {
  std::array<unsigned char, argon2_password_hasher_local::kSaltLen> salt{};
  // RAND_bytes reports success only by returning 1; any other value aborts without hashing.
  if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1) {
    return std::unexpected(
        argon2_password_hasher_local::internal("random source failed while drawing the salt"));
  }
  std::array<unsigned char, argon2_password_hasher_local::kHashLen> raw{};
  // The buffer is sized by the library for the full encoded string plus its terminating NUL.
  std::string encoded(argon2_encodedlen(params_.iterations, params_.memory_kib, params_.parallelism,
                                        argon2_password_hasher_local::kSaltLen,
                                        argon2_password_hasher_local::kHashLen, Argon2_id),
                      '\0');
  const int rc = argon2_hash(params_.iterations, params_.memory_kib, params_.parallelism,
                             secret.data(), secret.size(), salt.data(), salt.size(), raw.data(),
                             raw.size(), encoded.data(), encoded.size(), Argon2_id,
                             ARGON2_VERSION_13);
  // Wiped before rc is checked, so the raw digest is cleared on the error path too; only the
  // encoded string is returned.
  OPENSSL_cleanse(raw.data(), raw.size());
  if (rc != ARGON2_OK)
    return std::unexpected(argon2_password_hasher_local::internal(argon2_error_message(rc)));
  // The string is cut at the library's NUL so the result holds the PHC text alone.
  encoded.resize(encoded.find('\0'));
  return encoded;
}

auto Argon2PasswordHasher::verify(std::string_view secret, std::string_view stored) const
    -> VerifyResult {
  const auto phc = argon2_password_hasher_local::split_phc(stored);
  if (!phc)
    return std::unexpected(app::PasswordHasherError::malformed_hash());

  // Everything below comes from the stored string, not from this hasher's configuration.
  argon2_type type;
  if (phc->id == "argon2id") {
    type = Argon2_id;
  } else if (phc->id == "argon2i") {
    type = Argon2_i;
  } else if (phc->id == "argon2d") {
    type = Argon2_d;
  } else {
    return std::unexpected(
        argon2_password_hasher_local::internal("unsupported algorithm: " + std::string(phc->id)));
  }
  // A string without a "v=" field is read as version 0x13; only 0x10 and 0x13 are accepted.
  std::uint32_t version = ARGON2_VERSION_13;
  if (phc->version) {
    auto v = argon2_password_hasher_local::parse_u32(*phc->version);
    if (!v || (*v != ARGON2_VERSION_10 && *v != ARGON2_VERSION_13)) {
      return std::unexpected(argon2_password_hasher_local::internal("unsupported version: " +
                                                                    std::string(*phc->version)));
    }
    version = *v;
  }
  std::optional<std::uint32_t> m, t, p;
  for (const auto& [name, value] : phc->params) {
    // A repeated name overwrites the earlier value; any name other than m, t or p fails the whole
    // check.
    std::optional<std::uint32_t>* slot = name == "m"   ? &m
                                         : name == "t" ? &t
                                         : name == "p" ? &p
                                                       : nullptr;
    if (slot == nullptr) {
      return std::unexpected(
          argon2_password_hasher_local::internal("unsupported parameter: " + std::string(name)));
    }
    *slot = argon2_password_hasher_local::parse_u32(value);
    if (!*slot) {
      return std::unexpected(argon2_password_hasher_local::internal("invalid value of parameter " +
                                                                    std::string(name)));
    }
  }
  if (!m || !t || !p)
    return std::unexpected(argon2_password_hasher_local::internal("missing parameter m, t or p"));
  const auto salt = argon2_password_hasher_local::decode_b64(phc->salt);
  if (!salt)
    return std::unexpected(argon2_password_hasher_local::internal("salt is not valid B64"));
  auto expected = argon2_password_hasher_local::decode_b64(phc->hash);
  if (!expected)
    return std::unexpected(argon2_password_hasher_local::internal("hash is not valid B64"));

  // Output length comes from the stored hash, so the recomputed digest matches whatever length was
  // written.
  std::vector<std::uint8_t> computed(expected->size());
  const int rc = argon2_hash(*t, *m, *p, secret.data(), secret.size(), salt->data(), salt->size(),
                             computed.data(), computed.size(), nullptr, 0, type, version);
  if (rc != ARGON2_OK)
    return std::unexpected(argon2_password_hasher_local::internal(argon2_error_message(rc)));
  // A mismatch is a normal false result, not an error; CRYPTO_memcmp takes the same time wherever
  // the bytes differ.
  const bool match = CRYPTO_memcmp(computed.data(), expected->data(), computed.size()) == 0;
  OPENSSL_cleanse(computed.data(), computed.size());
  return match;
}

}  // namespace kestro::infra
