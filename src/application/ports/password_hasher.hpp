#pragma once

// Hashes console passwords and MFA backup codes, and checks a presented secret against a stored
// hash. Synchronous and CPU-heavy (tens to hundreds of milliseconds, tens of MiB): callers run it
// on the CPU pool (runtime/cpu_pool.hpp), never on an I/O thread. Argon2PasswordHasher in
// production.

#include <expected>
#include <string>
#include <string_view>

#include "application/ports/password_hasher_error.hpp"

namespace kestro::app {

class PasswordHasher {
 public:
  using HashResult = std::expected<std::string, PasswordHasherError>;
  using VerifyResult = std::expected<bool, PasswordHasherError>;

  virtual ~PasswordHasher() = default;

  // The PHC string of `secret` under a fresh random salt; Internal when the hashing library or
  // the random source fails. Two calls never give the same string.
  [[nodiscard]] virtual HashResult hash(std::string_view secret) const = 0;
  // True when `secret` matches `stored`, false when it does not (not an error). The cost
  // parameters come from `stored`, so any configuration verifies any other's hashes.
  // MalformedHash when `stored` is not a PHC string; Internal for an unsupported algorithm or
  // version, bad parameters or encodings, or a library failure.
  [[nodiscard]] virtual VerifyResult verify(std::string_view secret,
                                            std::string_view stored) const = 0;
};

}  // namespace kestro::app
