/*
 * Runs an unprepared SELECT 1 through the pool inside timed_check. The query's outcome becomes
 * nullopt on success, or a failure string.
 */
#include "infra/probes/postgres_probe.hpp"

#include <optional>
#include <string>
#include <utility>

namespace kestro::infra::probes {
namespace postgres_probe_local {
namespace {

// The empty name means the statement is parsed on each run, with no prepared name per connection.
constexpr pg::Statement kSelectOne{.name = "", .sql = "SELECT 1"};

// Takes the pool handle by value, so the coroutine frame holds its own handle.
app::Awaitable<std::optional<std::string>> select_one(pg::Pool pool) {
  auto rows = co_await pool.query(kSelectOne);
  if (!rows) co_return "postgres error: " + rows.error().describe();
  co_return std::nullopt;
}

}  // namespace
}  // namespace postgres_probe_local

app::Awaitable<app::ProbeOutcome> PostgresProbe::check() const {
  return timed_check(name(), timeout_, postgres_probe_local::select_one(pool_));
}

}  // namespace kestro::infra::probes
