#pragma once

// The strict document lives in common so the provider client reads answers the same way the API
// reads request bodies.

#include "common/json_document.hpp"

namespace kestro::api::json {

using common::json::Document;
using common::json::Kind;
using common::json::ValueRef;

}  // namespace kestro::api::json
