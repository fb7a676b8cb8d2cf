#pragma once

// GET /v1/admin/roles and /v1/admin/capabilities: the fixed vocabulary of access control, the
// same for every caller and organization; nothing is read from storage.

#include <memory>
#include <vector>

#include "api/app_state.hpp"
#include "api/dto/org_responses.hpp"
#include "api/http/http_request.hpp"
#include "api/http/http_response.hpp"

namespace kestro::api {

// The five roles, owner first; the 23 capabilities in code order. Built once.
const std::vector<RoleInfoDto>& role_catalog();
const std::vector<CapabilityInfoDto>& capability_catalog();

app::Awaitable<HttpResponse> list_roles(std::shared_ptr<const AppState> state, HttpRequest req);
app::Awaitable<HttpResponse> list_capabilities(std::shared_ptr<const AppState> state,
                                               HttpRequest req);

}  // namespace kestro::api
