/*
 * Runs every readiness probe at once. run_probe_checks starts one deferred co_spawn per probe on
 * the caller's executor. It awaits all of them as a parallel group, then walks the tasks in
 * completion order, turning each one that ended with an exception into nullopt. sort_by_name
 * afterwards gives callers a stable order by name.
 */
#include "api/routes/probe_tasks.hpp"

#include <algorithm>
#include <exception>
#include <tuple>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kestro::api {
namespace asio = boost::asio;

namespace probe_tasks_local {
namespace {

// Holds the probe's shared_ptr for the whole task, and copies the name, so the result does not
// depend on the probe afterwards.
app::Awaitable<ProbeCheckResult> run_probe_check(std::shared_ptr<const app::ReadinessProbe> probe) {
  app::ProbeOutcome outcome = co_await probe->check();
  co_return ProbeCheckResult{std::move(outcome), std::string(probe->name()), probe->flag()};
}

}  // namespace
}  // namespace probe_tasks_local

app::Awaitable<std::vector<std::optional<ProbeCheckResult>>> run_probe_checks(
    std::shared_ptr<const ReadinessProbeList> probes) {
  std::vector<std::optional<ProbeCheckResult>> finished;
  if (probes->empty()) co_return finished;  // a group of no operations never completes

  auto executor = co_await asio::this_coro::executor;
  using Task = decltype(asio::co_spawn(executor, probe_tasks_local::run_probe_check(nullptr),
                                       asio::deferred));
  std::vector<Task> tasks;
  tasks.reserve(probes->size());
  for (const auto& probe : *probes) {
    tasks.push_back(
        asio::co_spawn(executor, probe_tasks_local::run_probe_check(probe), asio::deferred));
  }
  // wait_for_all lets every task finish even if another one fails, so one throwing probe does not
  // cancel the rest.
  auto grouped = co_await asio::experimental::make_parallel_group(std::move(tasks))
                     .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  // order lists task indices as they completed; failures[i] is the exception, if any, for task i.
  auto& [order, failures, results] = grouped;

  finished.reserve(order.size());
  // Example: with three probes where probe 1 finishes first, then 0, then 2, the output is in the
  // order 1, 0, 2.
  for (const std::size_t i : order) {
    if (failures[i]) {
      finished.emplace_back(std::nullopt);
    } else {
      finished.emplace_back(std::move(results[i]));
    }
  }
  co_return finished;
}

void sort_by_name(std::vector<ProbeCheckResult>& results) {
  // Sorts by the name member with the default less-than; stable, so equal names keep their
  // completion order.
  std::ranges::stable_sort(results, {}, &ProbeCheckResult::name);
}

}  // namespace kestro::api
