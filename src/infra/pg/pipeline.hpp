#pragma once

// Several statements sent together in one round trip (libpq pipeline mode). They run in order
// as one implicit transaction: the first failure skips the rest and undoes the batch, unless the
// batch runs inside an explicit Transaction, which the failure then leaves aborted.
//
//   pg::Pipeline batch;
//   batch.add(kInsertLog, log_id, org_id).add(kInsertUsage, usage_id, log_id);
//   auto results = co_await pool_.run_pipeline(std::move(batch));  // one Rows per statement

#include <cstddef>
#include <utility>
#include <vector>

#include "infra/pg/params.hpp"
#include "infra/pg/statement.hpp"

namespace kestro::infra::pg {

class Pipeline {
 public:
  struct Entry {
    Statement statement;
    Params params;
  };

  template <typename... Ts>
  Pipeline& add(Statement statement, const Ts&... values) {
    entries_.push_back(Entry{statement, make_params(values...)});
    return *this;
  }

  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  const std::vector<Entry>& entries() const { return entries_; }

 private:
  std::vector<Entry> entries_;
};

}  // namespace kestro::infra::pg
