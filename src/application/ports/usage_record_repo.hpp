#pragma once

// Token counts and cost of each logged request, at most one row per request log row.
// PgUsageRecordRepo in production, FakeUsageRecordRepo in tests.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "application/ports/async.hpp"
#include "application/ports/repository_error.hpp"
#include "domain/ids.hpp"
#include "domain/money.hpp"
#include "domain/time.hpp"

namespace kestro::app {

struct NewUsageRecord {
  domain::OrgId organization_id;
  std::optional<domain::ApiKeyId> api_key_id{};
  domain::RequestLogId request_id;  // the request's log row, which must exist
  std::optional<domain::ModelId> model_id{};
  std::optional<domain::ProviderId> provider_id{};
  std::uint32_t tokens_input = 0;  // at most 2^31 - 1
  std::uint32_t tokens_output = 0;
  domain::UsdAmount cost_usd{};
  bool cost_estimated = true;
  domain::Timestamp occurred_at{};

  friend bool operator==(const NewUsageRecord&, const NewUsageRecord&) = default;
};

struct UsageRecord {
  domain::UsageRecordId id;
  domain::OrgId organization_id;
  std::optional<domain::ApiKeyId> api_key_id{};
  domain::RequestLogId request_id;
  std::optional<domain::ModelId> model_id{};
  std::optional<domain::ProviderId> provider_id{};
  std::uint32_t tokens_input = 0;
  std::uint32_t tokens_output = 0;
  domain::UsdAmount cost_usd{};
  bool cost_estimated = true;
  domain::Timestamp occurred_at{};

  friend bool operator==(const UsageRecord&, const UsageRecord&) = default;
};

struct UsageRecordQuery {
  domain::OrgId organization_id;
  std::optional<domain::UsageRecordId> cursor{};  // the last id of the previous page
  std::optional<domain::Timestamp> from{};        // on occurred_at, inclusive
  std::optional<domain::Timestamp> to{};          // inclusive
  std::uint32_t limit = 50;                       // clamped to 1..200
};

struct UsageRecordPage {
  std::vector<UsageRecord> items;  // by descending id
  std::optional<domain::UsageRecordId> next_cursor{};
  bool has_more = false;
};

// How the usage and cost reports group records.
enum class UsageGrouping : std::uint8_t {
  Total,     // one group without a key
  ApiKey,    // by api_key_id; records without one form the keyless group
  Provider,  // by provider_id, likewise
  Model,     // by model_id, likewise
  Day,       // by the UTC date of occurred_at, "YYYY-MM-DD"
};

// One group's sums. Every sum saturates at 2^64 - 1 instead of wrapping.
struct UsageGroupTotals {
  std::optional<std::string> group{};  // nullopt: the keyless group
  std::uint64_t request_count = 0;
  std::uint64_t tokens_input = 0;
  std::uint64_t tokens_output = 0;
  std::uint64_t cost_micros = 0;
  bool cost_estimated = false;  // any record of the group had an estimated cost

  friend bool operator==(const UsageGroupTotals&, const UsageGroupTotals&) = default;
};

class UsageRecordRepo {
 public:
  using RecordResult = std::expected<UsageRecord, RepositoryError>;
  using ListResult = std::expected<UsageRecordPage, RepositoryError>;
  using SumResult = std::expected<domain::UsdAmount, RepositoryError>;
  using AggregateResult = std::expected<std::vector<UsageGroupTotals>, RepositoryError>;

  virtual ~UsageRecordRepo() = default;

  // Stores the record under a fresh id. UniqueViolation "usage_records_request_uidx" when the
  // request already has one; a token count above 2^31 - 1 fails as an inconsistent value
  // ("usage_records.tokens_input fuera de rango") before anything is sent.
  virtual Awaitable<RecordResult> insert(NewUsageRecord record) = 0;
  // One page of the organization's records by descending id; reads only.
  virtual Awaitable<ListResult> list(UsageRecordQuery query) = 0;
  // The exact sum of the organization's costs with occurred_at in [from, to): a record stamped
  // at `to` belongs to the next period. Saturates at the largest amount. Reads only.
  virtual Awaitable<SumResult> sum_cost(domain::OrgId organization_id, domain::Timestamp from,
                                        domain::Timestamp to) = 0;
  // The organization's records with occurred_at in [from, to], both included, summed per group
  // in one statement, however many they are: the keyless group first, then the keys in byte
  // order. No records, no groups (also for Total). Reads only.
  virtual Awaitable<AggregateResult> aggregate(domain::OrgId organization_id,
                                               domain::Timestamp from, domain::Timestamp to,
                                               UsageGrouping grouping) = 0;
};

}  // namespace kestro::app
