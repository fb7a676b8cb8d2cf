#pragma once

// The cap ledger of this process: per window, the open tickets with the sequence number they
// opened at and what they hold, and the committed charges a still-open ticket or mark may not
// have seen.
// One mutex; every operation is a few map lookups.

#include <cstdint>
#include <memory>

#include "application/ports/cap_ledger.hpp"

namespace kestro::infra {

class InProcessCapLedger final : public app::CapLedger {
 public:
  InProcessCapLedger();
  ~InProcessCapLedger() override;

  // app::CapLedger
  app::CapTicket open(app::CapWindowKey key) override;
  app::CapReadMark mark() override;
  app::CapTicket open(app::CapWindowKey key, const app::CapReadMark& since) override;
  bool hold(app::CapTicket& ticket, std::uint64_t limit, std::uint64_t used,
            std::uint64_t estimate) override;
  void commit(app::CapTicket& ticket, std::uint64_t charged) override;

  // Windows still tracked; for tests of the clean-up.
  std::size_t tracked_windows() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace kestro::infra
