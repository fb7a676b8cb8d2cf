#pragma once

// GET and PATCH /v1/admin/organization: the caller's own organization, never one named by the
// client. The name and the free-form settings object change; id and slug never do.

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <boost/json/value.hpp>

#include "api/app_state.hpp"
#include "api/dto/org_responses.hpp"
#include "api/http/http_request.hpp"
#include "api/http/http_response.hpp"
#include "api/http_errors.hpp"
#include "application/ports/org_repo.hpp"

namespace kestro::api {

// Longest trimmed name, in code points; largest compact settings text, in bytes.
inline constexpr std::size_t kOrganizationNameLimit = 255;
inline constexpr std::size_t kOrganizationSettingsLimit = 16'384;

// The name trimmed and bounded, then the settings object as compact JSON with its keys in
// ascending byte order (at every depth); the name's error comes first. Neither given: an empty
// patch. Text holding U+0000 is refused as an unreadable body.
std::expected<app::OrganizationPatch, ApiError> validate_organization_patch(
    std::optional<std::string> name, std::optional<boost::json::value> settings);

// Stored settings that no longer parse are answered as {} (and logged); anything that parses is
// answered as it is.
OrganizationDto organization_to_dto(app::Organization org);

app::Awaitable<HttpResponse> get_organization(std::shared_ptr<const AppState> state,
                                              HttpRequest req);
// An empty patch answers like the GET: nothing written, no audit entry.
app::Awaitable<HttpResponse> update_organization(std::shared_ptr<const AppState> state,
                                                 HttpRequest req);

}  // namespace kestro::api
