// Foundations: row-pointer matrices, scalar helpers and the univariate normal functions,
// against values computed independently in 40-digit arithmetic and against identities.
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
