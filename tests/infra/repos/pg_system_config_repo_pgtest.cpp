// Instance settings: built-in defaults until the first write, field-by-field patches with a
// clearable endpoint, retentions below one day refused before anything is sent, and overlapping
// writes to different fields all taking effect. The table has one row for the whole instance,
// so each test works on a database of its own.

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include <gtest/gtest.h>

#include "infra/repos/catalog_repos_fixture.hpp"
#include "infra/repos/concurrent_calls.hpp"
#include "infra/repos/identity_repos_fixture.hpp"
#include "infra/repos/pg_system_config_repo.hpp"
#include "support/co_assert.hpp"
#include "support/run_blocking.hpp"
#include "support/test_env.hpp"

namespace kestro::infra {
namespace pg_system_config_repo_pgtest {
namespace {

namespace asio = boost::asio;
using app::Clearable;
using app::RepositoryError;
using app::SystemConfig;
using app::SystemConfigPatch;
using identity_testing::error_of;
using identity_testing::found;
using identity_testing::own_database_pool;
using testing_support::run_blocking;

// Raw contents of the single-row table: its row count plus two retention columns that SystemConfig
// does not carry, so their database defaults can be checked.
struct StoredRow {
  // These zero and empty values are also what stored_row returns when the read fails.
  std::int64_t rows = 0;
  std::optional<std::int32_t> security_event_days;
  std::optional<std::int32_t> conversation_days;
};

// What the table holds, including the columns this repository does not own.
asio::awaitable<StoredRow> stored_row(pg::Pool& pool) {
  constexpr pg::Statement kRead{
      .sql = "SELECT (SELECT count(*) FROM kestro.system_config) AS n, "
             "(SELECT security_event_retention_days FROM kestro.system_config) AS sec, "
             "(SELECT conversation_retention_days FROM kestro.system_config) AS conv"};
  // The scalar subqueries make the statement yield one row even on an empty table, with count 0
  // and both columns NULL.
  auto row = co_await pool.query_one(kRead);
  EXPECT_TRUE(row.has_value()) << row.error().describe();
  if (!row) co_return StoredRow{};
  // A missing count reads as -1, so a decoding failure cannot pass for an empty table.
  co_return StoredRow{row->get<std::int64_t>("n").value_or(-1),
                      row->get<std::optional<std::int32_t>>("sec").value_or(std::nullopt),
                      row->get<std::optional<std::int32_t>>("conv").value_or(std::nullopt)};
}

// get on an empty table returns built-in defaults with zero timestamps and writes nothing. The
// first put inserts the row, applies its one field over those defaults and stamps both times.
asio::awaitable<void> defaults_then_first_put() {
  auto pool = co_await own_database_pool();
  PgSystemConfigRepo repo(pool);

  auto defaults = co_await repo.get();
  KESTRO_CO_ASSERT(defaults.has_value()) << error_of(defaults);
  const SystemConfig expected_defaults{.otlp_enabled = false,
                                       .otlp_endpoint = std::nullopt,
                                       .log_retention_days = 90,
                                       .audit_log_retention_days = 365,
                                       .default_locale = "es",
                                       .default_timezone = "UTC",
                                       .created_at = domain::Timestamp{},
                                       .updated_at = domain::Timestamp{}};
  EXPECT_EQ(*defaults, expected_defaults);
  auto untouched = co_await stored_row(pool);
  EXPECT_EQ(untouched.rows, 0);  // reading wrote nothing

  const SystemConfigPatch first_result_arg{.default_locale = "pt-BR"};
  auto first_result = co_await repo.put(first_result_arg);
  auto first = found(std::move(first_result));
  KESTRO_CO_ASSERT(first.has_value());
  auto want = expected_defaults;
  want.default_locale = "pt-BR";
  // Timestamps come from the database, so they are copied from the result and only checked to be
  // later than at_unix(1'600'000'000).
  want.created_at = first->created_at;
  want.updated_at = first->updated_at;
  EXPECT_EQ(*first, want);
  EXPECT_GT(first->created_at, identity_testing::at_unix(1'600'000'000));
  auto row = co_await stored_row(pool);
  EXPECT_EQ(row.rows, 1);
  // Columns that put never sets take the table's own defaults: 180 and 30 days.
  EXPECT_EQ(row.security_event_days, 180);
  EXPECT_EQ(row.conversation_days, 30);
  auto read_back = co_await repo.get();
  // get returns exactly the stored row, timestamps included.
  EXPECT_EQ(read_back, *first);
}

TEST(PgSystemConfigRepo, DefaultsUntilTheFirstPutWhichCreatesTheRow) {
  run_blocking(defaults_then_first_put());
}

// Starts with an endpoint set, then applies the patches in order. Each expected value is derived
// from the previous result by the case's expect function. Only updated_at is taken from the
// result, and it must grow on every put, even an empty one.
asio::awaitable<void> patches() {
  auto pool = co_await own_database_pool();
  PgSystemConfigRepo repo(pool);
  const SystemConfigPatch start_patch{
      .otlp_endpoint = Clearable<std::string>::set("http://collector:4317")};
  auto start_result = co_await repo.put(start_patch);
  auto start = found(std::move(start_result));
  KESTRO_CO_ASSERT(start.has_value());
  EXPECT_EQ(start->otlp_endpoint, "http://collector:4317");

  struct Case {
    std::string name;
    SystemConfigPatch patch;
    // A plain function pointer, which the captureless lambdas below convert to.
    SystemConfig (*expect)(SystemConfig);
  };
  const std::vector<Case> cases = {
      {"empty patch keeps everything", {}, [](SystemConfig c) { return c; }},
      {"leaving the endpoint keeps it",
       {.otlp_enabled = true},
       [](SystemConfig c) {
         c.otlp_enabled = true;
         return c;
       }},
      {"a new endpoint replaces it",
       {.otlp_endpoint = Clearable<std::string>::set("https://otel.example.test")},
       [](SystemConfig c) {
         c.otlp_endpoint = "https://otel.example.test";
         return c;
       }},
      {"clearing the endpoint stores NULL",
       {.otlp_endpoint = Clearable<std::string>::clear()},
       [](SystemConfig c) {
         c.otlp_endpoint = std::nullopt;
         return c;
       }},
      {"every other field",
       {.default_locale = "en",
        .default_timezone = "Europe/Madrid",
        .log_retention_days = 1,
        .audit_log_retention_days = 2'147'483'647,
        .otlp_enabled = false},
       [](SystemConfig c) {
         c.default_locale = "en";
         c.default_timezone = "Europe/Madrid";
         c.log_retention_days = 1;
         c.audit_log_retention_days = 2'147'483'647;
         c.otlp_enabled = false;
         return c;
       }},
  };
  // Each case starts from the previous case's result, so order matters. The keep case relies on
  // the endpoint set by start_patch.
  SystemConfig current = *start;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto next_result = co_await repo.put(c.patch);
    auto next = found(std::move(next_result));
    KESTRO_CO_ASSERT(next.has_value());
    auto want = c.expect(current);
    want.updated_at = next->updated_at;
    EXPECT_EQ(*next, want);
    // Strictly greater, so even the empty patch must bump updated_at.
    EXPECT_GT(next->updated_at, current.updated_at);
    current = *next;
  }
}

TEST(PgSystemConfigRepo, PutPatchesFieldByFieldWithAClearableEndpoint) {
  run_blocking(patches());
}

// Retentions of zero or below are refused with precondition_failed naming the column. Each patch
// is also run against a repository over a closed pool, and getting the same refusal shows the
// check runs before any query.
asio::awaitable<void> retention_refusals() {
  auto pool = co_await own_database_pool();
  PgSystemConfigRepo repo(pool);
  const SystemConfigPatch stored_arg{.default_timezone = "America/Lima"};
  auto stored = co_await repo.put(stored_arg);
  KESTRO_CO_ASSERT(stored.has_value()) << error_of(stored);
  auto closed = co_await identity_testing::closed_pool();
  PgSystemConfigRepo unreachable(closed);

  const std::string log_refusal =
      RepositoryError::precondition_failed("system_config.log_retention_days fuera de rango")
          .debug();
  const std::string audit_refusal =
      RepositoryError::precondition_failed("system_config.audit_log_retention_days fuera de rango")
          .debug();
  struct Case {
    std::string name;
    SystemConfigPatch patch;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {"log retention zero", {.log_retention_days = 0}, log_refusal},
      {"log retention negative", {.default_locale = "en", .log_retention_days = -30},
       log_refusal},
      {"audit retention zero", {.audit_log_retention_days = 0}, audit_refusal},
      {"audit retention the lowest integer",
       {.audit_log_retention_days = std::numeric_limits<std::int32_t>::min()}, audit_refusal},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = co_await repo.put(c.patch);
    EXPECT_EQ(error_of(r), c.outcome);
    // Refused before anything is sent: the closed pool is never reached.
    auto unsent = co_await unreachable.put(c.patch);
    EXPECT_EQ(error_of(unsent), c.outcome);
  }
  // A valid retention passes the check and reaches the closed pool, so the earlier identical
  // refusals did not come from the pool.
  const SystemConfigPatch sent_arg{.log_retention_days = 1};
  auto sent = co_await unreachable.put(sent_arg);
  EXPECT_EQ(error_of(sent), RepositoryError::backend("pool closed").debug());
  // None of the refused patches changed the stored row.
  auto after = co_await repo.get();
  EXPECT_EQ(after, *stored);
}

TEST(PgSystemConfigRepo, RetentionBelowOneDayIsRefusedBeforeAnythingIsSent) {
  run_blocking(retention_refusals());
}

// Puts that overlap, each naming other fields, all take effect: the merge happens in the one
// statement, not in a read before it.
asio::awaitable<void> overlapping_puts() {
  auto pool = co_await own_database_pool();
  PgSystemConfigRepo repo(pool);
  // Five rounds give the puts several chances to interleave. otlp_enabled alternates with the
  // round's parity, so each round writes a value that differs from the last.
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string locale = "loc-" + std::to_string(round);
    const std::string zone = "Zone/" + std::to_string(round);
    const std::string endpoint = "http://collector-" + std::to_string(round);
    const std::int32_t log_days = 10 + round;
    const std::int32_t audit_days = 100 + round;
    const bool enabled = round % 2 == 0;
    const std::vector<SystemConfigPatch> patches = {
        {.default_locale = locale},
        {.default_timezone = zone},
        {.otlp_endpoint = Clearable<std::string>::set(endpoint)},
        {.log_retention_days = log_days},
        {.audit_log_retention_days = audit_days},
        {.otlp_enabled = enabled},
    };
    // next_call hands out the patches in order, one per call. The count passed to run_concurrently
    // is the number of patches.
    std::size_t next = 0;
    auto next_call = [&] { return repo.put(patches[next++]); };
    using Result = app::SystemConfigRepo::ConfigResult;
    auto outcomes = co_await identity_testing::run_concurrently<Result>(
        static_cast<int>(patches.size()), next_call);
    for (const auto& o : outcomes) EXPECT_EQ(error_of(o), "ok");
    auto merged_result = co_await repo.get();
    auto merged = found(std::move(merged_result));
    KESTRO_CO_ASSERT(merged.has_value());
    // Every field holds its own put's value from this round, so no put overwrote another's field
    // with the value read before it.
    EXPECT_EQ(merged->default_locale, locale);
    EXPECT_EQ(merged->default_timezone, zone);
    EXPECT_EQ(merged->otlp_endpoint, endpoint);
    EXPECT_EQ(merged->log_retention_days, log_days);
    EXPECT_EQ(merged->audit_log_retention_days, audit_days);
    EXPECT_EQ(merged->otlp_enabled, enabled);
  }
}

TEST(PgSystemConfigRepo, OverlappingPutsOnDifferentFieldsAllTakeEffect) {
  run_blocking(overlapping_puts());
}

}  // namespace
}  // namespace pg_system_config_repo_pgtest
}  // namespace kestro::infra
