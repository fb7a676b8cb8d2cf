#pragma once

// Handlers of the console's money routes: the financial cap, budgets, the usage and cost
// reports and the feedback list. Each works on the caller's organization only.

#include <memory>

#include "api/app_state.hpp"
#include "api/http/http_request.hpp"
#include "api/http/http_response.hpp"
#include "application/ports/async.hpp"

namespace kestro::api {

// GET, PUT /v1/admin/financial-cap and GET /v1/admin/financial-cap/usage.
app::Awaitable<HttpResponse> get_financial_cap(std::shared_ptr<const AppState> state,
                                               HttpRequest req);
app::Awaitable<HttpResponse> put_financial_cap(std::shared_ptr<const AppState> state,
                                               HttpRequest req);
app::Awaitable<HttpResponse> get_financial_cap_usage(std::shared_ptr<const AppState> state,
                                                     HttpRequest req);

// /v1/admin/budgets and /v1/admin/budgets/{budget_id}.
app::Awaitable<HttpResponse> list_budgets(std::shared_ptr<const AppState> state, HttpRequest req);
app::Awaitable<HttpResponse> create_budget(std::shared_ptr<const AppState> state, HttpRequest req);
app::Awaitable<HttpResponse> get_budget(std::shared_ptr<const AppState> state, HttpRequest req);
app::Awaitable<HttpResponse> update_budget(std::shared_ptr<const AppState> state, HttpRequest req);
app::Awaitable<HttpResponse> delete_budget(std::shared_ptr<const AppState> state, HttpRequest req);

// GET /v1/admin/usage and /v1/admin/costs.
app::Awaitable<HttpResponse> get_usage_report(std::shared_ptr<const AppState> state,
                                              HttpRequest req);
app::Awaitable<HttpResponse> get_cost_report(std::shared_ptr<const AppState> state,
                                             HttpRequest req);

// GET /v1/admin/feedback.
app::Awaitable<HttpResponse> list_admin_feedback(std::shared_ptr<const AppState> state,
                                                 HttpRequest req);

}  // namespace kestro::api
