/*
 * Handles a knowledge space's documents: upload, list, read, delete and reindex, each starting
 * from the console caller taken from the request and answering errors through it. An upload reads
 * the body under kMaxDocumentBytes and splits it into title, media type and bytes, either from a
 * JSON envelope or from the raw body plus a query or header title. It then checks the type and the
 * space, stores the bytes and inserts the row, removing the bytes again if the insert fails. Reads
 * and deletes go through find_space_document, so a document is reached only under its own space.
 * Reindex runs the pipeline in a separately spawned task.
 */
#include <algorithm>
#include <array>
#include <exception>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "api/dto/list_queries.hpp"
#include "api/json/body.hpp"
#include "api/query_string.hpp"
#include "api/routes/admin_access/request_parts.hpp"
#include "api/routes/admin_rag/admin_rag_router.hpp"
#include "api/routes/admin_rag/rag_route_errors.hpp"
#include "api/routes/admin_rag/upload_body.hpp"
#include "application/ports/document_repo.hpp"
#include "application/ports/document_storage.hpp"
#include "application/ports/knowledge_space_repo.hpp"
#include "application/usecases/admin/audit_recorders.hpp"
#include "application/usecases/admin/audit_values.hpp"
#include "application/usecases/admin/fail_soft_events.hpp"
#include "application/usecases/rag/document_ingestion.hpp"
#include "application/usecases/rag/knowledge_cleanup.hpp"
#include "common/unicode.hpp"
#include "logging/log.hpp"

namespace kestro::api {
namespace document_routes_local {
namespace {

// Counted in code points, not bytes, by validate_document_title.
constexpr std::size_t kMaxTitleChars = 255;
// Both the default and the ceiling of a document list page: a limit of 0 becomes 1, 500 becomes
// 200, and no limit gives 200.
constexpr std::uint32_t kDocumentPage = 200;
// The unique index whose violation on insert means the space already holds a document with the
// same content hash; any other insert failure is mapped as a plain repository error.
constexpr std::string_view kContentSha256Index = "documents_ks_sha_uidx";
// Title of a raw upload when neither the query nor a usable header gives one.
constexpr std::string_view kDefaultTitle = "document";
// Compared exactly against the trimmed, lowered media type; any other type is refused as
// unsupported, but only after the whole body has been read.
constexpr std::array<std::string_view, 4> kAcceptedMimeTypes{"text/plain", "text/markdown",
                                                             "application/pdf",
                                                             "application/json"};

using admin_access::ConsoleCaller;
using admin_access::json_answer;

// Answered for any failure of read_body, before the space id or the content type is looked at.
ApiError too_large() {
  return ApiError{413,
                  ApiErrorType::Validation,
                  "DOCUMENT_TOO_LARGE",
                  "El documento supera el tamaño máximo permitido.",
                  std::nullopt,
                  std::nullopt};
}

// Allows only tab or printable ASCII; an empty text passes, so callers check emptiness themselves.
bool visible_ascii(std::string_view text) {
  return std::ranges::all_of(text, [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 0x20 && b <= 0x7E);
  });
}

// Only A to Z are changed, byte by byte; every other byte, UTF-8 included, is kept as it is.
std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// What an upload carries on once the body is taken apart; the title in it is already validated.
struct UploadParts {
  std::string title;
  std::string mime_type;
  app::DocumentBytes bytes;  // a raw body as read, not copied: it may be 50 MiB
};

// A JSON media type selects the envelope form, with title, type and content inside the body.
// Anything else is the raw form, where the whole body is the content and the media type comes from
// the header.
std::expected<UploadParts, ApiError> read_upload_document_body(
    const HttpHeaders& headers, const std::optional<std::string>& query_title, std::string body) {
  const auto content_type = headers.get("content-type");
  if (!content_type) {
    return std::unexpected(ApiError::invalid_field("content_type", "Content-Type requerido."));
  }
  if (!visible_ascii(*content_type)) {
    return std::unexpected(ApiError::invalid_field("content_type", "Content-Type inválido."));
  }
  // Parameters after ';' are cut, and the rest is trimmed and lowered: 'Text/Markdown;
  // charset=utf-8' gives 'text/markdown'. With no ';', find yields npos and substr keeps the whole
  // value.
  const std::string media_type = lower_ascii(
      common::trim_white_space(content_type->substr(0, content_type->find(';'))));
  if (media_type.empty()) {
    return std::unexpected(ApiError::invalid_field("content_type", "Content-Type inválido."));
  }
  UploadParts parts;
  if (media_type == "application/json") {
    auto read = read_upload_document_json(body);
    // The raw JSON text is released once parsed, so only the extracted bytes stay in memory for
    // the rest of the request.
    body.clear();
    body.shrink_to_fit();
    // Any failure to read the envelope is answered as an invalid JSON body, without a detail of
    // its own.
    if (!read) return std::unexpected(json_rejection_error(JsonRejection::InvalidBody));
    auto title = validate_document_title(read->title);
    if (!title) return std::unexpected(std::move(title.error()));
    parts.title = std::move(*title);
    // The declared type is only trimmed and lowered; no parameter is cut from it as it is from the
    // header.
    parts.mime_type = lower_ascii(common::trim_white_space(read->mime_type));
    parts.bytes = std::move(read->bytes);
    return parts;
  }
  // Title precedence: the query title whenever present, even if it then fails validation; else the
  // header if it is visible ASCII; else kDefaultTitle. A header holding any other byte is passed
  // over rather than refused.
  std::string_view title_source = kDefaultTitle;
  const auto header_title = headers.get("x-kestro-document-title");
  if (query_title) {
    title_source = *query_title;
  } else if (header_title && visible_ascii(*header_title)) {
    title_source = *header_title;
  }
  auto title = validate_document_title(title_source);
  if (!title) return std::unexpected(std::move(title.error()));
  parts.title = std::move(*title);
  parts.mime_type = media_type;
  parts.bytes = std::move(body);
  return parts;
}

// Gathers every port the ingestion pipeline touches, the audit sink included, for the reindex
// command.
app::DocumentPipelineDeps pipeline_deps(const AppState& state) {
  return app::DocumentPipelineDeps{.documents = state.documents,
                                   .knowledge_spaces = state.knowledge_spaces,
                                   .models = state.models,
                                   .chunks = state.document_chunks,
                                   .jobs = state.embedding_jobs,
                                   .storage = state.document_storage,
                                   .embedding_providers = state.embedding_providers,
                                   .vectors = state.vector_store,
                                   .audit_log = state.auth.audit_sink};
}

// The document of this space in the caller's organization; another space's answers not found.
app::Awaitable<std::expected<domain::Document, app::KnowledgeDocError>> find_space_document(
    const AppState& state, domain::OrgId org, domain::KnowledgeSpaceId space,
    domain::DocumentId id) {
  // Looked up by organization and id only; the space is compared afterwards.
  auto found = co_await state.documents->find(std::move(org), std::move(id));
  if (!found) co_return std::unexpected(app::document_error_from_repository(found.error()));
  // A missing row and a row under another space both give not_found; a repository failure is
  // mapped before this and keeps its own kind.
  if (!*found || (*found)->knowledge_space_id != space) {
    co_return std::unexpected(app::KnowledgeDocError::not_found());
  }
  co_return std::move(**found);
}

using ReindexOutcome = std::expected<domain::Document, app::KnowledgeDocError>;

// co_spawn hands back a default-constructed value with an exception, hence the optional.
app::Awaitable<std::optional<ReindexOutcome>> reindex_task(app::ReindexDocumentCommand command) {
  auto outcome = co_await app::run_document_reindex(std::move(command));
  co_return outcome;
}

// Starts the reindex as a new coroutine on the request's own executor and waits for its result. An
// exception thrown inside the task comes back through this co_await.
app::Awaitable<std::optional<ReindexOutcome>> spawn_reindex(app::ReindexDocumentCommand command) {
  const auto executor = co_await boost::asio::this_coro::executor;
  // An empty slot: the request's cancellation does not reach the task, which runs to its end
  // even when the client has gone away.
  auto outcome = co_await boost::asio::co_spawn(
      executor, reindex_task(std::move(command)),
      boost::asio::bind_cancellation_slot(boost::asio::cancellation_slot(),
                                          boost::asio::use_awaitable));
  co_return outcome;
}

}  // namespace
}  // namespace document_routes_local

// Checks the trimmed text in this order: empty, too long, NUL. Length counts code points, so 255
// 'é' (510 bytes) pass and 256 fail. The trimmed text is what is returned.
std::expected<std::string, ApiError> validate_document_title(std::string_view title) {
  const std::string_view t = common::trim_white_space(title);
  if (t.empty()) {
    return std::unexpected(
        ApiError::invalid_field("title", "El título del documento no puede estar vacío."));
  }
  if (common::count_code_points(t) > document_routes_local::kMaxTitleChars) {
    return std::unexpected(ApiError::invalid_field_owned(
        "title", "El título supera " + std::to_string(document_routes_local::kMaxTitleChars) +
                     " caracteres."));
  }
  if (admin_access::holds_nul(t)) {
    return std::unexpected(ApiError::unsupported_character("title"));
  }
  return std::string(t);
}

// Steps before any storage: caller, query, body read, space id, body split. A query that does not
// decode is answered with from_plain, not through caller->fail.
app::Awaitable<HttpResponse> upload_document(RagHandlerState state, HttpRequest req) {
  auto caller = admin_access::extract_caller(req);
  if (!caller) co_return std::move(caller.error());
  auto query = decode_query<DocumentUploadQuery>(req.query());
  if (!query) co_return HttpResponse::from_plain(std::move(query.error()));
  // A declared length over the limit is refused before anything is read; a body that passes it
  // is refused as soon as it does.
  auto body = co_await req.read_body(kMaxDocumentBytes);
  if (!body) co_return caller->fail(document_routes_local::too_large());
  auto space_id = parse_space_id_path(req.path_param("space_id").value_or(""));
  if (!space_id) co_return caller->fail(std::move(space_id.error()));
  auto parts = document_routes_local::read_upload_document_body(req.headers(), query->title,
                                                                std::move(*body));
  if (!parts) co_return caller->fail(std::move(parts.error()));

  constexpr std::string_view kOperation = "upload_document";
  // fail_doc tags each document error with this operation when turning it into an API error.
  const auto fail_doc = [&caller, kOperation](const app::KnowledgeDocError& e) {
    return caller->fail(document_error_to_api_error(e, kOperation));
  };
  const auto actor = caller->actor();
  // The id is drawn before any check, so the storage key and the row id are the same value.
  const domain::DocumentId document_id = domain::DocumentId::new_id();
  if (std::ranges::find(document_routes_local::kAcceptedMimeTypes, parts->mime_type) ==
      document_routes_local::kAcceptedMimeTypes.end()) {
    co_return fail_doc(app::KnowledgeDocError::unsupported_mime_type(parts->mime_type));
  }
  // Checked again after the split, because bytes taken from a JSON envelope are not the body that
  // read_body limited. Their size goes into the error.
  if (parts->bytes.size() > kMaxDocumentBytes) {
    co_return fail_doc(app::KnowledgeDocError::too_large(parts->bytes.size()));
  }
  // The space must exist in the caller's organization before any bytes are written.
  auto space = co_await state->knowledge_spaces->find(actor.organization_id, *space_id);
  if (!space) co_return fail_doc(app::document_error_from_repository(space.error()));
  if (!*space) co_return fail_doc(app::KnowledgeDocError::not_found());

  // Stored under the space and document ids. A storage NotFound is answered as not found; any
  // other failure is answered as a storage error carrying its detail.
  auto stored = co_await state->document_storage->put(space_id->str(), document_id.str(),
                                                      std::move(parts->bytes));
  if (!stored) {
    if (stored.error().kind == app::DocumentStorageError::Kind::NotFound) {
      co_return fail_doc(app::KnowledgeDocError::not_found());
    }
    co_return fail_doc(app::KnowledgeDocError::storage(stored.error().detail));
  }
  // The stored size and content hash come from the storage result, not from the request.
  app::NewDocument row{.id = document_id,
                       .organization_id = actor.organization_id,
                       .knowledge_space_id = *space_id,
                       .title = parts->title,
                       .source_uri = std::nullopt,
                       .storage_uri = stored->storage_uri,
                       .mime_type = parts->mime_type,
                       .size_bytes = static_cast<std::int64_t>(stored->size_bytes),
                       .content_sha256 = stored->content_sha256};
  auto inserted = co_await state->documents->insert(std::move(row));
  if (!inserted) {
    // Nothing will ever refer to these bytes: remove them rather than leak one file per refusal.
    auto removed = co_await state->document_storage->remove(space_id->str(), document_id.str());
    if (!removed) app::log_document_storage_delete_failure(removed.error(), document_id.view());
    // A clash on the hash index means the same bytes were uploaded twice to this space, which
    // answers duplicate_content; the second copy's bytes were already removed above.
    if (inserted.error().is_unique_violation(document_routes_local::kContentSha256Index)) {
      co_return fail_doc(app::KnowledgeDocError::duplicate_content());
    }
    co_return fail_doc(app::document_error_from_repository(inserted.error()));
  }
  // The audit entry is written only once the row exists, with no old value and the inserted row as
  // the new one.
  co_await app::record_document_audit(*state->auth.audit_sink, actor, "document.uploaded",
                                      space_id->str(), document_id.str(), std::nullopt,
                                      app::document_audit_value(*inserted));
  co_return admin_access::json_answer(201, document_to_dto(std::move(*inserted)));
}

// Any cursor is refused; the limit is clamped to 1..kDocumentPage.
app::Awaitable<HttpResponse> list_documents(RagHandlerState state, HttpRequest req) {
  auto caller = admin_access::extract_caller(req);
  if (!caller) co_return std::move(caller.error());
  auto query = decode_query<CursorQuery>(req.query());
  if (!query) co_return HttpResponse::from_plain(std::move(query.error()));
  auto space_id = parse_space_id_path(req.path_param("space_id").value_or(""));
  if (!space_id) co_return caller->fail(std::move(space_id.error()));
  if (query->cursor) {
    co_return caller->fail(
        ApiError::invalid_field("cursor", "Cursor no soportado por el use case actual."));
  }
  const std::uint32_t limit =
      query->limit
          ? std::clamp<std::uint32_t>(*query->limit, 1, document_routes_local::kDocumentPage)
          : document_routes_local::kDocumentPage;
  app::DocumentQuery list{.knowledge_space_id = std::move(*space_id),
                          .organization_id = caller->user.organization_id,
                          .after = std::nullopt,
                          .status = std::nullopt,
                          .limit = limit};
  auto rows = co_await state->documents->list(std::move(list));
  if (!rows) {
    co_return caller->fail(document_error_to_api_error(
        app::document_error_from_repository(rows.error()), "list_documents"));
  }
  json::CursorPage<DocumentDto> body;
  // A page that comes back exactly full reports has_more, with the last row's id as next_cursor.
  body.has_more = rows->size() == limit;
  if (body.has_more) body.next_cursor = rows->back().id.str();
  body.data.reserve(rows->size());
  for (auto& d : *rows) body.data.push_back(document_to_dto(std::move(d)));
  co_return admin_access::json_answer(200, body);
}

// Both path ids are parsed together; the lookup confines the document to the caller's organization
// and the named space.
app::Awaitable<HttpResponse> get_document(RagHandlerState state, HttpRequest req) {
  auto caller = admin_access::extract_caller(req);
  if (!caller) co_return std::move(caller.error());
  auto path = parse_document_path(req.path_param("space_id").value_or(""),
                                  req.path_param("document_id").value_or(""));
  if (!path) co_return caller->fail(std::move(path.error()));
  auto found = co_await document_routes_local::find_space_document(
      *state, caller->user.organization_id, std::move(path->first), std::move(path->second));
  if (!found) co_return caller->fail(document_error_to_api_error(found.error(), "get_document"));
  co_return admin_access::json_answer(200, document_to_dto(std::move(*found)));
}

app::Awaitable<HttpResponse> delete_document(RagHandlerState state, HttpRequest req) {
  auto caller = admin_access::extract_caller(req);
  if (!caller) co_return std::move(caller.error());
  auto path = parse_document_path(req.path_param("space_id").value_or(""),
                                  req.path_param("document_id").value_or(""));
  if (!path) co_return caller->fail(std::move(path.error()));
  constexpr std::string_view kOperation = "delete_document";
  const auto actor = caller->actor();
  const domain::KnowledgeSpaceId& space_id = path->first;
  const domain::DocumentId& document_id = path->second;
  // Looked up first to prove the document belongs to this space and to keep its values for the
  // audit entry.
  auto found = co_await document_routes_local::find_space_document(*state, actor.organization_id,
                                                                   space_id, document_id);
  if (!found) co_return caller->fail(document_error_to_api_error(found.error(), kOperation));

  // The row first: once it is deleted neither the routes nor retrieval read the document, so a
  // failure after this point leaves nothing "ready" with its content gone.
  auto deleted = co_await state->documents->soft_delete(actor.organization_id, document_id);
  if (!deleted) {
    co_return caller->fail(document_error_to_api_error(
        app::document_error_from_repository(deleted.error()), kOperation));
  }
  co_await app::record_document_audit(*state->auth.audit_sink, actor, "document.deleted",
                                      space_id.str(), document_id.str(),
                                      app::document_audit_value(*found), std::nullopt);
  // Its points, chunk rows and bytes go now if they can; what cannot is logged and swept later.
  // Without its space at hand (gone, or not readable now) the sweep does it all.
  auto space = co_await state->knowledge_spaces->find(actor.organization_id, space_id);
  if (space && *space) {
    const app::KnowledgeCleanupDeps cleanup = knowledge_cleanup_deps(*state);
    app::DeletedDocument leftovers{actor.organization_id, space_id, document_id,
                                   (*space)->vector_collection};
    const app::CleanupOutcome outcome =
        co_await app::clean_up_deleted_document(cleanup, std::move(leftovers));
    (void)outcome;  // what is left is logged and swept later
  }
  co_return HttpResponse::empty(204);
}

// A thrown exception is logged and answered as service unavailable. A pipeline error goes through
// the document error mapping, and success answers the reindexed document.
app::Awaitable<HttpResponse> reindex_document(RagHandlerState state, HttpRequest req) {
  auto caller = admin_access::extract_caller(req);
  if (!caller) co_return std::move(caller.error());
  auto path = parse_document_path(req.path_param("space_id").value_or(""),
                                  req.path_param("document_id").value_or(""));
  if (!path) co_return caller->fail(std::move(path.error()));
  app::ReindexDocumentCommand command{caller->actor(), std::move(path->first),
                                      std::move(path->second),
                                      document_routes_local::pipeline_deps(*state)};
  // Stays empty when the task throws, which selects the service-unavailable answer below.
  std::optional<document_routes_local::ReindexOutcome> outcome;
  try {
    outcome = co_await document_routes_local::spawn_reindex(std::move(command));
  } catch (const std::exception& e) {
    logging::error("kestro_api::routes::admin_rag_documents", "reindex task failed",
                   {{"reason", std::string_view(e.what())}});
  }
  if (!outcome) co_return caller->fail(ApiError::service_unavailable());
  if (!*outcome) {
    co_return caller->fail(document_error_to_api_error(outcome->error(), "reindex_document"));
  }
  co_return admin_access::json_answer(200, document_to_dto(std::move(**outcome)));
}

}  // namespace kestro::api
