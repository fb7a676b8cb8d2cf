#pragma once

// The X-Kestro-Signature value of an outbound webhook request: "t=<unix seconds>,v1=<hex tag>",
// the tag being HMAC-SHA256 over "<unix seconds>.<body>" keyed with the secret's bytes as
// opened (for our secrets, the ASCII text of 64 hex digits, not the bytes they spell).

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace kestro::infra {

std::string sign_webhook_payload(std::span<const std::uint8_t> secret, std::int64_t timestamp,
                                 std::string_view body);

}  // namespace kestro::infra
