// Exchangeable rectangle probabilities and their derivatives, against 25-digit values of
// the same integral on [-6, 6] computed by adaptive quadrature (derivatives by numerical
// differentiation of it, or by quadrature of the differentiated integrand), closed forms
// and identities; hostile arguments; concurrent calls against sequential ones.
#include "velmor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double mass_within_6 = 0.9999999980268247099;  // integral of phi over [-6, 6]
constexpr double tight_eps = 1e-10;

// A rectangle held 0-based, with value-style (1-based) copies for the value-style entries.
struct Box {
    std::vector<double> lower, upper;
    int m() const { return static_cast<int>(lower.size()); }
    std::vector<double> lower1() const { return one_based(lower); }
    std::vector<double> upper1() const { return one_based(upper); }
    static std::vector<double> one_based(const std::vector<double> &v)
    {
        std::vector<double> w(1, 0.0);
        w.insert(w.end(), v.begin(), v.end());
        return w;
    }
};

double value_style(const Box &box, double rho, double eps = tight_eps)
{
    return exchmvn(box.m(), box.lower1().data(), box.upper1().data(), rho, eps);
}

double pointer_style(const Box &box, double rho, double eps = tight_eps)
{
    const int m = box.m();
    double result = -1;
    r_exchmvn(&m, box.lower.data(), box.upper.data(), &rho, &eps, &result);
    return result;
}

double normal_cdf(double x) { return 0.5 * std::erfc(-x / std::sqrt(2.0)); }

const Box box4{{-6, -1, -0.5, 0}, {0, 1, 2, 6}};
const Box box5{{-1.5, -6, 0.2, -0.7, -6}, {0.5, 0.3, 6, 6, 1.1}};

struct ProbabilityRow {
    Box box;
    double rho;
    double reference;
};

const ProbabilityRow probability_table[] = {
    {{{-inf, -inf}, {0, 0}}, 0.5, 0.33333333234674568927},  // 1/3 less the mass beyond 6
    {{{-inf, -inf, -inf}, {0, 0, 0}}, 0.3, 0.19774001202900903239},
    {box4, 0.25, 0.10045161880239125742},
    {box5, 0.7, 0.077454218555334423386},
    {{{-6, -6, -6, -6, -6, -0.4, -0.4, -0.4, -0.4, -0.4}, {0.4, 0.4, 0.4, 0.4, 0.4, 6, 6, 6, 6, 6}},
     0.4, 0.012975938683059052665},
    {{{-0.3}, {1.7}}, 0.9, 0.57334595943040958941},
    {{std::vector<double>(20, -6), std::vector<double>(20, 0.8)}, 0.6, 0.32682334139698762096},
    {{{0.1, 0.2}, {0.15, 0.22}}, 0.05, 0.00015483950975297345039},
};

TEST(Exchmvn, AgreesWithHighPrecisionIntegrals)
{
    for (const ProbabilityRow &row : probability_table) {
        const double value = value_style(row.box, row.rho);
        EXPECT_NEAR(value, row.reference, 1e-10 * row.reference)
            << "m = " << row.box.m() << ", rho = " << row.rho << ": " << value << " vs " << row.reference;
        EXPECT_EQ(value, pointer_style(row.box, row.rho)) << "m = " << row.box.m();
    }
}

TEST(Exchmvn, ClosedFormsAndIdentities)
{
    // Orthants: 1/4 + asin(rho)/(2 pi) and 1/8 + 3 asin(rho)/(4 pi), short by the mass
    // of the common factor beyond 6.
    const double pi = std::acos(-1.0);
    EXPECT_NEAR(value_style({{-inf, -inf}, {0, 0}}, 0.8), 0.25 + std::asin(0.8) / (2 * pi), 2e-9);
    EXPECT_NEAR(value_style({{-inf, -inf, -inf}, {0, 0, 0}}, 0.6), 0.125 + 3 * std::asin(0.6) / (4 * pi),
                2e-9);
    // rho = 1/2 orthants are 1/(m + 1).
    for (int m = 1; m <= 8; m++)
        EXPECT_NEAR(value_style({std::vector<double>(m, -inf), std::vector<double>(m, 0)}, 0.5),
                    1.0 / (m + 1), 2e-9)
            << "m = " << m;

    // rho = 0: the product of the univariate probabilities times the mass on [-6, 6].
    double product = 1;
    for (int j = 0; j < box5.m(); j++)
        product *= normal_cdf(box5.upper[j]) - normal_cdf(box5.lower[j]);
    EXPECT_NEAR(value_style(box5, 0), product * mass_within_6, 1e-14);

    // m = 0: the empty product.
    EXPECT_NEAR(value_style({{}, {}}, 0.3), mass_within_6, 1e-15);

    // m = 1: Phi(b) - Phi(a) whatever rho, to the tolerance and the cut at 6.
    for (double rho : {0.0, 0.3, 0.9, 0.99})
        EXPECT_NEAR(value_style({{-0.4}, {1.3}}, rho), normal_cdf(1.3) - normal_cdf(-0.4), 3e-9)
            << "rho = " << rho;

    // Reflection P(a < X < b) = P(-b < X < -a) and invariance under permuting the variables.
    const Box reflected{{-0.5, -0.3, -6, -6, -1.1}, {1.5, 6, -0.2, 0.7, 6}};
    EXPECT_NEAR(value_style(reflected, 0.7), value_style(box5, 0.7), 1e-15);
    const Box permuted{{-0.7, -1.5, -6, -6, 0.2}, {6, 0.5, 1.1, 0.3, 6}};
    EXPECT_NEAR(value_style(permuted, 0.7), value_style(box5, 0.7), 1e-15);
}

TEST(Exchmvn, ZeroProbabilityAndBadDimension)
{
    // Some a_j = b_j: the relative test never succeeds and the last level, 0, is returned.
    EXPECT_EQ(value_style({{-1, 0.5}, {1, 0.5}}, 0.4), 0.0);
    EXPECT_TRUE(std::isnan(exchmvn(-1, nullptr, nullptr, 0.4, 1e-6)));
    const int m = -3;
    const double rho = 0.4, eps = 1e-6;
    double result = 0;
    r_exchmvn(&m, nullptr, nullptr, &rho, &eps, &result);
    EXPECT_TRUE(std::isnan(result));
}

TEST(Exchmvn, IntegrandsReadTheModuleVariablesAndEntriesLeaveThem)
{
    // A caller may set the module variables itself and evaluate the integrands.
    double upper[] = {0, 0.9}, lower[] = {0, -0.2};
    mm = 1;
    rs = std::sqrt(0.3);
    r1 = std::sqrt(0.7);
    xx = upper;
    ww = lower;
    const double t = 0.8;
    const double expected = phi(t) * (normal_cdf((0.9 - rs * t) / r1) - normal_cdf((-0.2 - rs * t) / r1));
    EXPECT_NEAR(g(t), expected, 1e-16);
    xx = upper + 1;  // the pointer-style integrand reads from index 0
    ww = lower + 1;
    EXPECT_NEAR(r_g(t), expected, 1e-16);
    xx = ww = nullptr;

    // The entries take their data from their arguments and leave the module variables
    // as the caller set them.
    mm = 7;
    rs = 0.25;
    r1 = 0.5;
    r32 = 0.125;
    kk = 3;
    ksign = -1;
    xx = upper;
    ww = lower;
    value_style(box4, 0.36);
    pointer_style(box4, 0.36);
    emvnd(box4.m(), box4.lower1().data(), box4.upper1().data(), 0.3, 1, +1, tight_eps);
    emvndrh(box4.m(), box4.lower1().data(), box4.upper1().data(), 0.3, tight_eps);
    EXPECT_EQ(mm, 7);
    EXPECT_EQ(rs, 0.25);
    EXPECT_EQ(r1, 0.5);
    EXPECT_EQ(r32, 0.125);
    EXPECT_EQ(kk, 3);
    EXPECT_EQ(ksign, -1);
    EXPECT_EQ(xx, upper);
    EXPECT_EQ(ww, lower);
    xx = ww = nullptr;
}

// ---- Romberg integration ----------------------------------------------------------------

int evaluations = 0;
double counted_constant(double) { return ++evaluations, 2.0; }
double counted_zero(double) { return ++evaluations, 0.0; }
double counted_quartic(double t) { return ++evaluations, t * t * t * t; }
double counted_exp(double t) { return ++evaluations, std::exp(t); }
double counted_sqrt(double t) { return ++evaluations, std::sqrt(t); }

TEST(Romberg, ValuesAndEvaluationCounts)
{
    struct Row {
        double (*f)(double);
        double a, b, eps, reference, tolerance;
        int evaluations;
    };
    const Row table[] = {
        {counted_constant, -1, 2, 1e-12, 6.0, 0, 3},           // stops at level 2
        {counted_quartic, 0, 1, 1e-12, 0.2, 1e-16, 9},         // exact from level 3, seen at 4
        {counted_exp, 0, 1, 1e-12, std::exp(1.0) - 1, 1e-15, 33},
        {counted_zero, -6, 6, 1e-6, 0.0, 0, 2049},             // 0/0 counts as failure
        {counted_sqrt, 0, 1, 0.0, 2.0 / 3.0, 1e-5, 2049},      // tolerance never met
    };
    for (const Row &row : table) {
        evaluations = 0;
        const double value = romberg(row.f, row.a, row.b, row.eps);
        EXPECT_NEAR(value, row.reference, row.tolerance) << "reference " << row.reference;
        EXPECT_EQ(evaluations, row.evaluations) << "reference " << row.reference;
    }
}

// ---- Derivatives ------------------------------------------------------------------------------

double bound_derivative(const Box &box, double rho, int k, int sign, double eps = tight_eps)
{
    return emvnd(box.m(), box.lower1().data(), box.upper1().data(), rho, k, sign, eps);
}

double bound_derivative_pointer(const Box &box, double rho, int k, int sign, double eps = tight_eps)
{
    const int m = box.m();
    double result = 0;
    r_emvnd(&m, box.lower.data(), box.upper.data(), &rho, &k, &sign, &eps, &result);
    return result;
}

double rho_derivative(const Box &box, double rho, double eps = tight_eps)
{
    return emvndrh(box.m(), box.lower1().data(), box.upper1().data(), rho, eps);
}

double rho_derivative_pointer(const Box &box, double rho, double eps = tight_eps)
{
    const int m = box.m();
    double result = 0;
    r_emvndrh(&m, box.lower.data(), box.upper.data(), &rho, &eps, &result);
    return result;
}

TEST(Emvnd, AgreesWithDifferentiatedHighPrecisionIntegrals)
{
    struct Row {
        const Box &box;
        double rho;
        int k, sign;
        double reference;
    };
    const Row table[] = {
        {box4, 0.25, 2, +1, 0.037493702879400527196},
        {box4, 0.25, 3, -1, -0.053764280679803364553},
        {box5, 0.7, 1, +1, 0.061479073922738925847},
        {box5, 0.7, 4, -1, -0.029600676622834003689},
    };
    for (const Row &row : table) {
        const double value = bound_derivative(row.box, row.rho, row.k, row.sign);
        EXPECT_NEAR(value, row.reference, 1e-10 * std::fabs(row.reference))
            << "k = " << row.k << ", sign = " << row.sign;
        EXPECT_EQ(value, bound_derivative_pointer(row.box, row.rho, row.k, row.sign));
    }
}

TEST(Emvnd, CentralDifferencesAndClosedForm)
{
    const double h = 1e-5;
    for (int k = 1; k <= box5.m(); k++) {
        for (int sign : {+1, -1}) {
            Box plus = box5, minus = box5;
            std::vector<double> &bound_plus = sign > 0 ? plus.upper : plus.lower;
            std::vector<double> &bound_minus = sign > 0 ? minus.upper : minus.lower;
            bound_plus[k - 1] += h;
            bound_minus[k - 1] -= h;
            const double difference = (value_style(plus, 0.45) - value_style(minus, 0.45)) / (2 * h);
            const double value = bound_derivative(box5, 0.45, k, sign);
            EXPECT_NEAR(value, difference, 1e-8) << "k = " << k << ", sign = " << sign;
            if (sign < 0) {
                EXPECT_LE(value, 0.0) << "k = " << k;
            }
        }
    }

    // Bivariate: dP/db_1 = phi(b_1) [Phi((b_2 - rho b_1)/s) - Phi((a_2 - rho b_1)/s)],
    // s = sqrt(1 - rho^2).
    const Box box{{-0.7, -1.2}, {0.9, 0.4}};
    const double rho = 0.35, s = std::sqrt(1 - rho * rho);
    const double closed = phi(0.9) * (normal_cdf((0.4 - rho * 0.9) / s) - normal_cdf((-1.2 - rho * 0.9) / s));
    EXPECT_NEAR(bound_derivative(box, rho, 1, +1), closed, 3e-9);
}

TEST(Emvnd, PointerStyleCountsTheBoundFromOne)
{
    // *k = 1 differentiates element 0 of the 0-based vectors.
    const double first = bound_derivative_pointer(box4, 0.3, 1, +1);
    EXPECT_EQ(first, bound_derivative(box4, 0.3, 1, +1));
    EXPECT_NE(first, bound_derivative(box4, 0.3, 2, +1));
    EXPECT_TRUE(std::isnan(emvnd(-1, nullptr, nullptr, 0.3, 1, 1, 1e-6)));
}

TEST(Emvndrh, AgreesWithDifferentiatedHighPrecisionIntegrals)
{
    struct Row {
        Box box;
        double rho;
        double reference;
    };
    const Row table[] = {
        {box4, 0.25, -0.042069794370487598353},
        {box5, 0.7, -0.033164794718066316772},
        {{{-1, -0.5, -2}, {1, 1.5, 0.3}}, 0.1, -0.022868695841312843696},
        // rho = 0: the one-sided limit
        {{{-1, -0.5, -2}, {1, 1.5, 0.3}}, 0.0, -0.049741729845118133947},
    };
    for (const Row &row : table) {
        const double value = rho_derivative(row.box, row.rho);
        EXPECT_NEAR(value, row.reference, 1e-9 * std::fabs(row.reference)) << "rho = " << row.rho;
        EXPECT_EQ(value, rho_derivative_pointer(row.box, row.rho)) << "rho = " << row.rho;
    }
}

TEST(Emvndrh, ClosedFormsAndLimits)
{
    // Bivariate: dP/drho is the density summed over the corners with alternating signs.
    // The factor t/sqrt(rho) of the integrand magnifies the cut at 6 for small rho.
    const Box box{{-0.7, -1.2}, {0.9, 0.4}};
    for (double rho : {0.05, 0.35, 0.8}) {
        const double corners = phi2(0.9, 0.4, rho) - phi2(0.9, -1.2, rho) - phi2(-0.7, 0.4, rho) +
                               phi2(-0.7, -1.2, rho);
        EXPECT_NEAR(rho_derivative(box, rho), corners, 1e-8) << "rho = " << rho;
    }
    // At rho = 0 the bivariate limit is (phi(b1) - phi(a1)) (phi(b2) - phi(a2)).
    EXPECT_NEAR(rho_derivative(box, 0), (phi(0.9) - phi(-0.7)) * (phi(0.4) - phi(-1.2)), 1e-16);

    // One variable: the probability does not depend on rho.
    EXPECT_NEAR(rho_derivative({{-0.4}, {1.3}}, 0.5), 0.0, 1e-8);

    // Many variables (scratch beyond the stack buffer): a central difference.
    const Box wide{std::vector<double>(70, -2.5), std::vector<double>(70, 3.0)};
    const double h = 1e-5;
    const double difference = (value_style(wide, 0.3 + h) - value_style(wide, 0.3 - h)) / (2 * h);
    EXPECT_NEAR(rho_derivative(wide, 0.3), difference, 1e-7);

    // No one-factor form below zero, and nothing for bad arguments.
    EXPECT_TRUE(std::isnan(rho_derivative(box, -0.2)));
    EXPECT_TRUE(std::isnan(rho_derivative_pointer(box, -0.2)));
    EXPECT_TRUE(std::isnan(rho_derivative(box, std::nan(""))));
    EXPECT_TRUE(std::isnan(emvndrh(-2, nullptr, nullptr, 0.3, 1e-6)));
}

// ---- Hostile arguments ------------------------------------------------------------------

constexpr double nan_value = std::numeric_limits<double>::quiet_NaN();
constexpr double orthant2_at_half = 0.33333333234674568927;  // 1/3 less the mass beyond 6

// A value-style result beside its pointer-style twin's, for one row of arguments.
struct Twins {
    double value_style, pointer_style;
};

Twins probability_twins(const Box &box, double rho, double eps)
{
    return {value_style(box, rho, eps), pointer_style(box, rho, eps)};
}

Twins bound_derivative_twins(const Box &box, double rho, int k, int sign, double eps)
{
    return {bound_derivative(box, rho, k, sign, eps), bound_derivative_pointer(box, rho, k, sign, eps)};
}

Twins rho_derivative_twins(const Box &box, double rho, double eps)
{
    return {rho_derivative(box, rho, eps), rho_derivative_pointer(box, rho, eps)};
}

// A row: what was called, both twins' results, the reference (NaN: the call is rejected)
// and the absolute tolerance.
struct HostileRow {
    std::string call;
    Twins result;
    double reference, tolerance;
};

void expect_rows(const std::vector<HostileRow> &table)
{
    for (const HostileRow &row : table) {
        for (double value : {row.result.value_style, row.result.pointer_style}) {
            if (std::isnan(row.reference)) {
                EXPECT_TRUE(std::isnan(value)) << row.call << " = " << value << ", expected NaN";
            } else {
                EXPECT_NEAR(value, row.reference, row.tolerance) << row.call;
            }
        }
        EXPECT_EQ(std::isnan(row.result.value_style), std::isnan(row.result.pointer_style)) << row.call;
        if (!std::isnan(row.reference)) {
            EXPECT_EQ(row.result.value_style, row.result.pointer_style) << row.call << ": twins differ";
        }
    }
}

const Box orthant2{{-inf, -inf}, {0, 0}};

TEST(Exchmvn, RejectsToleranceThatIsNotPositiveAndFinite)
{
    // eps = inf used to stop at the second, coarse level and return 1.91.
    expect_rows({
        {"exchmvn eps = inf", probability_twins(orthant2, 0.5, inf), nan_value, 0},
        {"exchmvn eps = nan", probability_twins(orthant2, 0.5, nan_value), nan_value, 0},
        {"exchmvn eps = 0", probability_twins(orthant2, 0.5, 0.0), nan_value, 0},
        {"exchmvn eps = -1e-6", probability_twins(orthant2, 0.5, -1e-6), nan_value, 0},
        {"exchmvn eps = -inf", probability_twins(orthant2, 0.5, -inf), nan_value, 0},
        {"emvnd eps = inf", bound_derivative_twins(box4, 0.25, 2, +1, inf), nan_value, 0},
        {"emvnd eps = 0", bound_derivative_twins(box4, 0.25, 2, +1, 0.0), nan_value, 0},
        {"emvnd eps = nan", bound_derivative_twins(box4, 0.25, 2, +1, nan_value), nan_value, 0},
        {"emvndrh eps = inf", rho_derivative_twins(box4, 0.25, inf), nan_value, 0},
        {"emvndrh eps = -1", rho_derivative_twins(box4, 0.25, -1.0), nan_value, 0},
        {"emvndrh eps = nan, rho = 0", rho_derivative_twins(box4, 0.0, nan_value), nan_value, 0},
        // The smallest and a coarse finite tolerance are accepted.
        {"exchmvn eps = 1e-300", probability_twins(orthant2, 0.5, 1e-300), orthant2_at_half, 1e-12},
        {"emvnd eps = 1e-300", bound_derivative_twins(box4, 0.25, 2, +1, 1e-300), 0.037493702879400527196,
         1e-12},
    });
}

TEST(Exchmvn, ProbabilitiesStayInTheUnitInterval)
{
    // A coarse tolerance stops at the second level, Simpson's rule on two intervals: about
    // 3.19 times the product at rho = 0, 0.80 for the orthant at 1/2; empty rectangles have probability 0 whatever the signs of their negative factors.
    const Box one_empty{{-1, 0.8}, {1, 0.2}};
    const Box two_empty{{0.5, 0.8, -6}, {-0.5, 0.2, 6}};
    const Box huge_finite{{-1e308, -1e308}, {0, 0}};  // Phi(-1e308) used to be NaN
    const Box huge_upper{{0.0, 0.0}, {1e308, std::numeric_limits<double>::max()}};
    expect_rows({
        {"exchmvn eps = 1e300, whole plane", probability_twins({{-inf, -inf}, {inf, inf}}, 0.0, 1e300), 1.0, 0},
        {"exchmvn eps = 0.5, orthant", probability_twins(orthant2, 0.5, 0.5), 0.5, 0.5},
        {"exchmvn one empty pair", probability_twins(one_empty, 0.3, 1e-8), 0.0, 0},
        {"exchmvn two empty pairs", probability_twins(two_empty, 0.3, 1e-8), 0.0, 0},
        {"exchmvn lower -1e308", probability_twins(huge_finite, 0.5, 1e-10), orthant2_at_half, 1e-12},
        {"exchmvn upper 1e308", probability_twins(huge_upper, 0.5, 1e-10), orthant2_at_half, 1e-12},
        {"exchmvn nan bound", probability_twins({{-1, nan_value}, {1, 1}}, 0.3, 1e-6), nan_value, 0},
        {"exchmvn nan rho", probability_twins(box4, nan_value, 1e-6), nan_value, 0},
    });
}

TEST(Emvnd, BoundNumberOutsideTheRectangleIsRejected)
{
    // k used to select no variable at all, and the probability came back as the derivative.
    expect_rows({
        {"emvnd k = 0", bound_derivative_twins(box4, 0.25, 0, +1, 1e-6), nan_value, 0},
        {"emvnd k = m + 1", bound_derivative_twins(box4, 0.25, 5, +1, 1e-6), nan_value, 0},
        {"emvnd k = -3", bound_derivative_twins(box4, 0.25, -3, -1, 1e-6), nan_value, 0},
        {"emvnd k = INT_MIN", bound_derivative_twins(box4, 0.25, std::numeric_limits<int>::min(), 1, 1e-6),
         nan_value, 0},
        {"emvnd k = m", bound_derivative_twins(box4, 0.25, 4, -1, 1e-10), -0.088930533650397078384, 1e-11},
    });
}

TEST(Emvndrh, InfiniteBoundsContributeNothing)
{
    // References: 20-digit quadrature on [-6, 6] of the differentiated integrand, in which
    // an infinite bound has no term. Bivariate rows are also the densities at the finite
    // corners with their signs.
    const double pi = std::acos(-1.0);
    auto density = [pi](double x, double y, double r) {
        const double e = 1 - r * r;
        return std::exp(-0.5 * (x * x + y * y - 2 * r * x * y) / e) / (2 * pi * std::sqrt(e));
    };
    const Box reproducer{{-1, -1, -1}, {inf, 1, 1}};
    const Box lower_open{{-inf, -inf}, {0.3, -0.4}};
    const Box mixed{{-inf, -0.5, -inf}, {0.7, inf, 1.2}};
    const Box crossed{{-1, -inf}, {inf, 0.5}};
    const Box orthant4{std::vector<double>(4, -inf), std::vector<double>(4, 0)};
    expect_rows({
        {"emvndrh reproducer", rho_derivative_twins(reproducer, 0.5, 1e-6), 0.19188177736062694724, 1e-7},
        {"emvndrh reproducer, eps 1e-10", rho_derivative_twins(reproducer, 0.5, 1e-10),
         0.19188177736062694724, 1e-11},
        {"emvndrh lower open", rho_derivative_twins(lower_open, 0.35, 1e-10), 0.1404573640597553691, 1e-11},
        {"emvndrh lower open, density", rho_derivative_twins(lower_open, 0.35, 1e-10),
         density(0.3, -0.4, 0.35), 1e-8},
        {"emvndrh mixed", rho_derivative_twins(mixed, 0.6, 1e-10), -0.0051864247270345218023, 1e-11},
        {"emvndrh crossed", rho_derivative_twins(crossed, 0.2, 1e-10), -0.076331131365472635355, 1e-11},
        {"emvndrh crossed, density", rho_derivative_twins(crossed, 0.2, 1e-10), -density(-1, 0.5, 0.2), 1e-8},
        {"emvndrh orthant of 4", rho_derivative_twins(orthant4, 0.3, 1e-10), 0.28030996890431050492, 1e-11},
        // rho = 0: the limit (phi(b1) - phi(a1)) (phi(b2) - phi(a2)).
        {"emvndrh lower open, rho = 0", rho_derivative_twins(lower_open, 0.0, 1e-10), phi(0.3) * phi(-0.4),
         1e-16},
        {"emvnd infinite bound", bound_derivative_twins({{-inf, -1}, {0.5, inf}}, 0.4, 1, -1, 1e-10), 0.0, 0},
        {"emvnd other bound infinite", bound_derivative_twins({{-inf, -1}, {0.5, inf}}, 0.4, 1, +1, 1e-10),
         0.318543380234488779, 1e-11},
        {"emvnd beside an infinite bound", bound_derivative_twins({{-inf, -1}, {0.5, inf}}, 0.4, 2, -1, 1e-10),
         -0.20251625432966301183, 1e-11},
        {"emvnd reproducer box", bound_derivative_twins(reproducer, 0.5, 3, +1, 1e-10),
         0.15593088822593608793, 1e-11},
    });
}

// ---- Concurrent calls -------------------------------------------------------------------

// One call of each entry of the family; each thread runs the list many times.
std::vector<double> one_of_each()
{
    return {
        value_style(box4, 0.25, 1e-8),
        pointer_style(box5, 0.7, 1e-8),
        bound_derivative(box4, 0.25, 2, +1, 1e-8),
        bound_derivative_pointer(box5, 0.7, 4, -1, 1e-8),
        rho_derivative(box5, 0.7, 1e-8),
        rho_derivative_pointer(box4, 0.25, 1e-8),
        rho_derivative({{-1, -0.5, -2}, {1, 1.5, 0.3}}, 0.0, 1e-8),
        value_style(orthant2, 0.5, 1e-8),
    };
}

TEST(ExchangeableFamily, EightThreadsGiveTheSequentialResults)
{
    const std::vector<double> sequential = one_of_each();
    ASSERT_NEAR(sequential[0], 0.10045161880239125742, 1e-8);
    ASSERT_NEAR(sequential[7], orthant2_at_half, 1e-8);

    constexpr int thread_count = 8;
    constexpr int rounds = 40;
    std::vector<int> mismatches(thread_count, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < thread_count; t++) {
        threads.emplace_back([t, &sequential, &mismatches] {
            for (int round = 0; round < rounds; round++) {
                const std::vector<double> values = one_of_each();
                for (size_t i = 0; i < values.size(); i++)
                    if (!(values[i] == sequential[i]))
                        mismatches[t]++;
            }
        });
    }
    for (std::thread &thread : threads)
        thread.join();
    for (int t = 0; t < thread_count; t++)
        EXPECT_EQ(mismatches[t], 0) << "thread " << t << ": results differ from the sequential ones";
}

} // namespace

