#include "logging/line_writer.hpp"

#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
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

// What a crash handler may learn about the thread it interrupted: whether it was changing the
// queue (its lock held, the text half appended) or is the writer thread itself.
thread_local bool t_changing_queue = false;
thread_local bool t_writer_thread = false;

class ChangingQueue {
 public:
  ChangingQueue() { t_changing_queue = true; }
  ~ChangingQueue() { t_changing_queue = false; }
  ChangingQueue(const ChangingQueue&) = delete;
  ChangingQueue& operator=(const ChangingQueue&) = delete;
};

// Monotonic time in nanoseconds through clock_gettime, which a signal handler may call.
std::int64_t monotonic_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

void nap() {
  const timespec one_ms{0, 1'000'000};
  ::nanosleep(&one_ms, nullptr);
}

// write_all for a dying process: never blocks past `deadline_ns`. A poll says there is room and
// a piece of at most PIPE_BUF bytes then fits in a pipe without waiting.
bool write_all_before(int fd, std::string_view bytes, std::int64_t deadline_ns) {
  while (!bytes.empty()) {
    const std::int64_t left_ms = (deadline_ns - monotonic_ns()) / 1'000'000;
    if (left_ms <= 0) return false;
    pollfd p{fd, POLLOUT, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left_ms, 1000)));
    if (ready < 0 && errno != EINTR) return false;
    if (ready <= 0) continue;
    if ((p.revents & (POLLERR | POLLNVAL)) != 0) return false;
    const ssize_t n = ::write(fd, bytes.data(), std::min<std::size_t>(bytes.size(), PIPE_BUF));
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
      return false;
    }
  }
  return true;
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
  // Set under the lock by a crash, which writes the rest itself: the writer takes no more.
  bool crashing = false;
  // The writer holds a batch it took from `pending`: set under the lock, cleared once written.
  std::atomic<bool> in_flight{false};

  // See write_queued_at_crash. `in_flight_until` bounds the wait for the writer's batch, so a
  // stuck batch does not hold back the lines queued behind it.
  bool write_out_at_crash(std::int64_t in_flight_until_ns, std::int64_t until_ns) noexcept;
};

namespace line_writer_local {
namespace {

// The writer a crash empties, and how many crash handlers are looking at it: the writer's
// destructor waits for none before its state may go.
std::atomic<LineWriter::State*> g_crash_state{nullptr};
std::atomic<int> g_crash_users{0};

}  // namespace
}  // namespace line_writer_local

void LineWriter::State::run() {
  line_writer_local::t_writer_thread = true;
  // A SIGABRT sent to the process is handled by another thread, one that can wait for this one
  // to finish the batch it is writing.
  sigset_t abort_only;
  sigemptyset(&abort_only);
  sigaddset(&abort_only, SIGABRT);
  pthread_sigmask(SIG_BLOCK, &abort_only, nullptr);

  std::string batch;
  std::unique_lock lock(mutex);
  while (true) {
    has_work.wait(lock, [this] { return stopping || pending_lines > 0 || unreported > 0; });
    if (crashing) break;
    if (pending_lines == 0 && unreported == 0) break;  // stopping, and all is out
    batch.swap(pending);
    pending_lines = 0;
    const std::uint64_t taken = pushed;
    const std::uint64_t dropped = std::exchange(unreported, 0);
    in_flight.store(true, std::memory_order_relaxed);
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
    in_flight.store(false, std::memory_order_release);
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

bool LineWriter::State::write_out_at_crash(std::int64_t in_flight_until_ns,
                                           std::int64_t until_ns) noexcept {
  using namespace line_writer_local;
  // Interrupted while appending a line: the queue is half changed and its lock is ours.
  if (t_changing_queue) return false;
  while (!mutex.try_lock()) {
    if (monotonic_ns() >= until_ns) return false;
    nap();
  }
  crashing = true;
  // The batch the writer took goes out first, so lines keep their order. The writer thread
  // itself cannot finish it from here.
  if (!t_writer_thread) {
    while (in_flight.load(std::memory_order_acquire) && monotonic_ns() < in_flight_until_ns) nap();
  }
  const bool ok = options.crash_fd < 0 || pending.empty() ||
                  write_all_before(options.crash_fd, pending, until_ns);
  // Written (or given up on) once: a later handler of the same crash writes only what came since.
  pending.clear();
  pending_lines = 0;
  mutex.unlock();
  return ok;
}

bool write_queued_at_crash(std::chrono::milliseconds limit) noexcept {
  using namespace line_writer_local;
  const std::int64_t now = monotonic_ns();
  const std::int64_t limit_ns = std::chrono::nanoseconds(limit).count();
  g_crash_users.fetch_add(1);
  LineWriter::State* state = g_crash_state.load();
  const bool ok = state == nullptr || state->write_out_at_crash(now + limit_ns / 2, now + limit_ns);
  g_crash_users.fetch_sub(1);
  return ok;
}

LineWriter::LineWriter(Options options) : state_(std::make_shared<State>(std::move(options))) {
  std::thread([state = state_] { state->run(); }).detach();
  if (state_->options.crash_fd >= 0) line_writer_local::g_crash_state.store(state_.get());
}

LineWriter::~LineWriter() {
  State* registered = state_.get();
  if (line_writer_local::g_crash_state.compare_exchange_strong(registered, nullptr)) {
    // A crash handler on another thread may be using the state; it is done within its limit.
    while (line_writer_local::g_crash_users.load() != 0) std::this_thread::yield();
  }
  std::unique_lock lock(state_->mutex);
  state_->stopping = true;
  state_->has_work.notify_one();
  // A writer stuck on its output keeps its own reference to the state and ends with the process.
  state_->progressed.wait_for(lock, line_writer_local::kStopWait, [this] { return state_->ended; });
}

void LineWriter::push(std::string_view line) {
  State& s = *state_;
  const std::lock_guard lock(s.mutex);
  const line_writer_local::ChangingQueue changing;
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
