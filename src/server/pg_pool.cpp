/*
 * Checks the PostgreSQL URL, then copies the arguments into PoolOptions and builds the pool
 * without opening a connection.
 */
#include "server/pg_pool.hpp"

#include <utility>

#include "infra/pg/url.hpp"

namespace kestro::server {

std::expected<infra::pg::Pool, StartupError> build_pg_pool(
    boost::asio::any_io_executor executor, const std::string& url, std::uint32_t max_connections,
    std::uint32_t min_connections, std::chrono::milliseconds acquire_timeout,
    infra::pg::TcpTimeouts tcp) {
  // The pool does not connect yet, so this check is the only point where a malformed URL stops
  // start-up before the first query.
  if (auto ok = infra::pg::check_connection_url(url); !ok) {
    return std::unexpected(StartupError(std::move(ok.error()))
                               .context("KESTRO_DATABASE_URL inválida (revisar formato postgres://...)"));
  }
  infra::pg::PoolOptions options;
  options.url = url;
  options.max_connections = max_connections;
  options.min_connections = min_connections;
  options.acquire_timeout = acquire_timeout;
  options.tcp = tcp;
  return infra::pg::Pool(std::move(executor), std::move(options));
}

}  // namespace kestro::server
