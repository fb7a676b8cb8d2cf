/*
 * Response bodies for the provider, credential, model, preference and catalog routes. Each body is
 * a plain struct paired with a constexpr describe overload on json::Tag<T>, which names every JSON
 * member and points it at a data member. CuratedCatalogDto is built from other described types: a
 * snapshot, providers and models. Enum members carry in-class defaults, so a value-initialised
 * body already holds a valid word for each enum field before the mapping fills it. Curated models
 * refer to their provider by a string key, not by position or by a domain id.
 */
#pragma once

// Bodies of the provider, credential, model, model-preference and model-catalog routes. A
// credential is shown by its metadata only: no body here has a place for its secret, sealed or
// plain.

#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api/json/any_value.hpp"
#include "api/json/codec.hpp"
#include "api/json/domain_values.hpp"
#include "domain/enums.hpp"
#include "domain/ids.hpp"
#include "domain/time.hpp"

namespace kestro::api {

// A provider; the list answers json::DataList<ProviderDto>.
struct ProviderDto {
  domain::ProviderId id;
  std::string name{};
  // These defaults matter only when the mapping leaves a member unset. The table lists all eight
  // members, so such a provider would still report OpenaiCompatible and Active.
  domain::ProviderKind kind = domain::ProviderKind::OpenaiCompatible;
  std::string base_url{};
  // Because this is a boost::json::value, any JSON shape passes through without a table of its
  // own. A default-constructed value is JSON null, not an empty object.
  boost::json::value settings{};  // the stored object
  domain::ProviderStatus status = domain::ProviderStatus::Active;
  domain::Timestamp created_at{};
  domain::Timestamp updated_at{};
};
// Chosen by its json::Tag<ProviderDto> parameter. Every entry takes a pointer to a member of T, so
// renaming a data member without updating the table fails to compile. Changing a quoted name, by
// contrast, changes the field clients see.
constexpr auto describe(json::Tag<ProviderDto>) {
  using T = ProviderDto;
  return json::closed_object(
      json::member("id", &T::id), json::member("name", &T::name), json::member("kind", &T::kind),
      json::member("base_url", &T::base_url), json::member("settings", &T::settings),
      json::member("status", &T::status), json::member("created_at", &T::created_at),
      json::member("updated_at", &T::updated_at));
}

// A stored provider credential; the list answers json::CursorPage<CredentialDto>.
struct CredentialDto {
  domain::CredentialId id;
  domain::ProviderId provider_id;
  std::string label{};
  domain::CredentialStatus status = domain::CredentialStatus::Active;
  // Optional, so a credential with no validation time answers null rather than a made-up
  // timestamp.
  std::optional<domain::Timestamp> last_validated_at{};
  std::optional<std::string> last_error{};
  domain::Timestamp created_at{};
  domain::Timestamp updated_at{};
};
// All eight entries come from the struct, so a new field in the body needs both a data member and
// an entry here.
constexpr auto describe(json::Tag<CredentialDto>) {
  using T = CredentialDto;
  return json::closed_object(
      json::member("id", &T::id), json::member("provider_id", &T::provider_id),
      json::member("label", &T::label), json::member("status", &T::status),
      json::member("last_validated_at", &T::last_validated_at),
      json::member("last_error", &T::last_error), json::member("created_at", &T::created_at),
      json::member("updated_at", &T::updated_at));
}

// A registered model; the list answers json::DataList<ModelDto>. An unknown window or output
// limit is null, never 0.
struct ModelDto {
  domain::ModelId id;
  domain::OrgId organization_id;
  domain::ProviderId provider_id;
  std::string external_name{};  // the model's name at the provider
  std::string display_name{};
  // Capabilities and modalities are free strings, not domain enums, so this type puts no limit on
  // their words. The array keeps vector order.
  std::vector<std::string> capabilities{};
  std::vector<std::string> modalities{};
  // std::uint32_t bounds a known window at 4294967295 tokens. The optional wrapper keeps the
  // unknown case outside that number range.
  std::optional<std::uint32_t> context_window{};
  std::optional<std::uint32_t> max_output_tokens{};
  // Tier, locality and status default to Balanced, Cloud and Active while the mapping has not
  // filled them.
  domain::ModelTier tier = domain::ModelTier::Balanced;
  domain::ModelLocality locality = domain::ModelLocality::Cloud;
  domain::ModelStatus status = domain::ModelStatus::Active;
  domain::Timestamp created_at{};
  domain::Timestamp updated_at{};
};
constexpr auto describe(json::Tag<ModelDto>) {
  using T = ModelDto;
  return json::closed_object(
      json::member("id", &T::id), json::member("organization_id", &T::organization_id),
      json::member("provider_id", &T::provider_id),
      json::member("external_name", &T::external_name),
      json::member("display_name", &T::display_name),
      json::member("capabilities", &T::capabilities), json::member("modalities", &T::modalities),
      json::member("context_window", &T::context_window),
      json::member("max_output_tokens", &T::max_output_tokens), json::member("tier", &T::tier),
      json::member("locality", &T::locality), json::member("status", &T::status),
      json::member("created_at", &T::created_at), json::member("updated_at", &T::updated_at));
}

// GET and PUT /v1/admin/model-preferences.
struct ModelPreferencesDto {
  domain::OrgId organization_id;
  // Auto is the mode a value-initialised body reports. default_tier has no default and stays empty
  // unless set.
  domain::RoutingMode default_mode = domain::RoutingMode::Auto;
  std::optional<domain::ModelTier> default_tier{};
  std::vector<domain::ModelId> ranking{};  // first preferred
  domain::Timestamp updated_at{};
};
// The ranking is encoded as an array of model ids in vector order, so element 0 is the most
// preferred model and an empty vector gives [].
constexpr auto describe(json::Tag<ModelPreferencesDto>) {
  using T = ModelPreferencesDto;
  return json::closed_object(json::member("organization_id", &T::organization_id),
                             json::member("default_mode", &T::default_mode),
                             json::member("default_tier", &T::default_tier),
                             json::member("ranking", &T::ranking),
                             json::member("updated_at", &T::updated_at));
}

// A model-catalog event; the list answers json::ItemsPage<OracleEventDto>.
struct OracleEventDto {
  domain::OracleEventId id;
  // Source and kind are free text, unlike severity, which is limited to domain::Severity words and
  // defaults to Info.
  std::string source{};
  std::string kind{};
  boost::json::value payload{};  // as stored
  domain::Severity severity = domain::Severity::Info;
  domain::Timestamp received_at{};
};
constexpr auto describe(json::Tag<OracleEventDto>) {
  using T = OracleEventDto;
  return json::closed_object(json::member("id", &T::id), json::member("source", &T::source),
                             json::member("kind", &T::kind), json::member("payload", &T::payload),
                             json::member("severity", &T::severity),
                             json::member("received_at", &T::received_at));
}

// A catalog change proposal; the list answers json::ItemsPage<OracleProposalDto>.
struct OracleProposalDto {
  domain::CatalogProposalId id;
  domain::OrgId organization_id;
  std::optional<std::string> oracle_event_id{};  // null once the raising event is gone
  std::string summary{};
  boost::json::value diff{};  // the proposed change, as stored
  // A value-initialised proposal is Pending with decided_by and decided_at both empty.
  domain::ProposalStatus status = domain::ProposalStatus::Pending;
  std::optional<domain::UserId> decided_by{};
  std::optional<domain::Timestamp> decided_at{};
  domain::Timestamp created_at{};
  domain::Timestamp updated_at{};
};
constexpr auto describe(json::Tag<OracleProposalDto>) {
  using T = OracleProposalDto;
  return json::closed_object(
      json::member("id", &T::id), json::member("organization_id", &T::organization_id),
      json::member("oracle_event_id", &T::oracle_event_id), json::member("summary", &T::summary),
      json::member("diff", &T::diff), json::member("status", &T::status),
      json::member("decided_by", &T::decided_by), json::member("decided_at", &T::decided_at),
      json::member("created_at", &T::created_at), json::member("updated_at", &T::updated_at));
}

// The snapshot a curated catalog was built from. applied starts false, and version and
// payload_hash are opaque strings to this type.
struct CuratedSnapshotDto {
  domain::CatalogSnapshotId id;
  std::string version{};
  domain::Timestamp fetched_at{};
  std::string source_url{};
  std::string payload_hash{};
  bool applied = false;
};
constexpr auto describe(json::Tag<CuratedSnapshotDto>) {
  using T = CuratedSnapshotDto;
  return json::closed_object(
      json::member("id", &T::id), json::member("version", &T::version),
      json::member("fetched_at", &T::fetched_at), json::member("source_url", &T::source_url),
      json::member("payload_hash", &T::payload_hash), json::member("applied", &T::applied));
}

// A provider entry of the curated catalog, separate from ProviderDto: it carries no ProviderId,
// only the catalog's external_id.
struct CuratedProviderDto {
  // The key that CuratedModelDto::provider_external_id matches. Nothing in these types keeps it
  // unique within a catalog.
  std::string external_id{};
  std::string display_name{};
  std::string auth_type{};
  std::string base_url_default{};
  // An empty optional here encodes as null. base_url_default is a plain string and may be empty.
  std::optional<std::string> homepage_url{};
};
constexpr auto describe(json::Tag<CuratedProviderDto>) {
  using T = CuratedProviderDto;
  return json::closed_object(json::member("external_id", &T::external_id),
                             json::member("display_name", &T::display_name),
                             json::member("auth_type", &T::auth_type),
                             json::member("base_url_default", &T::base_url_default),
                             json::member("homepage_url", &T::homepage_url));
}

// A model entry of the curated catalog, linked to its provider by a string key. It carries no
// ModelId or ProviderId.
struct CuratedModelDto {
  std::string provider_external_id{};  // a CuratedProviderDto's external_id in the same catalog
  std::string external_name{};
  std::string display_name{};
  std::vector<std::string> capabilities{};
  // Same shape as in ModelDto: std::uint32_t limits, and an empty optional is written as null.
  std::optional<std::uint32_t> context_window{};
  std::optional<std::uint32_t> max_output_tokens{};
  std::optional<double> pricing_input{};  // also null when not finite
  std::optional<double> pricing_output{};
  std::string default_tier{};  // the catalog's word
  std::string status{};        // the catalog's word
};
constexpr auto describe(json::Tag<CuratedModelDto>) {
  using T = CuratedModelDto;
  return json::closed_object(json::member("provider_external_id", &T::provider_external_id),
                             json::member("external_name", &T::external_name),
                             json::member("display_name", &T::display_name),
                             json::member("capabilities", &T::capabilities),
                             json::member("context_window", &T::context_window),
                             json::member("max_output_tokens", &T::max_output_tokens),
                             json::member("pricing_input", &T::pricing_input),
                             json::member("pricing_output", &T::pricing_output),
                             json::member("default_tier", &T::default_tier),
                             json::member("status", &T::status));
}

// GET /v1/admin/catalog/curated.
struct CuratedCatalogDto {
  // A nested object with no default initializer, written through its own describe table. Providers
  // and models follow as arrays in vector order.
  CuratedSnapshotDto snapshot;
  std::vector<CuratedProviderDto> providers{};
  std::vector<CuratedModelDto> models{};
};
constexpr auto describe(json::Tag<CuratedCatalogDto>) {
  using T = CuratedCatalogDto;
  return json::closed_object(json::member("snapshot", &T::snapshot),
                             json::member("providers", &T::providers),
                             json::member("models", &T::models));
}

}  // namespace kestro::api
