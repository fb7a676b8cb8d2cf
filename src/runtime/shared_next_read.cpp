#include "runtime/shared_next_read.hpp"

#include <algorithm>
#include <mutex>
#include <optional>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "logging/log.hpp"
#include "runtime/shared_next_read_state.hpp"

namespace kestro::runtime {

namespace asio = boost::asio;

void SharedNextReads::State::land(const std::string& key, const std::shared_ptr<Group>& group,
                                  Value value) {
  auto it = slots.find(key);
  const bool running = it != slots.end() && it->second.running == group;
  if (!running) {
    // Whatever broke the bookkeeping, this read's timing against its waiters is in doubt, and
    // the slot is another read's, which lands it itself. Nobody is left waiting: the waiters
    // start over.
    logging::error("runtime.shared_reads", "shared read ended outside its slot; waiters start over",
                   {{"slot", it == slots.end() ? "missing" : "held by another read"}});
    value = nullptr;
  }
  group->done = true;
  group->value = std::move(value);
  for (auto* w : group->waiters) w->signal.set();
  group->waiters.clear();
  if (!running) return;
  Slot& slot = it->second;
  slot.running = std::move(slot.next);
  slot.next.reset();
  if (slot.running) {
    hand_lead(key, slot.running);
  } else {
    slots.erase(it);
  }
}

void SharedNextReads::State::hand_lead(const std::string& key,
                                       const std::shared_ptr<Group>& group) {
  if (group->waiters.empty()) {
    land(key, group, nullptr);
    return;
  }
  auto* chosen = group->waiters.front();
  group->waiters.erase(group->waiters.begin());
  chosen->lead = true;
  ++started;
  chosen->signal.set();
}

namespace shared_next_read_local {
namespace {

using State = SharedNextReads::State;
using shared_next_read_detail::Group;
using shared_next_read_detail::Waiter;

// Ends the leader's group when the leader leaves, with or without a value.
class Landing {
 public:
  Landing(State& state, const std::string& key, std::shared_ptr<Group> group)
      : state_(state), key_(key), group_(std::move(group)) {}
  Landing(const Landing&) = delete;
  Landing& operator=(const Landing&) = delete;
  ~Landing() { land(nullptr); }

  void land(SharedNextReads::Value value) {
    if (!group_) return;
    const std::lock_guard lock(state_.mutex);
    state_.land(key_, group_, std::move(value));
    group_.reset();
  }

 private:
  State& state_;
  const std::string& key_;
  std::shared_ptr<Group> group_;
};

// A waiter's place in its group. Leaving early (the request abandoned) takes it off the group,
// and passes the lead on when it had been chosen and had not taken it yet.
class Seat {
 public:
  Seat(State& state, const std::string& key, std::shared_ptr<Group> group, Waiter& waiter)
      : state_(state), key_(key), group_(std::move(group)), waiter_(waiter) {}
  Seat(const Seat&) = delete;
  Seat& operator=(const Seat&) = delete;
  ~Seat() {
    const std::lock_guard lock(state_.mutex);
    if (waiter_.left) return;
    std::erase(group_->waiters, &waiter_);
    if (waiter_.lead) state_.hand_lead(key_, group_);
  }

 private:
  State& state_;
  const std::string& key_;
  std::shared_ptr<Group> group_;
  Waiter& waiter_;
};

}  // namespace
}  // namespace shared_next_read_local

SharedNextReads::SharedNextReads() : state_(std::make_shared<State>()) {}
SharedNextReads::~SharedNextReads() = default;

asio::awaitable<SharedNextReads::Value> SharedNextReads::run(std::string key, Read read) {
  using shared_next_read_detail::Group;
  State& s = *state_;
  for (;;) {
    std::shared_ptr<Group> group;
    bool leader = false;
    // Only a request that waits needs a wake-up; the one that reads right away makes none.
    std::optional<shared_next_read_detail::Waiter> me;
    auto executor = co_await asio::this_coro::executor;
    {
      const std::lock_guard lock(s.mutex);
      State::Slot& slot = s.slots[key];
      if (!slot.running) {
        slot.running = std::make_shared<Group>();
        group = slot.running;
        leader = true;
        ++s.started;
      } else {
        if (!slot.next) slot.next = std::make_shared<Group>();
        group = slot.next;
        me.emplace(executor);
        group->waiters.push_back(&*me);
      }
    }
    if (!leader) {
      std::optional<Value> value;
      {
        const shared_next_read_local::Seat seat(s, key, group, *me);
        while (!value && !leader) {
          co_await me->signal.wait();
          const std::lock_guard lock(s.mutex);
          if (me->lead) {
            me->left = true;
            leader = true;
          } else if (group->done) {
            me->left = true;
            value = group->value;
          }
        }
      }
      if (value && *value) co_return std::move(*value);
      if (!leader) continue;  // that read ended without a value: start over
    }
    shared_next_read_local::Landing landing(s, key, group);
    Value value = co_await read();
    landing.land(value);
    co_return value;
  }
}

std::size_t SharedNextReads::keys_in_flight() const {
  const std::lock_guard lock(state_->mutex);
  return state_->slots.size();
}

std::size_t SharedNextReads::reads_started() const {
  const std::lock_guard lock(state_->mutex);
  return state_->started;
}

std::size_t SharedNextReads::waiting() const {
  const std::lock_guard lock(state_->mutex);
  std::size_t n = 0;
  for (const auto& [key, slot] : state_->slots) {
    if (slot.running) n += slot.running->waiters.size();
    if (slot.next) n += slot.next->waiters.size();
  }
  return n;
}

}  // namespace kestro::runtime
