/*
 * Checks the fields an administrator sends for providers, credentials and models, turns stored
 * records into answer objects, and maps each use-case failure kind onto an HTTP error. Text
 * validators return a trimmed copy, and each update validator fills a patch only with the fields
 * present in its request, stopping at the first failure. NUL checks run only after a field has
 * passed its own shape rules. Stored JSON is read defensively, so a damaged column yields an empty
 * object in the answer instead of a failed request.
 */
#include "api/routes/admin_catalog/catalog_rules.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>

#include "api/json/any_value.hpp"
#include "api/routes/admin_access/access_errors.hpp"
#include "api/routes/admin_access/request_parts.hpp"
#include "common/json_text.hpp"
#include "common/unicode.hpp"
#include "logging/log.hpp"

namespace kestro::api {

namespace catalog_rules_local {
namespace {
using admin_access::kLogTarget;
}  // namespace
}  // namespace catalog_rules_local

// False for an empty vector; true as soon as one string holds a NUL according to holds_nul.
bool any_nul(const std::vector<std::string>& texts) {
  return std::ranges::any_of(texts,
                             [](const std::string& t) { return admin_access::holds_nul(t); });
}

std::expected<std::string, ApiError> validate_max_chars(std::string_view field,
                                                        std::string_view value, std::size_t max) {
  // Trimming comes first, so a value of only white space counts as empty and the length limit
  // applies to the trimmed text: with max 3, "  abc  " becomes "abc" and passes, while "abcd"
  // fails.
  const std::string_view trimmed = common::trim_white_space(value);
  if (trimmed.empty()) {
    return std::unexpected(ApiError::invalid_field(field, "El valor no puede estar vacío."));
  }
  if (common::count_code_points(trimmed) > max) {
    return std::unexpected(ApiError::invalid_field_owned(
        field, "El valor supera el largo máximo de " + std::to_string(max) + " caracteres."));
  }
  return std::string(trimmed);
}

std::expected<std::string, ApiError> validate_provider_base_url(std::string_view value) {
  auto trimmed = validate_max_chars("base_url", value, kProviderBaseUrlMax);
  // A length or emptiness failure is passed on unchanged and already names the field "base_url".
  if (!trimmed) return trimmed;
  std::string_view rest;
  if (trimmed->starts_with("http://")) {
    rest = std::string_view(*trimmed).substr(7);
  } else if (trimmed->starts_with("https://")) {
    rest = std::string_view(*trimmed).substr(8);
  } else {
    return std::unexpected(
        ApiError::invalid_field("base_url", "base_url debe empezar con http:// o https://."));
  }
  // The authority ends at the first "/", "?" or "#"; an "@" inside it marks user information.
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos) {
    return std::unexpected(ApiError::invalid_field(
        "base_url", "base_url no puede incluir usuario ni contraseña; usar una credencial."));
  }
  return trimmed;
}

std::expected<std::string, ApiError> validate_provider_settings(const boost::json::value& value) {
  // Arrays, strings, numbers and null are refused; only an object is accepted.
  if (!value.is_object()) {
    return std::unexpected(
        ApiError::invalid_field("settings", "El campo `settings` debe ser un objeto JSON."));
  }
  std::string text;
  text.reserve(128);
  json::append_sorted_json(text, value);
  // The limit applies to the serialized bytes and is inclusive; exceeding it answers
  // payload-too-large, not a field error.
  if (text.size() > kProviderSettingsMaxBytes) {
    return std::unexpected(admin_access::payload_too_large());
  }
  return text;
}

// An empty request produces an empty patch; the caller decides what an empty patch means.
std::expected<app::ProviderPatch, ApiError> validate_update_provider(UpdateProviderRequestDto dto) {
  app::ProviderPatch patch;
  if (dto.name) {
    auto name = validate_max_chars("name", *dto.name, kProviderNameMax);
    if (!name) return std::unexpected(std::move(name.error()));
    patch.name = std::move(*name);
  }
  if (dto.base_url) {
    auto url = validate_provider_base_url(*dto.base_url);
    if (!url) return std::unexpected(std::move(url.error()));
    patch.base_url = std::move(*url);
  }
  if (dto.settings) {
    auto settings = validate_provider_settings(*dto.settings);
    if (!settings) return std::unexpected(std::move(settings.error()));
    patch.settings_json = std::move(*settings);
  }
  if (dto.status) {
    const auto status = domain::ProviderStatus::parse(*dto.status);
    if (!status) {
      return std::unexpected(
          ApiError::invalid_field("status", "Status inválido. Esperado: active | disabled."));
    }
    patch.status = *status;
  }
  // Checked after the rules above, before any store call: text the store cannot hold.
  if (patch.name && admin_access::holds_nul(*patch.name)) {
    return std::unexpected(ApiError::unsupported_character("name"));
  }
  if (patch.base_url && admin_access::holds_nul(*patch.base_url)) {
    return std::unexpected(ApiError::unsupported_character("base_url"));
  }
  // Settings are checked on the request's JSON value, since the patch holds only its serialized
  // text.
  if (dto.settings && admin_access::holds_nul(*dto.settings)) {
    return std::unexpected(ApiError::unsupported_character("settings"));
  }
  return patch;
}

// Never fails: the context names the column in the log, and the request still succeeds with {}.
boost::json::value parse_persisted_json_object(std::string_view text, std::string_view context) {
  boost::system::error_code ec;
  boost::json::value parsed = boost::json::parse(text, ec);
  if (ec) {
    logging::error(kLogTarget, "JSON persistido inválido; respondiendo objeto vacío",
                   {{"field", context}, {"reason", ec.message()}});
    return boost::json::object();
  }
  if (!parsed.is_object()) {
    logging::error(kLogTarget, "JSON persistido no es objeto; respondiendo objeto vacío",
                   {{"field", context}});
    return boost::json::object();
  }
  return parsed;
}

ProviderDto provider_to_dto(domain::Provider p) {
  ProviderDto dto{.id = std::move(p.id)};
  dto.name = std::move(p.name);
  dto.base_url = std::move(p.base_url);
  dto.settings = parse_persisted_json_object(p.settings_json, "provider.settings_json");
  dto.status = p.status;
  dto.created_at = p.created_at;
  dto.updated_at = p.updated_at;
  return dto;
}

// Backend details go only to the log; the client receives the generic internal error.
ApiError provider_admin_api_error(const app::ProviderAdminError& error) {
  using Kind = app::ProviderAdminError::Kind;
  switch (error.kind) {
    case Kind::NotFound: return admin_access::resource_not_found();
    case Kind::DuplicateName:
      return admin_access::resource_conflict("Ya existe un provider con ese nombre.");
    case Kind::Backend:
      logging::error(kLogTarget, "provider admin backend error", {{"reason", error.detail}});
      return ApiError::internal();
  }
  // Each listed kind returns above; a new kind needs its own case, since reaching this line is
  // undefined behavior.
  std::unreachable();
}

// Same order as the provider patch: shape rules per present field, then the NUL check.
std::expected<app::ProviderCredentialPatch, ApiError> validate_update_credential(
    const UpdateCredentialRequestDto& dto) {
  app::ProviderCredentialPatch patch;
  if (dto.label) {
    auto label = validate_max_chars("label", *dto.label, kCredentialLabelMax);
    if (!label) return std::unexpected(std::move(label.error()));
    patch.label = std::move(*label);
  }
  if (dto.status) {
    const auto status = domain::CredentialStatus::parse(*dto.status);
    if (!status) {
      return std::unexpected(
          ApiError::invalid_field("status", "Status inválido. Esperado: active | disabled."));
    }
    patch.status = *status;
  }
  if (patch.label && admin_access::holds_nul(*patch.label)) {
    return std::unexpected(ApiError::unsupported_character("label"));
  }
  return patch;
}

// Only these fields reach the answer; nothing of the sealed secret is copied.
CredentialDto credential_to_dto(domain::ProviderCredential c) {
  CredentialDto dto{.id = std::move(c.id), .provider_id = std::move(c.provider_id)};
  dto.label = std::move(c.label);
  dto.status = c.status;
  dto.last_validated_at = c.last_validated_at;
  dto.last_error = std::move(c.last_error);
  dto.created_at = c.created_at;
  dto.updated_at = c.updated_at;
  return dto;
}

// NotFound and ProviderNotFound share one answer, so a missing provider is indistinguishable from
// a missing credential.
ApiError credential_admin_api_error(const app::CredentialAdminError& error) {
  using Kind = app::CredentialAdminError::Kind;
  switch (error.kind) {
    case Kind::NotFound:
    case Kind::ProviderNotFound: return admin_access::resource_not_found();
    case Kind::EmptySecret:
      return ApiError::invalid_field("secret", "El secret no puede estar vacío.");
    case Kind::SealFailed: return ApiError::internal();  // logged where sealing failed
    case Kind::StatusNotAllowed:
      return ApiError::invalid_field(
          "status", "Sólo se acepta `active` o `disabled` desde la API admin.");
    case Kind::Backend:
      logging::error(kLogTarget, "credential admin backend error", {{"reason", error.detail}});
      return ApiError::internal();
  }
  std::unreachable();
}

namespace catalog_rules_local {
namespace {
// The search starts at this price's own text, so a dot from earlier text, such as the input price,
// is not counted. For example, 3 written as "3" becomes "3.0", while a value that already contains
// a dot or an exponent is left as it is.
void append_price(std::string& out, double price) {
  const std::size_t start = out.size();
  common::append_json_double(out, price);
  // A whole price keeps a fraction part: 3 is written 3.0.
  if (out.find_first_of(".eE", start) == std::string::npos) out += ".0";
}
}  // namespace
}  // namespace catalog_rules_local

std::expected<std::optional<std::string>, ApiError> validate_model_pricing(
    const std::optional<ModelPricingDto>& pricing) {
  // No pricing is a success that holds nullopt, which is distinct from an error.
  if (!pricing) return std::nullopt;
  constexpr std::string_view kMessage = "El pricing debe ser un número finito mayor o igual a cero.";
  // Rejects NaN, both infinities and negatives; -0.0 compares equal to 0 and passes.
  const auto valid = [](double v) { return std::isfinite(v) && v >= 0; };
  // The input price is checked first, so when both prices are bad, only the input field is named.
  if (!valid(pricing->input_usd_per_million_tokens)) {
    return std::unexpected(
        ApiError::invalid_field("pricing.input_usd_per_million_tokens", kMessage));
  }
  if (!valid(pricing->output_usd_per_million_tokens)) {
    return std::unexpected(
        ApiError::invalid_field("pricing.output_usd_per_million_tokens", kMessage));
  }
  // The text is assembled by hand, so the key order is fixed: input first, then output, inside an
  // outer "pricing" object.
  std::string text = R"({"pricing":{"input_usd_per_million_tokens":)";
  catalog_rules_local::append_price(text, pricing->input_usd_per_million_tokens);
  text += R"(,"output_usd_per_million_tokens":)";
  catalog_rules_local::append_price(text, pricing->output_usd_per_million_tokens);
  text += "}}";
  return text;
}

ModelDto model_to_dto(domain::Model m) {
  ModelDto dto{.id = std::move(m.id),
               .organization_id = std::move(m.organization_id),
               .provider_id = std::move(m.provider_id)};
  dto.external_name = std::move(m.external_name);
  dto.display_name = std::move(m.display_name);
  dto.capabilities = std::move(m.capabilities);
  dto.modalities = std::move(m.modalities);
  dto.context_window = m.context_window;
  dto.max_output_tokens = m.max_output_tokens;
  dto.tier = m.tier;
  dto.locality = m.locality;
  dto.status = m.status;
  dto.created_at = m.created_at;
  dto.updated_at = m.updated_at;
  return dto;
}

// Gives a missing model the same 404 as every other missing catalog record.
ApiError model_not_found() { return admin_access::resource_not_found(); }

// The repository detail is logged here and never sent to the client.
ApiError model_repository_error(const app::RepositoryError& error) {
  logging::error(kLogTarget, "model admin repo error", {{"reason", error.display()}});
  return ApiError::internal();
}

}  // namespace kestro::api
