#pragma once

// Secrets in request bodies (passwords, provider keys) read straight into SecretBytes, so the
// decoded copy is wiped when the request is done. Never written back out.

#include "api/json/codec.hpp"
#include "application/ports/secret_bytes.hpp"

namespace kestro::api::json {

template <>
struct Codec<app::SecretBytes> {
  static bool read(ReadContext& ctx, ValueRef v, app::SecretBytes& out) {
    if (v.kind() != Kind::String) return ctx.fail("invalid type: expected a string");
    out = app::SecretBytes::copy_of(v.as_string());
    return true;
  }
};

}  // namespace kestro::api::json
