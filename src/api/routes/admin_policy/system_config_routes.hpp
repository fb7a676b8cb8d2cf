#pragma once

// GET and PATCH /v1/admin/system-config: the instance-wide settings, one record
// for the whole instance. Reading without a record answers the defaults and
// writes nothing.

#include <expected>
#include <memory>

#include "api/app_state.hpp"
#include "api/dto/settings_requests.hpp"
#include "api/dto/settings_responses.hpp"
#include "api/http/http_request.hpp"
#include "api/http/http_response.hpp"
#include "api/http_errors.hpp"
#include "application/ports/system_config_repo.hpp"

namespace kestro::api {

// Absent and null keep a value, except otlp_endpoint, where null clears it. A
// retention of 0 or above the column's range is 400 naming the member; texts
// pass as received.
std::expected<app::SystemConfigPatch, ApiError> system_config_patch_from(
    UpdateSystemConfigRequestDto body);

SystemConfigDto system_config_to_dto(const app::SystemConfig& config);

app::Awaitable<HttpResponse> get_system_config(std::shared_ptr<const AppState> state,
                                               HttpRequest req);
app::Awaitable<HttpResponse> patch_system_config(std::shared_ptr<const AppState> state,
                                                 HttpRequest req);

}  // namespace kestro::api
