#pragma once

// What the model-catalog oracle observed, for the whole instance (no organization). Rows are
// written once and never changed. PgOracleEventRepo in production, FakeOracleEventRepo in tests.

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

struct OracleEvent {
  domain::OracleEventId id;
  std::string source;
  std::string kind;
  std::string payload;  // JSON text as the database prints it
  domain::Severity severity = domain::Severity::Info;
  domain::Timestamp received_at{};

  friend bool operator==(const OracleEvent&, const OracleEvent&) = default;
};

struct NewOracleEvent {
  std::string source;
  std::string kind;
  std::string payload;  // one serialized JSON value; the database refuses anything else
  domain::Severity severity = domain::Severity::Info;

  friend bool operator==(const NewOracleEvent&, const NewOracleEvent&) = default;
};

struct OracleEventQuery {
  std::optional<domain::OracleEventId> after{};  // the last event of the previous page
  std::optional<std::string> kind{};             // exact, case-sensitive
  std::uint32_t limit = 200;                     // clamped to 1..200 by the repository
};

class OracleEventRepo {
 public:
  using FindResult = std::expected<std::optional<OracleEvent>, RepositoryError>;
  using InsertResult = std::expected<OracleEvent, RepositoryError>;
  using ListResult = std::expected<std::vector<OracleEvent>, RepositoryError>;

  virtual ~OracleEventRepo() = default;

  // The event with that id, or nullopt. Reads only.
  virtual Awaitable<FindResult> find(domain::OracleEventId id) = 0;
  // Stores the event under a fresh id; the database stamps `received_at`. A payload that is not
  // JSON fails (Backend) and stores nothing.
  virtual Awaitable<InsertResult> insert(NewOracleEvent event) = 0;
  // At most `limit` events, newest first (received_at, then id, both descending). With `after`,
  // the events listed after that event; when it names no event, those whose id sorts below it.
  virtual Awaitable<ListResult> list(OracleEventQuery query) = 0;
};

}  // namespace kestro::app
