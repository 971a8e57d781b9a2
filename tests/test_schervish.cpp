// Schervish-type rectangle probabilities with error bound: against closed forms (orthants,
// independence, block-diagonal products), against 20-digit quadratures of factor-model
// probabilities (one or two common factors, so the rectangle probability is a one- or
// two-dimensional integral of products of normal distribution functions), and against
// long-double quadratures in the test itself for strongly dependent pairs, nearly
// singular matrices and AR(1) chains. The central check is that the true value lies
// within the returned bound; rows also cover the probability's range and input that is
// not a finite number.
#include "velmor.h"

#include "schervish_reference.h"
#include "../src/schervish/hermite.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <thread>
#include <vector>

namespace {

constexpr double pi = 3.14159265358979323846;
// This NaN feeds the rows of NonFiniteInputIsAFault, for eps, limits and correlations alike.
constexpr double nan_value = std::numeric_limits<double>::quiet_NaN();
// It is added to a tolerance where the reference is exact to double precision but the result rests
// on alnorm or bivnor. Some two-variable checks use it alone, since bivnor's own error is then the
// only difference expected.
constexpr double tail_accuracy = 2e-9;  // alnorm and bivnor: about 1e-9 each

// Using erfc of the negated argument keeps relative accuracy in the lower tail: a very negative x
// gives a small value directly instead of the difference of two numbers near 1.
double normal_cdf(double x) { return 0.5 * std::erfc(-x / std::sqrt(2.0)); }

// The start value -7 can be neither a probability nor a positive bound, nor is it one of the
// faults expected here. A field that still holds -7 after a call was therefore never written, and
// the fault tests rely on that.
struct Result {
    double prob = -7, bound = -7;
    int fault = -7;
};

// Code 0 means [lower, +inf), code 1 means (-inf, upper] and code 2 means [lower, upper]; the
// limit a code ignores may hold anything. corr holds the n(n-1)/2 correlations below the diagonal
// in the order r21, r31, r32, r41 and so on. The size of codes sets n, and the other vectors must
// be long enough for it because only raw pointers are passed on.
struct Problem {
    std::vector<double> lower, upper, corr;
    std::vector<int> codes;
    int n() const { return static_cast<int>(codes.size()); }
};

// Each call starts from a fresh Result, so leftovers of an earlier call can't be taken for output.
Result run(const Problem &p, double eps)
{
    Result r;
    // The upper limits go before the lower ones, the reverse of their order in Problem. Swapping
    // them would turn ordinary rectangles into crossed limits.
    mulnor(p.upper.data(), p.lower.data(), p.corr.data(), eps, p.n(), p.codes.data(), &r.prob, &r.bound,
           &r.fault);
    return r;
}

Result run_pointer_style(const Problem &p, double eps)
{
    Result r;
    // mvnscher takes n and eps by address, so n needs a named variable; p.n() alone is a
    // temporary.
    const int n = p.n();
    mvnscher(p.upper.data(), p.lower.data(), p.corr.data(), &eps, &n, p.codes.data(), &r.prob, &r.bound,
             &r.fault);
    return r;
}

// Correlations r(i,j) = sum_f L_f(i) L_f(j) below the diagonal, packed row by row.
std::vector<double> factor_correlations(const std::vector<double> &first, const std::vector<double> &second)
{
    // With first = {0.5, 0.4, 0.2} and no second factor the result is 0.2, 0.1, 0.08, that is r21,
    // r31, r32. The unit diagonal is implied: each variable's own independent part makes up the
    // variance the factors leave. A non-empty second must be as long as first.
    std::vector<double> corr;
    for (size_t i = 1; i < first.size(); i++)
        for (size_t j = 0; j < i; j++)
            corr.push_back(first[i] * first[j] + (second.empty() ? 0.0 : second[i] * second[j]));
    return corr;
}

// For n = 1 this is an empty vector, which is what a one-variable problem needs; n = 5 gives ten
// entries.
std::vector<double> equicorrelated(int n, double rho) { return std::vector<double>(n * (n - 1) / 2, rho); }

// ---- The true value lies within the returned bound ------------------------------------

struct BoundRow {
    int n;
    // An empty loading2 means a single factor. The squared loadings of a variable must sum to less
    // than 1, which leaves it some variance of its own and keeps the correlation matrix positive
    // definite.
    std::vector<double> loading1, loading2;  // one or two common factors
    std::vector<int> codes;
    // Limits that a row's codes ignore are entered as 0.0, so a zero here is a real limit only if
    // the code uses that side.
    std::vector<double> lower, upper;
    double reference;
    double finest_eps;  // eps runs 1e-3, 1e-4, ... down to this
};

// The rows' checks are absolute, not relative. The reference 9.5015759e-7 of one n = 7 row is
// smaller than even the finest eps of 1e-6, so that row tests the size of the error and not the
// leading digits of the result.
const BoundRow bound_table[] = {
    {3, {-0.01, -0.56, 0.03}, {},
     {1, 2, 2}, {0.0, -0.85, -1.51}, {-1.04, 1.31, 0.6}, 0.069610242380114069774, 1e-6},
    {3, {0.19, -0.61, -0.04}, {},
     {2, 0, 0}, {-0.71, 0.34, 1.3}, {-0.19, 0.0, 0.0}, 0.0072662187002500385572, 1e-6},
    {3, {0.42, 0.57, 0.28}, {},
     {2, 1, 2}, {0.67, 0.0, 0.86}, {2.84, -0.7, 3.12}, 0.0065805227757558678871, 1e-6},
    {3, {-0.77, -0.85, 0.48}, {},
     {0, 0, 2}, {-1.17, -1.14, -1.76}, {0.0, 0.0, 0.7}, 0.61488766343589537695, 1e-6},
    {4, {-0.05, 0.83, 0.36, -0.21}, {},
     {0, 2, 1, 2}, {0.16, -1.79, 0.0, 0.74}, {0.0, -1.13, -1.35, 3.08}, 0.0022768763758037526038, 1e-6},
    {4, {0.01, -0.36, 0.04, 0.88}, {},
     {2, 2, 2, 2}, {-0.6, -1.88, -0.49, -0.52}, {1.29, 0.52, 1.4, 0.77}, 0.12634009457223125995, 1e-6},
    {4, {-0.19, -0.64, -0.22, -0.09}, {},
     {0, 0, 2, 0}, {-0.23, 0.48, -0.87, 1.44}, {0.0, 0.0, -0.12, 0.0}, 0.0040410541473395600086, 1e-6},
    {4, {0.6, 0.55, -0.33, -0.41}, {},
     {0, 2, 0, 0}, {-0.8, -0.82, -0.75, -0.48}, {0.0, 0.22, 0.0, 0.0}, 0.15939558122049034191, 1e-6},
    {4, {-0.25, -0.49, 0.21, -0.6}, {0.04, -0.16, -0.53, 0.01},
     {0, 0, 1, 1}, {-1.29, -1.23, 0.0, 0.0}, {0.0, 0.0, -0.23, 0.98}, 0.26348680918013615, 1e-6},
    {5, {-0.41, 0.51, 0.72, 0.33, -0.07}, {},
     {0, 1, 2, 2, 1}, {0.57, 0.0, -0.71, -0.78, 0.0}, {0.0, 1.18, 1.39, 0.06, -1.12}, 0.0064078465779352229534, 1e-6},
    {5, {0.51, -0.75, -0.33, -0.13, 0.75}, {},
     {0, 0, 2, 2, 0}, {-0.88, -0.14, -1.27, -0.5, 0.23}, {0.0, 0.0, -0.54, 0.99, 0.0}, 0.012519903975831956139, 1e-6},
    {5, {0.53, 0.15, -0.24, 0.55, -0.11}, {},
     {2, 0, 1, 2, 1}, {-1.74, -1.31, 0.0, -1.06, 0.0}, {-0.54, 0.0, -0.53, 1.22, -1.1}, 0.0056352396992492620737, 1e-6},
    {5, {-0.7, -0.26, -0.54, -0.9, 0.66}, {},
     {2, 0, 2, 0, 2}, {0.0, 0.21, 0.8, -1.03, -1.23}, {1.38, 0.0, 3.09, 0.0, 0.08}, 0.030161084459511890989, 1e-6},
    {5, {-0.53, -0.39, 0.18, 0.63, 0.11}, {-0.12, 0.57, -0.54, 0.43, -0.25},
     {0, 2, 0, 2, 1}, {0.18, 0.05, 0.21, -1.44, 0.0}, {0.0, 0.76, 0.0, -0.75, 0.64}, 0.0069197249214649149, 1e-6},
    {6, {-0.19, -0.09, 0.84, -0.22, 0.89, 0.51}, {},
     {2, 2, 0, 1, 1, 1}, {0.99, 0.2, 1.0, 0.0, 0.0, 0.0}, {2.95, 1.57, 0.0, -1.11, -0.03, 1.49}, 0.000057141153852793286971, 1e-5},
    {6, {0.82, -0.04, 0.89, 0.14, -0.79, -0.34}, {},
     {1, 0, 1, 1, 1, 1}, {0.0, 0.46, 0.0, 0.0, 0.0, 0.0}, {-0.53, 0.0, 1.11, -1.25, -0.26, 1.17}, 0.00099128515018504853099, 1e-4},
    {6, {-0.03, 0.39, -0.43, -0.17, -0.34, 0.04}, {},
     {2, 1, 2, 2, 2, 0}, {-0.54, 0.0, -0.3, 0.21, 0.15, 0.76}, {1.66, 0.24, 2.14, 1.1, 1.2, 0.0}, 0.005770228857505867748, 1e-6},
    {6, {0.27, 0.09, -0.12, -0.83, -0.3, -0.23}, {},
     {2, 0, 0, 2, 1, 1}, {-1.92, -0.85, 1.46, -0.4, 0.0, 0.0}, {-0.83, 0.0, 0.0, 1.19, 0.08, -0.07}, 0.001301502592422315212, 1e-6},
    {7, {0.49, -0.39, -0.49, 0.54, 0.19, 0.5, 0.14}, {},
     {2, 1, 1, 2, 2, 0, 2}, {-0.89, 0.0, 0.0, 0.42, -0.4, 1.0, -0.18}, {1.12, 0.19, -0.55, 1.27, 1.77, 0.0, 1.15}, 0.0035428442417727037445, 1e-5},
    {7, {0.37, -0.02, -0.71, -0.28, 0.44, -0.74, 0.72}, {},
     {1, 2, 0, 2, 0, 0, 1}, {0.0, -1.97, 1.3, -1.77, -0.37, 0.15, 0.0}, {0.52, 0.08, 0.0, -0.26, 0.0, 0.0, 0.64}, 0.003159017890130113846, 1e-3},
    {7, {0.6, -0.46, -0.04, -0.16, -0.51, 0.18, -0.82}, {},
     {1, 0, 1, 1, 2, 1, 1}, {0.0, 1.28, 0.0, 0.0, 0.87, 0.0, 0.0}, {-0.2, 0.0, -0.01, 0.12, 1.62, -1.05, -0.63}, 0.000010589558764955436882, 1e-4},
    {7, {0.68, -0.62, 0.25, -0.51, -0.87, 0.21, 0.75}, {},
     {1, 2, 2, 1, 2, 1, 1}, {0.0, 0.83, -0.56, 0.0, -1.17, 0.0, 0.0}, {0.64, 1.82, 1.02, -0.08, 1.23, -0.64, -0.59}, 0.0021172940152839820493, 1e-4},
    {7, {-0.32, -0.63, 0.27, -0.77, 0.06, -0.24, -0.8}, {},
     {2, 2, 2, 2, 2, 2, 2}, {-0.23, -1.41, -0.42, -1.33, -1.27, -0.44, 0.57}, {0.13, -1.0, 0.19, -0.56, -0.68, 0.06, 1.36}, 9.5015759015704664e-7, 1e-6},
    {7, {-0.82, 0.65, -0.38, -0.64, -0.69, -0.34, 0.57}, {},
     {2, 2, 2, 2, 2, 2, 2}, {-1.05, -0.05, 0.1, -0.57, -0.13, -1.34, -1.35}, {-0.65, 0.59, 0.61, -0.11, 0.46, -0.81, -0.9}, 2.1283503228915058e-6, 1e-6},
    {7, {0.53, 0.36, -0.46, 0.13, 0.05, 0.68, 0.41}, {},
     {2, 2, 2, 2, 2, 2, 2}, {-0.78, 0.95, -1.2, -0.45, 0.39, -1.12, -0.28}, {-0.46, 1.58, -0.52, 0.14, 1.13, -0.66, 0.37}, 2.536367836988475e-6, 1e-6},
};

// Both ends of the range are included. The function must return void, because a failing ASSERT
// leaves it by a plain return and so skips the rows that follow.
void check_bounds(int smallest_n, int largest_n)
{
    for (const BoundRow &row : bound_table) {
        if (row.n < smallest_n || row.n > largest_n)
            continue;
        const Problem p{row.lower, row.upper, factor_correlations(row.loading1, row.loading2), row.codes};
        // Repeated division by 10 can land a hair below finest_eps, and the factor 0.99 still lets
        // that last step run. It can't admit one step more, since the next eps is ten times
        // smaller.
        for (double eps = 1e-3; eps >= row.finest_eps * 0.99; eps /= 10) {
            const Result r = run(p, eps);
            // After a fault prob may still be -7, so the comparisons below would mean nothing;
            // hence ASSERT and not EXPECT.
            ASSERT_EQ(r.fault, 0) << "n = " << row.n << ", eps = " << eps;
            // The bound has to meet the requested eps; the relative 1e-12 only allows for rounding
            // where the two are practically equal.
            EXPECT_LE(r.bound, eps * (1 + 1e-12)) << "n = " << row.n << ", eps = " << eps;
            // The tolerance is the returned bound and not eps. An error of 5e-5 with a bound of
            // 2e-5 fails even when eps is 1e-3.
            EXPECT_LE(std::fabs(r.prob - row.reference), r.bound)
                << "n = " << row.n << ", eps = " << eps << ": " << r.prob << " vs " << row.reference
                << ", bound " << r.bound;
        }
    }
}

TEST(Mulnor, TrueValueWithinBoundThreeToFive) { check_bounds(3, 5); }
TEST(Mulnor, TrueValueWithinBoundSix) { check_bounds(6, 6); }
TEST(Mulnor, TrueValueWithinBoundSeven) { check_bounds(7, 7); }

// ---- Closed forms -----------------------------------------------------------------------

TEST(Mulnor, EquicorrelatedOrthants)
{
    // P(X_i <= 0, i = 1..n) with all correlations 1/2 is 1/(n+1).
    const double finest[] = {0, 0, 0, 1e-6, 1e-6, 1e-6, 1e-5, 1e-4};
    // The array finest is indexed by n itself, so its first three entries are fillers that this
    // loop doesn't read.
    for (int n = 3; n <= 7; n++) {
        // Code 1 for every variable makes the lower limits irrelevant; the zeros only fill the
        // vector.
        const Problem p{std::vector<double>(n, 0.0), std::vector<double>(n, 0.0), equicorrelated(n, 0.5),
                        std::vector<int>(n, 1)};
        // Steps of 100 give eps = 1e-3 and 1e-5 for n up to 6, and 1e-3 alone for n = 7.
        for (double eps = 1e-3; eps >= finest[n] * 0.99; eps /= 100) {
            const Result r = run(p, eps);
            ASSERT_EQ(r.fault, 0) << "n = " << n << ", eps = " << eps;
            // With correlation 1/2 one can write X_i = (Z_i - Z_0)/sqrt(2) for independent
            // standard normal Z. All X_i are at most 0 exactly when Z_0 is the largest of n + 1
            // equally likely candidates, hence 1/(n+1), for example 1/4 at n = 3.
            EXPECT_LE(std::fabs(r.prob - 1.0 / (n + 1)), r.bound)
                << "n = " << n << ", eps = " << eps << ": " << r.prob << ", bound " << r.bound;
        }
    }
}

TEST(Mulnor, TrivariateOrthants)
{
    // 1/8 + (asin r12 + asin r13 + asin r23)/(4 pi), for lower (codes 1) and upper (codes 0)
    // orthants at 0 alike.
    struct Row {
        double r12, r13, r23, reference;
    };
    // The last row is close to singular, as three equal correlations must stay above -1/2. Its
    // value checks by hand: asin(-0.45) is about -0.4668, three of them over 4 pi give -0.1114,
    // and 0.125 - 0.1114 is about 0.0136.
    const Row table[] = {{0.3, -0.4, 0.5, 0.15816586756322258213},
                         {-0.6, -0.2, 0.7, 0.11947242683631415572},
                         {0.8, 0.1, -0.25, 0.18665522311874006347},
                         {-0.45, -0.45, -0.45, 0.013567983539987470535}};
    for (const Row &row : table) {
        // The density is unchanged when all signs are flipped, so both orthants at 0 share one
        // reference. Both limit vectors are zero, so the same problem serves either code.
        for (int code = 0; code <= 1; code++) {
            const Problem p{{0, 0, 0}, {0, 0, 0}, {row.r12, row.r13, row.r23}, {code, code, code}};
            for (double eps : {1e-3, 1e-5, 1e-6}) {
                const Result r = run(p, eps);
                ASSERT_EQ(r.fault, 0);
                EXPECT_LE(std::fabs(r.prob - row.reference), r.bound)
                    << row.r12 << ", " << row.r13 << ", " << row.r23 << ", code " << code << ", eps " << eps
                    << ": " << r.prob << " vs " << row.reference << ", bound " << r.bound;
            }
        }
    }
}

TEST(Mulnor, IndependenceGivesProducts)
{
    // The fourth variable has code 1, so its lower limit -2.0 is ignored and its factor is the
    // normal distribution function at 0, which is 0.5. The zero lower limit of the fifth variable,
    // with code 2, is a real limit.
    const std::vector<double> lower = {-0.5, 0.3, -1.2, -2.0, 0.0, -0.7, 1.1};
    const std::vector<double> upper = {1.0, 0.0, 0.4, 0.0, 2.5, -0.1, 0.0};
    const std::vector<int> codes = {2, 0, 2, 1, 2, 2, 0};
    // Each n takes the first n variables, so this test also covers n = 1 and 2, which the
    // factor-model tables leave out.
    for (int n = 1; n <= 7; n++) {
        double reference = 1;
        for (int i = 0; i < n; i++) {
            // An open side contributes the limiting value of the distribution function, 1 above
            // and 0 below, whatever number is stored for it.
            const double hi = codes[i] == 0 ? 1.0 : normal_cdf(upper[i]);
            const double lo = codes[i] == 1 ? 0.0 : normal_cdf(lower[i]);
            reference *= hi - lo;
        }
        const Problem p{std::vector<double>(lower.begin(), lower.begin() + n),
                        std::vector<double>(upper.begin(), upper.begin() + n), equicorrelated(n, 0.0),
                        std::vector<int>(codes.begin(), codes.begin() + n)};
        for (double eps : {1e-3, 1e-6}) {
            const Result r = run(p, eps);
            ASSERT_EQ(r.fault, 0) << "n = " << n;
            EXPECT_LE(std::fabs(r.prob - reference), r.bound + tail_accuracy)
                << "n = " << n << ", eps = " << eps << ": " << r.prob << " vs " << reference;
        }
    }
}

TEST(Mulnor, BlockDiagonalGivesProducts)
{
    // Orthants at 0 with blocks {1, 4} and {2, 3}; blocks {1, 2, 3} and {4, 5}; and
    // variables 1 and 3 dependent, 2 on its own: products of the closed forms
    // 1/4 + asin(r)/(2 pi) and 1/8 + (asin r12 + asin r13 + asin r23)/(4 pi). The rows
    // with variable 1 strongly tied to an outer variable that the next inner one does
    // not see (0.9 and beyond) are where a bound built from the next inner variable's
    // coefficients alone fell short of the error.
    struct BlockRow {
        int n;
        // Packed row by row, {0, 0, -0.5, 0.95, 0, 0} reads r21 = 0, r31 = 0, r32 = -0.5, r41 =
        // 0.95, r42 = 0, r43 = 0, so variables 1 and 4 form one block and 2 and 3 the other.
        std::vector<double> corr;
        double reference;
    };
    // The row with -0.5 and 0.5 shows the arithmetic: asin(0.5)/(2 pi) is 1/12, so the blocks give
    // 1/4 - 1/12 = 1/6 and 1/4 + 1/12 = 1/3, with product 1/18. The last two rows share a
    // reference because only the position of the 0.999 pair differs: variables 1 and 3 in one, 2
    // and 3 in the other.
    const BlockRow blocks[] = {
        {4, {0, 0, -0.5, 0.95, 0, 0}, 0.074909781324645007096},
        {4, {0, 0, 0.3, -0.99, 0, 0}, 0.0067240720038473940972},
        {5, {0.4, -0.3, 0.2, 0, 0, 0, 0, 0, 0, 0.6}, 0.052694831668673142742},
        {4, {0, 0, -0.5, 0.5, 0, 0}, 0.055555555555555555556},
        {3, {0, 0.5, 0}, 0.16666666666666666667},
        {3, {0, 0.9, 0}, 0.21410842671782343637},
        {3, {0, 0.99, 0}, 0.23873664658889696902},
        {3, {0, 0.999, 0}, 0.24644089064844008465},
        {3, {0, 0, 0.999}, 0.24644089064844008465},
    };
    for (size_t k = 0; k < std::size(blocks); k++) {
        const BlockRow &row = blocks[k];
        const Problem p{std::vector<double>(row.n, 0.0), std::vector<double>(row.n, 0.0), row.corr,
                        std::vector<int>(row.n, 1)};
        for (double eps : {1e-3, 1e-5, 1e-6}) {
            const Result r = run(p, eps);
            ASSERT_EQ(r.fault, 0) << "row " << k;
            EXPECT_LE(std::fabs(r.prob - row.reference), r.bound)
                << "row " << k << ", n = " << row.n << ", eps " << eps << ": " << r.prob << " vs "
                << row.reference << ", bound " << r.bound;
        }
    }

    // A general rectangle: the five-variable probability against the product of the
    // three- and two-variable ones, within the sum of their bounds.
    const Problem whole{{-0.4, 0.2, -1.0, -0.6, 0.1}, {1.3, 0.0, 0.8, 0.9, 0.0}, {0.5, -0.2, 0.3, 0, 0, 0, 0, 0, 0, -0.4},
                        {2, 0, 2, 2, 0}};
    // Row-by-row packing puts the correlations of the first three variables first, so this
    // problem's corr is the head of the five-variable one. The last entry there, r54 = -0.4, is
    // the single correlation of the second block, and the six zeros between make the blocks
    // independent.
    const Problem first{{-0.4, 0.2, -1.0}, {1.3, 0.0, 0.8}, {0.5, -0.2, 0.3}, {2, 0, 2}};
    const Problem second{{-0.6, 0.1}, {0.9, 0.0}, {-0.4}, {2, 0}};
    const Result r5 = run(whole, 1e-6), r3 = run(first, 1e-6), r2 = run(second, 1e-6);
    ASSERT_EQ(r5.fault + r3.fault + r2.fault, 0);
    // Adding the bounds is enough for a product: |ab - a'b'| is at most |a - a'| b + a' |b - b'|,
    // and neither probability exceeds 1. The r5 bound covers the left side.
    EXPECT_LE(std::fabs(r5.prob - r3.prob * r2.prob), r5.bound + r3.bound + r2.bound + tail_accuracy)
        << r5.prob << " vs " << r3.prob << " * " << r2.prob;
}

// ---- Strongly dependent pairs apart in the order, nearly singular matrices ---------------

// Rows whose variables are independent given a common factor per group, so the reference
// is a product of one-dimensional integrals (reference::factor_probability).
struct FactorRow {
    const char *label;
    // The model lists a group number per variable, then a loading per variable. Two variables of
    // one group correlate by the product of their loadings, so root_95 and -root_95 give -0.95;
    // variables of different groups are independent. Group 0 goes with loading 0 here and marks a
    // variable on its own.
    reference::FactorModel model;
    std::vector<int> codes;
    std::vector<double> lower, upper;
    double finest_eps;  // eps runs 1e-3, 1e-4, ... down to this
};

// factor_reference compares this count with its double; the chain test takes the doubled count
// directly.
constexpr int reference_panels = 3000;

// The reference of a row, confirmed by the same integral on twice the panels.
double factor_reference(const FactorRow &row)
{
    const long double coarse =
        reference::factor_probability(row.model, row.codes, row.lower, row.upper, reference_panels);
    const long double fine =
        reference::factor_probability(row.model, row.codes, row.lower, row.upper, 2 * reference_panels);
    // Agreement to 1e-15 after doubling the panels shows that the quadrature has converged, so its
    // error can't be blamed when a bound check fails. It must be EXPECT, since ASSERT doesn't
    // compile in a function that returns a value.
    EXPECT_NEAR(static_cast<double>(coarse), static_cast<double>(fine), 1e-15) << row.label;
    return static_cast<double>(fine);
}

// These must stay above strong_pair_table. Variables at namespace scope that are initialized at
// run time are set up in the order of their definition, and the table copies these values into its
// vectors.
const double root_999 = std::sqrt(0.999), root_99 = std::sqrt(0.99), root_95 = std::sqrt(0.95),
             root_9 = std::sqrt(0.9), root_5 = std::sqrt(0.5);

const FactorRow strong_pair_table[] = {
    // The orthant (-inf, 0]^3 with r31 = 0.999 and 0.9, r21 = r32 = 0.
    {"n3 orthant r31 0.999", {{1, 0, 1}, {root_999, 0, root_999}}, {1, 1, 1}, {0, 0, 0}, {0, 0, 0}, 1e-6},
    {"n3 orthant r31 0.9", {{1, 0, 1}, {root_9, 0, root_9}}, {1, 1, 1}, {0, 0, 0}, {0, 0, 0}, 1e-6},
    {"n3 rectangle r31 -0.95", {{1, 0, 1}, {root_95, 0, -root_95}}, {2, 0, 2}, {-0.5, 0.3, -1.0}, {1.2, 0, 0.4}, 1e-6},
    {"n3 nearly singular", {{1, 1, 1}, {0.999, 0.99, 0.995}}, {2, 2, 1}, {-0.8, -1.5, 0}, {1.1, 0.6, 0.3}, 1e-6},
    {"n4 r41 0.95, r32 -0.5", {{1, 2, 2, 1}, {root_95, root_5, -root_5, root_95}}, {2, 1, 0, 2},
     {-1.0, 0, -0.4, -0.7}, {0.6, 0.9, 0, 1.5}, 1e-6},
    {"n4 r42 -0.99", {{0, 1, 0, 1}, {0, root_99, 0, -root_99}}, {1, 2, 2, 0}, {0, -0.3, -1.2, -0.5}, {0.4, 1.4, 0.7, 0},
     1e-6},
    {"n4 nearly singular", {{1, 1, 1, 1}, {0.998, 0.3, 0.5, 0.997}}, {1, 1, 1, 1}, {0, 0, 0, 0}, {0.2, -0.1, 0.5, 0.1},
     1e-6},
    {"n5 r51 0.98, second factor", {{1, 2, 2, 2, 1}, {0.99, 0.5, -0.4, 0.6, 0.99}}, {2, 0, 2, 1, 2},
     {-0.9, 0.1, -1.0, 0, -1.2}, {0.5, 0, 0.8, 0.6, 0.3}, 1e-6},
    {"n5 r52 -0.95", {{1, 1, 1, 1, 1}, {0.3, 0.975, 0.2, -0.4, -0.975}}, {1, 2, 0, 2, 2}, {0, -0.6, 0.2, -1.1, -0.4},
     {0.7, 0.8, 0, 0.2, 1.0}, 1e-6},
    {"n5 r41 0.99", {{1, 0, 0, 1, 0}, {root_99, 0, 0, root_99, 0}}, {2, 1, 2, 2, 0}, {-0.7, 0, -0.2, -0.5, 0.1},
     {0.4, 0.3, 0.9, 0.6, 0}, 1e-6},
    {"n6 r41 0.995", {{1, 0, 0, 1, 0, 0}, {std::sqrt(0.995), 0, 0, std::sqrt(0.995), 0, 0}}, {2, 2, 2, 2, 2, 2},
     {-0.6, -0.2, 0.1, -0.4, -1.0, 0.3}, {0.3, 0.5, 0.8, 0.5, -0.3, 0.9}, 1e-6},
    {"n6 nearly singular", {{1, 1, 1, 1, 1, 1}, {0.99, 0.95, 0.97, 0.995, 0.96, 0.98}}, {2, 2, 2, 2, 2, 2},
     {-0.2, -0.5, -0.1, -0.3, -0.4, 0.0}, {0.5, 0.2, 0.6, 0.4, 0.3, 0.6}, 1e-5},
    {"n7 r71 0.95", {{1, 0, 0, 0, 0, 0, 1}, {root_95, 0, 0, 0, 0, 0, root_95}}, {2, 2, 2, 2, 2, 2, 2},
     {-0.5, -0.3, 0.0, -0.6, 0.2, -0.1, -0.4}, {0.2, 0.3, 0.6, 0.0, 0.8, 0.5, 0.3}, 1e-5},
    {"n7 r51 -0.99", {{1, 0, 0, 0, 1, 0, 0}, {root_99, 0, 0, 0, -root_99, 0, 0}}, {2, 2, 2, 2, 2, 2, 2},
     {-0.4, -0.3, 0.0, -0.6, -0.2, -0.1, -0.4}, {0.3, 0.3, 0.6, 0.0, 0.5, 0.5, 0.3}, 1e-5},
    {"n7 r63 -0.9, second factor", {{2, 2, 1, 2, 0, 1, 2}, {0.5, 0.4, root_9, -0.3, 0, -root_9, 0.6}},
     {2, 2, 2, 2, 2, 2, 2}, {-0.3, -0.6, -0.2, 0.0, -0.5, -0.4, 0.1}, {0.4, 0.1, 0.5, 0.7, 0.2, 0.3, 0.8}, 1e-5},
};

TEST(Mulnor, BoundHoldsForStrongPairsApartAndNearlySingularMatrices)
{
    for (const FactorRow &row : strong_pair_table) {
        // The reference doesn't depend on eps, so the two quadratures run once per row and not
        // once per step of the inner loop.
        const double reference_value = factor_reference(row);
        // The correlations come from the same model as the reference, so the two can't drift apart
        // when a row is edited.
        const Problem p{row.lower, row.upper, reference::packed_correlations(row.model), row.codes};
        for (double eps = 1e-3; eps >= row.finest_eps * 0.99; eps /= 10) {
            const Result r = run(p, eps);
            ASSERT_EQ(r.fault, 0) << row.label << ", eps " << eps;
            EXPECT_LE(r.bound, eps * (1 + 1e-12)) << row.label << ", eps " << eps;
            EXPECT_LE(std::fabs(r.prob - reference_value), r.bound)
                << row.label << ", eps " << eps << ": " << r.prob << " vs " << reference_value << ", bound "
                << r.bound;
        }
    }
}

// ---- The probability lies in [0, 1] ------------------------------------------------------

TEST(Mulnor, ProbabilityLiesInTheUnitInterval)
{
    // Three-variable AR(1) chains with |rho| = 0.99 in permuted order (variable `middle`
    // is the chain's middle one, the others independent given it), on rectangles whose
    // probability is nearly 0, where the integration rules alone go below 0.
    struct ChainRow {
        const char *label;
        double rho;
        // The index counts from 0 while the labels count from 1: "middle 2" goes with the value 1.
        int middle;  // 0-based
        std::vector<int> codes;
        std::vector<double> lower, upper;
        double eps;
    };
    // The limits that a code ignores are not zeroed in these rows. In the first row, with codes
    // {1, 2, 1}, the lower limits -4.961 and -2.776 play no part.
    const ChainRow table[] = {
        {"rho -0.99, middle 2", -0.99, 1, {1, 2, 1}, {-4.961, -4.896, -2.776}, {-1.729, 0.893, 1.988}, 1e-4},
        {"rho 0.99, middle 2", 0.99, 1, {0, 1, 1}, {1.704, 1.427, -5.503}, {6.782, 4.973, 0.323}, 1e-3},
        {"rho -0.99, middle 2, fine", -0.99, 1, {2, 1, 1}, {-5.871, -4.382, -8.0}, {-2.162, -3.837, 8.0}, 1e-6},
        {"rho -0.99, middle 2 of order 3 2 1", -0.99, 1, {2, 1, 2}, {1.037, -6.079, -2.314}, {2.052, 0.760, -1.974},
         1e-3},
        {"rho 0.99, middle 1", 0.99, 0, {2, 0, 0}, {-3.383, -8.0, -0.645}, {-1.809, 8.0, 3.234}, 1e-4},
    };
    for (const ChainRow &row : table) {
        std::vector<double> corr(3);
        // Chain positions: the middle variable at 1, the others at 0 and 2.
        int position[3], next_end = 0;
        for (int i = 0; i < 3; i++) {
            // The first variable that is not the middle one gets position 0 and the second gets 2.
            // With middle = 0 the positions are 1, 0, 2, so r21 and r31 are rho and r32 is rho
            // squared; with middle = 1 they are 0, 1, 2 and r31 is the squared one.
            position[i] = i == row.middle ? 1 : next_end;
            if (i != row.middle)
                next_end = 2;
        }
        int k = 0;
        // Correlation in an AR(1) chain is rho to the power of the distance. The exponent is a
        // whole number, so a negative rho is fine: -0.99 gives -0.99 for neighbours and +0.9801
        // for the two ends.
        for (int i = 1; i < 3; i++)
            for (int j = 0; j < i; j++)
                corr[k++] = std::pow(row.rho, std::abs(position[i] - position[j]));
        const double reference_value = static_cast<double>(
            reference::chain_probability(row.middle, corr, row.codes, row.lower, row.upper, 2 * reference_panels));
        const Result r = run({row.lower, row.upper, corr, row.codes}, row.eps);
        ASSERT_EQ(r.fault, 0) << row.label;
        // The bound check alone would miss a negative result: with a true value near 0, -1e-5
        // still lies within a bound of 1e-4. The range therefore has a check of its own.
        EXPECT_GE(r.prob, 0.0) << row.label;
        EXPECT_LE(r.prob, 1.0) << row.label;
        EXPECT_LE(std::fabs(r.prob - reference_value), r.bound)
            << row.label << ": " << r.prob << " vs " << reference_value << ", bound " << r.bound;
    }
}

// ---- One and two variables --------------------------------------------------------------

TEST(Mulnor, OneVariable)
{
    const double eps = 1e-6;
    int quantile_fault = -1;
    // The quantile of 0.15 eps is negative, so z is positive, a little above 5 for this eps, and
    // pushed outwards by 1e-8. The expression has to match the library's to the last bit, because
    // z enters an exact comparison below.
    const double z = 1e-8 - gauinv(0.15 * eps, &quantile_fault);
    struct Row {
        double lower, upper;
        int code;
        double low_cut, high_cut;  // the limits after truncation at -z, z
    };
    // The two 99 entries sit on sides their codes ignore and must have no effect. The limits -9,
    // -20 and 20 are used but lie beyond the cut, so -z or z takes their place.
    const Row table[] = {{-0.3, 1.2, 2, -0.3, 1.2}, {-9.0, 0.5, 2, -z, 0.5}, {0.7, 99, 0, 0.7, z},
                         {99, -1.1, 1, -z, -1.1}, {-20, 20, 2, -z, z}};
    for (const Row &row : table) {
        const Problem p{{row.lower}, {row.upper}, {}, {row.code}};
        const Result r = run(p, eps);
        EXPECT_EQ(r.fault, 0);
        EXPECT_EQ(r.bound, eps);
        // Equality is exact, so the library must form the same difference of the same two alnorm
        // values; this pins the cut as well as the result.
        EXPECT_EQ(r.prob, alnorm(row.high_cut, 0) - alnorm(row.low_cut, 0)) << row.lower << ", " << row.upper;
        const double hi = row.code == 0 ? 1.0 : normal_cdf(row.upper);
        const double lo = row.code == 1 ? 0.0 : normal_cdf(row.lower);
        // The second check is against the uncut probability. Each cut removes at most about 0.15
        // eps, so both together stay well within eps.
        EXPECT_NEAR(r.prob, hi - lo, eps + tail_accuracy) << row.lower << ", " << row.upper;
    }
}

TEST(Mulnor, TwoVariables)
{
    const double r12 = 0.5;
    // Both (-inf, b]: one orthant on the negated upper limits.
    Result r = run({{0, 0}, {-0.3, -0.7}, {r12}, {1, 1}}, 1e-5);
    EXPECT_EQ(r.fault, 0);
    EXPECT_EQ(r.bound, 1e-5);
    // bivnor gives the probability that both variables exceed its arguments. Flipping all signs
    // keeps the correlation, so being below -0.3 and -0.7 is as likely as being above 0.3 and 0.7.
    EXPECT_EQ(r.prob, bivnor(0.3, 0.7, r12));
    EXPECT_NEAR(r.prob, 0.15685788355724024125, tail_accuracy);
    // Both [a, +inf): one orthant on the lower limits.
    r = run({{-0.3, 0.7}, {0, 0}, {r12}, {0, 0}}, 1e-5);
    EXPECT_EQ(r.prob, bivnor(-0.3, 0.7, r12));
    EXPECT_NEAR(r.prob, 0.20652377978573901112, tail_accuracy);
    // Two closed intervals: four orthants, the middle terms in this order.
    const double a1 = -0.4, b1 = 1.1, a2 = 0.2, b2 = 0.9;
    r = run({{a1, a2}, {b1, b2}, {r12}, {2, 2}}, 1e-5);
    // Each term is a lower orthant written with negated limits, so the sum is F(a1,a2) - F(a1,b2)
    // - F(b1,a2) + F(b1,b2). Floating-point addition is not associative, and the exact comparison
    // below holds only if the terms are added in this order.
    const double four = ((bivnor(-a1, -a2, r12) - bivnor(-a1, -b2, r12)) - bivnor(-b1, -a2, r12)) +
                        bivnor(-b1, -b2, r12);
    EXPECT_EQ(r.prob, four);
    // Mixed codes: P(X1 >= 0.3, X2 <= 0.7) = Q(0.3) - P(X1 > 0.3, X2 > 0.7), the open
    // lower side of X2 cut at -z.
    r = run({{0.3, 0}, {0, 0.7}, {r12}, {0, 1}}, 1e-5);
    // The numbers are 0.38209 - 0.15686 = 0.22523. The returned bound joins the tolerance because
    // cutting X2 at -z drops a little probability.
    EXPECT_NEAR(r.prob, 0.38208857781104736693 - 0.15685788355724024125, r.bound + tail_accuracy);
    // A correlation of exactly 1 is accepted: P(X <= min(b1, b2)).
    r = run({{0, 0}, {0.4, -0.2}, {1.0}, {1, 1}}, 1e-5);
    EXPECT_EQ(r.fault, 0);
    // With correlation 1 both variables are the same, so the smaller limit -0.2 decides. With
    // three variables a correlation of 1 is fault 4 instead, as FaultIndicators shows.
    EXPECT_NEAR(r.prob, normal_cdf(-0.2), tail_accuracy);
}

TEST(Mulnor, IntervalBeyondTheTruncationIsEmpty)
{
    for (int n = 1; n <= 7; n++) {
        Problem p{std::vector<double>(n, -1.0), std::vector<double>(n, 1.0), equicorrelated(n, 0.3),
                  std::vector<int>(n, 2)};
        // Code 0 makes the last interval [12, +inf). Its stored upper limit 1.0 is ignored, so the
        // limits don't count as crossed. At eps = 1e-4 the cut lies below 5 for every n here,
        // which leaves nothing of the interval.
        p.codes[n - 1] = 0;
        p.lower[n - 1] = 12;
        const Result r = run(p, 1e-4);
        EXPECT_EQ(r.fault, 0) << "n = " << n;
        // An empty interval is an ordinary result and not a fault: the probability is exactly 0
        // and the bound is eps itself.
        EXPECT_EQ(r.prob, 0.0) << "n = " << n;
        EXPECT_EQ(r.bound, 1e-4) << "n = " << n;
    }
}

// ---- Fault indicators -------------------------------------------------------------------

TEST(Mulnor, FaultIndicators)
{
    const Problem three{{-1, -1, -1}, {1, 1, 1}, {0.2, 0.3, 0.4}, {2, 2, 2}};
    Result r = run(three, 1e-8);  // eps <= 1e-8: nothing written
    EXPECT_EQ(r.fault, 2);
    EXPECT_EQ(r.prob, -7);
    EXPECT_EQ(r.bound, -7);
    // Just above the 1e-8 limit the call is accepted.
    r = run({{-1, -1}, {1, 1}, {0.2}, {2, 2}}, 1.1e-8);
    EXPECT_EQ(r.fault, 0);

    // n outside 1..7, also with eps = 0.
    const Problem eight{std::vector<double>(8, -1.0), std::vector<double>(8, 1.0), equicorrelated(8, 0.1),
                        std::vector<int>(8, 2)};
    // An eps of 0 alone would be fault 2, so getting 3 shows that n is judged first.
    r = run(eight, 0.0);
    EXPECT_EQ(r.fault, 3);
    EXPECT_EQ(r.prob, -7);
    EXPECT_EQ(r.bound, -7);
    Result zero;
    double eps = 1e-3;
    // This call bypasses run, which takes n from the size of codes; here n must be 0 while the
    // arrays stay valid.
    mulnor(three.upper.data(), three.lower.data(), three.corr.data(), eps, 0, three.codes.data(), &zero.prob,
           &zero.bound, &zero.fault);
    EXPECT_EQ(zero.fault, 3);

    // Lower above upper for variables 2 and 4: the largest is reported.
    const Problem crossed{{0, 1, 0, 2, 0}, {1, 0, 1, 1, 1}, equicorrelated(5, 0.2), {2, 2, 2, 2, 2}};
    r = run(crossed, 1e-3);
    // The fault is 100 plus the variable's number counted from 1, so variable 4 gives 104 and
    // hides variable 2.
    EXPECT_EQ(r.fault, 104);
    EXPECT_EQ(r.prob, -7);
    EXPECT_EQ(r.bound, -7);
    // Crossed limits that the codes ignore do not count.
    r = run({{0, 1}, {1, 0}, {0.2}, {2, 0}}, 1e-3);
    EXPECT_EQ(r.fault, 0);

    // eps so large that 0.15 eps/n has no quantile.
    r = run({{-1}, {1}, {}, {2}}, 10.0);
    EXPECT_EQ(r.fault, 1);
    // Faults 1 and 4 are found after the bound has been set to eps, whereas 2, 3 and 100 + i leave
    // it untouched. The probability is not written in any of these cases.
    EXPECT_EQ(r.bound, 10.0);
    EXPECT_EQ(r.prob, -7);

    // Two identical variables: not positive definite.
    r = run({{-1, -1, -1}, {1, 1, 1}, {1.0, 0.3, 0.3}, {2, 2, 2}}, 1e-3);
    EXPECT_EQ(r.fault, 4);
    EXPECT_EQ(r.bound, 1e-3);
    EXPECT_EQ(r.prob, -7);
    // n = 2 with a correlation beyond 1.
    r = run({{-1, -1}, {1, 1}, {1.0000001}, {2, 2}}, 1e-3);
    EXPECT_EQ(r.fault, 4);
    EXPECT_EQ(r.bound, 1e-3);
    EXPECT_EQ(r.prob, -7);
}

// Input that is not a finite number: eps (fault 2, nothing written), a limit that the
// code uses (fault 100 + i, nothing written; limits the code ignores do not count) and
// correlations (fault 4, the bound set to eps). None of them runs long.
TEST(Mulnor, NonFiniteInputIsAFault)
{
    constexpr double inf = std::numeric_limits<double>::infinity();
    const Problem three{{-1, -1, -1}, {1, 1, 1}, {0.2, 0.3, 0.4}, {2, 2, 2}};
    struct Row {
        const char *label;
        Problem problem;
        double eps;
        // A fault of 0 marks rows whose NaN sits where the code ignores it; these must give an
        // ordinary result.
        int fault;
    };
    // A NaN compares false with everything, so a plain test of lower > upper wouldn't notice it,
    // hence rows for either side and each code. In the last row [7, 9] lies beyond the cut and
    // would by itself give probability 0; fault 4 shows that the correlation is judged before the
    // empty interval.
    const Row table[] = {
        {"eps NaN", three, nan_value, 2},
        {"eps +inf", three, inf, 2},
        {"eps -inf", three, -inf, 2},
        {"eps NaN, n = 1", {{-1}, {1}, {}, {2}}, nan_value, 2},
        {"lower NaN, code 2", {{-1, nan_value, -1}, {1, 1, 1}, {0.2, 0.3, 0.4}, {2, 2, 2}}, 1e-3, 102},
        {"upper NaN, code 2", {{-1, -1, -1}, {1, 1, nan_value}, {0.2, 0.3, 0.4}, {2, 2, 2}}, 1e-3, 103},
        {"lower NaN, code 0", {{nan_value, -1, -1}, {0, 1, 1}, {0.2, 0.3, 0.4}, {0, 2, 2}}, 1e-3, 101},
        {"upper NaN, code 1", {{0, -1, -1}, {nan_value, 1, 1}, {0.2, 0.3, 0.4}, {1, 2, 2}}, 1e-3, 101},
        {"NaN limits of variables 2 and 3: the largest", {{-1, nan_value, nan_value}, {1, 1, 1}, {0.2, 0.3, 0.4}, {2, 2, 2}},
         1e-3, 103},
        {"NaN upper that code 0 ignores", {{-1, -1, 0.5}, {1, 1, nan_value}, {0.2, 0.3, 0.4}, {2, 2, 0}}, 1e-3, 0},
        {"NaN lower that code 1 ignores", {{nan_value, -1, -1}, {0.5, 1, 1}, {0.2, 0.3, 0.4}, {1, 2, 2}}, 1e-3, 0},
        {"NaN limit, n = 6", {std::vector<double>(6, -6.0), {0, 0, 0, nan_value, 0, 0}, equicorrelated(6, 0.3),
                              std::vector<int>(6, 2)}, 1e-6, 104},
        {"NaN limit, n = 1", {{nan_value}, {1}, {}, {2}}, 1e-3, 101},
        {"correlation NaN, n = 2", {{-1, -1}, {1, 1}, {nan_value}, {2, 2}}, 1e-3, 4},
        {"correlation NaN, n = 3", {{-1, -1, -1}, {1, 1, 1}, {0.2, nan_value, 0.4}, {2, 2, 2}}, 1e-3, 4},
        {"correlation NaN, n = 6", {std::vector<double>(6, -1.0), std::vector<double>(6, 1.0),
                                    {0.3, 0.3, 0.3, 0.3, 0.3, 0.3, 0.3, 0.3, 0.3, 0.3, 0.3, 0.3, 0.3, 0.3, nan_value},
                                    std::vector<int>(6, 2)}, 1e-6, 4},
        {"correlation +inf, n = 3", {{-1, -1, -1}, {1, 1, 1}, {inf, 0.3, 0.4}, {2, 2, 2}}, 1e-3, 4},
        {"correlation -inf, n = 2, empty interval", {{-1, 7}, {1, 9}, {-inf}, {2, 2}}, 1e-3, 4},
    };
    for (const Row &row : table) {
        const Result r = run(row.problem, row.eps);
        EXPECT_EQ(r.fault, row.fault) << row.label;
        if (row.fault == 0) {
            // Comparisons with NaN are false, so these three checks also fail if the ignored NaN
            // leaks into the probability or the bound.
            EXPECT_GE(r.prob, 0.0) << row.label;
            EXPECT_LE(r.prob, 1.0) << row.label;
            EXPECT_LE(r.bound, row.eps) << row.label;
            continue;
        }
        EXPECT_EQ(r.prob, -7) << row.label;  // never written
        // Only fault 4 sets the bound among the faults in this table; for the others it keeps its
        // start value.
        EXPECT_EQ(r.bound, row.fault == 4 ? row.eps : -7) << row.label;
    }
}

// ---- Entries, reentrancy, Hermite terms -----------------------------------------------

std::vector<Problem> assorted_problems()
{
    // There is one problem for each n from 1 to 6, so the bitwise comparisons cover the one- and
    // two-variable cases as well as the longer integrations. The last three repeat rows of
    // bound_table.
    std::vector<Problem> problems;
    problems.push_back({{-0.3}, {1.2}, {}, {2}});
    problems.push_back({{-0.4, 0.2}, {1.1, 0.9}, {0.5}, {2, 2}});
    problems.push_back({{0, 0, 0}, {0, 0, 0}, {0.3, -0.4, 0.5}, {1, 1, 1}});
    problems.push_back({{0.16, -1.79, 0.0, 0.74}, {0.0, -1.13, -1.35, 3.08},
                        factor_correlations({-0.05, 0.83, 0.36, -0.21}, {}), {0, 2, 1, 2}});
    problems.push_back({{0.57, 0.0, -0.71, -0.78, 0.0}, {0.0, 1.18, 1.39, 0.06, -1.12},
                        factor_correlations({-0.41, 0.51, 0.72, 0.33, -0.07}, {}), {0, 1, 2, 2, 1}});
    problems.push_back({{-0.54, 0.0, -0.3, 0.21, 0.15, 0.76}, {1.66, 0.24, 2.14, 1.1, 1.2, 0.0},
                        factor_correlations({-0.03, 0.39, -0.43, -0.17, -0.34, 0.04}, {}), {2, 1, 2, 2, 2, 0}});
    return problems;
}

bool same_bits(const Result &a, const Result &b)
{
    // The fields are compared one by one because the struct may have padding after fault, whose
    // bytes are unspecified. Comparing bytes is stricter than ==: it tells 0.0 from -0.0, and it
    // lets a NaN match an identical NaN.
    return std::memcmp(&a.prob, &b.prob, sizeof(double)) == 0 &&
           std::memcmp(&a.bound, &b.bound, sizeof(double)) == 0 && a.fault == b.fault;
}

TEST(Mvnscher, BitIdenticalToMulnor)
{
    for (const Problem &p : assorted_problems()) {
        for (double eps : {1e-3, 1e-5}) {
            const Result value = run(p, eps), pointer = run_pointer_style(p, eps);
            EXPECT_TRUE(same_bits(value, pointer)) << "n = " << p.n() << ": " << value.prob << " vs " << pointer.prob;
        }
    }
    // Faults pass through as well.
    const Problem crossed{{0, 1}, {1, 0}, {0.2}, {2, 2}};
    // Fault 102 is 100 plus variable 2, whose limits are crossed.
    EXPECT_EQ(run_pointer_style(crossed, 1e-3).fault, 102);
    EXPECT_EQ(run_pointer_style(crossed, 1e-9).fault, 2);
}

TEST(Mulnor, ConcurrentCallsGiveIdenticalResults)
{
    const std::vector<Problem> problems = assorted_problems();
    // The expected results are computed on this thread before any other starts, so they can't be
    // disturbed by concurrent calls.
    std::vector<Result> expected;
    for (const Problem &p : problems)
        expected.push_back(run(p, 1e-5));

    constexpr int thread_count = 6;
    // All inner vectors exist before the threads start, and each thread appends only to its own.
    // The outer vector is never resized meanwhile, so no lock is needed.
    std::vector<std::vector<Result>> results(thread_count);
    std::vector<std::thread> threads;
    for (int t = 0; t < thread_count; t++) {
        // t is captured by value because the loop changes it while the threads run; problems and
        // results outlive the threads, so references are fine.
        threads.emplace_back([&problems, &results, t] {
            // Each thread walks the problems in its own order, several times.
            for (int round = 0; round < 3; round++)
                for (size_t k = 0; k < problems.size(); k++) {
                    // Shifting the start by t makes the threads work on different problems at the
                    // same time: with six problems, thread 2 begins at problem 2 and reaches
                    // problem 1 at k = 5.
                    const size_t which = (k + t) % problems.size();
                    const Result r = run(problems[which], 1e-5);
                    // Only the last round is kept, so results[t] holds one entry per problem, in
                    // the thread's own order.
                    if (round == 2)
                        results[t].push_back(r);
                    else
                        (void)r;
                }
        });
    }
    // All threads must be joined before results is read, and before the vectors they refer to go
    // away.
    for (std::thread &th : threads)
        th.join();
    // The index formula repeats the one inside the thread, so entry k of thread t meets the result
    // of the same problem.
    for (int t = 0; t < thread_count; t++)
        for (size_t k = 0; k < problems.size(); k++)
            EXPECT_TRUE(same_bits(results[t][k], expected[(k + t) % problems.size()]))
                << "thread " << t << ", problem " << (k + t) % problems.size();
}

TEST(Hermite, TermsOfTheDensityDerivatives)
{
    // These values can be checked by hand with s = 1: at x = 1 the sixth polynomial is 1 - 15 + 45
    // - 15 = 16, and the fourth is 1 - 6 + 3 = -2, returned as 2. The last line shows the scale:
    // |0 - 1| divided by 2 squared is 0.25.
    EXPECT_EQ(f6(0, 1), 15.0);
    EXPECT_EQ(f6(1, 1), 16.0);
    EXPECT_EQ(f5(1, 1), 6.0);
    EXPECT_EQ(f4(1, 1), 2.0);
    EXPECT_EQ(f3(2, 1), 2.0);
    EXPECT_EQ(ff(0, 2), 0.25);
    // |He_k(x)| / s^k against the polynomials written out.
    const double xs[] = {-2.7, -0.9, 0.35, 1.6, 3.2};
    const double ss[] = {0.4, 1.0, 2.5};
    for (double x : xs) {
        for (double s : ss) {
            const double he2 = x * x - 1, he3 = x * x * x - 3 * x, he4 = std::pow(x, 4) - 6 * x * x + 3;
            const double he5 = std::pow(x, 5) - 10 * std::pow(x, 3) + 15 * x;
            const double he6 = std::pow(x, 6) - 15 * std::pow(x, 4) + 45 * x * x - 15;
            // The tolerance is absolute near a zero of the polynomial and relative for large
            // values. For x = 3.2 and s = 0.4 the sixth term is about 13018, which allows an error
            // near 1.3e-8.
            EXPECT_NEAR(ff(x, s), std::fabs(he2) / std::pow(s, 2), 1e-12 * (1 + ff(x, s))) << x << ", " << s;
            EXPECT_NEAR(f3(x, s), std::fabs(he3) / std::pow(s, 3), 1e-12 * (1 + f3(x, s))) << x << ", " << s;
            EXPECT_NEAR(f4(x, s), std::fabs(he4) / std::pow(s, 4), 1e-12 * (1 + f4(x, s))) << x << ", " << s;
            EXPECT_NEAR(f5(x, s), std::fabs(he5) / std::pow(s, 5), 1e-12 * (1 + f5(x, s))) << x << ", " << s;
            EXPECT_NEAR(f6(x, s), std::fabs(he6) / std::pow(s, 6), 1e-12 * (1 + f6(x, s))) << x << ", " << s;
        }
    }
}

TEST(Hermite, MeanBoundsCoverTheAbsoluteMeans)
{
    // E|He_j(Z)| by quadrature of |He_j(x)| phi(x) on [-12, 12], piecewise between the
    // zeros of He_j (found by bisection), against the closed form 2 sum |He_(j-1)| phi
    // over the zeros (30 digits), and the constants that scale the derivative bounds.
    using velmor::schervish::hermite_mean_bound;
    // The entry for j = 2 shows the closed form: He_2 has zeros at -1 and 1, |He_1| is 1 at both,
    // and 2 (1 + 1) times the density at 1, 0.24197, gives 0.96788.
    const double exact_means[] = {1.0, 0.79788456080286535588, 0.96788289807657339919, 1.5100130001304771326,
                                  2.8006003008298360043, 5.9100858213279782723, 13.815597047152718208};
    for (int j = 0; j <= 6; j++) {
        // The recurrence starts from He_0 = 1 and He_1 = x and takes j - 1 steps, so j = 1 returns
        // x without entering the loop. j = 0 needs its own return, as current already holds He_1.
        auto he = [j](long double x) {  // He_(k+1) = x He_k - k He_(k-1)
            long double previous = 1, current = x;
            if (j == 0)
                return previous;
            for (int k = 1; k < j; k++) {
                const long double next = x * current - k * previous;
                previous = current;
                current = next;
            }
            return current;
        };
        // The list becomes the piece boundaries in ascending order: -12, the zeros, then 12. At 12
        // the density is of the order of 1e-32, so what lies beyond doesn't matter.
        std::vector<long double> ends = {-12};
        constexpr long double grid = 0.01L;
        // The scan from -6 to 6 is wide enough, since the largest zero needed, that of He_6, is
        // about 3.32. A cell is kept only if the polynomial changes sign across it.
        for (long double x = -6; x < 6; x += grid) {
            long double lo = x, hi = x + grid;
            if (he(lo) == 0 || (he(lo) < 0) == (he(hi) < 0))
                continue;
            for (int iteration = 0; iteration < 80; iteration++) {
                // The midpoint replaces the end whose sign it shares, so the zero stays between lo
                // and hi. Eighty halvings shrink the cell of 0.01 to below 1e-26.
                const long double mid = (lo + hi) / 2;
                ((he(mid) < 0) == (he(lo) < 0) ? lo : hi) = mid;
            }
            ends.push_back((lo + hi) / 2);
        }
        ends.push_back(12);
        // He_j has j distinct real zeros, so with the two outer ends there must be j + 2 entries,
        // 8 for j = 6. A missed zero would stop the test here and not distort the integral.
        ASSERT_EQ(ends.size(), static_cast<size_t>(j + 2)) << "j = " << j;
        // |He_j| has a kink at each zero, where a quadrature rule loses accuracy. Between
        // neighbouring zeros it is smooth, so integrating piece by piece reaches the accuracy
        // asked for below.
        long double mean = 0;
        for (size_t k = 0; k + 1 < ends.size(); k++)
            mean += reference::integrate([&he](long double x) { return std::fabs(he(x)) * reference::normal_density(x); },
                                         ends[k], ends[k + 1], 200);
        // The tolerance is absolute. Near 13.8 neighbouring doubles are about 1.8e-15 apart, so
        // for j = 6 the two values must round to the same double.
        EXPECT_NEAR(static_cast<double>(mean), exact_means[j], 1e-15) << "j = " << j;
        // The check is one-sided: a constant above the mean keeps the derivative bounds valid,
        // while one even slightly below it would not cover the mean.
        EXPECT_GE(hermite_mean_bound[j], exact_means[j]) << "j = " << j;
    }
}

} // namespace
