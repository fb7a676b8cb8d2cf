#include "api/dto/money_responses.hpp"

namespace kestro::api {

CostRowDto cost_report_row(ReportGrouping group_by, const std::optional<std::string>& group,
                           const CostGroupTotals& totals) {
  return {group_by, group, totals.request_count, domain::UsdAmount::from_micros(totals.cost_micros),
          totals.estimated};
}

std::vector<CostRowDto> cost_report_rows(ReportGrouping group_by, const CostGroups& groups) {
  std::vector<CostRowDto> rows;
  rows.reserve(groups.size());
  for (const auto& [group, totals] : groups)
    rows.push_back(cost_report_row(group_by, group, totals));
  return rows;
}

}  // namespace kestro::api
