#pragma once

// Console tokens: a kind prefix and 32 random bytes in unpadded base64url. The stored digest is
// BLAKE3 of the raw bytes, so the prefix does not change it. Stateless.

#include <string>
#include <string_view>

#include "application/ports/token_issuer.hpp"

namespace kestro::infra {

class OpaqueTokenIssuer final : public app::TokenIssuer {
 public:
  // app::TokenIssuer
  app::IssuedToken issue_access() const override;
  app::IssuedToken issue_refresh() const override;
  app::IssuedToken issue_challenge() const override;
  std::string hash(std::string_view token) const override;
};

}  // namespace kestro::infra
