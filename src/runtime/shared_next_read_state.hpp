#pragma once

// The bookkeeping behind SharedNextReads, apart so tests can check how it reacts to a broken
// slot, which no sequence of calls produces. Not for other callers.

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "runtime/shared_next_read.hpp"
#include "runtime/wake_signal.hpp"

namespace kestro::runtime {
namespace shared_next_read_detail {

struct Waiter {
  explicit Waiter(boost::asio::any_io_executor executor) : signal(std::move(executor)) {}
  WakeSignal signal;
  bool lead = false;  // chosen to run its group's read
  bool left = false;  // woke and went on (with a value, or as the leader)
};

// The requests one read serves.
struct Group {
  bool done = false;
  SharedNextReads::Value value;  // null: the read ended without one
  std::vector<Waiter*> waiters;  // not counting the one running the read
};

// A key's read in flight, and the requests that arrived since it started.
struct Slot {
  std::shared_ptr<Group> running;
  std::shared_ptr<Group> next;
};

}  // namespace shared_next_read_detail

struct SharedNextReads::State {
  using Group = shared_next_read_detail::Group;
  using Slot = shared_next_read_detail::Slot;

  mutable std::mutex mutex;
  std::unordered_map<std::string, Slot> slots;
  std::size_t started = 0;

  // The read of `group`, the key's running one, ended: its waiters get `value` and the next
  // group, if any, becomes the running one. When `group` is not the key's running read (a
  // broken invariant) the key's slot belongs to another read and is left alone; the group's
  // waiters start over, as after a read without a value, and an error is logged. Under `mutex`.
  void land(const std::string& key, const std::shared_ptr<Group>& group, Value value);

  // Wakes one waiter of the running `group` to run its read; with none left, the group ends
  // without a value. Under `mutex`.
  void hand_lead(const std::string& key, const std::shared_ptr<Group>& group);
};

}  // namespace kestro::runtime
