#pragma once

// Lookups of one key prefix by concurrent requests share a read, never one that started before
// the request arrived: a revoked, rotated or expired key is refused from the next request on,
// exactly as with a read of its own.

#include "application/ports/api_key_repo.hpp"
#include "runtime/shared_next_read.hpp"

namespace kestro::api {

class SharedKeyLookups final : public runtime::SharedNextRead<app::ApiKeyRepo::FindResult> {};

}  // namespace kestro::api
