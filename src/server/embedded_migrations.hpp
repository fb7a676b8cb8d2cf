#pragma once

// The schema migrations compiled into the executable, in ascending version order. Generated at
// build time from src/server/migrations/*.sql (file name: <version>_<description>.sql).

#include <cstdint>
#include <span>
#include <string_view>

namespace kestro::server {

struct EmbeddedMigration {
  std::int64_t version;
  std::string_view description;
  std::string_view sql;
};

std::span<const EmbeddedMigration> embedded_migrations();

}  // namespace kestro::server
