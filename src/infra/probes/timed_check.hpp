#pragma once

// The shared shape of the probes that ask a service over the network: race the operation
// against the probe's time limit and turn whichever finishes first into an outcome.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "application/ports/async.hpp"
#include "application/ports/readiness_probe.hpp"

namespace kestro::infra::probes {

// 1 s plus 500,000,000 ns: every network probe the server builds.
inline constexpr std::chrono::nanoseconds kProbeTimeout =
    std::chrono::seconds(1) + std::chrono::nanoseconds(500'000'000);

// "timeout 1500 ms consultando redis": the configured limit, whatever the elapsed time.
std::string probe_timeout_message(std::string_view service, std::chrono::nanoseconds timeout);

// `operation` yields nullopt on success or the fail message. When the time limit comes first
// the operation is cancelled and the outcome is the timeout message. `service` names a static
// text (the probe's name).
app::Awaitable<app::ProbeOutcome> timed_check(std::string_view service,
                                              std::chrono::nanoseconds timeout,
                                              app::Awaitable<std::optional<std::string>> operation);

}  // namespace kestro::infra::probes
