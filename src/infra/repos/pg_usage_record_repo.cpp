/*
 * Stores per-request usage records in kestro.usage_records and reads them back in four ways:
 * single rows, keyset-paged lists, a cost sum over a period, and grouped report totals. Costs
 * cross the database as NUMERIC text, and parse_usage_cost_usd and parse_summed_cost_usd turn that
 * text into whole micro-dollars. Inserts go through add_usage_record_insert, which checks that the
 * token counts fit the int32 columns and queues the statement on a pg::Pipeline; insert builds a
 * one-entry pipeline and runs that entry. The row decoders stop at the first failing column and
 * return its error.
 */
#include "infra/repos/pg_usage_record_repo.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "infra/repos/db_error.hpp"
#include "infra/repos/row_reads.hpp"

namespace kestro::infra {
namespace pg_usage_record_repo_local {
namespace {

// The cost arrives as text and is cast to numeric in $9. The id in $1 is chosen by the caller.
constexpr pg::Statement kInsert{
    .name = "usage_record_insert",
    .sql = "INSERT INTO kestro.usage_records (id, organization_id, api_key_id, request_id, "
           "model_id, provider_id, tokens_input, tokens_output, cost_usd, cost_estimated, "
           "occurred_at) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9::numeric, $10, $11) "
           "RETURNING " KESTRO_USAGE_RECORD_COLUMNS};
// Keyset paging over id in descending order. A NULL cursor in $2 starts at the top; otherwise only
// ids below the cursor are read. from and to are each optional, and both are inclusive. $5 is the
// page size plus one look-ahead row.
constexpr pg::Statement kList{
    .name = "usage_record_list",
    .sql = "SELECT " KESTRO_USAGE_RECORD_COLUMNS
           " FROM kestro.usage_records WHERE organization_id = $1 "
           "AND ($2::text IS NULL OR id < $2) "
           "AND ($3::timestamptz IS NULL OR occurred_at >= $3) "
           "AND ($4::timestamptz IS NULL OR occurred_at <= $4) ORDER BY id DESC LIMIT $5"};
// Half-open, so consecutive periods never both count a record; served by
// usage_records_org_occurred_idx. The sum of NUMERIC is exact.
constexpr pg::Statement kSumCost{
    .name = "usage_record_sum_cost",
    .sql = "SELECT COALESCE(sum(cost_usd), 0)::text AS total FROM kestro.usage_records "
           "WHERE organization_id = $1 AND occurred_at >= $2 AND occurred_at < $3"};

// The report sums, one statement per grouping; the key expression is fixed here, never built
// from input. Both bounds inclusive, on usage_records_org_occurred_idx. sum(integer) is bigint
// and sum(numeric) exact; the row order is set in C++ (byte order, keyless first), not by the
// database's collation.
#define KESTRO_USAGE_SUMS                                                                    \
  " count(*) AS request_count, COALESCE(sum(tokens_input), 0) AS tokens_input, "             \
  "COALESCE(sum(tokens_output), 0) AS tokens_output, "                                       \
  "COALESCE(sum(cost_usd), 0)::text AS cost_usd, COALESCE(bool_or(cost_estimated), FALSE) "  \
  "AS cost_estimated FROM kestro.usage_records "                                             \
  "WHERE organization_id = $1 AND occurred_at >= $2 AND occurred_at <= $3"

// Without HAVING, an empty period would still give one row of zeros. With it, Total returns no row
// at all, just as the grouped statements return none when nothing matched.
constexpr pg::Statement kSumTotal{
    .name = "usage_record_sum_total",
    .sql = "SELECT NULL::text AS grp," KESTRO_USAGE_SUMS " HAVING count(*) > 0"};
// Records without an API key form one group whose grp is NULL. Provider and model grouping do the
// same.
constexpr pg::Statement kSumByApiKey{
    .name = "usage_record_sum_by_api_key",
    .sql = "SELECT api_key_id AS grp," KESTRO_USAGE_SUMS " GROUP BY api_key_id"};
constexpr pg::Statement kSumByProvider{
    .name = "usage_record_sum_by_provider",
    .sql = "SELECT provider_id AS grp," KESTRO_USAGE_SUMS " GROUP BY provider_id"};
constexpr pg::Statement kSumByModel{
    .name = "usage_record_sum_by_model",
    .sql = "SELECT model_id AS grp," KESTRO_USAGE_SUMS " GROUP BY model_id"};
// Days are cut in UTC whatever the session time zone. The YYYY-MM-DD form makes byte order the
// same as date order.
constexpr pg::Statement kSumByDay{
    .name = "usage_record_sum_by_day",
    .sql = "SELECT to_char(occurred_at AT TIME ZONE 'UTC', 'YYYY-MM-DD') AS grp," KESTRO_USAGE_SUMS
           " GROUP BY 1"};

#undef KESTRO_USAGE_SUMS

// Each enumerator maps to its own fixed statement. std::unreachable marks any other value as
// impossible.
const pg::Statement& sum_statement(app::UsageGrouping grouping) {
  switch (grouping) {
    case app::UsageGrouping::Total: return kSumTotal;
    case app::UsageGrouping::ApiKey: return kSumByApiKey;
    case app::UsageGrouping::Provider: return kSumByProvider;
    case app::UsageGrouping::Model: return kSumByModel;
    case app::UsageGrouping::Day: return kSumByDay;
  }
  std::unreachable();
}

// These two messages are shared by every cost parse failure, so malformed text can be told apart
// from an overflow.
constexpr std::string_view kCostInvalid = "usage_records.cost_usd inválido";
constexpr std::string_view kCostOutOfRange = "usage_records.cost_usd fuera de rango";

// Digits only, after an optional "+"; nullopt for anything else or beyond 64 bits.
std::optional<std::uint64_t> parse_digits(std::string_view text) {
  // A lone "+" becomes empty here and is then rejected by the emptiness check.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // n*10 + digit fits exactly when n <= (max - digit) / 10. With max = 18446744073709551615 and
    // n = 1844674407370955161, digit 5 passes and reaches max, while digit 6 is rejected.
    if (n > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
      return std::nullopt;
    }
    n = n * 10 + digit;
  }
  return n;
}

// The columns are int32. A negative value is reported as an inconsistent row instead of wrapping
// on the cast to uint32.
RowResult<std::uint32_t> read_token_count(const pg::Row& row, std::string_view column) {
  auto v = get_column<std::int32_t>(row, column);
  if (!v) return std::unexpected(std::move(v.error()));
  if (*v < 0) return std::unexpected(inconsistent_row_error("usage_records contador fuera de rango"));
  return static_cast<std::uint32_t>(*v);
}

// Reads count(*) and sum(integer), which are both bigint, and rejects a negative total before
// widening it to uint64.
RowResult<std::uint64_t> read_sum(const pg::Row& row, std::string_view column) {
  auto v = get_column<std::int64_t>(row, column);
  if (!v) return std::unexpected(std::move(v.error()));
  if (*v < 0) return std::unexpected(inconsistent_row_error("usage_records suma fuera de rango"));
  return static_cast<std::uint64_t>(*v);
}

// Decodes one report row. grp is NULL for the Total row and for a keyless group. The cost goes
// through the saturating parser because a sum can exceed what one record may hold.
RowResult<app::UsageGroupTotals> decode_group_totals(const pg::Row& row) {
  auto group = get_column<std::optional<std::string>>(row, "grp");
  if (!group) return std::unexpected(std::move(group.error()));
  auto count = read_sum(row, "request_count");
  if (!count) return std::unexpected(std::move(count.error()));
  auto tokens_input = read_sum(row, "tokens_input");
  if (!tokens_input) return std::unexpected(std::move(tokens_input.error()));
  auto tokens_output = read_sum(row, "tokens_output");
  if (!tokens_output) return std::unexpected(std::move(tokens_output.error()));
  auto cost_text = get_column<std::string>(row, "cost_usd");
  if (!cost_text) return std::unexpected(std::move(cost_text.error()));
  auto cost = parse_summed_cost_usd(*cost_text);
  if (!cost) return std::unexpected(std::move(cost.error()));
  auto estimated = get_column<bool>(row, "cost_estimated");
  if (!estimated) return std::unexpected(std::move(estimated.error()));
  return app::UsageGroupTotals{.group = std::move(*group),
                               .request_count = *count,
                               .tokens_input = *tokens_input,
                               .tokens_output = *tokens_output,
                               .cost_micros = cost->micros(),
                               .cost_estimated = *estimated};
}

}  // namespace
}  // namespace pg_usage_record_repo_local

// The strict parse runs first. If it fails on text that is only digits with an optional digit
// fraction, only the size check can have failed, so the result is clamped to the largest micro
// amount. For example, 20000000000000.5 has more than 18446744073709 whole dollars and yields the
// maximum. Text such as -1.5 fails the digit test and keeps the strict parser's error.
std::expected<domain::UsdAmount, app::RepositoryError> parse_summed_cost_usd(
    std::string_view text) {
  auto total = parse_usage_cost_usd(text);
  if (total) return total;
  // Only the size of a well-formed sum can fail: beyond 64 bits it saturates.
  const auto dot = text.find('.');
  const std::string_view whole = text.substr(0, dot);
  const std::string_view fraction =
      dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
  const bool digits_only = !whole.empty() &&
                           whole.find_first_not_of("0123456789") == std::string_view::npos &&
                           fraction.find_first_not_of("0123456789") == std::string_view::npos;
  if (!digits_only) return total;
  return domain::UsdAmount::from_micros(std::numeric_limits<std::uint64_t>::max());
}

// The whole part and at most six fraction characters are read, and the fraction is right-padded
// with zeros. 12.5 gives 12 and 500000, so 12,500,000 micros. 3 with no dot gives 3,000,000.
// 0.1234567 keeps 123456, dropping the seventh digit without rounding. An empty whole part, as in
// .5, fails parse_digits.
std::expected<domain::UsdAmount, app::RepositoryError> parse_usage_cost_usd(std::string_view text) {
  const auto dot = text.find('.');
  const std::string_view whole = text.substr(0, dot);
  std::string fraction(dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1, 6));
  fraction.resize(6, '0');
  auto dollars = pg_usage_record_repo_local::parse_digits(whole);
  if (!dollars)
    return std::unexpected(inconsistent_row_error(pg_usage_record_repo_local::kCostInvalid));
  // parse_digits accepts a leading "+". This check confines that to the whole part, so text such
  // as 1.+5 is rejected.
  if (fraction.front() == '+')
    return std::unexpected(inconsistent_row_error(pg_usage_record_repo_local::kCostInvalid));
  auto micros = pg_usage_record_repo_local::parse_digits(fraction);
  if (!micros)
    return std::unexpected(inconsistent_row_error(pg_usage_record_repo_local::kCostInvalid));
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // The check has two steps so neither the multiplication nor the addition can wrap. Whole dollars
  // above 18446744073709 are rejected first. Then the scaled dollars are compared against the room
  // left after the micros.
  if (*dollars > kMax / 1'000'000 || *dollars * 1'000'000 > kMax - *micros) {
    return std::unexpected(inconsistent_row_error(pg_usage_record_repo_local::kCostOutOfRange));
  }
  return domain::UsdAmount::from_micros(*dollars * 1'000'000 + *micros);
}

// The uint32 counts go into int32 columns, so anything above 2147483647 is rejected before the
// cast. Without this check, 2147483648 would arrive as a negative number.
std::expected<void, app::RepositoryError> check_usage_record_counts(
    const app::NewUsageRecord& record) {
  constexpr std::uint32_t kMaxCount = std::numeric_limits<std::int32_t>::max();
  if (record.tokens_input > kMaxCount) {
    return std::unexpected(inconsistent_row_error("usage_records.tokens_input fuera de rango"));
  }
  if (record.tokens_output > kMaxCount) {
    return std::unexpected(inconsistent_row_error("usage_records.tokens_output fuera de rango"));
  }
  return {};
}

// The counts are validated first, and nothing is appended on failure. The int32 casts below rely
// on that check.
std::expected<void, app::RepositoryError> add_usage_record_insert(
    pg::Pipeline& batch, const domain::UsageRecordId& id, const app::NewUsageRecord& record) {
  if (auto counts = check_usage_record_counts(record); !counts) return counts;
  batch.add(pg_usage_record_repo_local::kInsert, id, record.organization_id, record.api_key_id,
            record.request_id, record.model_id, record.provider_id,
            static_cast<std::int32_t>(record.tokens_input),
            static_cast<std::int32_t>(record.tokens_output), record.cost_usd.to_string(),
            record.cost_estimated, record.occurred_at);
  return {};
}

// api_key_id, model_id and provider_id may be NULL, but request_id may not. The cost uses the
// strict parser, so a stored cost too large for micros is an error rather than clamped.
std::expected<app::UsageRecord, app::RepositoryError> decode_usage_record(const pg::Row& row) {
  auto id = read_id<domain::UsageRecordId>(row, "id");
  if (!id) return std::unexpected(std::move(id.error()));
  auto org = read_id<domain::OrgId>(row, "organization_id");
  if (!org) return std::unexpected(std::move(org.error()));
  auto api_key = read_optional_id<domain::ApiKeyId>(row, "api_key_id");
  if (!api_key) return std::unexpected(std::move(api_key.error()));
  auto request = read_id<domain::RequestLogId>(row, "request_id");
  if (!request) return std::unexpected(std::move(request.error()));
  auto model = read_optional_id<domain::ModelId>(row, "model_id");
  if (!model) return std::unexpected(std::move(model.error()));
  auto provider = read_optional_id<domain::ProviderId>(row, "provider_id");
  if (!provider) return std::unexpected(std::move(provider.error()));
  auto tokens_input = pg_usage_record_repo_local::read_token_count(row, "tokens_input");
  if (!tokens_input) return std::unexpected(std::move(tokens_input.error()));
  auto tokens_output = pg_usage_record_repo_local::read_token_count(row, "tokens_output");
  if (!tokens_output) return std::unexpected(std::move(tokens_output.error()));
  auto cost_text = get_column<std::string>(row, "cost_usd");
  if (!cost_text) return std::unexpected(std::move(cost_text.error()));
  auto cost = parse_usage_cost_usd(*cost_text);
  if (!cost) return std::unexpected(std::move(cost.error()));
  auto estimated = get_column<bool>(row, "cost_estimated");
  if (!estimated) return std::unexpected(std::move(estimated.error()));
  auto occurred_at = read_time(row, "occurred_at");
  if (!occurred_at) return std::unexpected(std::move(occurred_at.error()));
  return app::UsageRecord{.id = std::move(*id),
                          .organization_id = std::move(*org),
                          .api_key_id = std::move(*api_key),
                          .request_id = std::move(*request),
                          .model_id = std::move(*model),
                          .provider_id = std::move(*provider),
                          .tokens_input = *tokens_input,
                          .tokens_output = *tokens_output,
                          .cost_usd = *cost,
                          .cost_estimated = *estimated,
                          .occurred_at = *occurred_at};
}

// A one-entry pipeline lets the single insert share add_usage_record_insert's check and parameter
// binding, and that entry is then run directly. The id is generated here. A run that returns no
// row is reported as not_found.
auto PgUsageRecordRepo::insert(app::NewUsageRecord record) -> app::Awaitable<RecordResult> {
  pg::Pipeline one;
  auto added = add_usage_record_insert(one, domain::UsageRecordId::new_id(), record);
  if (!added) co_return std::unexpected(std::move(added.error()));
  const auto& entry = one.entries().front();
  auto rows = co_await pool_.run(entry.statement, entry.params);
  if (!rows) co_return std::unexpected(map_database_error(rows.error()));
  if (rows->empty()) co_return std::unexpected(app::RepositoryError::not_found());
  co_return decode_usage_record(rows->front());
}

auto PgUsageRecordRepo::list(app::UsageRecordQuery query) -> app::Awaitable<ListResult> {
  // The page size is clamped first, and one extra row is requested to learn whether another page
  // exists.
  const std::int64_t limit = clamp_page_limit(query.limit);
  auto rows = co_await pool_.query(pg_usage_record_repo_local::kList, query.organization_id,
                                   query.cursor, query.from, query.to, limit + 1);
  if (!rows) co_return std::unexpected(map_database_error(rows.error()));
  // The look-ahead row is decoded too: a broken row fails the page whichever side it falls on.
  auto items = decode_rows(*rows, decode_usage_record);
  if (!items) co_return std::unexpected(std::move(items.error()));
  app::UsageRecordPage page{.items = std::move(*items),
                            .has_more = rows->size() > static_cast<std::size_t>(limit)};
  // With a limit of 20 and 21 rows back, the 21st row is dropped and the cursor becomes the 20th
  // id, so the next page starts below it. With 20 or fewer rows there is no next cursor.
  if (page.has_more) {
    page.items.pop_back();
    page.next_cursor = page.items.back().id;
  }
  co_return page;
}

// The window is half-open, from inclusive and to exclusive. An empty period sums to 0 through
// COALESCE, and a sum beyond the micro range saturates instead of failing.
auto PgUsageRecordRepo::sum_cost(domain::OrgId organization_id, domain::Timestamp from,
                                 domain::Timestamp to) -> app::Awaitable<SumResult> {
  auto row =
      co_await pool_.query_one(pg_usage_record_repo_local::kSumCost, organization_id, from, to);
  if (!row) co_return std::unexpected(map_database_error(row.error()));
  auto text = get_column<std::string>(*row, "total");
  if (!text) co_return std::unexpected(std::move(text.error()));
  co_return parse_summed_cost_usd(*text);
}

// The grouping's statement runs, every row is decoded, and the groups are then sorted by key in
// C++. This keeps the order independent of the database collation, and for Day grouping it gives
// date order.
auto PgUsageRecordRepo::aggregate(domain::OrgId organization_id, domain::Timestamp from,
                                  domain::Timestamp to, app::UsageGrouping grouping)
    -> app::Awaitable<AggregateResult> {
  auto rows = co_await pool_.query(pg_usage_record_repo_local::sum_statement(grouping),
                                   organization_id, from, to);
  if (!rows) co_return std::unexpected(map_database_error(rows.error()));
  auto groups = decode_rows(*rows, pg_usage_record_repo_local::decode_group_totals);
  if (!groups) co_return std::unexpected(std::move(groups.error()));
  // std::optional orders nullopt first; std::string compares bytes.
  std::ranges::sort(*groups, {}, &app::UsageGroupTotals::group);
  co_return std::move(*groups);
}

}  // namespace kestro::infra
