/*
 * HTTP handlers for API-key-authenticated conversations: list, create, read with messages, soft
 * delete, append a message, and export. Each handler first extracts the key caller, then checks a
 * read or write scope against the route template. It then parses the path id, limits access to the
 * key's organization and to the principal that created the conversation, and calls a repository or
 * use case. Repository and use-case failures pass through map_conversation_error. Stored messages
 * are decrypted one by one through open_message_envelope with the shared secret provider. Export
 * writes all messages into one JSON body and wipes each plaintext as it goes. conversations_router
 * binds every handler to the shared AppState.
 */
#include "api/routes/conversations/conversation_routes.hpp"

#include <algorithm>
#include <cstdint>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <openssl/crypto.h>

#include "api/dto/conversation_responses.hpp"
#include "api/dto/gateway_requests.hpp"
#include "api/dto/list_queries.hpp"
#include "api/json/any_value.hpp"
#include "api/json/body.hpp"
#include "api/middleware/api_key_auth.hpp"
#include "api/middleware/correlation_id.hpp"
#include "api/query_string.hpp"
#include "api/routes/admin_access/request_parts.hpp"
#include "application/ports/clock.hpp"
#include "common/huge_pages.hpp"
#include "common/unicode.hpp"
#include "logging/log.hpp"

namespace kestro::api {
namespace conversation_routes_local {
namespace {

// Error codes sent in refusal bodies; kResourceConflict is shared by both 409 answers in
// map_conversation_error.
constexpr std::string_view kConversationNotFound = "CONVERSATION_NOT_FOUND";
constexpr std::string_view kConversationForbidden = "CONVERSATION_FORBIDDEN";
constexpr std::string_view kConversationArchived = "CONVERSATION_ARCHIVED";
constexpr std::string_view kResourceConflict = "RESOURCE_CONFLICT";

// Scopes checked by refuse_without_scope; handlers that read need kReadScope, and handlers that
// create, append or delete need kWriteScope.
constexpr std::string_view kReadScope = "conversations:read";
constexpr std::string_view kWriteScope = "conversations:write";
constexpr std::string_view kListRoute = "/v1/conversations";
constexpr std::string_view kItemRoute = "/v1/conversations/{conversation_id}";
constexpr std::string_view kMessagesRoute = "/v1/conversations/{conversation_id}/messages";
constexpr std::string_view kExportRoute = "/v1/conversations/{conversation_id}/export";

// Used when the body has no title, or a title that is blank after trimming.
constexpr std::string_view kDefaultTitle = "Nueva conversación";
// Counted in Unicode code points after trimming, not in bytes.
constexpr std::size_t kMaxTitleChars = 200;
// A byte limit on the untrimmed content: 32,768 bytes pass and 32,769 are refused.
constexpr std::size_t kMaxRouteContentBytes = 32'768;
// For list and get, a missing limit becomes 50, and any given limit is clamped to 1..200 by
// page_size.
constexpr std::uint32_t kDefaultPageSize = 50;
constexpr std::uint32_t kMaxPageSize = 200;
// Upper bound on the number of messages one export writes; messages past this count are left out
// of the body.
constexpr std::size_t kMaxExportedMessages = 10'000;

// Also the answer for an id that does not parse, so a malformed id and a missing conversation look
// the same to the caller.
ApiError not_found() {
  return ApiError{404,         ApiErrorType::NotFound, kConversationNotFound,
                  "Conversación no encontrada.", std::nullopt, std::nullopt};
}
ApiError forbidden() {
  return ApiError{403, ApiErrorType::Authorization, kConversationForbidden,
                  "Sin permiso sobre la conversación.", std::nullopt, std::nullopt};
}
ApiError archived() {
  return ApiError{422, ApiErrorType::Validation, kConversationArchived,
                  "La conversación está archivada.", std::nullopt, std::nullopt};
}
// The answer for crypto and backend failures; the cause is logged and not sent to the client.
ApiError unavailable() {
  return ApiError{503, ApiErrorType::ServiceUnavailable, codes::kServiceUnavailable,
                  "Servicio temporalmente no disponible.", std::nullopt, std::nullopt};
}

// What every handler takes first: the request id and the key the layer attached.
struct KeyCaller {
  RequestCorrelationId request_id;
  AuthenticatedApiKey key;

  // The key id as a string is the principal stored as a conversation's creator and compared in
  // every ownership check.
  std::string principal() const { return key.key_id.str(); }
  // Every refusal carries the request id.
  HttpResponse fail(ApiError error) const { return respond_error(std::move(error), request_id); }
};

// An authentication failure is already a complete response, so it is passed back unchanged. A
// request without a correlation id gets an empty one.
std::expected<KeyCaller, HttpResponse> extract_key_caller(const HttpRequest& req) {
  auto key = extract_authenticated_api_key(req);
  if (!key) return std::unexpected(std::move(key.error()));
  return KeyCaller{RequestCorrelationId{request_id_or_empty(req)}, std::move(*key)};
}

// The scope check; nullopt when it passes, the refusal otherwise.
app::Awaitable<std::optional<HttpResponse>> refuse_without_scope(const AppState& state,
                                                                 const KeyCaller& caller,
                                                                 std::string_view route,
                                                                 std::string_view scope) {
  // require_api_key_scope takes its arguments by value, so the request id, route template and
  // scope list are copied into owned values here.
  std::vector<std::string_view> required{scope};
  std::optional<std::string> request_id(caller.request_id.value);
  std::string route_template(route);
  auto checked = co_await require_api_key_scope(state, std::move(request_id),
                                                std::move(route_template), caller.key,
                                                std::move(required));
  if (checked) co_return std::nullopt;
  co_return caller.fail(std::move(checked.error()));
}

// A missing path parameter is parsed as an empty string, and any parse failure gives nullopt,
// which callers answer with not_found().
std::optional<domain::ConversationId> path_conversation_id(const HttpRequest& req) {
  auto parsed = domain::ConversationId::parse(req.path_param("conversation_id").value_or(""));
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

// For example, no limit gives 50, 0 gives 1, and 500 gives 200.
std::uint32_t page_size(std::optional<std::uint32_t> limit) {
  return std::clamp(limit.value_or(kDefaultPageSize), std::uint32_t{1}, kMaxPageSize);
}

ConversationDto to_dto(const domain::Conversation& c) {
  return ConversationDto{c.id, c.title, c.status, c.created_by_principal, c.created_at,
                         c.updated_at};
}

ConversationMessageDto to_dto(app::DecryptedMessage m) {
  return ConversationMessageDto{std::move(m.id), m.role,          std::move(m.content),
                                std::move(m.request_id), m.tokens_input, m.tokens_output,
                                m.is_partial,            m.created_at};
}

// Overwrites the bytes in place and leaves the size unchanged; bytes in spare capacity beyond
// size() are not touched.
void wipe_text(std::string& text) {
  if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
}

// Creates a conversation. The body is buffered before the scope check, so an oversized or
// unreadable body is refused even for a key without the write scope. Both of those refusals are
// plain responses without the request id.
app::Awaitable<HttpResponse> create_conversation(std::shared_ptr<const AppState> state,
                                                 HttpRequest req) {
  auto caller = extract_key_caller(req);
  if (!caller) co_return std::move(caller.error());
  auto raw = co_await req.read_body(json::kBodyLimit);
  if (!raw) {
    if (raw.error() == BodyError::TooLarge) {
      co_return HttpResponse::from_plain(json::body_limit_exceeded());
    }
    co_return HttpResponse::with_body(400, kPlainTextContentType,
                                      "Failed to buffer the request body");
  }
  if (auto refused = co_await refuse_without_scope(*state, *caller, kListRoute, kWriteScope)) {
    co_return std::move(*refused);
  }
  auto body = read_create_conversation_body(*raw);
  if (!body) co_return caller->fail(std::move(body.error()));

  // A missing or JSON-null metadata is stored as an empty object; anything else must be an object
  // without NUL characters.
  std::string metadata = "{}";
  if (body->metadata && !body->metadata->is_null()) {
    if (!body->metadata->is_object()) {
      co_return caller->fail(ApiError::invalid_field("metadata", "metadata debe ser objeto JSON."));
    }
    if (admin_access::holds_nul(*body->metadata)) {
      co_return caller->fail(ApiError::unsupported_character("metadata"));
    }
    metadata.clear();
    // Metadata is stored as JSON with its keys sorted, not as the bytes the client sent.
    json::append_sorted_json(metadata, *body->metadata);
  }
  std::string title(kDefaultTitle);
  if (body->title) {
    // Only the trimmed title is measured, checked and stored, so leading and trailing white space
    // never counts toward the 200-character limit.
    const std::string_view trimmed = common::trim_white_space(*body->title);
    if (common::count_code_points(trimmed) > kMaxTitleChars) {
      co_return caller->fail(map_conversation_error(
          app::ConversationError::validation("title", "title excede 200 caracteres")));
    }
    if (admin_access::holds_nul(trimmed)) {
      co_return caller->fail(ApiError::unsupported_character("title"));
    }
    if (!trimmed.empty()) title = std::string(trimmed);
  }

  app::NewConversation record{caller->key.organization_id, caller->principal(), std::move(title),
                              std::move(metadata)};
  // The repository fills in id, status and timestamps; the stored record is what the 201 answer
  // returns.
  auto stored = co_await state->conversations->insert(std::move(record));
  if (!stored) {
    co_return caller->fail(
        map_conversation_error(app::ConversationError::from_repository(std::move(stored.error()))));
  }
  co_return admin_access::json_answer(201, to_dto(*stored));
}

app::Awaitable<HttpResponse> append_message(std::shared_ptr<const AppState> state,
                                            HttpRequest req) {
  auto caller = extract_key_caller(req);
  if (!caller) co_return std::move(caller.error());
  // The body's refusals come first, even for a key without the scope.
  auto body = co_await admin_access::read_json_request<AppendMessageRequestDto>(req);
  if (!body) co_return caller->fail(std::move(body.error()));
  if (auto refused = co_await refuse_without_scope(*state, *caller, kMessagesRoute, kWriteScope)) {
    co_return std::move(*refused);
  }
  // A bad id is reported only after the body and scope checks pass, and then as 404.
  auto conversation_id = path_conversation_id(req);
  if (!conversation_id) co_return caller->fail(not_found());
  // Content made only of white space is refused, but content that passes is stored untrimmed.
  if (common::trim_white_space(body->content).empty()) {
    co_return caller->fail(
        ApiError::invalid_field("content", "El contenido no puede estar vacío."));
  }
  if (body->content.size() > kMaxRouteContentBytes) {
    co_return caller->fail(ApiError::invalid_field("content", "El contenido excede 32 KB."));
  }

  app::AppendMessageCommand command{.organization_id = caller->key.organization_id,
                                    .principal = caller->principal(),
                                    .conversation_id = std::move(*conversation_id),
                                    .content = std::move(body->content),
                                    .request_id = caller->request_id.value,
                                    .role = body->role};
  const app::ConversationDeps deps = conversation_deps(*state);
  // The use case, not this handler, finds the conversation, checks its owner and status, encrypts
  // and stores the message; its errors are mapped like repository errors.
  auto appended = co_await app::append_conversation_message(deps, std::move(command));
  if (!appended) co_return caller->fail(map_conversation_error(appended.error()));
  co_return admin_access::json_answer(201, to_dto(std::move(*appended)));
}

// Soft-deletes a conversation that belongs to the caller's organization and was created by the
// caller. The status is not checked, so the repository decides what happens to an archived or
// already deleted conversation.
app::Awaitable<HttpResponse> delete_conversation(std::shared_ptr<const AppState> state,
                                                 HttpRequest req) {
  auto caller = extract_key_caller(req);
  if (!caller) co_return std::move(caller.error());
  if (auto refused = co_await refuse_without_scope(*state, *caller, kItemRoute, kWriteScope)) {
    co_return std::move(*refused);
  }
  auto conversation_id = path_conversation_id(req);
  if (!conversation_id) co_return caller->fail(not_found());
  auto found = co_await state->conversations->find(caller->key.organization_id, *conversation_id);
  if (!found) {
    co_return caller->fail(
        map_conversation_error(app::ConversationError::from_repository(std::move(found.error()))));
  }
  // `found` nests an optional in an expected: the outer error is a repository failure, while an
  // empty inner value means no such conversation in this organization.
  if (!*found) co_return caller->fail(not_found());
  // A missing conversation is answered 404 before ownership is compared, so another principal's
  // conversation gives 403.
  if ((*found)->created_by_principal != caller->principal()) co_return caller->fail(forbidden());
  auto deleted =
      co_await state->conversations->soft_delete(caller->key.organization_id, *conversation_id);
  if (!deleted) {
    co_return caller->fail(map_conversation_error(
        app::ConversationError::from_repository(std::move(deleted.error()))));
  }
  co_return HttpResponse::empty(204);
}

app::Awaitable<HttpResponse> list_conversations(std::shared_ptr<const AppState> state,
                                                HttpRequest req) {
  auto caller = extract_key_caller(req);
  if (!caller) co_return std::move(caller.error());
  // The query string is decoded before the scope check, and a malformed query gets a plain
  // response without the request id.
  auto query = decode_query<CursorQuery>(req.query());
  if (!query) co_return HttpResponse::from_plain(std::move(query.error()));
  if (auto refused = co_await refuse_without_scope(*state, *caller, kListRoute, kReadScope)) {
    co_return std::move(*refused);
  }
  const std::uint32_t limit = page_size(query->limit);
  std::optional<domain::ConversationId> cursor;
  if (query->cursor) {
    auto parsed = domain::ConversationId::parse(*query->cursor);
    // The cursor must parse as a conversation id; the repository uses it as the position to
    // continue after.
    if (!parsed) co_return caller->fail(ApiError::invalid_field("cursor", "Cursor inválido."));
    cursor = std::move(*parsed);
  }
  app::ConversationQuery repo_query{caller->key.organization_id, caller->principal(),
                                    std::move(cursor), limit};
  auto page = co_await state->conversations->list(std::move(repo_query));
  if (!page) {
    co_return caller->fail(
        map_conversation_error(app::ConversationError::from_repository(std::move(page.error()))));
  }
  // A full page says there may be more; no row is read ahead.
  json::CursorPage<ConversationDto> body;
  // For example, with limit 50 and exactly 50 rows, has_more is true and next_cursor is the last
  // row's id. If those were the last rows, the next call returns an empty page with has_more
  // false.
  body.has_more = page->size() >= limit;
  if (body.has_more && !page->empty()) body.next_cursor = page->back().id.str();
  body.data.reserve(page->size());
  for (const auto& c : *page) body.data.push_back(to_dto(c));
  co_return admin_access::json_answer(200, body);
}

// The conversation if the caller may read it: its organization's, created by the caller.
app::Awaitable<std::expected<domain::Conversation, ApiError>> load_own_conversation(
    const AppState& state, const KeyCaller& caller, const domain::ConversationId& id) {
  auto found = co_await state.conversations->find(caller.key.organization_id, id);
  if (!found) {
    co_return std::unexpected(
        map_conversation_error(app::ConversationError::from_repository(std::move(found.error()))));
  }
  // A conversation outside the caller's organization is not found at all, so it answers 404 rather
  // than 403.
  if (!*found) co_return std::unexpected(not_found());
  if ((*found)->created_by_principal != caller.principal()) co_return std::unexpected(forbidden());
  co_return std::move(**found);
}

app::Awaitable<HttpResponse> get_conversation(std::shared_ptr<const AppState> state,
                                              HttpRequest req) {
  auto caller = extract_key_caller(req);
  if (!caller) co_return std::move(caller.error());
  // after_sequence from the query selects which messages follow, and limit is clamped by
  // page_size.
  auto query = decode_query<ConversationReadQuery>(req.query());
  if (!query) co_return HttpResponse::from_plain(std::move(query.error()));
  if (auto refused = co_await refuse_without_scope(*state, *caller, kItemRoute, kReadScope)) {
    co_return std::move(*refused);
  }
  auto conversation_id = path_conversation_id(req);
  if (!conversation_id) co_return caller->fail(not_found());
  const std::uint32_t limit = page_size(query->limit);
  // Unlike export, this read does not check the status, so an archived conversation can still be
  // read here.
  auto conversation = co_await load_own_conversation(*state, *caller, *conversation_id);
  if (!conversation) co_return caller->fail(std::move(conversation.error()));

  app::ConversationMessageQuery message_query{caller->key.organization_id, conversation->id,
                                              query->after_sequence, limit};
  auto messages = co_await state->conversation_messages->list(std::move(message_query));
  if (!messages) {
    co_return caller->fail(map_conversation_error(
        app::ConversationError::from_repository(std::move(messages.error()))));
  }
  ConversationDetailDto body{to_dto(*conversation)};
  // The same full-page rule as the list: next_cursor is the last message's sequence number in
  // decimal, meant to be sent back as after_sequence.
  body.has_more_messages = messages->size() >= limit;
  if (body.has_more_messages && !messages->empty()) {
    body.next_cursor = std::to_string(messages->back().sequence);
  }
  body.messages.reserve(messages->size());
  for (auto& stored : *messages) {
    // Each stored message is decrypted on its own, and a single failure fails the whole response.
    auto opened = app::open_message_envelope(std::move(stored), *state->secret_provider);
    if (!opened) co_return caller->fail(map_conversation_error(opened.error()));
    body.messages.push_back(to_dto(std::move(*opened)));
  }
  co_return admin_access::json_answer(200, body);
}

// After a full page, when less than another page's worth of room is left: room for as many
// messages again as were written, at the size they took (plus a quarter), within the export's
// bound. The body grows in a few steps sized by what was read, never by the 10,000 messages a
// conversation may not have. Huge pages cut the faults of filling the rest (one in 512).
void reserve_for_more(std::string& body, std::size_t written_messages) {
  // The average bytes per message so far, plus one so the value is never zero. written_messages is
  // never zero here, because the only caller runs after a full, non-empty page.
  const std::size_t per_message = body.size() / written_messages + 1;
  // If the spare capacity already holds 200 more average messages, nothing is reserved.
  if (body.capacity() - body.size() >= per_message * kMaxPageSize) return;
  const std::size_t more = std::min(written_messages, kMaxExportedMessages - written_messages);
  // Dividing by 4 before multiplying by 5 keeps the product small. For example, 200 messages in
  // 400,000 bytes give 2,001 per message and a threshold of 400,200. That leads to a reserve of
  // 400,000 + 200 × 2,001 / 4 × 5 = 900,250 bytes.
  body.reserve(body.size() + more * per_message / 4 * 5);
  common::advise_huge_pages(body);
}

// Exports the whole conversation as one JSON body. The scope is checked first, before the id is
// parsed.
app::Awaitable<HttpResponse> export_conversation(std::shared_ptr<const AppState> state,
                                                 HttpRequest req) {
  auto caller = extract_key_caller(req);
  if (!caller) co_return std::move(caller.error());
  if (auto refused = co_await refuse_without_scope(*state, *caller, kExportRoute, kReadScope)) {
    co_return std::move(*refused);
  }
  auto conversation_id = path_conversation_id(req);
  if (!conversation_id) co_return caller->fail(not_found());
  // find_by_id is not limited by organization, so the organization is compared next, and a
  // conversation of another organization answers 404 like a missing one.
  auto found = co_await state->conversations->find_by_id(*conversation_id);
  if (!found) {
    co_return caller->fail(
        map_conversation_error(app::ConversationError::from_repository(std::move(found.error()))));
  }
  if (!*found || (*found)->organization_id != caller->key.organization_id) {
    co_return caller->fail(not_found());
  }
  const domain::Conversation& conversation = **found;
  // This refuses a conversation owned by another principal with 403, an archived one with 422, and
  // a deleted one with 404.
  if (auto refused = check_conversation_access(conversation, caller->principal())) {
    co_return caller->fail(std::move(*refused));
  }

  // Each message is written into the body as soon as it is opened and its plaintext wiped, so
  // a large export holds one copy of its text; a body given up half-way is wiped too.
  json::Writer w;
  // Wipes whatever part of the body was already written before returning the refusal, so no
  // partial plaintext is left behind.
  const auto give_up = [&w, &caller](ApiError error) {
    wipe_text(w.out());
    return caller->fail(std::move(error));
  };
  std::size_t exported = 0;
  // A body too large for the memory left is refused like any internal failure.
  bool out_of_memory = false;
  try {
    // The envelope is written by hand around json::write_value, so the order of the braces, the
    // commas and the sequence of steps matter.
    w.out() += R"({"conversation":)";
    json::write_value(w, to_dto(conversation));
    w.out() += R"(,"messages":[)";
    // Empty on the first query, so paging starts at the beginning; afterwards it holds the last
    // sequence read.
    std::optional<std::int64_t> after;
    while (exported < kMaxExportedMessages) {
      // For example, after 9,900 messages only 100 are asked for, so the export never passes
      // 10,000.
      const auto wanted = static_cast<std::uint32_t>(
          std::min<std::size_t>(kMaxPageSize, kMaxExportedMessages - exported));
      app::ConversationMessageQuery page_query{caller->key.organization_id, conversation.id, after,
                                               wanted};
      auto page = co_await state->conversation_messages->list(std::move(page_query));
      if (!page) {
        co_return give_up(map_conversation_error(
            app::ConversationError::from_repository(std::move(page.error()))));
      }
      const std::size_t got = page->size();
      if (got > 0) after = page->back().sequence;
      for (auto& stored : *page) {
        auto opened = app::open_message_envelope(std::move(stored), *state->secret_provider);
        if (!opened) co_return give_up(map_conversation_error(opened.error()));
        ConversationMessageDto dto = to_dto(std::move(*opened));
        // A comma goes before every message except the first, which keeps the array valid however
        // the pages split.
        if (exported > 0) w.out().push_back(',');
        json::write_value(w, dto);
        // The DTO owns the decrypted text, moved out of `opened`, so wiping it here clears the
        // only plaintext copy once it is in the body.
        wipe_text(dto.content);
        ++exported;
      }
      // A short page, including an empty one, means the messages are exhausted. A full last page
      // loops once more, unless 10,000 messages have already been written.
      if (got < wanted) break;
      reserve_for_more(w.out(), exported);
    }
    w.out() += R"(],"exported_at":)";
    // The export time comes from the application clock, not from the stored rows.
    json::write_value(w, state->auth.clock->now());
    w.out().push_back('}');
  } catch (const std::bad_alloc&) {
    out_of_memory = true;
  }
  // The log records the id, the message count and the body size, never any message content.
  if (out_of_memory) {
    logging::error("conversations.export", "conversation export ran out of memory",
                   {{"conversation_id", conversation.id.view()},
                    {"messages", static_cast<std::uint64_t>(exported)},
                    {"body_bytes", static_cast<std::uint64_t>(w.out().size())}});
    co_return give_up(ApiError::internal());
  }
  // A writer error wipes the body and answers with the serialization failure response, which
  // carries no request id.
  if (!w.ok()) {
    wipe_text(w.out());
    co_return HttpResponse::from_plain(
        json::serialization_failure_response(json::WriteError{*w.error()}));
  }
  // The body is moved out of the writer into the response.
  co_return HttpResponse::with_body(200, kJsonContentType, w.take());
}

}  // namespace
}  // namespace conversation_routes_local

// Turns use-case and repository errors into HTTP answers. Validation echoes the field and message,
// Crypto and Backend failures are logged and answered 503, and both conflict kinds answer 409.
ApiError map_conversation_error(const app::ConversationError& error) {
  using Kind = app::ConversationError::Kind;
  using RepoKind = app::RepositoryError::Kind;
  switch (error.kind) {
    case Kind::NotFound:
      return conversation_routes_local::not_found();
    case Kind::Forbidden:
      return conversation_routes_local::forbidden();
    case Kind::Archived:
      return conversation_routes_local::archived();
    // The field and message come from the error, not from constant text.
    case Kind::Validation: return ApiError::invalid_field_owned(error.field, error.message);
    case Kind::Crypto:
      logging::error("conversations.crypto", "fallo cripto en use case de conversaciones",
                     {{"reason", error.message}});
      return conversation_routes_local::unavailable();
    case Kind::Repository:
      switch (error.repository.kind) {
        case RepoKind::NotFound:
          return conversation_routes_local::not_found();
        case RepoKind::UniqueViolation:
          // The constraint detail goes only to the log; the client gets a generic conflict
          // message.
          logging::warn("conversations.repo", "carrera detectada al insertar conversación/mensaje",
                        {{"constraint", error.repository.detail}});
          return ApiError{409,
                          ApiErrorType::Conflict,
                          conversation_routes_local::kResourceConflict,
                          "Conflicto al persistir la conversación.",
                          std::nullopt,
                          std::nullopt};
        // Here the repository's detail text itself becomes the message sent to the client.
        case RepoKind::PreconditionFailed:
          return ApiError{409,
                          ApiErrorType::Conflict,
                          conversation_routes_local::kResourceConflict,
                          error.repository.detail,
                          std::nullopt,
                          std::nullopt};
        case RepoKind::Backend:
          logging::error("conversations.repo",
                         "fallo de persistencia en use case de conversaciones",
                         {{"reason", error.repository.detail}});
          return conversation_routes_local::unavailable();
      }
      // Every repository kind returns above; the break only leads to the unreachable call below.
      break;
  }
  std::unreachable();
}

// Ownership is checked before status, so a non-owner gets 403 even for an archived or deleted
// conversation.
std::optional<ApiError> check_conversation_access(const domain::Conversation& conversation,
                                                  std::string_view principal) {
  if (conversation.created_by_principal != principal) return conversation_routes_local::forbidden();
  switch (conversation.status) {
    case domain::ConversationStatus::Active: return std::nullopt;
    case domain::ConversationStatus::Archived:
      return conversation_routes_local::archived();
    case domain::ConversationStatus::Deleted:
      return conversation_routes_local::not_found();
  }
  std::unreachable();
}

// The use cases need the two repositories and the secret provider; the handles come from AppState.
app::ConversationDeps conversation_deps(const AppState& state) {
  return app::ConversationDeps{state.conversations, state.conversation_messages,
                               state.secret_provider};
}

// Each route's handler closure holds its own copy of the shared AppState pointer, and the request
// is moved into the handler.
Router conversations_router(std::shared_ptr<const AppState> state) {
  using Handler = app::Awaitable<HttpResponse> (*)(std::shared_ptr<const AppState>, HttpRequest);
  const auto bind = [&state](Handler handler) {
    return [state, handler](HttpRequest req) { return handler(state, std::move(req)); };
  };
  Router router;
  router.route("GET", std::string(conversation_routes_local::kListRoute),
               bind(&conversation_routes_local::list_conversations));
  router.route("POST", std::string(conversation_routes_local::kListRoute),
               bind(&conversation_routes_local::create_conversation));
  router.route("GET", std::string(conversation_routes_local::kItemRoute),
               bind(&conversation_routes_local::get_conversation));
  router.route("DELETE", std::string(conversation_routes_local::kItemRoute),
               bind(&conversation_routes_local::delete_conversation));
  router.route("POST", std::string(conversation_routes_local::kMessagesRoute),
               bind(&conversation_routes_local::append_message));
  // Export is registered as POST, not GET.
  router.route("POST", std::string(conversation_routes_local::kExportRoute),
               bind(&conversation_routes_local::export_conversation));
  return router;
}

}  // namespace kestro::api
