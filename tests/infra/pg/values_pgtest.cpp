// Parameters go out with declared types and come back as the same values; column reads check
// the SQL type and NULL.

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "infra/pg/pool.hpp"
#include "support/co_assert.hpp"
#include "support/run_blocking.hpp"
#include "support/test_env.hpp"
#include "infra/pg/pg_fixture.hpp"

namespace kestro::infra::pg {
namespace values_pgtest {
namespace {

namespace asio = boost::asio;
using testing_support::run_blocking;
using namespace std::chrono_literals;

constexpr Statement kEcho{.name = "test_echo_unused", .sql = "SELECT $1 AS v"};

// What a typed identifier looks like to the binder: text through view().
struct FakeId {
  std::string text;
  std::string_view view() const { return text; }
};

template <typename T, typename Read = T>
asio::awaitable<void> expect_round_trip(Pool& pool, std::string name, T value, Read expected) {
  SCOPED_TRACE(name);
  // Unnamed: the declared type differs per case, and a name is prepared with one set of types.
  auto row = co_await pool.query_one(Statement{.sql = kEcho.sql}, value);
  if (!row) {
    ADD_FAILURE() << row.error().describe();
    co_return;
  }
  auto got = row->template get<Read>("v");
  if (!got) {
    ADD_FAILURE() << got.error().describe();
    co_return;
  }
  EXPECT_EQ(*got, expected);
}

template <typename T>
asio::awaitable<void> expect_round_trip(Pool& pool, std::string name, T value) {
  co_await expect_round_trip<T, T>(pool, std::move(name), value, value);
}

Timestamp at(std::int64_t unix_us) { return Timestamp(std::chrono::microseconds(unix_us)); }

asio::awaitable<void> round_trips(std::string url) {
  Pool pool = co_await testing::make_pool(testing::options_for(url));
  co_await expect_round_trip<std::string>(pool, "empty text", "");
  co_await expect_round_trip<std::string>(pool, "quotes and backslashes",
                                          "it's \"quoted\" \\ {a,b} NULL");
  co_await expect_round_trip<std::string>(pool, "utf8", "ñandú ✓ 𝄞 cañón");
  co_await expect_round_trip<std::string_view, std::string>(pool, "string_view", "view", "view");
  co_await expect_round_trip<const char*, std::string>(pool, "c string", "lit", "lit");
  const FakeId id{"org_abc"};
  co_await expect_round_trip<FakeId, std::string>(pool, "typed id", id, "org_abc");
  co_await expect_round_trip(pool, "true", true);
  co_await expect_round_trip(pool, "false", false);
  co_await expect_round_trip<std::int16_t>(pool, "int2 min", std::numeric_limits<std::int16_t>::min());
  co_await expect_round_trip<std::int32_t>(pool, "int4 min", std::numeric_limits<std::int32_t>::min());
  co_await expect_round_trip<std::int64_t>(pool, "int8 min", std::numeric_limits<std::int64_t>::min());
  co_await expect_round_trip<std::int64_t>(pool, "int8 max", std::numeric_limits<std::int64_t>::max());
  co_await expect_round_trip<std::uint32_t, std::int64_t>(pool, "uint32 widens", 4'294'967'295u,
                                                          4'294'967'295);
  co_await expect_round_trip(pool, "float8", 0.1);
  co_await expect_round_trip(pool, "float8 tiny", -1e-300);
  co_await expect_round_trip(pool, "unix epoch", at(0));
  co_await expect_round_trip(pool, "before the server's epoch", at(946'684'799'999'999));
  co_await expect_round_trip(pool, "microseconds", at(1'780'000'000'123'456));
  // Braced lists stay out of co_await expressions (g++ 12 miscompiles them there).
  const Bytes bytes{0, 255, 0, 1, 10};
  const std::vector<std::string> texts{"a", "b,c", "\"q\"", "", "{x}", "NULL", "ñ"};
  const std::vector<std::int64_t> ints{1, -2, std::numeric_limits<std::int64_t>::max()};
  co_await expect_round_trip(pool, "bytes with zeros", bytes);
  co_await expect_round_trip(pool, "empty bytes", Bytes{});
  co_await expect_round_trip(pool, "empty text array", std::vector<std::string>{});
  co_await expect_round_trip(pool, "text array", texts);
  co_await expect_round_trip(pool, "int8 array", ints);
  co_await expect_round_trip(pool, "empty int8 array", std::vector<std::int64_t>{});
  co_await expect_round_trip(pool, "null text", std::optional<std::string>{});
  co_await expect_round_trip(pool, "present optional", std::optional<std::int64_t>{7});
  co_await expect_round_trip(pool, "null timestamp", std::optional<Timestamp>{});
}

TEST(PgValues, ParametersRoundTripWithTheirTypes) {
  run_blocking(round_trips(testing_support::test_database_url()));
}

asio::awaitable<void> declared_types(std::string url) {
  Pool pool = co_await testing::make_pool(testing::options_for(url));
  // Without declared types the server cannot type a lone NULL parameter.
  constexpr Statement kIsNull{.name = "test_is_null", .sql = "SELECT $1 IS NULL AS is_null"};
  auto row = co_await pool.query_one(kIsNull, std::optional<std::string>{});
  EXPECT_TRUE(row && row->get<bool>("is_null") == true) << (row ? "" : row.error().describe());

  // More parameters than libpq's arrays are built inline for.
  constexpr Statement kMany{
      .sql = "SELECT $1 + $2 + $3 + $4 + $5 + $6 + $7 + $8 + $9 + $10 + $11 + $12 + $13 + $14 + "
             "$15 + $16 + $17 + $18 + $19 + $20 AS total"};
  const std::int64_t n = 1;
  auto many = co_await pool.query_one(kMany, n, n, n, n, n, n, n, n, n, n, n, n, n, n, n, n, n, n,
                                      n, std::int64_t{100});
  EXPECT_EQ(many->get<std::int64_t>("total").value_or(0), 119);

  constexpr Statement kCoalesce{.sql = "SELECT COALESCE($1, 'stored') AS v, $2::numeric::text AS n"};
  auto c = co_await pool.query_one(kCoalesce, std::optional<std::string>{}, "1.500000");
  EXPECT_TRUE(c && c->get<std::string>("v") == "stored" && c->get<std::string>("n") == "1.500000");
}

TEST(PgValues, DeclaredTypesLetTheServerTypeNullsAndCoalesce) {
  run_blocking(declared_types(testing_support::test_database_url()));
}

std::optional<std::string> kind_of(const DbFailure& f) {
  return std::string(failure_kind_name(f.kind));
}

// Reads column "v" as T: nullopt when the read succeeds, else the failure's kind.
template <typename T>
std::function<std::optional<std::string>(const Row&)> read_as() {
  return [](const Row& row) -> std::optional<std::string> {
    auto v = row.get<T>("v");
    if (v) return std::nullopt;
    return kind_of(v.error());
  };
}

asio::awaitable<void> column_reads(std::string url) {
  Pool pool = co_await testing::make_pool(testing::options_for(url));
  const std::optional<std::string> ok;
  const std::optional<std::string> column = "column";
  struct Case {
    std::string name;
    std::string sql;
    std::function<std::optional<std::string>(const Row&)> read;
    std::optional<std::string> expected;  // the failure kind, or nullopt for a good read
  };
  const std::vector<Case> cases = {
      {"int4 read as int8", "SELECT 5::int4 AS v", read_as<std::int64_t>(), ok},
      {"int8 read as int4", "SELECT 5::int8 AS v", read_as<std::int32_t>(), column},
      {"numeric needs a text cast", "SELECT 1.5::numeric AS v", read_as<std::string>(), column},
      {"numeric cast to text", "SELECT 1.5::numeric::text AS v", read_as<std::string>(), ok},
      {"text read as bool", "SELECT 'true'::text AS v", read_as<bool>(), column},
      {"NULL in a required read", "SELECT NULL::text AS v", read_as<std::string>(), column},
      {"NULL in an optional read", "SELECT NULL::text AS v", read_as<std::optional<std::string>>(), ok},
      {"missing column", "SELECT 1 AS other", read_as<std::int64_t>(), column},
      {"name is case-sensitive", "SELECT 1 AS \"V\"", read_as<std::int64_t>(), column},
      {"infinite timestamp", "SELECT 'infinity'::timestamptz AS v", read_as<Timestamp>(), column},
      {"array with a NULL element", "SELECT ARRAY['a', NULL] AS v",
       read_as<std::vector<std::string>>(), column},
      {"two-dimensional array", "SELECT ARRAY[['a'],['b']] AS v",
       read_as<std::vector<std::string>>(), column},
      {"varchar array", "SELECT ARRAY['a']::varchar[] AS v", read_as<std::vector<std::string>>(), ok},
      {"int array as text array", "SELECT ARRAY[1] AS v", read_as<std::vector<std::string>>(), column},
      {"bytea as text", "SELECT '\\x00'::bytea AS v", read_as<std::string>(), column},
      {"jsonb as text", "SELECT '{\"b\":1}'::jsonb AS v", read_as<std::string>(), ok},
      {"float4 as double", "SELECT 0.5::float4 AS v", read_as<double>(), ok},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto row = co_await pool.query_one(Statement{.sql = c.sql});
    if (!row) {
      ADD_FAILURE() << row.error().describe();
      continue;
    }
    EXPECT_EQ(c.read(*row), c.expected);
  }
  auto json = co_await pool.query_one(Statement{.sql = "SELECT '{\"b\":1,\"a\":[2]}'::jsonb AS v"});
  EXPECT_EQ(json->get<std::string>("v").value_or(""), "{\"a\": [2], \"b\": 1}");
  auto by_index = co_await pool.query_one(Statement{.sql = "SELECT 41 + 1"});
  EXPECT_EQ(by_index->get<std::int32_t>(0).value_or(0), 42);
}

TEST(PgValues, ColumnReadsCheckTypeNullAndName) {
  run_blocking(column_reads(testing_support::test_database_url()));
}

asio::awaitable<void> counts_and_rows(std::string url) {
  auto options = testing::options_for(url);
  options.max_connections = 1;  // the temporary table lives on one connection
  Pool pool = co_await testing::make_pool(options);
  auto created = co_await pool.execute(Statement{
      .sql = "CREATE TEMP TABLE t (id int8 PRIMARY KEY, name text) ON COMMIT PRESERVE ROWS"});
  EXPECT_TRUE(created) << created.error().describe();
  constexpr Statement kInsert{.name = "test_counts_insert",
                              .sql = "INSERT INTO t SELECT g, 'n' || g FROM generate_series(1, $1) g"};
  auto inserted = co_await pool.execute(kInsert, std::int64_t{3});
  EXPECT_EQ(inserted.value_or(0), 3u);
  auto none = co_await pool.query_optional(Statement{.sql = "SELECT id FROM t WHERE id = $1"},
                                           std::int64_t{99});
  EXPECT_TRUE(none && !none->has_value());
  auto missing = co_await pool.query_one(Statement{.sql = "SELECT id FROM t WHERE id = $1"},
                                         std::int64_t{99});
  EXPECT_EQ(missing.error().kind, DbFailure::Kind::NoRows);
  auto all = co_await pool.query(Statement{.sql = "SELECT id, name FROM t ORDER BY id"});
  std::vector<std::string> names;
  for (const Row& r : *all) names.push_back(r.get<std::string>("name").value_or("?"));
  EXPECT_EQ(names, (std::vector<std::string>{"n1", "n2", "n3"}));
}

asio::awaitable<void> large_values(std::string url) {
  Pool pool = co_await testing::make_pool(testing::options_for(url));
  // Far beyond the socket buffers: sending waits for room, reading takes many reads.
  const Bytes big(16u << 20, 0xab);
  auto sent = co_await pool.query_one(Statement{.sql = "SELECT octet_length($1) AS n"}, big);
  KESTRO_CO_ASSERT(sent.has_value()) << sent.error().describe();
  EXPECT_EQ(sent->get<std::int32_t>("n").value_or(0), 16 << 20);
  auto echoed = co_await pool.query_one(Statement{.sql = "SELECT $1 AS v"}, big);
  KESTRO_CO_ASSERT(echoed.has_value()) << echoed.error().describe();
  EXPECT_TRUE(echoed->get<Bytes>("v").value_or(Bytes{}) == big);
}

TEST(PgValues, LargeValuesTravelBothWays) {
  run_blocking(large_values(testing_support::test_database_url()));
}

TEST(PgValues, AffectedCountsAndOptionalRows) {
  run_blocking(counts_and_rows(testing_support::create_scratch_database()));
}

}  // namespace
}  // namespace values_pgtest
}  // namespace kestro::infra::pg
