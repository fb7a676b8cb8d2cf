#pragma once

// Log lines leave the threads that emit them through a bounded queue drained by one writer
// thread, so a reader of standard output that stops reading (a full pipe, a stuck log shipper)
// slows nobody but the writer. Emitting never waits for the output: when the queue is full the
// line is dropped and counted, and once the output takes lines again the writer adds one line
// that reports how many were lost. Lines queued together go out in one write call.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace kestro::logging {

class LineWriter {
 public:
  struct Options {
    // Writes all of `bytes` (whole lines), blocking while the output is full; false when the
    // output refused them.
    std::function<bool(std::string_view bytes)> write;
    // The line (without line feed) that reports `dropped` lost lines.
    std::function<std::string(std::uint64_t dropped)> drop_report;
    // Past either bound a new line is dropped.
    std::size_t max_lines = 8192;
    std::size_t max_bytes = 8u << 20;
    // Where the queued lines go when the process dies (write_queued_at_crash); -1 for nowhere.
    // The writer built last with one is the one a crash empties.
    int crash_fd = -1;
  };

  explicit LineWriter(Options options);
  // Writes what is queued and stops; an output that stays stuck is left behind after a second,
  // with the lines still queued.
  ~LineWriter();
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;

  // Any thread; never waits for the output. `line` has no line feed.
  void push(std::string_view line);
  // Waits until every line pushed before the call has been written (or refused by the output),
  // at most `limit`; false when the output did not take them in time.
  bool flush(std::chrono::milliseconds limit);
  // Lines dropped since the start, reported or not.
  std::uint64_t dropped() const;

  // Defined in the source file only (public so a crash handler there can reach it).
  struct State;

 private:
  // Shared with the writer thread, which may outlive this object while an output stays stuck.
  std::shared_ptr<State> state_;
};

// For a dying process (std::terminate, SIGABRT): writes the lines still queued in the writer
// registered for crashes straight to its crash_fd, after the batch its thread has in flight, and
// keeps that thread from writing any more. Async-signal-safe as far as a mutex's try_lock is, and
// bounded: it gives up after `limit` rather than wait on a stuck output or a lock that will not
// come free, and at once when the calling thread was interrupted while queueing a line. True when
// nothing was left unwritten.
bool write_queued_at_crash(std::chrono::milliseconds limit) noexcept;

// Writes all of `bytes` to `fd`, waiting while a non-blocking descriptor is full; false on any
// other failure.
bool write_all(int fd, std::string_view bytes);

}  // namespace kestro::logging
