#pragma once

// The process's PostgreSQL pool, built from the configured URL without connecting.

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "infra/pg/pool.hpp"
#include "server/startup_error.hpp"

namespace kestro::server {

// Connections are opened on first use, so a database that is down does not stop start-up; a
// URL that does not parse does, with the parser's reason as the cause. `max_connections` is 10
// in serve and rekey modes, `min_connections` 0. `acquire_timeout` is how long a caller waits
// for a connection (and for a database that is down) before the query fails; `tcp` how soon a
// connection gives up on a database gone silent.
std::expected<infra::pg::Pool, StartupError> build_pg_pool(
    boost::asio::any_io_executor executor, const std::string& url, std::uint32_t max_connections,
    std::uint32_t min_connections,
    std::chrono::milliseconds acquire_timeout = std::chrono::milliseconds(30'000),
    infra::pg::TcpTimeouts tcp = {});

}  // namespace kestro::server
