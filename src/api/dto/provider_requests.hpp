/*
 * Request bodies for the provider, credential, model, model-preference and proposal-decision admin
 * routes, each with a describe overload on json::Tag that names its wire members through
 * json::open_object. ModelPricingDto is the one body nested inside others: creating and updating a
 * model both hold it as an optional pricing object. Words, URLs and ids stay strings; the
 * credential's secret is the only member held as app::SecretBytes instead of text.
 */
#pragma once

// Bodies of the provider, credential, model, model-preference and catalog-proposal routes. All
// open; words, URLs and identifiers arrive as text and are judged by the routes.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "api/json/any_value.hpp"
#include "api/json/codec.hpp"
#include "api/json/secret.hpp"
#include "application/ports/secret_bytes.hpp"

namespace kestro::api {

// POST /v1/admin/providers
struct CreateProviderRequestDto {
  std::string name;
  std::string kind;
  std::string base_url;
  // Free-form JSON; any value, object or not, fits a boost::json::value.
  std::optional<boost::json::value> settings;
};
constexpr auto describe(json::Tag<CreateProviderRequestDto>) {
  using T = CreateProviderRequestDto;
  return json::open_object(json::member("name", &T::name), json::member("kind", &T::kind),
                           json::member("base_url", &T::base_url),
                           json::member("settings", &T::settings));
}

// PATCH /v1/admin/providers/{provider_id}
struct UpdateProviderRequestDto {
  std::optional<std::string> name;
  std::optional<std::string> status;
  std::optional<std::string> base_url;
  std::optional<boost::json::value> settings;
};
constexpr auto describe(json::Tag<UpdateProviderRequestDto>) {
  using T = UpdateProviderRequestDto;
  return json::open_object(json::member("name", &T::name), json::member("status", &T::status),
                           json::member("base_url", &T::base_url),
                           json::member("settings", &T::settings));
}

// POST /v1/admin/credentials; `secret` is sealed by the route and never returned.
struct CreateCredentialRequestDto {
  // The provider id arrives as plain text rather than a domain id type, as in
  // CreateModelRequestDto.
  std::string provider_id;
  std::string label;
  // Typed app::SecretBytes, unlike every other text member in this file.
  app::SecretBytes secret;
};
constexpr auto describe(json::Tag<CreateCredentialRequestDto>) {
  using T = CreateCredentialRequestDto;
  return json::open_object(json::member("provider_id", &T::provider_id),
                           json::member("label", &T::label), json::member("secret", &T::secret));
}

// PATCH /v1/admin/credentials/{credential_id}
struct UpdateCredentialRequestDto {
  std::optional<std::string> label;
  std::optional<std::string> status;
};
constexpr auto describe(json::Tag<UpdateCredentialRequestDto>) {
  using T = UpdateCredentialRequestDto;
  return json::open_object(json::member("label", &T::label), json::member("status", &T::status));
}

// A model's price in US dollars per million tokens; both prices or no pricing at all.
struct ModelPricingDto {
  // Dollars per million tokens as doubles, defaulting to 0: with 2.5 input and 10 output, a call
  // of 1000 input and 200 output tokens comes to 0.0025 + 0.002 = 0.0045 dollars.
  double input_usd_per_million_tokens = 0;
  double output_usd_per_million_tokens = 0;
};
constexpr auto describe(json::Tag<ModelPricingDto>) {
  using T = ModelPricingDto;
  return json::open_object(
      json::member("input_usd_per_million_tokens", &T::input_usd_per_million_tokens),
      json::member("output_usd_per_million_tokens", &T::output_usd_per_million_tokens));
}

// POST /v1/admin/models
struct CreateModelRequestDto {
  std::string provider_id;
  std::string external_name;
  std::string display_name;
  std::optional<std::string> tier;
  std::optional<std::string> locality;
  std::optional<std::vector<std::string>> capabilities;
  std::optional<std::vector<std::string>> modalities;
  // Unsigned 32-bit, so a negative count or one above 4294967295 cannot be held in these members.
  std::optional<std::uint32_t> context_window;
  std::optional<std::uint32_t> max_output_tokens;
  // Held as an optional whole object, so pricing is either given with both of its prices or not
  // given at all, matching the rule on ModelPricingDto.
  std::optional<ModelPricingDto> pricing;
};
constexpr auto describe(json::Tag<CreateModelRequestDto>) {
  using T = CreateModelRequestDto;
  return json::open_object(json::member("provider_id", &T::provider_id),
                           json::member("external_name", &T::external_name),
                           json::member("display_name", &T::display_name),
                           json::member("tier", &T::tier), json::member("locality", &T::locality),
                           json::member("capabilities", &T::capabilities),
                           json::member("modalities", &T::modalities),
                           json::member("context_window", &T::context_window),
                           json::member("max_output_tokens", &T::max_output_tokens),
                           json::member("pricing", &T::pricing));
}

// PATCH /v1/admin/models/{model_id}
struct UpdateModelRequestDto {
  std::optional<std::string> display_name;
  std::optional<std::string> tier;
  std::optional<std::string> locality;
  // Unlike creation, an update can carry a status; provider_id and external_name have no member
  // here, so this body cannot change a model's provider or external name.
  std::optional<std::string> status;
  std::optional<std::vector<std::string>> capabilities;
  std::optional<std::vector<std::string>> modalities;
  // The same optional pricing object as on creation, so the two prices travel together.
  std::optional<ModelPricingDto> pricing;
};
constexpr auto describe(json::Tag<UpdateModelRequestDto>) {
  using T = UpdateModelRequestDto;
  return json::open_object(
      json::member("display_name", &T::display_name), json::member("tier", &T::tier),
      json::member("locality", &T::locality), json::member("status", &T::status),
      json::member("capabilities", &T::capabilities), json::member("modalities", &T::modalities),
      json::member("pricing", &T::pricing));
}

// PUT /v1/admin/model-preferences
struct UpsertModelPreferencesRequestDto {
  std::optional<std::string> default_mode;
  std::optional<std::string> default_tier;
  std::optional<std::vector<std::string>> ranking;  // model ids, most preferred first
};
constexpr auto describe(json::Tag<UpsertModelPreferencesRequestDto>) {
  using T = UpsertModelPreferencesRequestDto;
  return json::open_object(json::member("default_mode", &T::default_mode),
                           json::member("default_tier", &T::default_tier),
                           json::member("ranking", &T::ranking));
}

// POST /v1/admin/oracle/proposals/{proposal_id}/decide
struct DecideProposalRequestDto {
  // Both members are plain std::string with no optional, like the credential body.
  std::string decision;
  std::string comment;
};
constexpr auto describe(json::Tag<DecideProposalRequestDto>) {
  using T = DecideProposalRequestDto;
  return json::open_object(json::member("decision", &T::decision),
                           json::member("comment", &T::comment));
}

}  // namespace kestro::api
