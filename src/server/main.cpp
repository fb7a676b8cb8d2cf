// Process entry: ignore SIGPIPE, raise the open-file limit, build the runtime, run the chosen mode
// and turn its outcome into the exit status.

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <exception>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "logging/pipeline.hpp"
#include "server/cores.hpp"
#include "server/open_file_limit.hpp"
#include "server/run_server.hpp"

namespace main_local {
namespace {

// How long exit waits for queued events to reach standard output: a reader that has stopped must
// not keep a stopped server from ending.
constexpr auto kExitFlushLimit = std::chrono::seconds(5);

kestro::server::Outcome sync_main(std::vector<std::string> args) {
  const unsigned workers = kestro::server::usable_cores();
  boost::asio::io_context ioc(static_cast<int>(workers));
  auto guard = boost::asio::make_work_guard(ioc);
  std::vector<std::thread> threads;
  threads.reserve(workers);
  for (unsigned i = 0; i < workers; ++i) threads.emplace_back([&ioc] { ioc.run(); });

  auto future = boost::asio::co_spawn(ioc, kestro::server::run_server(std::move(args)),
                                      boost::asio::use_future);
  kestro::server::Outcome outcome = future.get();
  // Pending tasks (the webhook worker, say) are dropped with the runtime.
  guard.reset();
  ioc.stop();
  for (auto& t : threads) t.join();
  return outcome;
}

}  // namespace
}  // namespace main_local

int main(int argc, char** argv) {
  // Writing to a closed socket must return an error to the writer, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  // Room for a connection per client and one per provider call, as far as the operator allows.
  kestro::server::raise_open_file_limit();
  std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
  kestro::server::Outcome outcome;
  try {
    outcome = main_local::sync_main(std::move(args));
  } catch (const std::exception& e) {
    (void)kestro::logging::flush(main_local::kExitFlushLimit);
    std::fprintf(stderr, "fatal: %s\n", e.what());
    return 70;
  }
  // Events are written by a thread of their own: what is still queued goes out before the
  // process ends, and before a failed start's report.
  (void)kestro::logging::flush(main_local::kExitFlushLimit);
  if (!outcome) {
    const std::string report = kestro::server::format_exit_report(outcome.error());
    std::fwrite(report.data(), 1, report.size(), stderr);
    return 1;
  }
  return 0;
}
