/*
 * Serves the reads of one chat request from rows fetched in a single batch, behind the same
 * repository ports the pipeline uses. read_chat_rows takes a cap-ledger mark, reads the
 * organization's rows for every window start at the current time and wraps them in a
 * ChatReadSnapshot. Each nested wrapper answers from those rows only when the query concerns the
 * snapshot's organization, cap, budgets or windows in the shape the batch read. Every other read,
 * and every write, goes to the live repository. The Ledger wrapper hands the mark to the first
 * ticket it opens, so charges committed during the batch read still count against the cap.
 */
#include "application/usecases/chat/chat_reads.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "application/ports/budget_repo.hpp"
#include "application/ports/cap_ledger.hpp"
#include "application/ports/chat_read_batch.hpp"
#include "application/ports/clock.hpp"
#include "application/ports/financial_accounting_repo.hpp"
#include "application/ports/financial_cap_repo.hpp"
#include "application/ports/model_preferences_repo.hpp"
#include "application/ports/model_repo.hpp"
#include "application/ports/provider_credential_repo.hpp"
#include "application/ports/provider_repo.hpp"
#include "application/ports/security_policy_repo.hpp"
#include "application/usecases/chat/chat_completions.hpp"
#include "logging/log.hpp"

namespace kestro::app {
namespace chat_reads_local {
namespace {

// Upper bound of a page; larger limits are cut down to it.
constexpr std::uint32_t kMaxPage = 200;  // the repositories' page bound

// A limit of 0 becomes 1 and 500 becomes 200, matching what a repository page would return.
std::size_t page(std::uint32_t limit) { return std::clamp<std::uint32_t>(limit, 1, kMaxPage); }

// The first `limit` of a list, as a page of the repositories would hold.
template <typename T>
void keep_page(std::vector<T>& items, std::uint32_t limit) {
  // Erases from the end, so the order already set on the list is kept: 250 items with limit 0
  // leave only the first one.
  if (items.size() > page(limit)) items.erase(items.begin() + page(limit), items.end());
}

// The start of every kind of window at `now`: the cap's and each budget's is among them.
std::vector<domain::Timestamp> window_starts_at(domain::Timestamp now) {
  // Holds one entry per distinct instant. When two periods' windows begin at the same moment, that
  // start is kept once, so the list has between one and five entries.
  std::vector<domain::Timestamp> starts;
  for (const auto period : {domain::BudgetPeriod::Day, domain::BudgetPeriod::Week,
                            domain::BudgetPeriod::Month, domain::BudgetPeriod::Quarter,
                            domain::BudgetPeriod::Year}) {
    const domain::Timestamp start(domain::BudgetPeriod(period).window(now).start);
    if (std::ranges::find(starts, start) == starts.end()) starts.push_back(start);
  }
  return starts;
}

// The order of the models' list statement: local first, then tier word, then id descending.
bool listed_before(const domain::Model& a, const domain::Model& b) {
  // Three keys in order: a local model before a cloud one, then the tier's text ascending, then
  // the id's text descending, so ids "b" and "a" list as "b", "a".
  const bool a_local = a.locality == domain::ModelLocality::Local;
  const bool b_local = b.locality == domain::ModelLocality::Local;
  if (a_local != b_local) return a_local;
  if (a.tier.text() != b.tier.text()) return a.tier.text() < b.tier.text();
  return a.id.str() > b.id.str();
}

}  // namespace
}  // namespace chat_reads_local

// Holds the batch's rows and the window starts they were read for, and owns one wrapper per port.
// Each wrapper keeps a reference back to this Impl, so the Impl must stay at one address; it lives
// behind the snapshot's unique_ptr.
struct ChatReadSnapshot::Impl {
  domain::OrgId organization_id;
  ChatReadRows rows;
  std::vector<domain::Timestamp> starts;

  // Only the organization the rows were read for is answered from the snapshot.
  bool mine(const domain::OrgId& org) const { return org == organization_id; }
  // A usage row is answerable only for a window start the batch covered. For any other start, the
  // absence of a row here says nothing, so such reads go live.
  bool read_window(domain::Timestamp start) const {
    return std::ranges::find(starts, start) != starts.end();
  }

  struct Policies final : SecurityPolicyRepo {
    Impl& s;
    SecurityPolicyRepo& live;
    Policies(Impl& s, SecurityPolicyRepo& live) : s(s), live(live) {}
    Awaitable<FindResult> find(domain::OrgId org) override {
      // For the snapshot's organization the read policy row is returned as is, including nullopt
      // when there is none.
      if (!s.mine(org)) return live.find(std::move(org));
      return ready<FindResult>(s.rows.policy);
    }
    Awaitable<PolicyResult> get_or_create(domain::OrgId org) override {
      // No row yet: the live repository creates it, once per organization.
      if (!s.mine(org) || !s.rows.policy) return live.get_or_create(std::move(org));
      return ready<PolicyResult>(*s.rows.policy);
    }
    Awaitable<PolicyResult> upsert(domain::OrgId org, SecurityPolicyPatch patch) override {
      // Writes always go to the live repository and do not update the rows held here.
      return live.upsert(std::move(org), std::move(patch));
    }
  };

  struct Preferences final : ModelPreferencesRepo {
    Impl& s;
    ModelPreferencesRepo& live;
    Preferences(Impl& s, ModelPreferencesRepo& live) : s(s), live(live) {}
    Awaitable<FindResult> find(domain::OrgId org) override {
      if (!s.mine(org)) return live.find(std::move(org));
      return ready<FindResult>(s.rows.preferences);
    }
    Awaitable<PreferencesResult> upsert(domain::OrgId org, NewModelPreferences p) override {
      return live.upsert(std::move(org), std::move(p));
    }
  };

  struct Models final : ModelRepo {
    Impl& s;
    ModelRepo& live;
    Models(Impl& s, ModelRepo& live) : s(s), live(live) {}
    Awaitable<FindResult> find(domain::OrgId org, domain::ModelId id) override {
      // Single-model lookups always go live.
      return live.find(std::move(org), std::move(id));
    }
    Awaitable<ModelResult> insert(NewModel model) override { return live.insert(std::move(model)); }
    Awaitable<ListResult> list(ModelQuery q) override {
      // Only active models were read.
      if (!s.mine(q.organization_id) || q.status != domain::ModelStatus(domain::ModelStatus::Active)) {
        return live.list(std::move(q));
      }
      std::vector<domain::Model> out;
      for (const domain::Model& m : s.rows.models) {
        // The filters mirror the query: tier and external name by equality. A locality of Auto
        // matches every model; any other locality compares its text with the model's locality
        // text.
        if (q.tier && m.tier != *q.tier) continue;
        if (q.locality && *q.locality != domain::RoutingMode::Auto &&
            m.locality.text() != q.locality->text()) {
          continue;
        }
        if (q.external_name && m.external_name != *q.external_name) continue;
        out.push_back(m);
      }
      // Sorted with listed_before and then cut to the page, so the answer has the order and size
      // of the list statement.
      std::ranges::sort(out, chat_reads_local::listed_before);
      chat_reads_local::keep_page(out, q.limit);
      return ready<ListResult>(std::move(out));
    }
    Awaitable<FindResult> update(domain::OrgId org, domain::ModelId id, ModelPatch p) override {
      return live.update(std::move(org), std::move(id), std::move(p));
    }
    Awaitable<DeletedResult> soft_delete(domain::OrgId org, domain::ModelId id) override {
      return live.soft_delete(std::move(org), std::move(id));
    }
  };

  struct Providers final : ProviderRepo {
    Impl& s;
    ProviderRepo& live;
    Providers(Impl& s, ProviderRepo& live) : s(s), live(live) {}
    Awaitable<FindResult> find_by_id(domain::ProviderId id) override {
      return live.find_by_id(std::move(id));
    }
    Awaitable<FindResult> find(domain::OrgId org, domain::ProviderId id) override {
      // Looks the id up among the read providers only; an id not among them answers nullopt
      // instead of going live.
      if (!s.mine(org)) return live.find(std::move(org), std::move(id));
      std::optional<domain::Provider> found;
      for (const domain::Provider& p : s.rows.providers) {
        if (p.id == id) found = p;
      }
      return ready<FindResult>(std::move(found));
    }
    Awaitable<FindResult> find_by_name(domain::OrgId org, std::string name) override {
      return live.find_by_name(std::move(org), std::move(name));
    }
    Awaitable<ProviderResult> insert(NewProvider p) override { return live.insert(std::move(p)); }
    Awaitable<ProviderResult> update(domain::OrgId org, domain::ProviderId id,
                                     ProviderPatch p) override {
      return live.update(std::move(org), std::move(id), std::move(p));
    }
    Awaitable<DoneResult> soft_delete(domain::OrgId org, domain::ProviderId id) override {
      return live.soft_delete(std::move(org), std::move(id));
    }
    Awaitable<ListResult> list(domain::OrgId org, std::optional<domain::ProviderId> after,
                               std::uint32_t limit) override {
      // A page after a cursor is not in the snapshot, so only the first page for the snapshot's
      // organization is served from it.
      if (!s.mine(org) || after) return live.list(std::move(org), std::move(after), limit);
      std::vector<domain::Provider> out = s.rows.providers;  // descending id, as listed
      chat_reads_local::keep_page(out, limit);
      return ready<ListResult>(std::move(out));
    }
  };

  struct Credentials final : ProviderCredentialRepo {
    Impl& s;
    ProviderCredentialRepo& live;
    Credentials(Impl& s, ProviderCredentialRepo& live) : s(s), live(live) {}
    Awaitable<FindResult> find_by_id(domain::CredentialId id) override {
      return live.find_by_id(std::move(id));
    }
    Awaitable<FindResult> find(domain::OrgId org, domain::CredentialId id) override {
      return live.find(std::move(org), std::move(id));
    }
    Awaitable<CredentialResult> insert(NewProviderCredential c) override {
      return live.insert(std::move(c));
    }
    Awaitable<CredentialResult> update(domain::OrgId org, domain::CredentialId id,
                                       ProviderCredentialPatch p) override {
      return live.update(std::move(org), std::move(id), std::move(p));
    }
    Awaitable<DoneResult> soft_delete(domain::OrgId org, domain::CredentialId id) override {
      return live.soft_delete(std::move(org), std::move(id));
    }
    Awaitable<ListResult> list(domain::OrgId org, std::optional<domain::CredentialId> after,
                               std::uint32_t limit) override {
      return live.list(std::move(org), std::move(after), limit);
    }
    Awaitable<ListResult> list_by_provider(domain::OrgId org, domain::ProviderId provider_id,
                                           std::optional<domain::CredentialId> after,
                                           std::uint32_t limit) override {
      // Same cursor rule as the providers' list.
      if (!s.mine(org) || after) {
        return live.list_by_provider(std::move(org), std::move(provider_id), std::move(after),
                                     limit);
      }
      std::vector<domain::ProviderCredential> out;  // newest first, as listed
      for (const domain::ProviderCredential& c : s.rows.credentials) {
        // Keeps the read order and stops adding once the page is full: limit 2 with three matching
        // credentials returns the first two.
        if (c.provider_id == provider_id && out.size() < chat_reads_local::page(limit))
          out.push_back(c);
      }
      return ready<ListResult>(std::move(out));
    }
  };

  struct Caps final : FinancialCapRepo {
    Impl& s;
    FinancialCapRepo& live;
    Caps(Impl& s, FinancialCapRepo& live) : s(s), live(live) {}
    Awaitable<FindResult> find_active(domain::OrgId org) override {
      // The read active cap, or nullopt when the organization has none.
      if (!s.mine(org)) return live.find_active(std::move(org));
      return ready<FindResult>(s.rows.cap);
    }
    Awaitable<FindResult> find_by_id(domain::FinancialCapId id) override {
      return live.find_by_id(std::move(id));
    }
    Awaitable<CapResult> insert(NewFinancialCap cap) override { return live.insert(std::move(cap)); }
    Awaitable<CapResult> update(domain::OrgId org, domain::FinancialCapId id,
                                FinancialCapPatch p) override {
      return live.update(std::move(org), std::move(id), std::move(p));
    }
  };

  struct CapUsage final : FinancialCapUsageRepo {
    Impl& s;
    FinancialCapUsageRepo& live;
    CapUsage(Impl& s, FinancialCapUsageRepo& live) : s(s), live(live) {}
    Awaitable<FindResult> find(domain::FinancialCapId cap_id, domain::Timestamp start) override {
      // Served from the rows only for the cap the snapshot read and a window it covered; a
      // different cap id or start goes to the live repository.
      if (!s.rows.cap || s.rows.cap->id != cap_id || !s.read_window(start)) {
        return live.find(std::move(cap_id), start);
      }
      std::optional<FinancialCapUsage> found;
      for (const FinancialCapUsage& u : s.rows.cap_usage) {
        // Matches on both the cap id and the period start. A covered window with no row answers
        // nullopt, meaning no usage is recorded there.
        if (u.financial_cap_id == cap_id && u.period_start == start) found = u;
      }
      return ready<FindResult>(std::move(found));
    }
  };

  struct Budgets final : BudgetRepo {
    Impl& s;
    BudgetRepo& live;
    Budgets(Impl& s, BudgetRepo& live) : s(s), live(live) {}
    Awaitable<FindResult> find(domain::OrgId org, domain::BudgetId id) override {
      return live.find(std::move(org), std::move(id));
    }
    Awaitable<ListResult> list_active(domain::OrgId org) override {
      if (!s.mine(org)) return live.list_active(std::move(org));
      // The read active budgets, as the batch returned them.
      return ready<ListResult>(s.rows.budgets);
    }
    Awaitable<ListResult> list(domain::OrgId org, std::optional<domain::BudgetId> after,
                               std::uint32_t limit) override {
      return live.list(std::move(org), std::move(after), limit);
    }
    Awaitable<BudgetResult> insert(NewBudget b) override { return live.insert(std::move(b)); }
    Awaitable<BudgetResult> update(domain::OrgId org, domain::BudgetId id,
                                   BudgetPatch p) override {
      return live.update(std::move(org), std::move(id), std::move(p));
    }
    Awaitable<DoneResult> soft_delete(domain::OrgId org, domain::BudgetId id) override {
      return live.soft_delete(std::move(org), std::move(id));
    }
  };

  struct BudgetUsages final : BudgetUsageRepo {
    Impl& s;
    BudgetUsageRepo& live;
    BudgetUsages(Impl& s, BudgetUsageRepo& live) : s(s), live(live) {}
    // A budget's usage counts as read only when the window start was covered and the budget is
    // among the active budgets read.
    bool was_read(const domain::BudgetId& id, domain::Timestamp start) const {
      if (!s.read_window(start)) return false;
      return std::ranges::any_of(s.rows.budgets,
                                 [&](const domain::Budget& b) { return b.id == id; });
    }
    Awaitable<FindResult> find(domain::BudgetId id, domain::Timestamp start) override {
      if (!was_read(id, start)) return live.find(std::move(id), start);
      std::optional<BudgetUsage> found;
      for (const BudgetUsage& u : s.rows.budget_usage) {
        if (u.budget_id == id && u.period_start == start) found = u;
      }
      return ready<FindResult>(std::move(found));
    }
    Awaitable<ListResult> find_many(std::vector<domain::BudgetId> ids,
                                    domain::Timestamp start) override {
      // Batch lookups always go to the live repository.
      return live.find_many(std::move(ids), start);
    }
  };

  // Wraps the live ledger so that the mark taken before the batch read is applied to the request's
  // ticket.
  struct Ledger final : CapLedger {
    CapLedger& live;
    CapReadMark mark_taken;
    Ledger(CapLedger& live, CapReadMark mark) : live(live), mark_taken(std::move(mark)) {}
    CapTicket open(CapWindowKey key) override {
      // Opening with the mark makes the ticket also count charges committed since the mark was
      // taken.
      CapTicket ticket = live.open(std::move(key), mark_taken);
      // One ticket per request: later ones read afresh, and the charges need not be kept.
      mark_taken.release();
      return ticket;
    }
    CapReadMark mark() override { return live.mark(); }
    // An explicitly given mark is passed through unchanged.
    CapTicket open(CapWindowKey key, const CapReadMark& since) override {
      return live.open(std::move(key), since);
    }
    bool hold(CapTicket& t, std::uint64_t limit, std::uint64_t used,
              std::uint64_t estimate) override {
      return live.hold(t, limit, used, estimate);
    }
    void commit(CapTicket& t, std::uint64_t charged) override { live.commit(t, charged); }
  };

  // An already-known answer as an awaitable of the port's type.
  template <typename R, typename V>
  static Awaitable<R> ready(V value) {
    // The co_return makes this a coroutine that completes with the given value when awaited.
    co_return R(std::move(value));
  }

  // Members are initialized in declaration order, so the rows and starts are set before the
  // wrappers. The wrappers dereference every port pointer taken from deps, so each must be set
  // when this runs.
  Impl(domain::OrgId org, ChatReadRows read, std::vector<domain::Timestamp> window_starts,
       const ChatCompletionsDeps& deps, CapReadMark mark)
      : organization_id(std::move(org)),
        rows(std::move(read)),
        starts(std::move(window_starts)),
        policies(*this, *deps.security_policies),
        preferences(*this, *deps.model_preferences),
        models(*this, *deps.models),
        providers(*this, *deps.providers),
        credentials(*this, *deps.credentials),
        caps(*this, *deps.caps),
        cap_usage(*this, *deps.cap_usage),
        budgets(*this, *deps.budgets),
        budget_usage(*this, *deps.budget_usage),
        ledger(*deps.cap_ledger, std::move(mark)) {}

  Policies policies;
  Preferences preferences;
  Models models;
  Providers providers;
  Credentials credentials;
  Caps caps;
  CapUsage cap_usage;
  Budgets budgets;
  BudgetUsages budget_usage;
  Ledger ledger;
};

// Takes sole ownership of the Impl. The accessors below hand out references into it, valid while
// the snapshot lives.
ChatReadSnapshot::ChatReadSnapshot(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ChatReadSnapshot::~ChatReadSnapshot() = default;

SecurityPolicyRepo& ChatReadSnapshot::policies() { return impl_->policies; }
ModelPreferencesRepo& ChatReadSnapshot::preferences() { return impl_->preferences; }
ModelRepo& ChatReadSnapshot::models() { return impl_->models; }
ProviderRepo& ChatReadSnapshot::providers() { return impl_->providers; }
ProviderCredentialRepo& ChatReadSnapshot::credentials() { return impl_->credentials; }
FinancialCapRepo& ChatReadSnapshot::caps() { return impl_->caps; }
FinancialCapUsageRepo& ChatReadSnapshot::cap_usage() { return impl_->cap_usage; }
BudgetRepo& ChatReadSnapshot::budgets() { return impl_->budgets; }
BudgetUsageRepo& ChatReadSnapshot::budget_usage() { return impl_->budget_usage; }
CapLedger& ChatReadSnapshot::ledger() { return impl_->ledger; }

Awaitable<std::shared_ptr<ChatReadSnapshot>> read_chat_rows(const ChatCompletionsDeps& deps,
                                                            domain::OrgId organization_id) {
  const ChatCompletionsDeps& back = deps;
  // Returns nullptr, meaning no snapshot, when the batch reader, the policy repository or the
  // clock is missing, or when chat_pipeline_is_wired reports false.
  if (!back.reads || !deps.security_policies || !deps.clock || !chat_pipeline_is_wired(back)) {
    co_return nullptr;
  }
  // One instant fixes every window start asked for, so the cap and budget windows all belong to
  // the same moment.
  const domain::Timestamp now = deps.clock->now();
  // Taken before the read: a charge committed while the rows travel still counts on the cap.
  CapReadMark mark = back.cap_ledger->mark();
  // The starts are copied before the query is moved into the read, because the snapshot needs them
  // to decide which usage reads it can answer.
  ChatReadQuery query{organization_id, chat_reads_local::window_starts_at(now)};
  std::vector<domain::Timestamp> starts = query.window_starts;
  auto rows = co_await back.reads->read(std::move(query));
  // A failed batch read is logged and yields no snapshot rather than an error.
  if (!rows) {
    logging::warn("chat.reads", "lectura conjunta falló; se leen las filas una a una",
                  {{"organization_id", organization_id.str()},
                   {"reason", rows.error().display()}});
    co_return nullptr;
  }
  // Truncated rows would leave lists and lookups incomplete, so no snapshot is built from them.
  if (rows->truncated) co_return nullptr;
  auto impl = std::make_unique<ChatReadSnapshot::Impl>(std::move(organization_id),
                                                       std::move(*rows), std::move(starts), deps,
                                                       std::move(mark));
  co_return std::make_shared<ChatReadSnapshot>(std::move(impl));
}

}  // namespace kestro::app
