/*
 * Serves the admin catalog's model endpoints and each organization's model preferences as
 * coroutine handlers. Each handler first resolves the console caller from the request. It then
 * parses and checks the body, query or path locally, and calls the model, provider or preferences
 * repository only after every local check has passed. Every repository read and write is scoped to
 * the caller's organization id, so a model or provider of another organization answers as not
 * found. Failures after the caller is known go through caller->fail, while query decoding failures
 * are answered as plain responses.
 */
#include <algorithm>
#include <cstdint>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "api/dto/list_queries.hpp"
#include "api/json/body.hpp"
#include "api/query_string.hpp"
#include "api/routes/admin_access/access_errors.hpp"
#include "api/routes/admin_access/request_parts.hpp"
#include "api/routes/admin_catalog/catalog_routes.hpp"
#include "api/routes/admin_catalog/catalog_rules.hpp"
#include "application/ports/clock.hpp"
#include "application/ports/model_preferences_repo.hpp"
#include "application/ports/model_repo.hpp"
#include "application/ports/provider_repo.hpp"
#include "common/unicode.hpp"
#include "logging/log.hpp"

namespace kestro::api {

namespace model_routes_local {
namespace {

// Page size used by list_models when the query has no limit; kMaxLimit below is the ceiling that
// std::clamp applies to any requested limit.
constexpr std::uint32_t kDefaultLimit = 50;
constexpr std::uint32_t kMaxLimit = 200;

// True for empty text and for text made only of white space, so "  " counts as blank just as ""
// does.
bool is_blank(std::string_view text) { return common::trim_white_space(text).empty(); }

// A limit the store's positive signed 32-bit column can hold.
std::optional<ApiError> check_limit(std::string_view field, const std::optional<std::uint32_t>& v) {
  // An absent value passes. Zero and anything above app::kModelLimitMax are refused, so only
  // present values in 1..kModelLimitMax reach the store.
  if (v && (*v == 0 || *v > app::kModelLimitMax)) {
    return ApiError::invalid_field(field, "El valor debe estar entre 1 y 2147483647.");
  }
  return std::nullopt;
}

// Text members the store cannot hold.
std::optional<ApiError> check_nul(const std::optional<std::string>& external_name,
                                  const std::optional<std::string>& display_name,
                                  const std::optional<std::vector<std::string>>& capabilities,
                                  const std::optional<std::vector<std::string>>& modalities) {
  // Fields are checked in parameter order and the first offending field is the one reported; later
  // fields are not examined.
  if (external_name && admin_access::holds_nul(*external_name)) {
    return ApiError::unsupported_character("external_name");
  }
  if (display_name && admin_access::holds_nul(*display_name)) {
    return ApiError::unsupported_character("display_name");
  }
  if (capabilities && any_nul(*capabilities)) {
    return ApiError::unsupported_character("capabilities");
  }
  if (modalities && any_nul(*modalities)) return ApiError::unsupported_character("modalities");
  return std::nullopt;
}

// Shared error builders, so list, create and update report a bad tier, locality or status with the
// same field name and text.
ApiError tier_invalid() { return ApiError::invalid_field("tier", "Tier inválido."); }
ApiError locality_invalid() { return ApiError::invalid_field("locality", "Locality inválido."); }
ApiError status_invalid() { return ApiError::invalid_field("status", "Status inválido."); }

}  // namespace
}  // namespace model_routes_local

CatalogHandlerResult list_models(CatalogState state, HttpRequest req) {
  // Until a caller is resolved there is no fail helper, so the extraction error is returned as the
  // response itself.
  auto caller = admin_access::extract_caller(req);
  if (!caller) co_return std::move(caller.error());
  // A query that does not decode is answered as a plain response rather than through caller->fail.
  auto query = decode_query<ModelListQuery>(req.query());
  if (!query) co_return HttpResponse::from_plain(std::move(query.error()));
  // The organization filter comes from the caller, never from the query, so a listing cannot reach
  // other organizations.
  app::ModelQuery filter{.organization_id = caller->user.organization_id};
  // Status and tier filters are optional. A present value that does not parse is refused rather
  // than ignored, and status is checked before tier.
  if (query->status) {
    filter.status = domain::ModelStatus::parse(*query->status);
    if (!filter.status) co_return caller->fail(model_routes_local::status_invalid());
  }
  if (query->tier) {
    filter.tier = domain::ModelTier::parse(*query->tier);
    if (!filter.tier) co_return caller->fail(model_routes_local::tier_invalid());
  }
  // An absent limit gives 50, a requested 0 is raised to 1, and 500 is lowered to 200, so the
  // store is always asked for 1..200 rows.
  filter.limit = std::clamp(query->limit.value_or(model_routes_local::kDefaultLimit),
                            std::uint32_t{1}, model_routes_local::kMaxLimit);
  auto listed = co_await state->models->list(std::move(filter));
  if (!listed) co_return caller->fail(model_repository_error(listed.error()));
  json::DataList<ModelDto> body;
  body.data.reserve(listed->size());
  // Each stored model is moved into its DTO; the listed vector is not read afterwards.
  for (auto& m : *listed) body.data.push_back(model_to_dto(std::move(m)));
  co_return admin_access::json_answer(200, body);
}

// Checks run in this order: blank text fields, provider id format, tier, locality, pricing,
// numeric limits, NUL characters. Only then come the provider lookup and the insert. The first
// failure wins, so a body with several problems reports only the earliest one.
CatalogHandlerResult create_model(CatalogState state, HttpRequest req) {
  auto caller = admin_access::extract_caller(req);
  if (!caller) co_return std::move(caller.error());
  auto body = co_await admin_access::read_json_request<CreateModelRequestDto>(req);
  if (!body) co_return caller->fail(std::move(body.error()));

  // Blank checks come before the provider id is parsed, so " " as provider_id reports emptiness,
  // not bad format.
  if (model_routes_local::is_blank(body->provider_id)) {
    co_return caller->fail(
        ApiError::invalid_field("provider_id", "provider_id no puede estar vacío."));
  }
  if (model_routes_local::is_blank(body->external_name)) {
    co_return caller->fail(
        ApiError::invalid_field("external_name", "external_name no puede estar vacío."));
  }
  if (model_routes_local::is_blank(body->display_name)) {
    co_return caller->fail(
        ApiError::invalid_field("display_name", "display_name no puede estar vacío."));
  }
  auto provider_id = domain::ProviderId::parse(body->provider_id);
  if (!provider_id) {
    co_return caller->fail(
        ApiError::invalid_field("provider_id", "provider_id con formato inválido."));
  }
  // Tier defaults to Balanced and locality to Cloud when the body omits them; a present but
  // unparseable value is refused.
  domain::ModelTier tier = domain::ModelTier::Balanced;
  if (body->tier) {
    auto parsed = domain::ModelTier::parse(*body->tier);
    if (!parsed) co_return caller->fail(model_routes_local::tier_invalid());
    tier = *parsed;
  }
  domain::ModelLocality locality = domain::ModelLocality::Cloud;
  if (body->locality) {
    auto parsed = domain::ModelLocality::parse(*body->locality);
    if (!parsed) co_return caller->fail(model_routes_local::locality_invalid());
    locality = *parsed;
  }
  // validate_model_pricing is given the pricing field whether or not it is present. Its success
  // value is optional metadata text, and an empty result becomes "{}" in the NewModel below.
  auto metadata = validate_model_pricing(body->pricing);
  if (!metadata) co_return caller->fail(std::move(metadata.error()));
  // What the store would refuse is refused here, as a client error.
  if (auto refused = model_routes_local::check_limit("context_window", body->context_window)) {
    co_return caller->fail(std::move(*refused));
  }
  if (auto refused =
          model_routes_local::check_limit("max_output_tokens", body->max_output_tokens)) {
    co_return caller->fail(std::move(*refused));
  }
  if (auto refused = model_routes_local::check_nul(body->external_name, body->display_name,
                                                   body->capabilities, body->modalities)) {
    co_return caller->fail(std::move(*refused));
  }

  const domain::OrgId& org = caller->user.organization_id;
  // The provider must be one of the caller's organization; a missing one answers as a missing
  // credential's provider does.
  auto provider = co_await state->providers->find(org, *provider_id);
  // A repository failure of the provider lookup is mapped through the same model error mapping as
  // the model store's own failures.
  if (!provider) co_return caller->fail(model_repository_error(provider.error()));
  if (!*provider) co_return caller->fail(admin_access::resource_not_found());

  // Absent capabilities and modalities become empty lists, while context_window and
  // max_output_tokens stay optional as sent. The body's strings are moved here, so body must not
  // be read for them afterwards.
  app::NewModel model{.organization_id = org,
                      .provider_id = std::move(*provider_id),
                      .external_name = std::move(body->external_name),
                      .display_name = std::move(body->display_name),
                      .capabilities = std::move(body->capabilities).value_or(std::vector<std::string>{}),
                      .modalities = std::move(body->modalities).value_or(std::vector<std::string>{}),
                      .context_window = body->context_window,
                      .max_output_tokens = body->max_output_tokens,
                      .tier = tier,
                      .locality = locality,
                      .metadata_json = std::move(*metadata).value_or("{}")};
  auto created = co_await state->models->insert(std::move(model));
  if (!created) {
    // A unique violation is reported as a conflict about the external_name already used under this
    // provider; any other store error takes the generic model mapping.
    if (created.error().kind == app::RepositoryError::Kind::UniqueViolation) {
      co_return caller->fail(admin_access::resource_conflict(
          "Ya existe un modelo con ese external_name para el provider."));
    }
    co_return caller->fail(model_repository_error(created.error()));
  }
  // Answers 201 with the model as insert returned it, not as it was built from the body.
  co_return admin_access::json_answer(201, model_to_dto(std::move(*created)));
}

// The lookup uses the organization and the id together, so an id belonging to another organization
// answers as missing.
CatalogHandlerResult get_model(CatalogState state, HttpRequest req) {
  auto caller = admin_access::extract_caller(req);
  if (!caller) co_return std::move(caller.error());
  auto id = admin_access::path_id<domain::ModelId>(req, "model_id");
  if (!id) co_return caller->fail(std::move(id.error()));
  auto found = co_await state->models->find(caller->user.organization_id, std::move(*id));
  if (!found) co_return caller->fail(model_repository_error(found.error()));
  // A missing model answers with model_not_found, unlike the provider lookup in create_model,
  // which uses resource_not_found.
  if (!*found) co_return caller->fail(model_not_found());
  co_return admin_access::json_answer(200, model_to_dto(std::move(**found)));
}

CatalogHandlerResult update_model(CatalogState state, HttpRequest req) {
  auto caller = admin_access::extract_caller(req);
  if (!caller) co_return std::move(caller.error());
  // The body is read before the path id is parsed, so a request with both a bad body and a bad id
  // reports the body.
  auto body = co_await admin_access::read_json_request<UpdateModelRequestDto>(req);
  if (!body) co_return caller->fail(std::move(body.error()));
  auto id = admin_access::path_id<domain::ModelId>(req, "model_id");
  if (!id) co_return caller->fail(std::move(id.error()));

  // Every patch member starts unset and is set only from fields present in the body; unset members
  // are passed to update as unset.
  app::ModelPatch patch;
  if (body->tier) {
    patch.tier = domain::ModelTier::parse(*body->tier);
    if (!patch.tier) co_return caller->fail(model_routes_local::tier_invalid());
  }
  if (body->locality) {
    patch.locality = domain::ModelLocality::parse(*body->locality);
    if (!patch.locality) co_return caller->fail(model_routes_local::locality_invalid());
  }
  if (body->status) {
    patch.status = domain::ModelStatus::parse(*body->status);
    if (!patch.status) co_return caller->fail(model_routes_local::status_invalid());
  }
  auto metadata = validate_model_pricing(body->pricing);
  if (!metadata) co_return caller->fail(std::move(metadata.error()));
  // A blank display name is refused as at creation.
  if (body->display_name && model_routes_local::is_blank(*body->display_name)) {
    co_return caller->fail(
        ApiError::invalid_field("display_name", "display_name no puede estar vacío."));
  }
  // external_name is passed as absent because this patch carries no external name; only the
  // patchable text fields are checked for NUL.
  if (auto refused = model_routes_local::check_nul(std::nullopt, body->display_name,
                                                   body->capabilities, body->modalities)) {
    co_return caller->fail(std::move(*refused));
  }
  // These fields are moved as optionals, so a field absent from the body stays absent in the
  // patch.
  patch.display_name = std::move(body->display_name);
  patch.capabilities = std::move(body->capabilities);
  patch.modalities = std::move(body->modalities);
  // Unlike create_model, no "{}" default is applied here: the pricing result is passed to the
  // patch exactly as returned.
  patch.metadata_json = std::move(*metadata);

  // update answers with an optional model; an empty one means no model with that id exists in the
  // caller's organization.
  auto updated =
      co_await state->models->update(caller->user.organization_id, std::move(*id), std::move(patch));
  if (!updated) co_return caller->fail(model_repository_error(updated.error()));
  if (!*updated) co_return caller->fail(model_not_found());
  co_return admin_access::json_answer(200, model_to_dto(std::move(**updated)));
}

CatalogHandlerResult delete_model(CatalogState state, HttpRequest req) {
  auto caller = admin_access::extract_caller(req);
  if (!caller) co_return std::move(caller.error());
  auto id = admin_access::path_id<domain::ModelId>(req, "model_id");
  if (!id) co_return caller->fail(std::move(id.error()));
  // A failed soft_delete maps to a repository error, an empty or false result to model_not_found,
  // and success answers 204 with no body.
  auto deleted = co_await state->models->soft_delete(caller->user.organization_id, std::move(*id));
  if (!deleted) co_return caller->fail(model_repository_error(deleted.error()));
  if (!*deleted) co_return caller->fail(model_not_found());
  co_return HttpResponse::empty(204);
}

// ---- Model preferences ----

namespace model_routes_local {
namespace {

// Moves the organization id and the ranking out of the domain value and copies the mode, tier and
// update time, so the argument is consumed.
ModelPreferencesDto preferences_to_dto(domain::ModelPreferences p) {
  ModelPreferencesDto dto{.organization_id = std::move(p.organization_id)};
  dto.default_mode = p.default_mode;
  dto.default_tier = p.default_tier;
  dto.ranking = std::move(p.ranking);
  dto.updated_at = p.updated_at;
  return dto;
}

// Logs the repository error's display text and gives the client only a generic internal error, so
// store details never appear in the response.
ApiError preferences_backend_error(const app::RepositoryError& error) {
  logging::error(admin_access::kLogTarget, "model_preferences backend error",
                 {{"reason", "fallo persistente: " + error.display()}});
  return ApiError::internal();
}

// Builds the value for upsert from scratch, so a field missing from the body leaves the matching
// member at its default. The first invalid field ends validation with that field's error.
std::expected<app::NewModelPreferences, ApiError> validate_model_preferences(
    UpsertModelPreferencesRequestDto dto) {
  app::NewModelPreferences out;
  if (dto.default_mode) {
    auto mode = domain::RoutingMode::parse(*dto.default_mode);
    if (!mode) {
      return std::unexpected(ApiError::invalid_field("default_mode", "default_mode inválido."));
    }
    out.default_mode = *mode;
  }
  // The tier is parsed straight into the output, so a failed parse shows up as the output member
  // being empty.
  if (dto.default_tier) {
    out.default_tier = domain::ModelTier::parse(*dto.default_tier);
    if (!out.default_tier) {
      return std::unexpected(ApiError::invalid_field("default_tier", "default_tier inválido."));
    }
  }
  // Each entry is trimmed before parsing, so " id " is read as "id". One invalid entry refuses the
  // whole ranking, and the entries are kept in the order sent, with none removed.
  if (dto.ranking) {
    out.ranking.reserve(dto.ranking->size());
    for (const std::string& entry : *dto.ranking) {
      auto id = domain::ModelId::parse(common::trim_white_space(entry));
      if (!id) {
        return std::unexpected(
            ApiError::invalid_field("ranking", "ranking contiene un model_id inválido."));
      }
      out.ranking.push_back(std::move(*id));
    }
  }
  return out;
}

}  // namespace
}  // namespace model_routes_local

// A store failure is logged and answered as internal; a stored row is returned as it is.
CatalogHandlerResult get_model_preferences(CatalogState state, HttpRequest req) {
  auto caller = admin_access::extract_caller(req);
  if (!caller) co_return std::move(caller.error());
  auto found = co_await state->model_preferences->find(caller->user.organization_id);
  if (!found) co_return caller->fail(model_routes_local::preferences_backend_error(found.error()));
  if (*found)
    co_return admin_access::json_answer(200,
                                        model_routes_local::preferences_to_dto(std::move(**found)));
  // Nothing stored: the defaults, built for this read and not written.
  ModelPreferencesDto defaults{.organization_id = caller->user.organization_id};
  // With nothing stored, updated_at is the current clock time, so it changes on each read; mode,
  // tier and ranking keep the DTO's defaults.
  defaults.updated_at = state->auth.clock->now();
  co_return admin_access::json_answer(200, defaults);
}

// The body is fully validated before the store is touched, and the answer shows the value upsert
// returned, not the request.
CatalogHandlerResult put_model_preferences(CatalogState state, HttpRequest req) {
  auto caller = admin_access::extract_caller(req);
  if (!caller) co_return std::move(caller.error());
  auto body = co_await admin_access::read_json_request<UpsertModelPreferencesRequestDto>(req);
  if (!body) co_return caller->fail(std::move(body.error()));
  auto preferences = model_routes_local::validate_model_preferences(std::move(*body));
  if (!preferences) co_return caller->fail(std::move(preferences.error()));
  // The value given to upsert is built only from the body, so fields the body omits are passed
  // unset rather than taken from the stored row.
  auto stored = co_await state->model_preferences->upsert(caller->user.organization_id,
                                                          std::move(*preferences));
  if (!stored) {
    co_return caller->fail(model_routes_local::preferences_backend_error(stored.error()));
  }
  co_return admin_access::json_answer(200,
                                      model_routes_local::preferences_to_dto(std::move(*stored)));
}

}  // namespace kestro::api
