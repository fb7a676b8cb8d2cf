#pragma once

// The operational log of gateway requests, one row each. PgRequestLogRepo in production,
// FakeRequestLogRepo in tests. No prompt, answer or secret is ever stored.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "application/ports/async.hpp"
#include "application/ports/repository_error.hpp"
#include "domain/enums.hpp"
#include "domain/ids.hpp"
#include "domain/time.hpp"

namespace kestro::app {

// One request to log; the repository (or, through record_request, the caller) makes its id.
struct NewRequestLog {
  std::string request_id;  // the correlation id the client saw; not unique
  domain::OrgId organization_id;
  std::optional<domain::ApiKeyId> api_key_id{};
  domain::RequestLogStatus status = domain::RequestLogStatus::Success;
  std::uint16_t http_status = 200;  // the table takes 100..599
  std::optional<std::string> error_code{};
  std::optional<domain::RoutingMode> requested_mode{};
  std::optional<domain::ProviderId> selected_provider_id{};
  std::optional<domain::ModelId> selected_model_id{};
  std::optional<std::string> model{};
  std::optional<std::string> route_decision_json{};  // must be JSON text
  std::optional<std::string> end_user_id{};          // 1 to 128 characters
  std::optional<std::uint32_t> tokens_input{};
  std::optional<std::uint32_t> tokens_output{};
  std::optional<std::uint32_t> latency_ms{};
  domain::Timestamp started_at{};
  std::optional<domain::Timestamp> finished_at{};

  friend bool operator==(const NewRequestLog&, const NewRequestLog&) = default;
};

// One stored row.
struct RequestLog {
  domain::RequestLogId id;
  std::string request_id;
  domain::OrgId organization_id;
  std::optional<domain::ApiKeyId> api_key_id{};
  domain::RequestLogStatus status = domain::RequestLogStatus::Success;
  std::uint16_t http_status = 200;
  std::optional<std::string> error_code{};
  std::optional<domain::RoutingMode> requested_mode{};
  std::optional<domain::ProviderId> selected_provider_id{};
  std::optional<domain::ModelId> selected_model_id{};
  std::optional<std::string> model{};
  std::optional<std::string> route_decision_json{};  // as the database renders the JSON
  std::optional<std::string> end_user_id{};
  std::optional<std::uint32_t> tokens_input{};
  std::optional<std::uint32_t> tokens_output{};
  std::optional<std::uint32_t> latency_ms{};
  domain::Timestamp started_at{};
  std::optional<domain::Timestamp> finished_at{};

  friend bool operator==(const RequestLog&, const RequestLog&) = default;
};

struct RequestLogQuery {
  domain::OrgId organization_id;
  std::optional<domain::RequestLogId> cursor{};  // the last id of the previous page
  std::optional<domain::Timestamp> from{};       // on started_at, inclusive
  std::optional<domain::Timestamp> to{};         // inclusive
  std::uint32_t limit = 50;                      // clamped to 1..200
};

struct RequestLogPage {
  std::vector<RequestLog> items;  // by descending id
  std::optional<domain::RequestLogId> next_cursor{};
  bool has_more = false;
};

class RequestLogRepo {
 public:
  using InsertResult = std::expected<domain::RequestLogId, RepositoryError>;
  using ListResult = std::expected<RequestLogPage, RepositoryError>;

  virtual ~RequestLogRepo() = default;

  // Writes one row under a fresh id and returns the id. Unknown references fail with the
  // foreign-key code, values outside the table's checks with the check code.
  virtual Awaitable<InsertResult> insert(NewRequestLog log) = 0;
  // One page of the organization's rows by descending id; reads only.
  virtual Awaitable<ListResult> list(RequestLogQuery query) = 0;
};

}  // namespace kestro::app
