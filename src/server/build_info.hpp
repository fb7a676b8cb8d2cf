#pragma once

#include "api/app_state.hpp"

namespace kestro::server {

inline constexpr std::string_view kServerVersion = "1.0.0-rc.1";

// Version, source revision, build time (empty) and release channel of this build.
api::AppState build_identity();

}  // namespace kestro::server
