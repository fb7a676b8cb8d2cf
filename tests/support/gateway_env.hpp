#pragma once

// A gateway organization for end-to-end tests through the real server: an owner, an API key with
// a known secret (chat:write, a rate limit that never binds), a provider at the given base URL,
// its credential sealed under kGatewayMasterKey, one priced cloud model ("gpt-mock": 3 and 15
// USD per million input and output tokens) and an active monthly cap.

#include <cstdint>
#include <string>
#include <string_view>

#include "domain/ids.hpp"

namespace kestro::testing_support {

// The KESTRO_MASTER_KEY the server must run with to open the credential (32 bytes of 7).
inline constexpr std::string_view kGatewayMasterKey =
    "BwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwc=";

struct GatewayOrg {
  domain::OrgId org = domain::OrgId::new_id();
  domain::ApiKeyId key_id = domain::ApiKeyId::new_id();
  std::string token;  // "<prefix>.<secret>"
};

// Seeds the organization into the migrated database at `database_url`; throws on failure.
GatewayOrg seed_gateway_org(const std::string& database_url, const std::string& provider_base_url,
                            std::uint64_t cap_limit_micros);

}  // namespace kestro::testing_support
