#pragma once

// The readiness probes as GET /ready and GET /v1/admin/health run them: every check on a task of
// its own, all at once, so a request waits about as long as the slowest probe, not the sum.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "application/ports/async.hpp"
#include "application/ports/readiness_probe.hpp"

namespace kestro::api {

using ReadinessProbeList = std::vector<std::shared_ptr<const app::ReadinessProbe>>;

// What one finished probe task yields.
struct ProbeCheckResult {
  app::ProbeOutcome outcome;
  std::string name;
  bool flag = false;  // the probe's flag(): a failure does not count against readiness
};

// One entry per probe, in the order the tasks finished: the result, or nullopt for a task that
// ended abnormally (its check threw or was cancelled). Cancelling the caller cancels the checks
// still running.
app::Awaitable<std::vector<std::optional<ProbeCheckResult>>> run_probe_checks(
    std::shared_ptr<const ReadinessProbeList> probes);

// Orders by the names' bytes, a prefix before its extensions; equal names keep their order.
void sort_by_name(std::vector<ProbeCheckResult>& results);

}  // namespace kestro::api
