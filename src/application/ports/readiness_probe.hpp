#pragma once

// One dependency the server needs to be ready (a database, a cache, the vector store, the
// secret provider), checked on demand by GET /ready and GET /v1/admin/health.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "application/ports/async.hpp"

namespace kestro::app {

// Ordered by severity.
enum class ProbeStatus : std::uint8_t { Ok = 0, Warn = 1, Fail = 2 };

// "ok", "warn", "fail".
std::string_view probe_status_text(ProbeStatus status);

struct ProbeOutcome {
  ProbeStatus status = ProbeStatus::Ok;
  std::uint64_t latency_ms = 0;        // whole milliseconds the check took
  std::optional<std::string> message;  // set for warn and fail, absent for ok

  static ProbeOutcome ok(std::uint64_t latency_ms) { return {ProbeStatus::Ok, latency_ms, {}}; }
  static ProbeOutcome warn(std::uint64_t latency_ms, std::string message) {
    return {ProbeStatus::Warn, latency_ms, std::move(message)};
  }
  static ProbeOutcome fail(std::uint64_t latency_ms, std::string message) {
    return {ProbeStatus::Fail, latency_ms, std::move(message)};
  }

  friend bool operator==(const ProbeOutcome&, const ProbeOutcome&) = default;
};

class ReadinessProbe {
 public:
  virtual ~ReadinessProbe() = default;

  // "postgres", "redis", "qdrant", "secrets"; the routes sort results by it.
  virtual std::string_view name() const = 0;
  // True when a failure of this probe must not make the instance "not ready".
  virtual bool flag() const { return false; }
  // Never fails: every problem of the service is a fail outcome with a message. Any number of
  // checks of one probe may run at once.
  virtual Awaitable<ProbeOutcome> check() const = 0;
};

}  // namespace kestro::app
