// The work cap of mulnor, on a build of mulnor with a cap of 20000 evaluations of the
// innermost pair (the library's own cap is far higher and no test reaches it): a call
// that reaches the cap gives fault 7 with a probability in [0, 1] and a bound that still
// covers the true value, which comes from a long-double quadrature of a factor model.
#include "velmor.h"

#include "schervish_reference.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

struct CapRow {
    const char *label;
    reference::FactorModel model;
    std::vector<int> codes;
    std::vector<double> lower, upper;
    double eps;
    int fault;  // 7 when the cap is reached, 0 when the call fits under it
};

std::vector<double> repeated(int n, double value) { return std::vector<double>(n, value); }

reference::FactorModel common_factor(int n, double correlation)
{
    return {std::vector<int>(n, 1), repeated(n, std::sqrt(correlation))};
}

TEST(MulnorCap, CappedCallsKeepASoundBound)
{
    const CapRow table[] = {
        // A call that once ran for minutes: n = 7 on (-6, 0), all correlations 0.3.
        {"n7 (-6, 0) r 0.3", common_factor(7, 0.3), std::vector<int>(7, 2), repeated(7, -6), repeated(7, 0), 1e-6, 7},
        {"n6 (-6, 0) r 0.3", common_factor(6, 0.3), std::vector<int>(6, 2), repeated(6, -6), repeated(6, 0), 1e-6, 7},
        {"n5 (-6, 0) r 0.3", common_factor(5, 0.3), std::vector<int>(5, 2), repeated(5, -6), repeated(5, 0), 1e-6, 7},
        {"n6 orthant r 0.5", common_factor(6, 0.5), std::vector<int>(6, 1), repeated(6, 0), repeated(6, 0), 1e-6, 7},
        {"n5 upper orthant r 0.8", common_factor(5, 0.8), std::vector<int>(5, 0), repeated(5, 0.2), repeated(5, 0),
         1e-5, 7},
        // Under the cap the call completes as usual.
        {"n4 r41 -0.99", {{1, 0, 0, 1}, {std::sqrt(0.99), 0, 0, -std::sqrt(0.99)}}, {2, 1, 0, 2},
         {-1.0, 0, -0.4, -0.7}, {0.6, 0.9, 0, 1.5}, 1e-6, 0},
        {"n3 orthant r31 0.999", {{1, 0, 1}, {std::sqrt(0.999), 0, std::sqrt(0.999)}}, {1, 1, 1}, repeated(3, 0),
         repeated(3, 0), 1e-6, 0},
        {"n4 (-1, 1) r 0.3", common_factor(4, 0.3), std::vector<int>(4, 2), repeated(4, -1), repeated(4, 1), 1e-3, 0},
    };
    for (const CapRow &row : table) {
        const double reference_value =
            static_cast<double>(reference::factor_probability(row.model, row.codes, row.lower, row.upper, 4000));
        const std::vector<double> corr = reference::packed_correlations(row.model);
        double prob = -7, bound = -7;
        int fault = -7;
        mulnor(row.upper.data(), row.lower.data(), corr.data(), row.eps, static_cast<int>(row.codes.size()),
               row.codes.data(), &prob, &bound, &fault);
        EXPECT_EQ(fault, row.fault) << row.label;
        EXPECT_GE(prob, 0.0) << row.label;
        EXPECT_LE(prob, 1.0) << row.label;
        EXPECT_LE(std::fabs(prob - reference_value), bound)
            << row.label << ": " << prob << " vs " << reference_value << ", bound " << bound;
        if (row.fault == 0) {
            EXPECT_LE(bound, row.eps) << row.label;
        }
    }
}

} // namespace
