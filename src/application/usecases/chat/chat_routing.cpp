/*
 * Picks the one model a chat request is sent to and builds the client that will call it.
 * select_chat_route reads the organization's preferences, its models (filtered by status, tier,
 * locality and requested name), its providers and, for each model that survives, that provider's
 * credentials. A model becomes a candidate only with an active provider, an active credential
 * whose purpose is kByokPurpose, and a passing breaker check. Candidates are stable-sorted with
 * candidate_is_less and the first one wins. Its provider is read again, its credential envelope is
 * opened and checked as UTF-8, and the bytes are handed to the client factory.
 */
#include "application/usecases/chat/chat_routing.hpp"

#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <utility>

#include "application/ports/model_preferences_repo.hpp"
#include "application/ports/model_repo.hpp"
#include "application/ports/provider_client_factory.hpp"
#include "application/ports/provider_credential_repo.hpp"
#include "application/ports/provider_repo.hpp"
#include "application/ports/secret_provider.hpp"
#include "application/usecases/chat/model_pricing.hpp"
#include "common/json_text.hpp"
#include "common/utf8.hpp"

namespace kestro::app {
namespace chat_routing_local {
namespace {

using Kind = ChatStageError::Kind;
using domain::ModelLocality;
using domain::RoutingMode;

// Passed as the limit to every list read in this file: models, providers, and the credentials of
// each provider.
constexpr std::uint32_t kListLimit = 200;
// A credential is usable for routing only if its crypto_purpose equals this text; its envelope is
// later opened with SecretPurpose::ByokCredentials.
constexpr std::string_view kByokPurpose = "byok_credentials";

// Strips the listed ASCII whitespace at both ends, so " balanced\n" gives "balanced". Empty or
// all-whitespace input gives an empty view.
std::string_view trim(std::string_view s) {
  constexpr std::string_view ws = " \t\n\r\f\v";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// Every repository failure in routing becomes RoutingBackend, keeping the repository's text as the
// reason that log_stage_error prints.
ChatStageError backend(const RepositoryError& e) {
  return ChatStageError::backend(Kind::RoutingBackend, e.display());
}

// Position in the ranking; nullopt when unranked.
std::optional<std::size_t> rank_of(const domain::ModelId& id,
                                   const std::optional<domain::ModelPreferences>& prefs) {
  if (!prefs) return std::nullopt;
  const auto& r = prefs->ranking;
  // Linear search. If an id appears twice in the ranking, its first position counts.
  const auto it = std::find(r.begin(), r.end(), id);
  if (it == r.end()) return std::nullopt;
  return static_cast<std::size_t>(it - r.begin());
}

// A model paired with the first usable credential of its provider, as found during the scan.
struct Candidate {
  domain::Model model;
  domain::ProviderCredential credential;
};

}  // namespace
}  // namespace chat_routing_local

// The codes written as reason_code into route_decision_json.
std::string_view route_reason_text(RouteReason reason) {
  switch (reason) {
    case RouteReason::LocalPolicyRequired:
      return "local_policy_required";
    case RouteReason::CloudPolicyRequired:
      return "cloud_policy_required";
    case RouteReason::AutoLocalPreferred:
      return "auto_local_preferred";
    case RouteReason::AutoCloudFallback:
      return "auto_cloud_fallback";
  }
  // Each enumerator returns above, so control reaches here only for a value outside the enum.
  std::unreachable();
}

// Absent or blank text means no limit. Otherwise the trimmed text must parse as a tier. If it does
// not, the error carries that trimmed text in detail, which log_stage_error prints as max_tier.
std::expected<std::optional<domain::ModelTier>, ChatStageError> parse_key_max_tier(
    const std::optional<std::string>& max_tier) {
  if (!max_tier) return std::nullopt;
  const std::string_view text = chat_routing_local::trim(*max_tier);
  if (text.empty()) return std::nullopt;
  if (auto tier = domain::ModelTier::parse(text)) return std::optional(*tier);
  ChatStageError e = ChatStageError::of(ChatStageError::Kind::KeyMaxTierInvalid);
  e.detail = std::string(text);
  return std::unexpected(std::move(e));
}

// Keys are compared in turn: ranking position (ranked before unranked, lower index first), then in
// Auto mode local before cloud, then lower tier code, then lower price_key, then id text. For
// example, with ranking [B], in Auto mode, cloud model B still goes before local model A, because
// the ranking is checked before locality. With no ranking, a local model beats a cloud model of a
// lower tier.
bool candidate_is_less(const domain::Model& a, const domain::Model& b,
                       domain::RoutingMode mode,
                       const std::optional<domain::ModelPreferences>& preferences) {
  if (preferences && !preferences->ranking.empty()) {
    const auto ra = chat_routing_local::rank_of(a.id, preferences);
    const auto rb = chat_routing_local::rank_of(b.id, preferences);
    if (ra && rb && *ra != *rb) return *ra < *rb;
    if (ra.has_value() != rb.has_value()) return ra.has_value();
  }
  if (mode == domain::RoutingMode::Auto && a.locality != b.locality) {
    return a.locality == domain::ModelLocality::Local;
  }
  if (a.tier != b.tier) return a.tier.code() < b.tier.code();
  const auto pa = price_key(lookup_model_pricing(a.metadata_json));
  const auto pb = price_key(lookup_model_pricing(b.metadata_json));
  if (pa != pb) return pa < pb;
  return a.id.str() < b.id.str();
}

// Keys are written in ascending byte order and fallback_candidates is always empty; values are
// escaped by append_json_string.
std::string serialize_route_decision(domain::RoutingMode mode,
                                     const domain::Model& model, RouteReason reason) {
  std::string out = R"({"fallback_candidates":[],"mode":)";
  common::append_json_string(out, mode.text());
  out += R"(,"model_id":)";
  common::append_json_string(out, model.id.str());
  out += R"(,"provider_id":)";
  common::append_json_string(out, model.provider_id.str());
  out += R"(,"reason_code":)";
  common::append_json_string(out, route_reason_text(reason));
  out += R"(,"tier":)";
  common::append_json_string(out, model.tier.text());
  out += '}';
  return out;
}

Awaitable<std::expected<ChatRoute, ChatStageError>> select_chat_route(ChatRoutingPorts ports,
                                                                      ChatRoutingInput input) {
  // A store failure ends the stage. No preferences row (an empty optional) is not an error: there
  // is simply no ranking and no default tier.
  auto prefs = co_await ports.preferences.find(input.organization_id);
  if (!prefs) co_return std::unexpected(chat_routing_local::backend(prefs.error()));

  // With neither a tier nor a model name, the tier is the organization's default_tier, or Balanced
  // if there is none. A model name alone leaves the tier unfiltered.
  std::optional<domain::ModelTier> tier = input.tier;
  if (!tier && !input.model) {
    tier = (*prefs && (*prefs)->default_tier) ? *(*prefs)->default_tier
                                              : domain::ModelTier(domain::ModelTier::Balanced);
  }
  // The key's limit is parsed before any listing, so an invalid stored max_tier refuses the
  // request even when the request names no tier.
  auto limit = parse_key_max_tier(input.max_tier);
  if (!limit) co_return std::unexpected(std::move(limit.error()));
  // Only an explicitly requested tier is refused as TierNotAllowed. A defaulted tier above the
  // limit is not refused here; its models are dropped by the limit filter below, which can end in
  // NoRouteAvailable.
  if (input.tier && *limit && input.tier->code() > (*limit)->code()) {
    co_return std::unexpected(ChatStageError::of(ChatStageError::Kind::TierNotAllowed));
  }

  ModelQuery query{.organization_id = input.organization_id};
  query.status = domain::ModelStatus::Active;
  query.tier = tier;
  // Auto leaves locality open; Local or Cloud ask the store for that locality.
  if (input.mode != domain::RoutingMode::Auto) query.locality = input.mode;
  query.external_name = input.model;
  query.limit = chat_routing_local::kListLimit;
  auto models = co_await ports.models.list(std::move(query));
  if (!models) co_return std::unexpected(chat_routing_local::backend(models.error()));

  // Providers are listed once and matched to models by id in memory. A model whose provider is not
  // in this list, or is not active, is skipped.
  auto providers = co_await ports.providers.list(input.organization_id, std::nullopt,
                                                 chat_routing_local::kListLimit);
  if (!providers) co_return std::unexpected(chat_routing_local::backend(providers.error()));

  std::vector<chat_routing_local::Candidate> candidates;
  // Status, locality and tier limit are checked again on each returned row, whatever the query
  // filtered.
  for (auto& model : *models) {
    if (model.status != domain::ModelStatus::Active) continue;
    if (input.mode == domain::RoutingMode::Local &&
        model.locality != domain::ModelLocality::Local)
      continue;
    if (input.mode == domain::RoutingMode::Cloud &&
        model.locality != domain::ModelLocality::Cloud)
      continue;
    if (*limit && model.tier.code() > (*limit)->code()) continue;
    const auto provider =
        std::find_if(providers->begin(), providers->end(),
                     [&](const domain::Provider& p) { return p.id == model.provider_id; });
    if (provider == providers->end() || provider->status != domain::ProviderStatus::Active) {
      continue;
    }
    // Credentials are read once per surviving model, so two models of one provider read its
    // credentials twice. A read failure aborts routing instead of skipping the model.
    auto credentials = co_await ports.credentials.list_by_provider(
        input.organization_id, model.provider_id, std::nullopt, chat_routing_local::kListLimit);
    if (!credentials) co_return std::unexpected(chat_routing_local::backend(credentials.error()));
    const auto credential =
        std::find_if(credentials->begin(), credentials->end(), [](const auto& c) {
          return c.status == domain::CredentialStatus::Active &&
                 c.crypto_purpose == chat_routing_local::kByokPurpose;
        });
    if (credential == credentials->end()) continue;
    // The breaker is keyed by provider id and the model's external name, so an open circuit drops
    // only that model.
    if (!ports.breaker.check(CircuitKey{model.provider_id.str(), model.external_name})) continue;
    candidates.push_back(chat_routing_local::Candidate{std::move(model), std::move(*credential)});
  }
  if (candidates.empty())
    co_return std::unexpected(ChatStageError::of(ChatStageError::Kind::NoRouteAvailable));
  // A stable sort keeps the listing order for pairs that candidate_is_less leaves tied.
  std::stable_sort(
      candidates.begin(), candidates.end(),
      [&](const chat_routing_local::Candidate& a, const chat_routing_local::Candidate& b) {
        return candidate_is_less(a.model, b.model, input.mode, *prefs);
      });
  chat_routing_local::Candidate chosen = std::move(candidates.front());

  // Local and Cloud modes always report their policy reason. Auto reports by the locality of the
  // chosen model.
  RouteReason reason = RouteReason::AutoCloudFallback;
  switch (input.mode) {
    case domain::RoutingMode::Local:
      reason = RouteReason::LocalPolicyRequired;
      break;
    case domain::RoutingMode::Cloud:
      reason = RouteReason::CloudPolicyRequired;
      break;
    case domain::RoutingMode::Auto:
      reason = chosen.model.locality == domain::ModelLocality::Local
                   ? RouteReason::AutoLocalPreferred
                   : RouteReason::AutoCloudFallback;
      break;
  }

  // The chosen provider is read again by id; if it is no longer found, the result is ProviderGone.
  auto provider = co_await ports.providers.find(input.organization_id, chosen.model.provider_id);
  if (!provider) co_return std::unexpected(chat_routing_local::backend(provider.error()));
  if (!*provider)
    co_return std::unexpected(ChatStageError::of(ChatStageError::Kind::ProviderGone));

  // The envelope is moved out of the credential. On failure the error names the provider id and
  // credential id for the log, and carries the cipher's text as the reason.
  auto opened = ports.secrets.open(SecretPurpose::ByokCredentials,
                                   std::move(chosen.credential.secret_envelope));
  if (!opened) {
    ChatStageError e = ChatStageError::backend(ChatStageError::Kind::CredentialUnreadable,
                                               opened.error().display());
    e.detail = chosen.model.provider_id.str();
    e.credential_id = chosen.credential.id.str();
    co_return std::unexpected(std::move(e));
  }
  // Opened bytes that are not valid UTF-8 are refused, with the same identifying fields.
  if (!common::is_valid_utf8(opened->view())) {
    ChatStageError e = ChatStageError::of(ChatStageError::Kind::CredentialNotUtf8);
    e.detail = chosen.model.provider_id.str();
    e.credential_id = chosen.credential.id.str();
    co_return std::unexpected(std::move(e));
  }

  ChatRoute route{.model = std::move(chosen.model),
                  .provider = std::move(**provider),
                  .credential_id = chosen.credential.id};
  route.reason = reason;
  route.mode = input.mode;
  route.route_decision_json = serialize_route_decision(input.mode, route.model, reason);
  // The same key the scan checked for this model and provider.
  route.breaker_key = CircuitKey{route.provider.id.str(), route.model.external_name};
  // The opened bytes move into the endpoint, and the client keeps its own copy; this one is
  // wiped when `endpoint` dies at the end of this statement's scope.
  {
    ProviderEndpoint endpoint{route.provider.name, route.provider.base_url, std::move(*opened)};
    route.client = ports.clients.chat_client(std::move(endpoint));
  }
  co_return route;
}

}  // namespace kestro::app
