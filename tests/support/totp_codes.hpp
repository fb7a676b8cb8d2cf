#pragma once

// Time-based one-time codes computed the way an authenticator app does (HMAC-SHA1, 6 digits,
// 30-second steps from the Unix epoch), independently of the server's own TOTP code, and the
// secret read back from a provisioning URI.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kestro::testing_support {

// The 6-digit code of time step `step` (Unix seconds / 30).
std::string totp_code_at_step(const std::vector<std::uint8_t>& secret, std::uint64_t step);
// The step an instant falls in.
std::uint64_t totp_step_of(std::chrono::system_clock::time_point at);
// The secret bytes of the "secret=" parameter (upper-case base32 without padding) of an
// otpauth URI; empty when it has none.
std::vector<std::uint8_t> secret_from_uri(std::string_view uri);

}  // namespace kestro::testing_support
