#pragma once

// The PasswordHasher over Argon2id (RFC 9106, version 0x13), 16-byte salt, 32-byte output, no
// secret key and no associated data, written as a PHC string:
//   $argon2id$v=19$m=65536,t=3,p=4$<salt, 22 chars>$<hash, 43 chars>
// Immutable; safe to share between threads. Each call allocates `memory_kib` of working memory.

#include <cstdint>

#include "application/ports/password_hasher.hpp"

namespace kestro::infra {

struct Argon2Params {
  std::uint32_t memory_kib = 0;
  std::uint32_t iterations = 0;
  std::uint32_t parallelism = 0;
};

// Console passwords (and the first owner's generated one).
inline constexpr Argon2Params kPasswordArgon2Params{65536, 3, 4};
// MFA backup codes: cheaper, since a code is only ever typed once.
inline constexpr Argon2Params kBackupCodeArgon2Params{19456, 2, 1};

class Argon2PasswordHasher final : public app::PasswordHasher {
 public:
  explicit Argon2PasswordHasher(Argon2Params params) : params_(params) {}

  // app::PasswordHasher
  [[nodiscard]] HashResult hash(std::string_view secret) const override;
  [[nodiscard]] VerifyResult verify(std::string_view secret,
                                    std::string_view stored) const override;

  const Argon2Params& params() const { return params_; }

 private:
  Argon2Params params_;
};

}  // namespace kestro::infra
