#pragma once

// The task that retries what deleted knowledge spaces and documents leave behind (vector points,
// chunk rows, stored bytes): one sweep a few seconds after start-up, then one every interval. The
// sweep is idempotent, so instances that run it side by side do each other no harm.

#include <chrono>
#include <memory>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "application/usecases/rag/knowledge_cleanup.hpp"

namespace kestro::server {

// Log target of the task.
inline constexpr std::string_view kKnowledgeCleanupTarget = "kestro_server::knowledge_cleanup";

class KnowledgeCleanupTask {
 public:
  struct State;
  explicit KnowledgeCleanupTask(std::shared_ptr<State> state);

  // Ends the task: its wait ends at once, a sweep under way stops between two rows. Waits up to
  // `grace` for it to end; false when it has not.
  boost::asio::awaitable<bool> stop(std::chrono::milliseconds grace);
  bool finished() const;

 private:
  std::shared_ptr<State> state_;
};

// Starts the task on `executor` (the process's runtime).
std::shared_ptr<KnowledgeCleanupTask> spawn_knowledge_cleanup_task(
    boost::asio::any_io_executor executor, app::KnowledgeCleanupDeps deps,
    std::chrono::milliseconds interval);

}  // namespace kestro::server
