/*
 * Handles the knowledge spaces of the caller's organization: list, create, read, update and soft
 * delete, each starting from the console caller and answering errors through it. Repository errors
 * pass through fail_space, which maps them to knowledge-space admin errors. Create and update
 * validate the name, description and embedding model id with the helpers here. Each successful
 * write records an audit entry with the old and new values. Delete removes the row first and then
 * tries to clean up the space's points, chunks and bytes, answering 204 whatever the cleanup
 * leaves.
 */
#include <algorithm>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "api/dto/list_queries.hpp"
#include "api/dto/settings_requests.hpp"
#include "api/json/body.hpp"
#include "api/query_string.hpp"
#include "api/routes/admin_access/request_parts.hpp"
#include "api/routes/admin_rag/admin_rag_router.hpp"
#include "api/routes/admin_rag/rag_route_errors.hpp"
#include "application/ports/knowledge_space_repo.hpp"
#include "application/usecases/admin/audit_recorders.hpp"
#include "application/usecases/admin/audit_values.hpp"
#include "application/usecases/rag/knowledge_cleanup.hpp"
#include "application/usecases/rag/knowledge_rules.hpp"
#include "common/unicode.hpp"
#include "logging/log.hpp"

namespace kestro::api {
namespace knowledge_space_routes_local {
namespace {

// Counted in code points by validate_knowledge_space_name.
constexpr std::size_t kMaxNameChars = 200;
// Used when no limit is given; a given limit is clamped to 1..kMaxSpacePage, so 0 gives 1 and 500
// gives 200.
constexpr std::uint32_t kDefaultSpacePage = 50;
constexpr std::uint32_t kMaxSpacePage = 200;

using admin_access::ConsoleCaller;
using admin_access::json_answer;

// Two mappings: the repository error becomes a knowledge-space error, and that becomes the API
// error answered through the caller.
HttpResponse fail_space(const ConsoleCaller& caller, const app::RepositoryError& error) {
  return caller.fail(
      knowledge_space_admin_error(app::knowledge_space_error_from_repository(error)));
}

// Any text ModelId::parse refuses is reported against embedding_model_id with one fixed message.
std::expected<domain::ModelId, ApiError> validate_embedding_model_id(std::string_view text) {
  auto id = domain::ModelId::parse(text);
  if (!id) {
    return std::unexpected(
        ApiError::invalid_field("embedding_model_id", "Modelo de embedding inválido."));
  }
  return std::move(*id);
}

// Blank is none; U+0000 cannot be stored as text.
std::expected<std::optional<std::string>, ApiError> trimmed_description(const std::string& text) {
  // Trimmed first; a NUL anywhere in what remains is refused before blankness is considered.
  std::string_view t = common::trim_white_space(text);
  if (admin_access::holds_nul(t)) {
    return std::unexpected(ApiError::unsupported_character("description"));
  }
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// Each request member maps to its patch member: absent keeps the value, an explicit clear clears
// it, and a set value is validated. A set description that trims to blank becomes a clear, not an
// empty string. chunk_strategy_json is never set here.
std::expected<app::KnowledgeSpacePatch, ApiError> validate_update_knowledge_space(
    const UpdateKnowledgeSpaceRequestDto& body) {
  app::KnowledgeSpacePatch patch;
  if (body.name) {
    auto name = validate_knowledge_space_name(*body.name);
    if (!name) return std::unexpected(std::move(name.error()));
    patch.name = std::move(*name);
  }
  if (body.description.is_clear()) {
    patch.description = app::FieldPatch<std::string>::clear();
  } else if (body.description.is_set()) {
    auto text = trimmed_description(body.description.value());
    if (!text) return std::unexpected(std::move(text.error()));
    patch.description = *text ? app::FieldPatch<std::string>::set(std::move(**text))
                              : app::FieldPatch<std::string>::clear();
  }
  if (body.embedding_model_id.is_clear()) {
    patch.embedding_model_id = app::FieldPatch<domain::ModelId>::clear();
  } else if (body.embedding_model_id.is_set()) {
    auto id = validate_embedding_model_id(body.embedding_model_id.value());
    if (!id) return std::unexpected(std::move(id.error()));
    patch.embedding_model_id = app::FieldPatch<domain::ModelId>::set(std::move(*id));
  }
  // Status is either absent or set; a text that KnowledgeSpaceStatus::parse refuses is reported
  // against status.
  if (body.status) {
    auto status = domain::KnowledgeSpaceStatus::parse(*body.status);
    if (!status) {
      return std::unexpected(
          ApiError::invalid_field("status", "Estado de Knowledge Space inválido."));
    }
    patch.status = *status;
  }
  return patch;
}

// True only when every member keeps. A name sent equal to the current one still counts as a change
// and is written.
bool is_empty_patch(const app::KnowledgeSpacePatch& p) {
  return !p.name && !p.chunk_strategy_json && !p.status &&
         p.description == app::FieldPatch<std::string>::keep() &&
         p.embedding_model_id == app::FieldPatch<domain::ModelId>::keep();
}

}  // namespace
}  // namespace knowledge_space_routes_local

// Checks the trimmed name in order: empty, NUL, longer than 200 code points. '  Manuals  ' returns
// 'Manuals'.
std::expected<std::string, ApiError> validate_knowledge_space_name(std::string_view name) {
  const std::string_view t = common::trim_white_space(name);
  if (t.empty()) {
    return std::unexpected(ApiError::invalid_field("name", "El nombre no puede estar vacío."));
  }
  if (admin_access::holds_nul(t)) {
    return std::unexpected(ApiError::unsupported_character("name"));
  }
  if (common::count_code_points(t) > knowledge_space_routes_local::kMaxNameChars) {
    return std::unexpected(ApiError::invalid_field_owned(
        "name", "El nombre supera el largo máximo de " +
                    std::to_string(knowledge_space_routes_local::kMaxNameChars) + " caracteres."));
  }
  return std::string(t);
}

// Lists the caller's organization from the start each time, since any cursor is refused. A page
// that comes back exactly full sets has_more, with the last id as next_cursor.
app::Awaitable<HttpResponse> list_knowledge_spaces(RagHandlerState state, HttpRequest req) {
  auto caller = admin_access::extract_caller(req);
  if (!caller) co_return std::move(caller.error());
  auto query = decode_query<CursorQuery>(req.query());
  if (!query) co_return HttpResponse::from_plain(std::move(query.error()));
  if (query->cursor) {
    co_return caller->fail(
        ApiError::invalid_field("cursor", "Cursor no soportado por el use case actual."));
  }
  const std::uint32_t limit =
      query->limit
          ? std::clamp<std::uint32_t>(*query->limit, 1, knowledge_space_routes_local::kMaxSpacePage)
          : knowledge_space_routes_local::kDefaultSpacePage;
  auto rows =
      co_await state->knowledge_spaces->list(caller->user.organization_id, std::nullopt, limit);
  if (!rows) co_return knowledge_space_routes_local::fail_space(*caller, rows.error());
  json::CursorPage<KnowledgeSpaceDto> body;
  body.has_more = rows->size() == limit;
  if (body.has_more) body.next_cursor = rows->back().id.str();
  body.data.reserve(rows->size());
  for (auto& space : *rows) body.data.push_back(knowledge_space_to_dto(std::move(space)));
  co_return admin_access::json_answer(200, body);
}

// Optional members absent from the body stay absent; a description that trims to blank is stored
// as none.
app::Awaitable<HttpResponse> create_knowledge_space(RagHandlerState state, HttpRequest req) {
  auto caller = admin_access::extract_caller(req);
  if (!caller) co_return std::move(caller.error());
  auto body = co_await admin_access::read_json_request<CreateKnowledgeSpaceRequestDto>(req);
  if (!body) co_return caller->fail(std::move(body.error()));
  const auto actor = caller->actor();
  auto name = validate_knowledge_space_name(body->name);
  if (!name) co_return caller->fail(std::move(name.error()));
  std::optional<std::string> description;
  if (body->description) {
    auto text = knowledge_space_routes_local::trimmed_description(*body->description);
    if (!text) co_return caller->fail(std::move(text.error()));
    description = std::move(*text);
  }
  std::optional<domain::ModelId> model;
  if (body->embedding_model_id) {
    auto id = knowledge_space_routes_local::validate_embedding_model_id(*body->embedding_model_id);
    if (!id) co_return caller->fail(std::move(id.error()));
    model = std::move(*id);
  }
  // The vector collection is derived from the organization and the validated name when the space
  // is created; the update patch here never carries it.
  app::NewKnowledgeSpace space{
      .organization_id = actor.organization_id,
      .name = *name,
      .description = std::move(description),
      .embedding_model_id = std::move(model),
      .vector_collection = app::knowledge_collection_name(actor.organization_id, *name),
      .chunk_strategy_json = std::nullopt};
  auto made = co_await state->knowledge_spaces->insert(std::move(space));
  if (!made) {
    // Two names that slug alike derive one collection name; the second is a name clash too.
    if (made.error().kind == app::RepositoryError::Kind::UniqueViolation) {
      co_return caller->fail(
          knowledge_space_admin_error(app::KnowledgeSpaceAdminError::duplicate_name()));
    }
    co_return knowledge_space_routes_local::fail_space(*caller, made.error());
  }
  // The audit entry follows a successful insert and records the created row as its new value.
  co_await app::record_knowledge_space_audit(*state->auth.audit_sink, actor,
                                             "knowledge_space.created", made->id.str(),
                                             std::nullopt, app::knowledge_space_audit_value(*made));
  co_return admin_access::json_answer(201,
                                                      knowledge_space_to_dto(std::move(*made)));
}

app::Awaitable<HttpResponse> get_knowledge_space(RagHandlerState state, HttpRequest req) {
  auto caller = admin_access::extract_caller(req);
  if (!caller) co_return std::move(caller.error());
  auto id = parse_space_id_path(req.path_param("space_id").value_or(""));
  if (!id) co_return caller->fail(std::move(id.error()));
  // An empty find result answers knowledge_space_not_found; a repository failure is mapped through
  // fail_space.
  auto found = co_await state->knowledge_spaces->find(caller->user.organization_id, *id);
  if (!found) co_return knowledge_space_routes_local::fail_space(*caller, found.error());
  if (!*found) co_return caller->fail(knowledge_space_not_found());
  co_return admin_access::json_answer(200,
                                                      knowledge_space_to_dto(std::move(**found)));
}

app::Awaitable<HttpResponse> update_knowledge_space(RagHandlerState state, HttpRequest req) {
  auto caller = admin_access::extract_caller(req);
  if (!caller) co_return std::move(caller.error());
  // The body is read first: a body that is not JSON answers 400 whatever the path.
  auto body = co_await admin_access::read_json_request<UpdateKnowledgeSpaceRequestDto>(req);
  if (!body) co_return caller->fail(std::move(body.error()));
  // Parsed after the body and before patch validation, so a bad id with a valid body answers the
  // id error.
  auto id = parse_space_id_path(req.path_param("space_id").value_or(""));
  if (!id) co_return caller->fail(std::move(id.error()));
  auto patch = knowledge_space_routes_local::validate_update_knowledge_space(*body);
  if (!patch) co_return caller->fail(std::move(patch.error()));
  const auto actor = caller->actor();

  // The current row proves the space exists before any write and supplies the old value of the
  // audit entry.
  auto current = co_await state->knowledge_spaces->find(actor.organization_id, *id);
  if (!current) co_return knowledge_space_routes_local::fail_space(*caller, current.error());
  if (!*current) co_return caller->fail(knowledge_space_not_found());
  // Nothing to change: nothing is written and no audit entry is made.
  if (knowledge_space_routes_local::is_empty_patch(*patch)) {
    co_return admin_access::json_answer(
        200, knowledge_space_to_dto(std::move(**current)));
  }

  auto updated =
      co_await state->knowledge_spaces->update(actor.organization_id, *id, std::move(*patch));
  if (!updated) co_return knowledge_space_routes_local::fail_space(*caller, updated.error());
  // An update that finds no row, as when the space is deleted between the read and the write,
  // answers not found.
  if (!*updated) co_return caller->fail(knowledge_space_not_found());
  co_await app::record_knowledge_space_audit(
      *state->auth.audit_sink, actor, "knowledge_space.updated", id->str(),
      app::knowledge_space_audit_value(**current), app::knowledge_space_audit_value(**updated));
  co_return admin_access::json_answer(200,
                                                      knowledge_space_to_dto(std::move(**updated)));
}

// The space is read first for its audit value and for its vector collection, which the cleanup
// needs after the row is gone.
app::Awaitable<HttpResponse> delete_knowledge_space(RagHandlerState state, HttpRequest req) {
  auto caller = admin_access::extract_caller(req);
  if (!caller) co_return std::move(caller.error());
  auto id = parse_space_id_path(req.path_param("space_id").value_or(""));
  if (!id) co_return caller->fail(std::move(id.error()));
  const auto actor = caller->actor();
  auto found = co_await state->knowledge_spaces->find(actor.organization_id, *id);
  if (!found) co_return knowledge_space_routes_local::fail_space(*caller, found.error());
  if (!*found) co_return caller->fail(knowledge_space_not_found());
  // A reference into found, which stays alive until the handler returns.
  const domain::KnowledgeSpace& space = **found;

  // The row first: once it is deleted nothing reads the space, whatever is left behind.
  auto deleted = co_await state->knowledge_spaces->soft_delete(actor.organization_id, *id);
  if (!deleted) co_return knowledge_space_routes_local::fail_space(*caller, deleted.error());
  co_await app::record_knowledge_space_audit(*state->auth.audit_sink, actor,
                                             "knowledge_space.deleted", id->str(),
                                             app::knowledge_space_audit_value(space), std::nullopt);
  // Its points, chunk rows and bytes go now if they can; what cannot is logged and swept later.
  const app::KnowledgeCleanupDeps cleanup = knowledge_cleanup_deps(*state);
  // Cleanup is attempted right away with the space's collection; its outcome does not change the
  // 204.
  app::DeletedKnowledgeSpace leftovers{actor.organization_id, *id, space.vector_collection};
  const app::CleanupOutcome outcome =
      co_await app::clean_up_deleted_knowledge_space(cleanup, std::move(leftovers));
  (void)outcome;  // what is left is logged and swept later
  co_return HttpResponse::empty(204);
}

}  // namespace kestro::api
