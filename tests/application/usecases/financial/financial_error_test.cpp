/*
 * Checks financial_error_from_repository with one parameterized case per RepositoryError kind. Not
 * found maps to not found. Only a unique violation of instance_financial_caps_one_active_uidx
 * becomes duplicate_active_cap; other constraints become backend errors that name the constraint.
 * Precondition and backend failures keep their detail after a prefix of their own.
 */
#include "application/usecases/financial/financial_error.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestro::app {
namespace financial_error_test {
namespace {

using domain::BudgetError;

struct Case {
  std::string name;
  RepositoryError error;
  BudgetError expected;
};

// Lets gtest print a case by its name.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

const std::vector<Case> kCases = {
    {"NotFound", RepositoryError::not_found(), BudgetError::not_found()},
    {"OneActiveCapViolation",
     RepositoryError::unique_violation("instance_financial_caps_one_active_uidx"),
     BudgetError::duplicate_active_cap()},
    {"OtherUniqueViolation", RepositoryError::unique_violation("budgets_pkey"),
     BudgetError::backend("violación de constraint único: budgets_pkey")},
    {"PreconditionFailed", RepositoryError::precondition_failed("fila cambiada"),
     BudgetError::backend("precondición no cumplida: fila cambiada")},
    {"Backend", RepositoryError::backend("connection reset"),
     BudgetError::backend("fallo de persistencia: connection reset")},
};

class FinancialErrorFromRepository : public testing::TestWithParam<Case> {};

TEST_P(FinancialErrorFromRepository, MapsEveryKind) {
  EXPECT_EQ(financial_error_from_repository(GetParam().error), GetParam().expected);
}

// Each instance is named after its case, so the names must stay unique and usable as test names.
INSTANTIATE_TEST_SUITE_P(All, FinancialErrorFromRepository, testing::ValuesIn(kCases),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace financial_error_test
}  // namespace kestro::app
