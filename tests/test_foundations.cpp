// Foundations: row-pointer matrices, scalar helpers and the univariate normal functions,
// against values computed independently in 40-digit arithmetic and against identities;
// the bivariate orthant and the dense matrix routines; hostile arguments (huge, infinite
// and NaN values, orders beyond the storage), which must give a right value or a fault.
#include "velmor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>

namespace {

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan_value = std::numeric_limits<double>::quiet_NaN();

// ---- Row-pointer matrices and scalar helpers ------------------------------------------

TEST(Matrix, RowsLieOneAfterAnotherInOneBlock)
{
    double **a = dmatrix(3, 4);
    ASSERT_NE(a, nullptr);
    for (int r = 0; r < 3; r++)
        EXPECT_EQ(a[r], a[0] + 4 * r);
    a[1][0] = 42.0;
    EXPECT_EQ(a[0][4], 42.0);  // element (1, 0) is element 4 of the flat block
    free(a[0]);
    free(a);

    int **b = imatrix(2, 5);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b[1], b[0] + 5);
    b[1][4] = 7;
    EXPECT_EQ(b[0][9], 7);
    free(b[0]);
    free(b);
}

TEST(Matrix, ImpossibleRequestsGiveNull)
{
    EXPECT_EQ(dmatrix(-1, 3), nullptr);
    EXPECT_EQ(dmatrix(3, -1), nullptr);
    EXPECT_EQ(imatrix(-2, 2), nullptr);
    EXPECT_EQ(dmatrix(1 << 30, 1 << 30), nullptr);  // 2^63 bytes: more than any heap
    EXPECT_EQ(dmatrix(std::numeric_limits<int>::max(), std::numeric_limits<int>::max()), nullptr);
}

TEST(Scalars, MinAndMax)
{
    EXPECT_EQ(min(1.0, 2.0), 1.0);
    EXPECT_EQ(min(2.0, 1.0), 1.0);
    EXPECT_EQ(max(1.0, 2.0), 2.0);
    EXPECT_EQ(max(2.0, 1.0), 2.0);
    EXPECT_EQ(min(3.0, 3.0), 3.0);
    EXPECT_EQ(max(-3.0, -3.0), -3.0);
    // Not a number: min returns its second argument, max its first.
    EXPECT_EQ(min(nan_value, 5.0), 5.0);
    EXPECT_TRUE(std::isnan(min(5.0, nan_value)));
    EXPECT_TRUE(std::isnan(max(nan_value, 5.0)));
    EXPECT_EQ(max(5.0, nan_value), 5.0);
}

// ---- Normal distribution function ---------------------------------------------------------

struct KnownValue {
    double x;
    double reference;
    double relative_tolerance;
};

TEST(Pnorms, AgreesWithHighPrecisionValues)
{
    // Phi(x) to 20 digits; the rows straddle the range borders 0.66291 and 5.656854248.
    const KnownValue table[] = {
        {-20, 2.7536241186062336951e-89, 1e-14},
        {-10, 7.619853024160526066e-24, 1e-14},
        {-6, 9.865876450376981407e-10, 1e-14},
        {-5.656854249, 7.7086289722454276155e-9, 1e-14},
        {-5.656854247, 7.7086290620355142586e-9, 1e-14},
        {-3, 0.0013498980316300945267, 1e-14},
        {-1.5, 0.066807201268858066004, 1e-15},
        {-0.66292, 0.25369089593247259383, 1e-15},
        {-0.6629, 0.25369730086823676568, 1e-15},
        {-0.3, 0.38208857781104736693, 1e-15},
        {1e-17, 0.50000000000000000399, 1e-16},
        {0.1, 0.53982783727702898367, 1e-15},
        {0.5, 0.69146246127401310364, 1e-15},
        {0.66291, 0.74630590161026006017, 1e-15},
        {0.7, 0.75803634777692697138, 1e-15},
        {1, 0.84134474606854294859, 1e-15},
        {2, 0.9772498680518207928, 1e-15},
        {3.3, 0.99951657585761622249, 1e-15},
        {5.6, 0.99999998928240974169, 1e-15},
        {5.7, 0.99999999400962859894, 1e-15},
        {8, 0.9999999999999993779, 1e-15},
        {12, 1.0, 1e-16},
    };
    for (const KnownValue &row : table) {
        const double value = pnorms(row.x);
        EXPECT_NEAR(value, row.reference, row.relative_tolerance * row.reference)
            << "pnorms(" << row.x << ") = " << value << ", reference " << row.reference
            << ", error " << std::fabs(value - row.reference) / (row.relative_tolerance * row.reference)
            << " tolerances";
    }
}

TEST(Pnorms, ReflectionHoldsAcrossTheRanges)
{
    const double points[] = {1e-300, 1e-16, 0.2, 0.66290, 0.66291, 0.66292, 1.3, 2.9, 4.4,
                             5.656854247, 5.656854248, 5.656854249, 6.5, 7.9};
    for (double x : points)
        EXPECT_NEAR(pnorms(x) + pnorms(-x), 1.0, 2.3e-16) << "x = " << x;
}

TEST(Pnorms, EndsAndSpecialArguments)
{
    EXPECT_EQ(pnorms(0.0), 0.5);
    EXPECT_EQ(pnorms(-0.0), 0.5);
    EXPECT_EQ(pnorms(-38), 0.0);  // about 2.9e-316: below the smallest normal double
    EXPECT_EQ(pnorms(-40), 0.0);
    EXPECT_EQ(pnorms(40), 1.0);
    EXPECT_EQ(pnorms(-inf), 0.0);
    EXPECT_EQ(pnorms(inf), 1.0);
    EXPECT_TRUE(std::isnan(pnorms(nan_value)));
}

TEST(Pnorms, IncreasesThroughTheRangeBorders)
{
    double previous = 0;
    for (double x = -9; x <= 9; x += 1.0 / 64) {
        const double value = pnorms(x);
        EXPECT_GE(value, previous) << "x = " << x;
        previous = value;
    }
}

// ---- Densities ------------------------------------------------------------------------------

TEST(Phi, Density)
{
    const KnownValue table[] = {
        {0, 0.39894228040143267794, 1e-16},
        {1, 0.2419707245191433498, 1e-15},
        {-2.5, 0.017528300493568537362, 1e-15},
        {7, 9.1347204083645933429e-12, 1e-14},
    };
    for (const KnownValue &row : table)
        EXPECT_NEAR(phi(row.x), row.reference, row.relative_tolerance * row.reference)
            << "phi(" << row.x << ")";
}

TEST(Phistar, ScaledDensityAndCutOff)
{
    for (double x : {-3.0, -0.5, 0.0, 1.0, 4.0})
        for (double c : {-2.0, 0.0, 1.5, 20.0})
            EXPECT_NEAR(phistar(x, c), phi(x) * std::exp(-c), 1e-14 * phi(x) * std::exp(-c))
                << "x = " << x << ", c = " << c;

    // The exponent t = -x^2/2 - ln sqrt(2 pi) - c: positive results only for t > -87.
    const double c_at_cut = 87.0 - 0.9189385332046728;
    ASSERT_EQ(-0.5 * 0.0 * 0.0 - 0.9189385332046728 - c_at_cut, -87.0);
    EXPECT_EQ(phistar(0.0, c_at_cut), 0.0);
    EXPECT_GT(phistar(0.0, c_at_cut - 1e-12), 1e-38);
    EXPECT_EQ(phistar(0.0, 86.2), 0.0);  // exp(-87.12) would still be a normal double
    EXPECT_EQ(phistar(13.2, 0.0), 0.0);
}

TEST(Phi2, BivariateDensity)
{
    struct Row {
        double x, y, r, reference;
    };
    const Row table[] = {
        {0.3, -1.2, 0.5, 0.052128887037354048641},
        {1, 1, -0.9, 0.000016576716577547063738},
    };
    for (const Row &row : table)
        EXPECT_NEAR(phi2(row.x, row.y, row.r), row.reference, 1e-14 * row.reference)
            << "phi2(" << row.x << ", " << row.y << ", " << row.r << ")";
    for (double x : {-2.0, 0.0, 0.7})
        for (double y : {-1.0, 0.4, 3.0})
            EXPECT_NEAR(phi2(x, y, 0), phi(x) * phi(y), 1e-16) << x << ", " << y;
}

// ---- Tail area ----------------------------------------------------------------------------------

TEST(Alnorm, TailAreas)
{
    // Upper tail P(Z > x) to 20 digits, on both sides of the switch at 1.28.
    const KnownValue table[] = {
        {0.5, 0.30853753872598689636, 1e-9},
        {1.28, 0.10027256795444208837, 1e-9},
        {1.29, 0.098525329049747828837, 1e-9},
        {2, 0.0227501319481792072, 1e-9},
        {3, 0.0013498980316300945267, 1e-9},
        {5, 2.8665157187919391167e-7, 1e-9},
        {6, 9.865876450376981407e-10, 1e-9},
        {8, 6.2209605742717841235e-16, 1e-9},
        {12.4, 1.3066179831246348049e-35, 1e-9},
    };
    for (const KnownValue &row : table) {
        const double tolerance = row.relative_tolerance * row.reference;
        EXPECT_NEAR(alnorm(row.x, 1), row.reference, tolerance) << "alnorm(" << row.x << ", 1)";
        EXPECT_NEAR(alnorm(-row.x, 0), row.reference, tolerance) << "alnorm(" << -row.x << ", 0)";
        if (row.x <= 5) {  // beyond 5 the lower area is taken as exactly 1
            EXPECT_NEAR(alnorm(row.x, 0), 1 - row.reference, tolerance + 1e-16)
                << "alnorm(" << row.x << ", 0)";
        }
    }
    EXPECT_EQ(alnorm(0, 1), 0.5);
    EXPECT_EQ(alnorm(0, 0), 0.5);
}

TEST(Alnorm, CutOffs)
{
    EXPECT_GT(alnorm(6, 1), 9e-10);  // 6 <= 12.5: the tail is computed
    EXPECT_EQ(alnorm(6, 1), alnorm(-6, 0));
    EXPECT_EQ(alnorm(6, 0), 1.0);  // beyond 5 with the lower tail asked: taken as 1
    EXPECT_EQ(alnorm(-6, 1), 1.0);
    EXPECT_EQ(alnorm(13, 1), 0.0);
    EXPECT_EQ(alnorm(-13, 0), 0.0);
}

// ---- Quantile ---------------------------------------------------------------------------------

TEST(Gauinv, Quantiles)
{
    // Phi^{-1}(p) to 20 digits; the method is good to about 1.5e-8.
    const KnownValue table[] = {
        {1e-19, -9.013271153126674284, 1.5e-8},
        {1e-10, -6.3613409024040561991, 1.5e-8},
        {1e-4, -3.7190164854556805523, 1.5e-8},
        {0.025, -1.9599639845400542118, 1.5e-8},
        {0.3, -0.52440051270804081597, 1.5e-8},
        {0.6, 0.25334710313579974132, 1.5e-8},
        {0.975, 1.9599639845400538556, 1.5e-8},
        {0.999999, 4.7534243088170877657, 1.5e-8},
    };
    for (const KnownValue &row : table) {
        int fault = -1;
        EXPECT_NEAR(gauinv(row.x, &fault), row.reference, row.relative_tolerance)
            << "gauinv(" << row.x << ")";
        EXPECT_EQ(fault, 0) << "gauinv(" << row.x << ")";
    }
}

TEST(Gauinv, FaultIndicator)
{
    struct Row {
        double p;
        int fault;
    };
    const Row table[] = {{0.5, 0}, {1e-21, 1}, {0.0, 1}, {-0.5, 1}, {1.0, 1}, {2.0, 1}, {1e-20, 0}};
    for (const Row &row : table) {
        int fault = -1;
        const double z = gauinv(row.p, &fault);
        EXPECT_EQ(fault, row.fault) << "p = " << row.p;
        if (row.fault == 1 || row.p == 0.5) {
            EXPECT_EQ(z, 0.0) << "p = " << row.p;
        }
    }
}

} // namespace

// ---- Bivariate normal orthant and dense matrix routines ----------------------------------
// References: 20-digit quadrature of phi(x) Q((b - r x)/sqrt(1 - r^2)) over x > a, closed
// forms, and 20-digit inverses, determinants and factors of the same matrices.

#include <vector>

namespace {

constexpr double pi = 3.14159265358979323846;

double upper_tail(double x) { return 0.5 * std::erfc(x / std::sqrt(2.0)); }

struct BivnorRow {
    double a, b, r, reference;
};

const BivnorRow bivnor_table[] = {
    {-0.3, 0.7, 0.5, 0.20652377978573901112},  // mixed signs
    {0.3, 0.7, 0.5, 0.15685788355724024125},
    {0.5, 0, -0.3, 0.11164484567419739229},     // one limit 0: a single T term
    {0, -1.2, 0.8, 0.49759434992873092166},
    {0, 0, 0.4, 0.31549494021722731248},
    {1.5, -2.0, -0.7, 0.053560188678917705569},
    {-1, -1, 0.9, 0.7981798295654441987},
    {2, 2.5, 0.95, 0.0059749297978707709843},   // |w| > 1: reflected
    {-2.5, 0.4, -0.99, 0.33836859306389968992},
    {0.8, 0.2, 0.999, 0.21185539858339667271},
    {3, -3, 0.6, 0.0013498980310704322979},
    {-0.2, -0.4, -0.5, 0.30674790689826332973},
    {0.01, 0.001, 0.3, 0.29629833355668917155},
    {4, 4, 0.7, 2.4390158890493080685e-6},
    {1.2, -0.9, 0.3, 0.10680000846694780658},
    {-1.7, -0.3, 0.1, 0.59404199352782369659},
};

TEST(Bivnor, AgreesWithHighPrecisionValues)
{
    for (const BivnorRow &row : bivnor_table) {
        const double value = bivnor(row.a, row.b, row.r);
        EXPECT_NEAR(value, row.reference, 2e-9)
            << "bivnor(" << row.a << ", " << row.b << ", " << row.r << ") = " << value
            << " vs " << row.reference;
        // The orthant is symmetric in its two limits.
        EXPECT_NEAR(bivnor(row.b, row.a, row.r), row.reference, 2e-9) << "swapped " << row.a << ", " << row.b;
    }
}

TEST(Bivnor, ClosedForms)
{
    const double limits[][2] = {{0.3, -0.8}, {-1.1, 2.0}, {0.7, 0.7}, {-0.4, 0.4}, {2.5, 1.0}};
    for (const auto &ab : limits) {
        const double a = ab[0], b = ab[1];
        // r = 0: exactly the product of the two tails of alnorm.
        EXPECT_EQ(bivnor(a, b, 0), 4 * (alnorm(a, 1) / 2) * (alnorm(b, 1) / 2)) << a << ", " << b;
        EXPECT_NEAR(bivnor(a, b, 0), upper_tail(a) * upper_tail(b), 1e-9) << a << ", " << b;
        // r = 1: Q(max(a, b)); r = -1: the event a < X < -b.
        EXPECT_NEAR(bivnor(a, b, 1), upper_tail(std::fmax(a, b)), 1e-9) << a << ", " << b;
        const double opposite = a + b < 0 ? upper_tail(a) + upper_tail(b) - 1 : 0.0;
        EXPECT_NEAR(bivnor(a, b, -1), opposite, 1e-9) << a << ", " << b;
    }
    EXPECT_EQ(bivnor(0.7, 0.7, 1), alnorm(0.7, 1));  // ties take the first limit's tail
    EXPECT_EQ(bivnor(0.4, -0.4, -1), 0.0);           // a + b = 0: empty
    const double rs[] = {-0.95, -0.5, 0.2, 0.4, 0.9};
    for (double r : rs)
        EXPECT_NEAR(bivnor(0, 0, r), 0.25 + std::asin(r) / (2 * pi), 1e-15) << "r = " << r;
}

TEST(Bivnor, RangeAndCorrelationBeyondOne)
{
    EXPECT_EQ(bivnor(0.2, 0.3, 1.0 + 1e-15), -1.0);
    EXPECT_EQ(bivnor(0.2, 0.3, -1.5), -1.0);
    EXPECT_NE(bivnor(0.2, 0.3, 1.0), -1.0);
    // Far tails: exact 0 and 1 tails of alnorm, results stay in [0, 1].
    const double far[][3] = {{13, 13, 0.5}, {-13, -13, 0.5}, {-13, -13, -0.99}, {8, -8, 0.999},
                             {-9, 0, 0.3}, {1e-300, 1e10, 0.5}};
    for (const auto &c : far) {
        const double value = bivnor(c[0], c[1], c[2]);
        EXPECT_GE(value, 0.0) << c[0] << ", " << c[1] << ", " << c[2];
        EXPECT_LE(value, 1.0) << c[0] << ", " << c[1] << ", " << c[2];
    }
    EXPECT_EQ(bivnor(13, 13, 0.5), 0.0);
    EXPECT_NEAR(bivnor(-13, -13, 0.5), 1.0, 1e-9);  // the series stops at nine digits
}

TEST(Bivnor, InfiniteLimitsTerminate)
{
    // An infinite limit is the limit of large ones: the orthant's other margin, or 0.
    const double r_values[] = {-0.6, 0.3, 0.8};
    for (double r : r_values) {
        EXPECT_NEAR(bivnor(inf, 0.5, r), 0.0, 1e-12) << "r = " << r;
        EXPECT_NEAR(bivnor(0.5, inf, r), 0.0, 1e-12) << "r = " << r;
        EXPECT_NEAR(bivnor(-inf, 0.5, r), upper_tail(0.5), 1e-9) << "r = " << r;
        EXPECT_NEAR(bivnor(0.5, -inf, r), upper_tail(0.5), 1e-9) << "r = " << r;
        EXPECT_NEAR(bivnor(-inf, -inf, r), 1.0, 1e-12) << "r = " << r;
        // Huge finite limits whose squares overflow inside the series.
        EXPECT_NEAR(bivnor(1e300, -1e300, r), 0.0, 1e-9) << "r = " << r;
        EXPECT_NEAR(bivnor(-1e300, 1e300, r), 0.0, 1e-9) << "r = " << r;
        EXPECT_NEAR(bivnor(-1e300, -1e300, r), 1.0, 1e-9) << "r = " << r;
    }
}

TEST(Bivnor, FarLimitWithSlopeNearOneTerminates)
{
    // One limit beyond 8.7, where Owen's T is below 1e-17, and a slope w of its T term
    // within 1e-7 to 1e-12 of 1: the series used to take 1.7e8 terms (0.45 s) or more.
    // P(X > a, Y > b) is then the other margin, since P(X <= a) is below 1e-50.
    struct Row {
        double a, b, r, reference;
    };
    const Row rows[] = {
        {-15.2717076472244, 1.1351370897380035, 0.66896473162244996, upper_tail(1.1351370897380035)},
        {-15.0, -21.0 + 1.2e-11, 0.6, 1.0},  // w = 1 - 1e-12 for the first term
        // h^2/2 = 40.5, below the exponent cut-off, and w = 1 - 1e-10: 1.7e11 terms.
        {-9.0, -12.6 + 7.2e-10, 0.6, 1.0},
        {1.1351370897380035, -15.2717076472244, 0.66896473162244996, upper_tail(1.1351370897380035)},
    };
    for (const Row &row : rows)
        EXPECT_NEAR(bivnor(row.a, row.b, row.r), row.reference, 1e-9)  // the series' nine digits
            << "bivnor(" << row.a << ", " << row.b << ", " << row.r << ")";
}

// ---- invert -----------------------------------------------------------------------------

// Packed lower triangle (1-based) of a full symmetric matrix.
std::vector<double> packed_lower(const std::vector<std::vector<double>> &full)
{
    std::vector<double> p(1, 0.0);
    for (size_t i = 0; i < full.size(); i++)
        for (size_t j = 0; j <= i; j++)
            p.push_back(full[i][j]);
    return p;
}

TEST(Invert, IdentityOfOrderThree)
{
    const std::vector<double> a = packed_lower({{1, 0, 0}, {0, 1, 0}, {0, 0, 1}});
    std::vector<double> ainv(30, -7), tinv(96, -7);
    double det = 0;
    int fault = -1;
    invert(a.data(), ainv.data(), tinv.data(), 3, &det, &fault);
    EXPECT_EQ(fault, 0);
    EXPECT_EQ(det, 1.0);
    for (int k = 1; k <= 6; k++)
        EXPECT_EQ(ainv[k], a[k]) << "slot " << k;
    EXPECT_EQ(tinv[17], 1.0);
    for (int k = 32; k < 96; k++)
        EXPECT_EQ(tinv[k], -7) << "tinv slot " << k << " written";
}

TEST(Invert, CorrelationMatrixOfOrderSix)
{
    const std::vector<double> a = packed_lower({{1, 0.3, -0.2, 0.1, 0.4, 0.25},
                                                {0.3, 1, 0.35, -0.15, 0.2, 0.1},
                                                {-0.2, 0.35, 1, 0.3, -0.1, 0.05},
                                                {0.1, -0.15, 0.3, 1, 0.45, -0.2},
                                                {0.4, 0.2, -0.1, 0.45, 1, 0.3},
                                                {0.25, 0.1, 0.05, -0.2, 0.3, 1}});
    const double inverse[] = {1.5851283171533580371,  -0.8353145005018854298, 2.1911233069628694196,
                              0.84398861511056293852, -1.555442961311715662,  2.4442651652209047169,
                              -0.67231229001642233828, 1.5562583828112065225, -1.8371026815418761764,
                              2.9916227754339222809,  0.073378813908317882774, -1.1797598519836677876,
                              1.3276284231855160693,  -1.9594031370013011057, 2.5589933284110089551,
                              -0.51142616216945895006, 0.73266807465211183572, -0.94337517917154446415,
                              1.290452864487253537,   -1.1263287653615513936, 1.697747694541646903};
    const std::vector<std::vector<double>> trailing = {
        {},
        {},
        {1.0989010989010988931, -0.32967032967032965572, 1.0989010989010988931},
        {1.4832925835370823499, -0.83129584352078242968, 1.5647921760391198229,
         0.54604726976365120612, -0.63569682151589242467, 1.2999185004074979676},
        {1.2903395422817556826, -0.71668003102283333766, 1.8813508077767408045,
         0.5647207287736779321, -1.1449528742129271029, 1.811943790832489879,
         -0.37726920195075783656, 0.75559002537036796883, -0.80080974853101627505,
         1.4102243897309163687}};
    std::vector<double> ainv(30, 0), tinv(96, 0);
    double det = 0;
    int fault = -1;
    invert(a.data(), ainv.data(), tinv.data(), 6, &det, &fault);
    ASSERT_EQ(fault, 0);
    EXPECT_NEAR(det, 0.17130710937500000643, 1e-15);
    for (int k = 1; k <= 21; k++)
        EXPECT_NEAR(ainv[k], inverse[k - 1], 1e-14) << "packed slot " << k;
    EXPECT_EQ(tinv[17], 1 / a[21]);
    for (int s = 2; s <= 4; s++)
        for (int k = 1; k <= s * (s + 1) / 2; k++)
            EXPECT_NEAR(tinv[16 * s + k], trailing[s][k - 1], 1e-14) << "trailing " << s << ", entry " << k;
}

TEST(Invert, PivotThresholdIsInclusive)
{
    // The last diagonal element is the first pivot.
    const double diagonal_last[] = {5e-8, 6e-8};
    const int expected_fault[] = {4, 0};
    for (int c = 0; c < 2; c++) {
        const std::vector<double> a = packed_lower({{1, 0}, {0, diagonal_last[c]}});
        std::vector<double> ainv(30, -7), tinv(96, -7);
        double det = 0;
        int fault = -1;
        invert(a.data(), ainv.data(), tinv.data(), 2, &det, &fault);
        EXPECT_EQ(fault, expected_fault[c]) << "a(2,2) = " << diagonal_last[c];
        EXPECT_EQ(tinv[17], 1 / diagonal_last[c]);
    }
    // Two identical variables: fails at the first variable, det holds the pivots before it.
    const std::vector<double> singular = packed_lower({{1, 1, 0.2}, {1, 1, 0.2}, {0.2, 0.2, 1}});
    std::vector<double> ainv(30, -7), tinv(96, -7);
    double det = 0;
    int fault = -1;
    invert(singular.data(), ainv.data(), tinv.data(), 3, &det, &fault);
    EXPECT_EQ(fault, 4);
    EXPECT_NEAR(det, 1 * (1 - 0.2 * 0.2), 1e-15);
    for (int k = 1; k <= 6; k++)
        EXPECT_EQ(ainv[k], -7) << "ainv slot " << k << " written";
}

// ---- gepp -------------------------------------------------------------------------------

struct GeppSystem {
    std::vector<double> block;  // rows of 300, 1-based
    explicit GeppSystem(const std::vector<std::vector<double>> &rows) : block(300 * 300, 0.0)
    {
        for (size_t i = 0; i < rows.size(); i++)
            for (size_t j = 0; j < rows[i].size(); j++)
                block[300 * (i + 1) + (j + 1)] = rows[i][j];
    }
    double at(int i, int j) const { return block[300 * i + j]; }
};

TEST(Gepp, DeterminantAndSolutions)
{
    GeppSystem two_rhs({{1, 2, 0, 1, 0}, {-2, 0, 1, 2, 1}, {1, 1, 3, 3, -1}});
    double det = 0;
    gepp(two_rhs.block.data(), 3, 5, &det, 1e-8);
    EXPECT_NEAR(det, 13.0, 1e-13);
    const double first[] = {-0.538461538461538461538, 0.769230769230769230769, 0.923076923076923076923};
    const double second[] = {-0.615384615384615384615, 0.307692307692307692308, -0.230769230769230769231};
    for (int i = 1; i <= 3; i++) {
        EXPECT_NEAR(two_rhs.at(i, 4), first[i - 1], 1e-15) << "row " << i;
        EXPECT_NEAR(two_rhs.at(i, 5), second[i - 1], 1e-15) << "row " << i;
    }

    GeppSystem classic({{2, 1, -1, 8}, {-3, -1, 2, -11}, {-2, 1, 2, -3}});
    gepp(classic.block.data(), 3, 4, &det, 1e-8);
    EXPECT_NEAR(det, -1.0, 1e-14);
    EXPECT_NEAR(classic.at(1, 4), 2.0, 1e-14);
    EXPECT_NEAR(classic.at(2, 4), 3.0, 1e-14);
    EXPECT_NEAR(classic.at(3, 4), -1.0, 1e-14);
}

TEST(Gepp, TiesKeepTheUpperRow)
{
    // Column 1: |2| = |-2|, no swap, determinant 2*3 + 2*1 = 8 with its sign unchanged.
    GeppSystem current({{2, 1}, {-2, 3}});
    double det = 0;
    gepp(current.block.data(), 2, 2, &det, 1e-8);
    EXPECT_EQ(det, 8.0);
    EXPECT_EQ(current.at(1, 1), 2.0);
    EXPECT_EQ(current.at(2, 1), -1.0);  // the multiplier, kept in place
    // Column 1: rows 2 and 3 tie at |3|; row 2 is the pivot (one swap), then column 2
    // swaps again: det = +1.
    GeppSystem lower({{1, 1, 1}, {3, 0, 1}, {-3, 2, 0}});
    gepp(lower.block.data(), 3, 3, &det, 1e-8);
    EXPECT_NEAR(det, 1.0, 1e-15);
    EXPECT_EQ(lower.at(1, 1), 3.0);
    EXPECT_EQ(lower.at(1, 2), 0.0);
}

TEST(Gepp, OrderOneAndSingular)
{
    GeppSystem one({{4, 2, -6}});
    double det = 0;
    gepp(one.block.data(), 1, 3, &det, 1e-8);
    EXPECT_EQ(det, 4.0);
    EXPECT_EQ(one.at(1, 2), 0.5);
    EXPECT_EQ(one.at(1, 3), -1.5);

    GeppSystem tiny({{1e-8, 1}});
    det = 5;
    gepp(tiny.block.data(), 1, 2, &det, 1e-8);
    EXPECT_EQ(det, 0.0);
    EXPECT_EQ(tiny.at(1, 2), 1.0);  // not divided

    GeppSystem singular({{1, 2, 3}, {2, 4, 6}, {1, 0, 1}});
    det = 5;
    gepp(singular.block.data(), 3, 3, &det, 1e-8);
    EXPECT_EQ(det, 0.0);
    GeppSystem last_pivot({{1, 2}, {2, 4}});
    det = 5;
    gepp(last_pivot.block.data(), 2, 2, &det, 1e-8);
    EXPECT_EQ(det, 0.0);
}

// ---- pdef -------------------------------------------------------------------------------

struct Width20 {
    std::vector<double> block;
    explicit Width20(const std::vector<std::vector<double>> &rows, double fill = 0.0) : block(400, fill)
    {
        for (size_t i = 0; i < rows.size(); i++)
            for (size_t j = 0; j < rows[i].size(); j++)
                block[20 * (i + 1) + (j + 1)] = rows[i][j];
    }
    double at(int i, int j) const { return block[20 * i + j]; }
};

TEST(Pdef, CholeskyFactor)
{
    const Width20 a({{4, 2, -2}, {2, 10, 1}, {-2, 1, 6}});
    Width20 l({}, -7);
    EXPECT_EQ(pdef(a.block.data(), l.block.data(), 3, 1e-10), 1);
    const double factor[3][3] = {{2, 0, 0}, {1, 3, 0}, {-1, 2.0 / 3.0, 2.13437474581094956216}};
    for (int i = 1; i <= 3; i++)
        for (int j = 1; j <= 3; j++)
            EXPECT_NEAR(l.at(i, j), factor[i - 1][j - 1], 1e-15) << "l(" << i << "," << j << ")";
    // Only the lower triangle of a is read.
    const Width20 lower_only({{4, 99, 99}, {2, 10, 99}, {-2, 1, 6}});
    Width20 l2({}, -7);
    EXPECT_EQ(pdef(lower_only.block.data(), l2.block.data(), 3, 1e-10), 1);
    EXPECT_EQ(l2.block, l.block);
}

TEST(Pdef, FailuresAndZeroThreshold)
{
    Width20 l({}, -7);
    const Width20 zero_corner({{0, 0}, {0, 1}});
    EXPECT_EQ(pdef(zero_corner.block.data(), l.block.data(), 2, 1e-10), 0);
    for (double v : l.block)
        ASSERT_EQ(v, -7);  // nothing written

    // Positive semidefinite, singular: fails at the zero pivot of row 2.
    const Width20 singular({{1, 1, 0}, {1, 1, 0}, {0, 0, 1}});
    EXPECT_EQ(pdef(singular.block.data(), l.block.data(), 3, 1e-10), 0);
    EXPECT_EQ(l.at(2, 2), 0.0);
    EXPECT_EQ(l.at(3, 1), -7);  // rows after the failing one untouched

    // A numerator of 1e-11 is not above eps = 1e-10: an exact 0 in the factor.
    const Width20 small({{1, 1e-11}, {1e-11, 1}});
    EXPECT_EQ(pdef(small.block.data(), l.block.data(), 2, 1e-10), 1);
    EXPECT_EQ(l.at(2, 1), 0.0);
    EXPECT_EQ(l.at(2, 2), 1.0);
    EXPECT_EQ(l.at(1, 2), 0.0);

    const Width20 one(std::vector<std::vector<double>>{{2.25}});
    EXPECT_EQ(pdef(one.block.data(), l.block.data(), 1, 1e-10), 1);
    EXPECT_EQ(l.at(1, 1), 1.5);
}

// ---- Hostile arguments ------------------------------------------------------------------

constexpr double largest = std::numeric_limits<double>::max();

// A call, its result, the reference (NaN: the result must be NaN) and the absolute tolerance.
struct ScalarRow {
    const char *call;
    double value, reference, tolerance;
};

void expect_rows(const std::vector<ScalarRow> &table)
{
    for (const ScalarRow &row : table) {
        if (std::isnan(row.reference)) {
            EXPECT_TRUE(std::isnan(row.value)) << row.call << " = " << row.value << ", expected NaN";
        } else {
            EXPECT_NEAR(row.value, row.reference, row.tolerance) << row.call;
        }
    }
}

TEST(NormalFunctions, HugeAndNanArguments)
{
    // Phi is 0 or 1 to the last bit beyond |x| = 38.5 (Phi(-38.5) = 1.4e-324); where the
    // split exponent overflowed, pnorms used to give NaN (from |x| of about 2.7e10 on).
    expect_rows({
        {"pnorms(1e308)", pnorms(1e308), 1.0, 0},
        {"pnorms(-1e308)", pnorms(-1e308), 0.0, 0},
        {"pnorms(DBL_MAX)", pnorms(largest), 1.0, 0},
        {"pnorms(-DBL_MAX)", pnorms(-largest), 0.0, 0},
        {"pnorms(1.2e308)", pnorms(1.2e308), 1.0, 0},
        {"pnorms(27338431474.999996)", pnorms(27338431474.999996), 1.0, 0},
        {"pnorms(-14776906186652.498)", pnorms(-14776906186652.498), 0.0, 0},
        {"pnorms(1e200)", pnorms(1e200), 1.0, 0},
        {"pnorms(-40.5)", pnorms(-40.5), 0.0, 0},
        {"pnorms(-37.5)", pnorms(-37.5), 4.6053530095819548438e-308, 1e-14 * 4.6e-308},
        {"pnorms(-37)", pnorms(-37), 5.7255712225245768227e-300, 1e-14 * 5.7e-300},
        {"phi(1e308)", phi(1e308), 0.0, 0},
        {"phi(nan)", phi(nan_value), nan_value, 0},
        {"phistar(nan, 0)", phistar(nan_value, 0), nan_value, 0},  // used to be 0
        {"phistar(0, nan)", phistar(0, nan_value), nan_value, 0},
        {"phistar(1e308, -1e308)", phistar(1e308, -1e308), 0.0, 0},
        {"alnorm(1e308, 1)", alnorm(1e308, 1), 0.0, 0},
        {"alnorm(-1e308, 1)", alnorm(-1e308, 1), 1.0, 0},
        {"alnorm(nan, 0)", alnorm(nan_value, 0), nan_value, 0},
        // The quadratic form overflows: the density is 0, not inf - inf.
        {"phi2(1e200, 1e200, 0.5)", phi2(1e200, 1e200, 0.5), 0.0, 0},
        {"phi2(1e155, -1e155, -0.9)", phi2(1e155, -1e155, -0.9), 0.0, 0},
        {"phi2(inf, inf, 0.5)", phi2(inf, inf, 0.5), 0.0, 0},
        {"phi2(-inf, -inf, 0.3)", phi2(-inf, -inf, 0.3), 0.0, 0},
        {"phi2(-inf, 0.4, 0.3)", phi2(-inf, 0.4, 0.3), 0.0, 0},
        {"phi2(nan, 0, 0.5)", phi2(nan_value, 0, 0.5), nan_value, 0},
        {"phi2(inf, inf, nan)", phi2(inf, inf, nan_value), nan_value, 0},
        {"phi2(1e200, 1e200, 1.5)", phi2(1e200, 1e200, 1.5), nan_value, 0},
    });
}

TEST(Gauinv, NanIsAFault)
{
    int fault = 0;
    const double z = gauinv(nan_value, &fault);
    EXPECT_EQ(fault, 1);
    EXPECT_TRUE(std::isnan(z)) << z;
}

TEST(Bivnor, HugeAndNanArguments)
{
    // A NaN may not pass through the closed-form branches as a number (r = NaN with an
    // infinite limit, r = +-1 with a NaN limit used to give 0, 0.5 or 1).
    const double q03 = upper_tail(0.3);  // Q(0.3) = 0.38208857781104736693
    expect_rows({
        {"bivnor(1e308, 1e308, 0.5)", bivnor(1e308, 1e308, 0.5), 0.0, 0},
        {"bivnor(-1e308, -1e308, 0.5)", bivnor(-1e308, -1e308, 0.5), 1.0, 1e-9},
        {"bivnor(-1e308, 0.3, 0.5)", bivnor(-1e308, 0.3, 0.5), q03, 1e-9},
        {"bivnor(0.3, -DBL_MAX, -0.7)", bivnor(0.3, -largest, -0.7), q03, 1e-9},
        {"bivnor(1e308, 1e-308, 0.5)", bivnor(1e308, 1e-308, 0.5), 0.0, 1e-9},
        {"bivnor(-inf, 0.3, nan)", bivnor(-inf, 0.3, nan_value), nan_value, 0},
        {"bivnor(-inf, nan, 1)", bivnor(-inf, nan_value, 1), nan_value, 0},
        {"bivnor(0, nan, -1)", bivnor(0, nan_value, -1), nan_value, 0},
        {"bivnor(nan, 0.2, 0.5)", bivnor(nan_value, 0.2, 0.5), nan_value, 0},
        {"bivnor(0.2, 0.3, nan)", bivnor(0.2, 0.3, nan_value), nan_value, 0},
        // Limits of opposite signs whose product underflows to 0: P(X > 0, Y > -0.5) by
        // 30-digit quadrature, and the orthant 1/4 + asin(r)/(2 pi).
        {"bivnor(denormal, -0.5, -0.4583)", bivnor(4.9406564584124654e-324, -0.5, -0.45833333333333331),
         0.2795465360378595, 1e-9},
        {"bivnor(1e-300, -1e-30, 0.3)", bivnor(1e-300, -1e-30, 0.3), 0.25 + std::asin(0.3) / (2 * pi), 1e-9},
        {"bivnor(denormal, -denormal, -0.525)",
         bivnor(4.9406564584124654e-324, -4.9406564584124654e-324, -0.52500000000000002),
         0.16203265762905098, 1e-9},
    });
}

// Orders beyond the storage: nothing but the fault is written. The buffers are the
// documented sizes, so a write past them is caught by the sanitizer build.
TEST(Invert, OrderOutsideOneToSevenIsFaultThree)
{
    const std::vector<double> a = packed_lower({{1, 0}, {0, 1}});
    const int orders[] = {0, -1, 8, 1000, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()};
    for (int n : orders) {
        std::vector<double> ainv(30, -7), tinv(96, -7);
        double det = -7;
        int fault = -1;
        invert(a.data(), ainv.data(), tinv.data(), n, &det, &fault);
        EXPECT_EQ(fault, 3) << "n = " << n;
        EXPECT_EQ(det, -7) << "n = " << n;
        for (double v : ainv)
            ASSERT_EQ(v, -7) << "n = " << n << ": ainv written";
        for (double v : tinv)
            ASSERT_EQ(v, -7) << "n = " << n << ": tinv written";
    }
}

TEST(Invert, PivotMadeNaNByOverflowIsNotPositiveDefinite)
{
    // Unit diagonal, finite entries; the products of 1e308 overflow and a later pivot is
    // inf - inf, which must fail the pivot test like any pivot not above 5e-8.
    const double below[] = {0.44729817708333336, -0.41715494791666669, 1.5, 1.5, -1.0000000000000002,
                            0.98999999999999999, -0.95826822916666665, 1e308, 0.99, 0.99,
                            0.99, 0.99, 0.99, 0.99, 0.99};
    std::vector<double> a(1, 0.0);
    int next = 0;
    for (int i = 1; i <= 6; i++) {
        for (int j = 1; j < i; j++)
            a.push_back(below[next++]);
        a.push_back(1.0);
    }
    std::vector<double> ainv(30, -7), tinv(96, -7);
    double det = 0;
    int fault = -1;
    invert(a.data(), ainv.data(), tinv.data(), 6, &det, &fault);
    EXPECT_EQ(fault, 4);
}

TEST(Invert, EntryThatIsNotFiniteIsNotPositiveDefinite)
{
    struct Row {
        const char *where;
        std::vector<std::vector<double>> full;
    };
    const Row table[] = {
        {"first diagonal", {{nan_value, 0.2, 0.1}, {0.2, 1, 0.3}, {0.1, 0.3, 1}}},
        {"last diagonal", {{1, 0.2, 0.1}, {0.2, 1, 0.3}, {0.1, 0.3, nan_value}}},
        {"off-diagonal", {{1, 0.2, nan_value}, {0.2, 1, 0.3}, {nan_value, 0.3, 1}}},
        {"infinite off-diagonal", {{1, 0.2, inf}, {0.2, 1, 0.3}, {inf, 0.3, 1}}},
        {"infinite diagonal", {{inf, 0.2, 0.1}, {0.2, 1, 0.3}, {0.1, 0.3, 1}}},
        {"negative diagonal, infinities", {{-14, inf, -inf}, {inf, 1, -1e-310}, {-inf, -1e-310, 1}}},
    };
    for (const Row &row : table) {
        const std::vector<double> a = packed_lower(row.full);
        std::vector<double> ainv(30, -7), tinv(96, -7);
        double det = 0;
        int fault = -1;
        invert(a.data(), ainv.data(), tinv.data(), 3, &det, &fault);
        EXPECT_EQ(fault, 4) << row.where;
        for (double v : ainv)
            ASSERT_EQ(v, -7) << row.where << ": ainv written";
    }
}

TEST(Gepp, SizesOutsideTheRowsOf300GiveZero)
{
    struct Row {
        int n, m;
    };
    const Row table[] = {{0, 0}, {-1, 3}, {3, 2}, {300, 300}, {2, 300}, {299, 1000}};
    for (const Row &row : table) {
        GeppSystem system({{2, 1, 3}, {1, 3, 4}});
        const std::vector<double> before = system.block;
        double det = 5;
        gepp(system.block.data(), row.n, row.m, &det, 1e-8);
        EXPECT_EQ(det, 0.0) << "n = " << row.n << ", m = " << row.m;
        EXPECT_TRUE(system.block == before) << "n = " << row.n << ", m = " << row.m << ": a written";
    }
    // The largest system that fits: 299 equations, no right-hand side, the identity.
    GeppSystem identity({});
    for (int i = 1; i <= 299; i++)
        identity.block[300 * i + i] = 1;
    double det = 0;
    gepp(identity.block.data(), 299, 299, &det, 1e-8);
    EXPECT_EQ(det, 1.0);
}

TEST(Pdef, OrderOutsideOneToNineteenOrEntryNotFiniteGivesZero)
{
    struct Row {
        const char *what;
        Width20 a;
        int n;
    };
    const Width20 four(std::vector<std::vector<double>>{{4}});
    const Row table[] = {
        {"n = 0", four, 0},
        {"n = -2", four, -2},
        {"n = 20", four, 20},
        {"n = 1000", four, 1000},
        {"nan diagonal", Width20({{4, 0}, {0, nan_value}}), 2},
        {"nan first element", Width20({{nan_value, 0}, {0, 1}}), 2},
        {"nan below the diagonal", Width20({{4, 0}, {nan_value, 1}}), 2},
        {"infinite entries", Width20({{inf, inf, inf}, {inf, 1, inf}, {inf, inf, 1}}), 3},
        {"infinite below the diagonal", Width20({{4, 0}, {-inf, 1}}), 2},
    };
    for (const Row &row : table) {
        Width20 l({}, -7);
        EXPECT_EQ(pdef(row.a.block.data(), l.block.data(), row.n, 1e-10), 0) << row.what;
        for (double v : l.block)
            ASSERT_EQ(v, -7) << row.what << ": l written";
    }
    // A NaN above the diagonal is not read.
    const Width20 upper_nan({{4, nan_value}, {2, 10}});
    Width20 l({}, -7);
    EXPECT_EQ(pdef(upper_nan.block.data(), l.block.data(), 2, 1e-10), 1);
    EXPECT_EQ(l.at(2, 2), 3.0);
}

} // namespace

