#pragma once

// What this process has promised against a financial cap window but the database does not show
// yet: the estimates of requests that passed the cap check and are not charged or dropped, and
// the charges committed after a request read the window's usage. Without it, N requests checked
// at once would each see the same usage and overshoot the cap by up to N costs. One process per
// instance, so an in-process ledger suffices (InProcessCapLedger; one mutex, no I/O).
//
//   auto ticket = ledger.open(key);                 // before reading the window's usage
//   ... used = read usage ...
//   if (!ledger.hold(ticket, limit, used, estimate)) refuse;
//   ... call the provider, book the request ...
//   ledger.commit(ticket, charged);                 // once the charge is in the database
//
// A ticket dropped without commit gives back what it held.
//
// When the cap is read together with its usage (one round trip), the cap's id is not known before
// the read: take a mark first and open the ticket from it once the cap is known.
//
//   auto mark = ledger.mark();                      // before the read
//   ... cap and used = read together ...
//   auto ticket = ledger.open(key, mark);           // counts every charge committed since the mark

#include <cstdint>
#include <memory>
#include <string>

namespace kestro::app {

// A cap and the start of one of its windows (seconds since the epoch).
struct CapWindowKey {
  std::string financial_cap_id;
  std::int64_t period_start = 0;

  friend bool operator==(const CapWindowKey&, const CapWindowKey&) = default;
};

class CapLedgerOwner {
 public:
  virtual void ticket_dropped(const CapWindowKey& key, std::uint64_t ticket) noexcept = 0;
  virtual void mark_dropped(std::uint64_t sequence) noexcept = 0;

 protected:
  ~CapLedgerOwner() = default;
};

// One request's place in a window's ledger. Move-only; dropping it gives back what it holds.
class CapTicket {
 public:
  CapTicket() = default;
  CapTicket(CapWindowKey key, std::uint64_t id, std::shared_ptr<CapLedgerOwner> owner)
      : key_(std::move(key)), id_(id), owner_(std::move(owner)) {}
  CapTicket(CapTicket&&) noexcept = default;
  CapTicket& operator=(CapTicket&& other) noexcept {
    if (this != &other) {
      drop();
      key_ = std::move(other.key_);
      id_ = other.id_;
      owner_ = std::move(other.owner_);
    }
    return *this;
  }
  CapTicket(const CapTicket&) = delete;
  CapTicket& operator=(const CapTicket&) = delete;
  ~CapTicket() { drop(); }

  const CapWindowKey& key() const { return key_; }
  std::uint64_t id() const { return id_; }
  bool is_open() const { return owner_ != nullptr; }
  // Forgets the ticket without telling the ledger (after commit).
  void settle() { owner_.reset(); }

 private:
  void drop() noexcept {
    if (auto owner = std::move(owner_)) owner->ticket_dropped(key_, id_);
  }

  CapWindowKey key_;
  std::uint64_t id_ = 0;
  std::shared_ptr<CapLedgerOwner> owner_;
};

// A point in the ledger's history, taken before reading usage of a window not known yet. While it
// lives, the ledger keeps every charge committed after it. Move-only; dropping it lets them go.
class CapReadMark {
 public:
  CapReadMark() = default;
  CapReadMark(std::uint64_t sequence, std::shared_ptr<CapLedgerOwner> owner)
      : sequence_(sequence), owner_(std::move(owner)) {}
  CapReadMark(CapReadMark&&) noexcept = default;
  CapReadMark& operator=(CapReadMark&& other) noexcept {
    if (this != &other) {
      drop();
      sequence_ = other.sequence_;
      owner_ = std::move(other.owner_);
    }
    return *this;
  }
  CapReadMark(const CapReadMark&) = delete;
  CapReadMark& operator=(const CapReadMark&) = delete;
  ~CapReadMark() { drop(); }

  std::uint64_t sequence() const { return sequence_; }
  bool is_held() const { return owner_ != nullptr; }
  void release() noexcept { drop(); }

 private:
  void drop() noexcept {
    if (auto owner = std::move(owner_)) owner->mark_dropped(sequence_);
  }

  std::uint64_t sequence_ = 0;
  std::shared_ptr<CapLedgerOwner> owner_;
};

class CapLedger {
 public:
  virtual ~CapLedger() = default;

  // Registers a reading of the window; call before reading its usage.
  virtual CapTicket open(CapWindowKey key) = 0;
  // A point to open tickets from later; take it before a read that includes the usage.
  virtual CapReadMark mark() = 0;
  // Registers a reading of the window that began at `since`: charges committed after the mark
  // count against the ticket as if it had been opened then. A released mark opens as `open(key)`.
  virtual CapTicket open(CapWindowKey key, const CapReadMark& since) = 0;
  // Holds `estimate` for the ticket unless used + what others hold + charges committed since the
  // ticket opened + estimate passes `limit` (false, nothing held). All in micro-dollars.
  virtual bool hold(CapTicket& ticket, std::uint64_t limit, std::uint64_t used,
                    std::uint64_t estimate) = 0;
  // The ticket's request was charged `charged` in the database: its hold ends and the charge
  // counts for readings opened before now. The ticket is settled.
  virtual void commit(CapTicket& ticket, std::uint64_t charged) = 0;
};

}  // namespace kestro::app
