/*
 * Tracks spending against financial caps inside one process so that concurrent reservations in a
 * window cannot together pass its limit. A ticket records the commit sequence it opened at; hold
 * sums the caller's used amount, every other ticket's hold and the charges committed after that
 * sequence, and reserves the estimate only if the sum stays within the limit; commit records the
 * charge and ends the ticket. A mark pins an earlier sequence for tickets opened from it later.
 * All state sits in one shared State under one mutex.
 */
#include "infra/cache/in_process_cap_ledger.hpp"

#include <deque>
#include <limits>
#include <map>
#include <set>
#include <mutex>
#include <string>
#include <utility>

namespace kestro::infra {
namespace in_process_cap_ledger_local {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// add_sat(kMax - 1, 5) gives kMax instead of wrapping, so an oversized total fails any limit.
std::uint64_t add_sat(std::uint64_t a, std::uint64_t b) { return a > kMax - b ? kMax : a + b; }

struct Reader {
  std::uint64_t opened_at = 0;  // the ledger's sequence when the ticket (or its mark) opened
  std::uint64_t held = 0;
};

struct Window {
  std::map<std::uint64_t, Reader> readers;
  // Sum of every reader's held amount, so hold need not walk the readers.
  std::uint64_t held_total = 0;
  // (sequence, amount) of charges committed while some ticket or mark was open.
  std::deque<std::pair<std::uint64_t, std::uint64_t>> committed;

  // Committed charges no open ticket or mark can miss any more are dropped.
  void prune(std::uint64_t oldest) {
    // A reader counts only charges above its opened_at, so entries at or below the oldest reader's
    // or mark's point are counted by nobody.
    for (const auto& [id, r] : readers) oldest = std::min(oldest, r.opened_at);
    while (!committed.empty() && committed.front().first <= oldest) committed.pop_front();
  }
  bool is_idle() const { return readers.empty() && committed.empty(); }
};

using WindowMapKey = std::pair<std::string, std::int64_t>;

}  // namespace
}  // namespace in_process_cap_ledger_local

struct InProcessCapLedger::State final : app::CapLedgerOwner,
                                         std::enable_shared_from_this<InProcessCapLedger::State> {
  mutable std::mutex mu;
  std::map<in_process_cap_ledger_local::WindowMapKey, in_process_cap_ledger_local::Window> windows;
  std::uint64_t next_ticket = 1;
  std::uint64_t sequence = 0;  // counts commits, over every window
  // A multiset because several marks can share one sequence; each drop removes one of them.
  std::multiset<std::uint64_t> marks;

  // The oldest point some mark may still open a ticket from.
  std::uint64_t oldest_mark() const { return marks.empty() ? sequence : *marks.begin(); }

  static in_process_cap_ledger_local::WindowMapKey map_key(const app::CapWindowKey& k) {
    return {k.financial_cap_id, k.period_start};
  }

  // Removes the ticket; the window goes when nothing of it is left.
  void remove_locked(const app::CapWindowKey& key, std::uint64_t ticket) {
    const auto w = windows.find(map_key(key));
    if (w == windows.end()) return;
    const auto r = w->second.readers.find(ticket);
    if (r != w->second.readers.end()) {
      // Gives the ticket's reservation back to the other readers of the window.
      w->second.held_total -= r->second.held;
      w->second.readers.erase(r);
    }
    w->second.prune(oldest_mark());
    if (w->second.is_idle()) windows.erase(w);
  }

  void ticket_dropped(const app::CapWindowKey& key, std::uint64_t ticket) noexcept override {
    std::lock_guard lock(mu);
    remove_locked(key, ticket);
  }

  void mark_dropped(std::uint64_t at) noexcept override {
    std::lock_guard lock(mu);
    const auto found = marks.find(at);
    if (found == marks.end()) return;
    const bool was_oldest = found == marks.begin();
    marks.erase(found);
    // Only the oldest mark limits pruning, so dropping a later one frees nothing.
    if (!was_oldest) return;
    // Charges kept only for the marks may go now; so may windows nobody reads.
    const std::uint64_t oldest = oldest_mark();
    for (auto w = windows.begin(); w != windows.end();) {
      w->second.prune(oldest);
      w = w->second.is_idle() ? windows.erase(w) : std::next(w);
    }
  }
};

InProcessCapLedger::InProcessCapLedger() : state_(std::make_shared<State>()) {}
InProcessCapLedger::~InProcessCapLedger() = default;

app::CapTicket InProcessCapLedger::open(app::CapWindowKey key) {
  std::lock_guard lock(state_->mu);
  const std::uint64_t id = state_->next_ticket++;
  // operator[] creates the window for its first ticket.
  in_process_cap_ledger_local::Window& w = state_->windows[State::map_key(key)];
  w.readers.emplace(id, in_process_cap_ledger_local::Reader{state_->sequence, 0});
  return app::CapTicket(std::move(key), id, state_);
}

app::CapReadMark InProcessCapLedger::mark() {
  std::lock_guard lock(state_->mu);
  state_->marks.insert(state_->sequence);
  return app::CapReadMark(state_->sequence, state_);
}

app::CapTicket InProcessCapLedger::open(app::CapWindowKey key, const app::CapReadMark& since) {
  std::lock_guard lock(state_->mu);
  const std::uint64_t id = state_->next_ticket++;
  // A ticket from a held mark counts the charges committed since the mark, even those before it
  // opened; a released mark falls back to the current sequence.
  const std::uint64_t opened_at = since.is_held() ? since.sequence() : state_->sequence;
  in_process_cap_ledger_local::Window& w = state_->windows[State::map_key(key)];
  w.readers.emplace(id, in_process_cap_ledger_local::Reader{opened_at, 0});
  return app::CapTicket(std::move(key), id, state_);
}

bool InProcessCapLedger::hold(app::CapTicket& ticket, std::uint64_t limit, std::uint64_t used,
                              std::uint64_t estimate) {
  if (!ticket.is_open()) return false;
  std::lock_guard lock(state_->mu);
  const auto w = state_->windows.find(State::map_key(ticket.key()));
  if (w == state_->windows.end()) return false;
  const auto r = w->second.readers.find(ticket.id());
  if (r == w->second.readers.end()) return false;
  // The ticket's own hold is subtracted, so holding again replaces its previous estimate instead
  // of adding to it.
  std::uint64_t total =
      in_process_cap_ledger_local::add_sat(used, w->second.held_total - r->second.held);
  for (const auto& [seq, amount] : w->second.committed) {
    if (seq > r->second.opened_at) total = in_process_cap_ledger_local::add_sat(total, amount);
  }
  // Limit 100, used 40, other holds 30, later commits 15: an estimate of 20 totals 105 and is
  // refused, leaving the old hold; 15 totals 100 and is accepted.
  total = in_process_cap_ledger_local::add_sat(total, estimate);
  if (total > limit) return false;
  // Unsigned wraparound keeps this right when the estimate shrinks: held_total 40, own hold 10,
  // estimate 5 leaves 35.
  w->second.held_total += estimate - r->second.held;
  r->second.held = estimate;
  return true;
}

void InProcessCapLedger::commit(app::CapTicket& ticket, std::uint64_t charged) {
  if (!ticket.is_open()) return;
  std::lock_guard lock(state_->mu);
  const auto w = state_->windows.find(State::map_key(ticket.key()));
  if (w != state_->windows.end()) {
    in_process_cap_ledger_local::Window& win = w->second;
    const std::uint64_t at = ++state_->sequence;
    // Only a ticket or mark opened before now can have missed this charge.
    if (win.readers.size() > 1 || !state_->marks.empty()) win.committed.emplace_back(at, charged);
  }
  // Removal drops this ticket's hold; other readers then see the charge only through the committed
  // entry.
  state_->remove_locked(ticket.key(), ticket.id());
  ticket.settle();
}

std::size_t InProcessCapLedger::tracked_windows() const {
  std::lock_guard lock(state_->mu);
  return state_->windows.size();
}

}  // namespace kestro::infra
