#include "logging/line_writer.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

namespace kestro::logging {
namespace line_writer_local {
namespace {

// A batch buffer that grew past this during a burst is given back instead of kept.
constexpr std::size_t kKeptCapacity = 1u << 20;
// How long the destructor waits for the writer to finish before leaving it behind.
constexpr auto kStopWait = std::chrono::seconds(1);

void notice_write_failure() {
  static constexpr char kNotice[] = "log: failed to write events to standard output\n";
  [[maybe_unused]] auto ignored = ::write(STDERR_FILENO, kNotice, sizeof kNotice - 1);
}

}  // namespace
}  // namespace line_writer_local

struct LineWriter::State {
  explicit State(Options o) : options(std::move(o)) {}

  // The writer thread's loop; returns once stopping and nothing is left to write.
  void run();

  const Options options;
  std::mutex mutex;
  std::condition_variable has_work;
  std::condition_variable progressed;  // lines written, or the writer ended
  std::string pending;                 // queued lines, each ending in a line feed
  std::size_t pending_lines = 0;
  std::uint64_t unreported = 0;  // dropped since the last report
  std::uint64_t dropped_total = 0;
  std::uint64_t pushed = 0;   // lines queued since the start
  std::uint64_t written = 0;  // of those, the ones the writer is done with
  bool stopping = false;
  bool ended = false;
};

void LineWriter::State::run() {
  std::string batch;
  std::unique_lock lock(mutex);
  while (true) {
    has_work.wait(lock, [this] { return stopping || pending_lines > 0 || unreported > 0; });
    if (pending_lines == 0 && unreported == 0) break;  // stopping, and all is out
    batch.swap(pending);
    pending_lines = 0;
    const std::uint64_t taken = pushed;
    const std::uint64_t dropped = std::exchange(unreported, 0);
    lock.unlock();
    bool ok = true;
    try {
      // After the lines that were queued when the drops began, and only now that the output
      // moves again: the report is the first line that could reach it.
      if (dropped > 0) {
        batch += options.drop_report(dropped);
        batch.push_back('\n');
      }
      ok = options.write(batch);
    } catch (...) {
      ok = false;
    }
    if (!ok) line_writer_local::notice_write_failure();
    batch.clear();
    if (batch.capacity() > line_writer_local::kKeptCapacity) batch = std::string();
    lock.lock();
    written = taken;
    progressed.notify_all();
  }
  ended = true;
  progressed.notify_all();
}

LineWriter::LineWriter(Options options) : state_(std::make_shared<State>(std::move(options))) {
  std::thread([state = state_] { state->run(); }).detach();
}

LineWriter::~LineWriter() {
  std::unique_lock lock(state_->mutex);
  state_->stopping = true;
  state_->has_work.notify_one();
  // A writer stuck on its output keeps its own reference to the state and ends with the process.
  state_->progressed.wait_for(lock, line_writer_local::kStopWait, [this] { return state_->ended; });
}

void LineWriter::push(std::string_view line) {
  State& s = *state_;
  const std::lock_guard lock(s.mutex);
  if (s.pending_lines >= s.options.max_lines ||
      s.pending.size() + line.size() + 1 > s.options.max_bytes) {
    ++s.unreported;
    ++s.dropped_total;
    return;
  }
  s.pending.append(line);
  s.pending.push_back('\n');
  ++s.pending_lines;
  ++s.pushed;
  if (s.pending_lines == 1) s.has_work.notify_one();
}

bool LineWriter::flush(std::chrono::milliseconds limit) {
  State& s = *state_;
  std::unique_lock lock(s.mutex);
  const std::uint64_t target = s.pushed;
  return s.progressed.wait_for(lock, limit, [&] { return s.written >= target || s.ended; });
}

std::uint64_t LineWriter::dropped() const {
  const std::lock_guard lock(state_->mutex);
  return state_->dropped_total;
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n >= 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // Someone made the shared descriptor non-blocking: wait for room as a blocking write would.
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, -1) < 0 && errno != EINTR) return false;
      continue;
    }
    return false;
  }
  return true;
}

}  // namespace kestro::logging
