#pragma once

// The bearer credential of a request, read the same way by the console session layer and the
// API-key layer.

#include <optional>
#include <string_view>

#include "api/http/http_headers.hpp"

namespace kestro::api {

// The token of the first Authorization header when it reads "Bearer <token>" or
// "bearer <token>" (visible ASCII, spaces and tabs only), trimmed; nullopt otherwise. The view
// points into `headers`.
std::optional<std::string_view> bearer_token_from_headers(const HttpHeaders& headers);

}  // namespace kestro::api
