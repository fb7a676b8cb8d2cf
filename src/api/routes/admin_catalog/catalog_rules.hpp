#pragma once

// What the provider, credential, model and model-preference routes share: the checks of the
// fields an administrator sends, the conversion of stored records into answers, and the answer
// of each failure family. Synchronous and stateless.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "api/dto/provider_requests.hpp"
#include "api/dto/provider_responses.hpp"
#include "api/http_errors.hpp"
#include "application/ports/model_repo.hpp"
#include "application/ports/provider_credential_repo.hpp"
#include "application/ports/provider_repo.hpp"
#include "application/ports/repository_error.hpp"
#include "application/usecases/admin/credential_admin_error.hpp"
#include "application/usecases/admin/provider_admin_error.hpp"
#include "domain/model.hpp"
#include "domain/provider.hpp"

namespace kestro::api {

inline constexpr std::size_t kProviderNameMax = 120;
inline constexpr std::size_t kProviderBaseUrlMax = 2048;
inline constexpr std::size_t kCredentialLabelMax = 120;
inline constexpr std::size_t kProviderSettingsMaxBytes = 16'384;

bool any_nul(const std::vector<std::string>& texts);

// Trimmed of Unicode white space, not empty, at most `max` scalar values; the trimmed copy.
std::expected<std::string, ApiError> validate_max_chars(std::string_view field,
                                                        std::string_view value, std::size_t max);
// validate_max_chars(base_url, 2048), then an "http://" or "https://" start, and no user
// information before the host: the URL is shown in every answer and audit entry.
std::expected<std::string, ApiError> validate_provider_base_url(std::string_view value);
// The object as compact text with sorted keys, at most 16,384 bytes.
std::expected<std::string, ApiError> validate_provider_settings(const boost::json::value& value);
std::expected<app::ProviderPatch, ApiError> validate_update_provider(UpdateProviderRequestDto dto);

// A stored JSON-object column for an answer: anything but an object becomes {} and is logged.
boost::json::value parse_persisted_json_object(std::string_view text, std::string_view context);

ProviderDto provider_to_dto(domain::Provider provider);
ApiError provider_admin_api_error(const app::ProviderAdminError& error);

std::expected<app::ProviderCredentialPatch, ApiError> validate_update_credential(
    const UpdateCredentialRequestDto& dto);
CredentialDto credential_to_dto(domain::ProviderCredential credential);
ApiError credential_admin_api_error(const app::CredentialAdminError& error);

// nullopt without pricing; else {"pricing":{...}} with both prices as floating-point numbers.
std::expected<std::optional<std::string>, ApiError> validate_model_pricing(
    const std::optional<ModelPricingDto>& pricing);
ModelDto model_to_dto(domain::Model model);
// 404 for a missing model; a repository failure is logged and answered 500.
ApiError model_not_found();
ApiError model_repository_error(const app::RepositoryError& error);

}  // namespace kestro::api
