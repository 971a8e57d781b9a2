// The normal probabilities of the separation-of-variables method, through one-variable
// rectangles (which the method evaluates without integration, as Phi(b) - Phi(a) or, for
// a rectangle above 0, through upper tail areas): lower tails (-inf, x) and upper tails
// (x, inf) to a few units in the last place relative, from below the tabulated range to
// near underflow, and the upper part of the line to 1e-16 absolute. The references are
// the C library's long double erfc, independent of the method's own Phi.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "mvn/sov.h"

namespace mvn = velmor::engine::mvn;

namespace {

const double kInf = INFINITY;

// Phi(x) in long double, from erfcl.
long double reference_cdf(long double x) { return 0.5L * std::erfc(-x / std::sqrt(2.0L)); }

struct TailRow {
  double x;  // the lower tail (-inf, x) and, mirrored, the upper tail (-x, inf)
};

// Across the switch at |x| = 1.75, within the table's nodes and between them, and to
// P ~ 1e-299 (relative tolerance 4e-15: a few units in the last place of each tail).
const TailRow kTailRows[] = {{-0.3},  {-1.0},    {-1.7499}, {-1.75},  {-1.7501}, {-1.78125},
                             {-2.0},  {-2.3456}, {-3.0},    {-4.1},   {-6.114069}, {-8.0},
                             {-10.3}, {-15.97},  {-20.0},   {-26.03}, {-31.4964}, {-37.0}};

double one_variable(double lower, double upper)
{
  const double variance = 1;
  const mvn::SovResult r = mvn::sov_probability(1, &lower, &upper, &variance);
  return r.status == mvn::SovStatus::kOk ? r.value : NAN;
}

TEST(MvnSovNormal, TailsToAFewUnitsInTheLastPlace)
{
  for (const TailRow& row : kTailRows) {
    const double reference = static_cast<double>(reference_cdf(row.x));
    const double lower_tail = one_variable(-kInf, row.x);
    const double upper_tail = one_variable(-row.x, kInf);
    EXPECT_NEAR(lower_tail, reference, 4e-15 * reference) << "lower tail (-inf, " << row.x << ")";
    EXPECT_NEAR(upper_tail, reference, 4e-15 * reference) << "upper tail (" << -row.x << ", inf)";
  }
}

TEST(MvnSovNormal, UpperPartOfTheLineToAbsoluteAccuracy)
{
  const double points[] = {0.5, 1.7499, 1.75, 1.8, 2.5, 4.0, 7.9, 8.3, 20.0, 38.4, 38.6};
  for (double x : points) {
    const double reference = static_cast<double>(reference_cdf(x));
    EXPECT_NEAR(one_variable(-kInf, x), reference, 2e-16) << "(-inf, " << x << ")";
  }
}

}  // namespace
