#pragma once

// Routing of a chat request: one active model of the organization with an active provider and an
// active BYOK credential, within the key's tier limit, on a closed circuit, ordered by the
// organization's ranking, locality (mode auto), tier, price and id. The credential is opened only
// to build the chat client and wiped right after; it is never logged or kept.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "application/ports/async.hpp"
#include "application/ports/chat_completion_provider.hpp"
#include "application/ports/circuit_breaker.hpp"
#include "application/usecases/chat/chat_stage_error.hpp"
#include "domain/enums.hpp"
#include "domain/ids.hpp"
#include "domain/model.hpp"
#include "domain/provider.hpp"

namespace kestro::app {

class ModelPreferencesRepo;
class ModelRepo;
class ProviderRepo;
class ProviderCredentialRepo;
class SecretProvider;
class ProviderClientFactory;

enum class RouteReason : std::uint8_t {
  LocalPolicyRequired,
  CloudPolicyRequired,
  AutoLocalPreferred,
  AutoCloudFallback,
};
std::string_view route_reason_text(RouteReason reason);

struct ChatRoute {
  domain::Model model;
  domain::Provider provider;
  domain::CredentialId credential_id;
  std::shared_ptr<ChatCompletionProvider> client{};
  CircuitKey breaker_key{};
  RouteReason reason = RouteReason::AutoCloudFallback;
  domain::RoutingMode mode = domain::RoutingMode::Auto;
  std::string route_decision_json{};
};

// The ports routing reads, all owned by the application state.
struct ChatRoutingPorts {
  ModelPreferencesRepo& preferences;
  ModelRepo& models;
  ProviderRepo& providers;
  ProviderCredentialRepo& credentials;
  const CircuitBreaker& breaker;
  const SecretProvider& secrets;
  const ProviderClientFactory& clients;
};

struct ChatRoutingInput {
  domain::OrgId organization_id;
  domain::RoutingMode mode = domain::RoutingMode::Auto;
  std::optional<domain::ModelTier> tier;
  std::optional<std::string> model;     // trimmed, not blank
  std::optional<std::string> max_tier;  // the key's stored text
};

// No limit (nullopt), a tier, or KeyMaxTierInvalid for text that is not a tier word once trimmed.
std::expected<std::optional<domain::ModelTier>, ChatStageError> parse_key_max_tier(
    const std::optional<std::string>& max_tier);

// The candidate order: true when `a` goes before `b`.
bool candidate_is_less(const domain::Model& a, const domain::Model& b, domain::RoutingMode mode,
                       const std::optional<domain::ModelPreferences>& preferences);

// {"fallback_candidates":[],"mode":..,"model_id":..,"provider_id":..,"reason_code":..,"tier":..}
std::string serialize_route_decision(domain::RoutingMode mode, const domain::Model& model,
                                     RouteReason reason);

// The route, or the refusal; its log event is left to the caller (log_stage_error).
Awaitable<std::expected<ChatRoute, ChatStageError>> select_chat_route(ChatRoutingPorts ports,
                                                                      ChatRoutingInput input);

}  // namespace kestro::app
