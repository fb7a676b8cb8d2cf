#pragma once

// The catalog-oracle routes: catalog events, change proposals and their decision, the catalog
// sync and the curated catalog view. The console session policy admits only sessions with MFA
// and `manage_oracle` to these paths before any handler runs.

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "api/app_state.hpp"
#include "api/http/router.hpp"
#include "api/http_errors.hpp"
#include "application/usecases/admin/oracle/proposal_decision.hpp"
#include "domain/enums.hpp"
#include "domain/ids.hpp"

namespace kestro::api {

// The six routes, in this order: GET /v1/admin/oracle/events, GET /v1/admin/oracle/proposals,
// GET /v1/admin/oracle/proposals/{proposal_id}, POST .../{proposal_id}/decide,
// POST /v1/admin/catalog/sync, GET /v1/admin/catalog/curated.
Router admin_oracle_router(std::shared_ptr<const AppState> state);

app::Awaitable<HttpResponse> list_oracle_events(std::shared_ptr<const AppState> state,
                                                HttpRequest req);
app::Awaitable<HttpResponse> list_catalog_proposals(std::shared_ptr<const AppState> state,
                                                    HttpRequest req);
app::Awaitable<HttpResponse> get_catalog_proposal(std::shared_ptr<const AppState> state,
                                                  HttpRequest req);
app::Awaitable<HttpResponse> decide_catalog_proposal(std::shared_ptr<const AppState> state,
                                                     HttpRequest req);
app::Awaitable<HttpResponse> sync_catalog(std::shared_ptr<const AppState> state, HttpRequest req);
app::Awaitable<HttpResponse> get_curated_catalog(std::shared_ptr<const AppState> state,
                                                 HttpRequest req);

// Query and body values, checked in the order the handlers check them.
std::expected<std::optional<domain::OracleEventId>, ApiError> parse_oracle_event_cursor(
    const std::optional<std::string>& after_id);
std::expected<std::optional<domain::CatalogProposalId>, ApiError> parse_catalog_proposal_cursor(
    const std::optional<std::string>& after_id);
std::expected<std::optional<domain::ProposalStatus>, ApiError>
parse_catalog_proposal_status_filter(const std::optional<std::string>& status);
std::expected<app::ProposalDecision, ApiError> parse_proposal_decision(const std::string& text);

}  // namespace kestro::api
