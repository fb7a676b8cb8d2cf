/*
 * HTTP handlers for the catalog oracle: listing oracle events and catalog proposals, reading and
 * deciding one proposal, running a catalog sync, and showing the curated catalog. Every handler
 * starts with `caller_of`, which resolves the request id and the authenticated console user. Each
 * then checks its query, path or body, calls a repository or use case from the shared `AppState`,
 * and converts the records into DTOs answered by `ok`. Input errors become `ApiError` JSON bodies
 * through `error_answer`, and repository or use-case failures go through `oracle_answer`.
 * `admin_oracle_router` binds the six paths to these handlers.
 */
#include "api/routes/admin_oracle/admin_oracle.hpp"

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "api/dto/list_queries.hpp"
#include "api/dto/provider_requests.hpp"
#include "api/dto/provider_responses.hpp"
#include "api/json/any_value.hpp"
#include "api/json/body.hpp"
#include "api/json/document.hpp"
#include "api/middleware/console_session.hpp"
#include "api/middleware/correlation_id.hpp"
#include "api/query_string.hpp"
#include "api/routes/admin_access/access_errors.hpp"
#include "api/routes/admin_access/request_parts.hpp"
#include "api/routes/admin_oracle/oracle_error_response.hpp"
#include "application/ports/catalog_proposal_repo.hpp"
#include "application/ports/catalog_snapshot_repo.hpp"
#include "application/ports/clock.hpp"
#include "application/ports/curated_catalog_source.hpp"
#include "application/ports/oracle_event_repo.hpp"
#include "application/usecases/admin/admin_error_mapping.hpp"
#include "application/usecases/admin/oracle/catalog_sync.hpp"

namespace kestro::api {
namespace admin_oracle_local {
namespace {

// A missing `limit` gives a full page; since the default equals the maximum, both constants must
// change together to allow larger pages.
constexpr std::uint32_t kDefaultPageSize = 200;
constexpr std::uint32_t kMaxPageSize = 200;

// The plain-text refusals of the decision body, the HTTP layer's own wording.
constexpr std::string_view kMissingJsonContentType =
    "Expected request with `Content-Type: application/json`";
constexpr std::string_view kBodyTooLarge = "Failed to buffer the request body: length limit exceeded";
constexpr std::string_view kBodyNotRead = "Failed to buffer the request body";
// The JSON parser's own message is appended after this prefix.
constexpr std::string_view kBodyNotJson = "Failed to parse the request body as JSON: ";
// The reader's message about the mismatched member is appended after this prefix.
constexpr std::string_view kBodyNotFitting =
    "Failed to deserialize the JSON body into the target type: ";

// Clamps a given limit into 1..200. For example, 0 becomes 1 and 500 becomes 200.
std::uint32_t page_size(const std::optional<std::uint32_t>& limit) {
  if (!limit) return kDefaultPageSize;
  return std::clamp<std::uint32_t>(*limit, 1, kMaxPageSize);
}

HttpResponse plain_text(std::uint16_t status, std::string text) {
  return HttpResponse::with_body(status, kPlainTextContentType, std::move(text));
}

// A validation error answered as the JSON error body, tagged with this request's correlation id.
HttpResponse error_answer(ApiError error, const RequestCorrelationId& id) {
  return respond_error(std::move(error), id);
}

// Converts an oracle use-case or repository error into its API answer, tagged with the request id.
HttpResponse oracle_answer(app::OracleAdminError error, const RequestCorrelationId& id) {
  return HttpResponse::from_plain(oracle_admin_error_response(std::move(error), id.value));
}

template <typename T>
HttpResponse ok(const T& body) {
  return HttpResponse::from_plain(json::json_response(200, body));
}

// Stored JSON text as a value: null when it is not one JSON document.
boost::json::value stored_json(std::string_view text) {
  auto doc = json::Document::parse(text);
  // A stored value that does not parse is shown as JSON null instead of failing the whole
  // response.
  if (!doc) return nullptr;
  return json::to_boost_value(doc->root());
}

// Takes the event by value so that its strings move into the DTO; the stored payload text is
// re-parsed into JSON.
OracleEventDto oracle_event_to_dto(app::OracleEvent event) {
  return OracleEventDto{.id = std::move(event.id),
                        .source = std::move(event.source),
                        .kind = std::move(event.kind),
                        .payload = stored_json(event.payload),
                        .severity = event.severity,
                        .received_at = event.received_at};
}

OracleProposalDto catalog_proposal_to_dto(app::CatalogProposal proposal) {
  std::optional<std::string> event_id;
  // An absent event link stays absent instead of becoming an empty string.
  if (proposal.oracle_event_id) event_id = std::move(*proposal.oracle_event_id).str();
  return OracleProposalDto{.id = std::move(proposal.id),
                           .organization_id = std::move(proposal.organization_id),
                           .oracle_event_id = std::move(event_id),
                           .summary = std::move(proposal.summary),
                           .diff = stored_json(proposal.diff),
                           .status = proposal.status,
                           .decided_by = std::move(proposal.decided_by),
                           .decided_at = proposal.decided_at,
                           .created_at = proposal.created_at,
                           .updated_at = proposal.updated_at};
}

// The snapshot's bookkeeping beside the fetched catalog's entries; the signature, the catalog's
// own version and the unshown entry fields stay out.
CuratedCatalogDto build_curated_catalog_view(app::CatalogSnapshot snapshot,
                                             domain::CuratedCatalog catalog) {
  CuratedCatalogDto view{.snapshot = CuratedSnapshotDto{.id = std::move(snapshot.id),
                                                        .version = std::move(snapshot.version),
                                                        .fetched_at = snapshot.fetched_at,
                                                        .source_url = std::move(snapshot.source_url),
                                                        .payload_hash =
                                                            std::move(snapshot.payload_hash),
                                                        .applied = snapshot.applied}};
  // Only the listed fields of each provider and model are carried over into the view.
  view.providers.reserve(catalog.providers.size());
  for (auto& p : catalog.providers) {
    view.providers.push_back({.external_id = std::move(p.external_id),
                              .display_name = std::move(p.display_name),
                              .auth_type = std::move(p.auth_type),
                              .base_url_default = std::move(p.base_url_default),
                              .homepage_url = std::move(p.homepage_url)});
  }
  view.models.reserve(catalog.models.size());
  for (auto& m : catalog.models) {
    view.models.push_back({.provider_external_id = std::move(m.provider_external_id),
                           .external_name = std::move(m.external_name),
                           .display_name = std::move(m.display_name),
                           .capabilities = std::move(m.capabilities),
                           .context_window = m.context_window,
                           .max_output_tokens = m.max_output_tokens,
                           .pricing_input = m.pricing_input,
                           .pricing_output = m.pricing_output,
                           .default_tier = std::move(m.default_tier),
                           .status = std::move(m.status)});
  }
  return view;
}

// The JSON shape of a sync result: how many proposals were created, whether the stored snapshot
// changed, and why the sync was skipped, if it was.
struct CatalogSyncOutcomeDto {
  std::uint64_t proposals_created = 0;
  bool snapshot_updated = false;
  std::optional<std::string> skip_reason;
};
// Names the three members in the sync answer; `skip_reason` is optional.
constexpr auto describe(json::Tag<CatalogSyncOutcomeDto>) {
  using T = CatalogSyncOutcomeDto;
  return json::open_object(json::member("proposals_created", &T::proposals_created),
                           json::member("snapshot_updated", &T::snapshot_updated),
                           json::member("skip_reason", &T::skip_reason));
}

// The decision body as the HTTP layer reads JSON for this route: plain-text refusals (415, 413,
// 400, 422), never the JSON error body.
app::Awaitable<std::expected<DecideProposalRequestDto, HttpResponse>> read_decide_body(
    HttpRequest& req) {
  // The content type is checked before anything is read, so a non-JSON request gets a 415 without
  // its body being buffered.
  const auto content_type = req.headers().get("content-type");
  if (!content_type || !json::is_json_content_type(*content_type)) {
    co_return std::unexpected(plain_text(415, std::string(kMissingJsonContentType)));
  }
  // Reading is capped at the shared JSON body limit; exceeding it gives 413, and any other read
  // failure gives 400.
  auto body = co_await req.read_body(json::kBodyLimit);
  if (!body) {
    if (body.error() == BodyError::TooLarge) {
      co_return std::unexpected(plain_text(413, std::string(kBodyTooLarge)));
    }
    co_return std::unexpected(plain_text(400, std::string(kBodyNotRead)));
  }
  auto doc = json::Document::parse(*body);
  if (!doc) co_return std::unexpected(plain_text(400, std::string(kBodyNotJson) + doc.error()));
  json::ReadContext ctx;
  // The DTO starts from a placeholder and is filled by `read_value`; a body that is valid JSON but
  // the wrong shape gives 422 with the reader's message.
  auto dto = json::placeholder<DecideProposalRequestDto>();
  if (!json::read_value(ctx, doc->root(), dto)) {
    co_return std::unexpected(plain_text(422, std::string(kBodyNotFitting) + ctx.error()));
  }
  co_return dto;
}

// The request id and the console user every handler starts from.
struct Caller {
  // Copied from the request extension, so later steps read `id.value` without looking the
  // extension up again.
  RequestCorrelationId id;
  AuthenticatedUser user;

  // The acting admin as the use cases need it: the user, their organization and the request id,
  // which ties audit entries to this request.
  app::AdminActorContext actor() const {
    return app::AdminActorContext::create(user.user_id, user.organization_id, id.value);
  }
};

// The correlation id is looked up before the user, so a request lacking both reports the missing
// extension.
std::expected<Caller, HttpResponse> caller_of(const HttpRequest& req) {
  const auto* id = find_correlation_id(req);
  if (!id) return std::unexpected(missing_extension_response("RequestCorrelationId"));
  auto user = extract_authenticated_user(req);
  if (!user) return std::unexpected(std::move(user.error()));
  return Caller{*id, std::move(*user)};
}

}  // namespace
}  // namespace admin_oracle_local

// An absent cursor is not an error: it means the first page.
std::expected<std::optional<domain::OracleEventId>, ApiError> parse_oracle_event_cursor(
    const std::optional<std::string>& after_id) {
  if (!after_id) return std::nullopt;
  auto id = domain::OracleEventId::parse(*after_id);
  if (!id) return std::unexpected(ApiError::invalid_field("after_id", oracle_texts::kMsgInvalidEventCursor));
  return std::move(*id);
}

std::expected<std::optional<domain::CatalogProposalId>, ApiError> parse_catalog_proposal_cursor(
    const std::optional<std::string>& after_id) {
  if (!after_id) return std::nullopt;
  auto id = domain::CatalogProposalId::parse(*after_id);
  if (!id) {
    return std::unexpected(
        ApiError::invalid_field("after_id", oracle_texts::kMsgInvalidProposalCursor));
  }
  return std::move(*id);
}

std::expected<std::optional<domain::ProposalStatus>, ApiError>
parse_catalog_proposal_status_filter(const std::optional<std::string>& status) {
  if (!status) return std::nullopt;
  auto parsed = domain::ProposalStatus::parse(*status);
  if (!parsed) {
    return std::unexpected(
        ApiError::invalid_field("status", oracle_texts::kMsgInvalidProposalStatus));
  }
  return *parsed;
}

// Only the exact lowercase words are accepted; "Approve" or " approve" are refused as an invalid
// `decision`.
std::expected<app::ProposalDecision, ApiError> parse_proposal_decision(const std::string& text) {
  if (text == "approve") return app::ProposalDecision::Approve;
  if (text == "reject") return app::ProposalDecision::Reject;
  return std::unexpected(ApiError::invalid_field("decision", oracle_texts::kMsgInvalidDecision));
}

app::Awaitable<HttpResponse> list_oracle_events(std::shared_ptr<const AppState> state,
                                                HttpRequest req) {
  auto caller = admin_oracle_local::caller_of(req);
  if (!caller) co_return std::move(caller.error());
  auto query = decode_query<OracleEventListQuery>(req.query());
  if (!query) co_return HttpResponse::from_plain(std::move(query.error()));
  auto after = parse_oracle_event_cursor(query->after_id);
  if (!after) co_return admin_oracle_local::error_answer(std::move(after.error()), caller->id);

  // The same clamped limit is sent to the repository and used below to decide `has_more`.
  const std::uint32_t limit = admin_oracle_local::page_size(query->limit);
  app::OracleEventQuery list_query{.after = std::move(*after),
                                   .kind = std::move(query->kind),
                                   .limit = limit};
  // Unlike proposals, events are listed without an organization filter.
  auto events = co_await state->oracle_events->list(std::move(list_query));
  if (!events) {
    co_return admin_oracle_local::oracle_answer(
        app::admin_error_from_repository<app::OracleAdminError>(events.error()), caller->id);
  }
  json::ItemsPage<OracleEventDto> page;
  // A page that is exactly full reports more, so if the last page holds exactly `limit` items, the
  // next request returns an empty page. With a limit of 200, 200 rows give true and 199 give
  // false.
  page.has_more = events->size() == limit;
  page.items.reserve(events->size());
  for (auto& event : *events)
    page.items.push_back(admin_oracle_local::oracle_event_to_dto(std::move(event)));
  co_return admin_oracle_local::ok(page);
}

app::Awaitable<HttpResponse> list_catalog_proposals(std::shared_ptr<const AppState> state,
                                                    HttpRequest req) {
  auto caller = admin_oracle_local::caller_of(req);
  if (!caller) co_return std::move(caller.error());
  auto query = decode_query<ProposalListQuery>(req.query());
  if (!query) co_return HttpResponse::from_plain(std::move(query.error()));
  auto after = parse_catalog_proposal_cursor(query->after_id);
  if (!after) co_return admin_oracle_local::error_answer(std::move(after.error()), caller->id);
  auto status = parse_catalog_proposal_status_filter(query->status);
  if (!status) co_return admin_oracle_local::error_answer(std::move(status.error()), caller->id);

  const std::uint32_t limit = admin_oracle_local::page_size(query->limit);
  app::CatalogProposalQuery list_query{.after = std::move(*after), .status = *status,
                                       .limit = limit};
  auto proposals =
      co_await state->catalog_proposals->list(caller->user.organization_id, std::move(list_query));
  if (!proposals) {
    co_return admin_oracle_local::oracle_answer(
        app::admin_error_from_repository<app::OracleAdminError>(proposals.error()), caller->id);
  }
  json::ItemsPage<OracleProposalDto> page;
  page.has_more = proposals->size() == limit;
  page.items.reserve(proposals->size());
  for (auto& p : *proposals)
    page.items.push_back(admin_oracle_local::catalog_proposal_to_dto(std::move(p)));
  co_return admin_oracle_local::ok(page);
}

app::Awaitable<HttpResponse> get_catalog_proposal(std::shared_ptr<const AppState> state,
                                                  HttpRequest req) {
  auto caller = admin_oracle_local::caller_of(req);
  if (!caller) co_return std::move(caller.error());
  // A missing or unparseable id gets the same not-found answer as an unknown one, so the two
  // cannot be told apart.
  auto id = domain::CatalogProposalId::parse(req.path_param("proposal_id").value_or(""));
  if (!id) co_return admin_oracle_local::error_answer(oracle_not_found_error(), caller->id);

  // The outer result carries backend failure; an empty inner value means no proposal with this id
  // in the caller's organization.
  auto found = co_await state->catalog_proposals->find(caller->user.organization_id, *id);
  if (!found) {
    co_return admin_oracle_local::oracle_answer(
        app::admin_error_from_repository<app::OracleAdminError>(found.error()), caller->id);
  }
  if (!*found) {
    co_return admin_oracle_local::oracle_answer(app::OracleAdminError::not_found(), caller->id);
  }
  co_return admin_oracle_local::ok(admin_oracle_local::catalog_proposal_to_dto(std::move(**found)));
}

app::Awaitable<HttpResponse> decide_catalog_proposal(std::shared_ptr<const AppState> state,
                                                     HttpRequest req) {
  auto caller = admin_oracle_local::caller_of(req);
  if (!caller) co_return std::move(caller.error());
  // The path id is taken as text before the body is read but parsed only afterwards, so body
  // refusals (415, 413, 400, 422) take precedence over a malformed id, and both take precedence
  // over a bad decision word.
  const std::string raw_id(req.path_param("proposal_id").value_or(""));
  auto body = co_await admin_oracle_local::read_decide_body(req);
  if (!body) co_return std::move(body.error());
  auto id = domain::CatalogProposalId::parse(raw_id);
  if (!id) co_return admin_oracle_local::error_answer(oracle_not_found_error(), caller->id);
  auto decision = parse_proposal_decision(body->decision);
  if (!decision) {
    co_return admin_oracle_local::error_answer(std::move(decision.error()), caller->id);
  }
  // The comment is stored with the decision and in its audit entry: PostgreSQL text cannot hold
  // U+0000.
  if (admin_access::holds_nul(body->comment)) {
    co_return admin_oracle_local::error_answer(ApiError::unsupported_character("comment"),
                                               caller->id);
  }

  // The decision writes the proposal and an audit entry, so the use case needs both the proposal
  // repository and the audit sink.
  app::ProposalDecisionPorts ports{state->catalog_proposals, state->auth.audit_sink};
  // The clock is read once, and that single instant is passed to the use case as the decision
  // time.
  const domain::Timestamp now = state->auth.clock->now();
  auto decided = co_await app::decide_catalog_proposal(std::move(ports), caller->actor(),
                                                       std::move(*id), *decision,
                                                       std::move(body->comment), now);
  // On success, the use case returns the proposal as decided, which is then answered in the same
  // shape as a single-proposal read.
  if (!decided) co_return admin_oracle_local::oracle_answer(std::move(decided.error()), caller->id);
  co_return admin_oracle_local::ok(
      admin_oracle_local::catalog_proposal_to_dto(std::move(*decided)));
}

app::Awaitable<HttpResponse> sync_catalog(std::shared_ptr<const AppState> state, HttpRequest req) {
  auto caller = admin_oracle_local::caller_of(req);
  if (!caller) co_return std::move(caller.error());
  // A sync touches the curated source, the stored snapshots, proposals, oracle events and the
  // audit log, so it receives all five.
  app::CatalogSyncPorts ports{state->curated_catalog, state->catalog_snapshots,
                              state->catalog_proposals, state->oracle_events,
                              state->auth.audit_sink};
  auto outcome = co_await app::run_catalog_sync(std::move(ports), caller->actor());
  if (!outcome) co_return admin_oracle_local::oracle_answer(std::move(outcome.error()), caller->id);
  co_return admin_oracle_local::ok(admin_oracle_local::CatalogSyncOutcomeDto{
      outcome->proposals_created, outcome->snapshot_updated, std::move(outcome->skip_reason)});
}

app::Awaitable<HttpResponse> get_curated_catalog(std::shared_ptr<const AppState> state,
                                                 HttpRequest req) {
  auto caller = admin_oracle_local::caller_of(req);
  if (!caller) co_return std::move(caller.error());
  auto latest = co_await state->catalog_snapshots->latest();
  if (!latest) {
    // A failure reading snapshots is reported as a backend error carrying the store's message.
    co_return admin_oracle_local::oracle_answer(
        app::OracleAdminError::backend(latest.error().display()), caller->id);
  }
  // No sync has stored a version yet: nothing to show beside the catalog, which is not fetched.
  if (!*latest) {
    co_return admin_oracle_local::oracle_answer(app::OracleAdminError::not_found(), caller->id);
  }
  // The catalog is fetched live for each request. The entries shown come from this fetch and the
  // bookkeeping from the stored snapshot, so the two can describe different versions.
  auto fetched = co_await state->curated_catalog->fetch();
  if (!fetched) {
    co_return admin_oracle_local::oracle_answer(
        app::OracleAdminError::backend(fetched.error().display()), caller->id);
  }
  co_return admin_oracle_local::ok(admin_oracle_local::build_curated_catalog_view(
      std::move(**latest), std::move(fetched->catalog)));
}

// Each handler lambda captures its own copy of the shared state pointer, which keeps the state
// alive for as long as the router holds the routes.
Router admin_oracle_router(std::shared_ptr<const AppState> state) {
  Router router;
  router.route("GET", "/v1/admin/oracle/events",
               [state](HttpRequest req) { return list_oracle_events(state, std::move(req)); });
  router.route("GET", "/v1/admin/oracle/proposals",
               [state](HttpRequest req) { return list_catalog_proposals(state, std::move(req)); });
  router.route("GET", "/v1/admin/oracle/proposals/{proposal_id}",
               [state](HttpRequest req) { return get_catalog_proposal(state, std::move(req)); });
  router.route("POST", "/v1/admin/oracle/proposals/{proposal_id}/decide",
               [state](HttpRequest req) { return decide_catalog_proposal(state, std::move(req)); });
  router.route("POST", "/v1/admin/catalog/sync",
               [state](HttpRequest req) { return sync_catalog(state, std::move(req)); });
  router.route("GET", "/v1/admin/catalog/curated",
               [state](HttpRequest req) { return get_curated_catalog(state, std::move(req)); });
  return router;
}

}  // namespace kestro::api
