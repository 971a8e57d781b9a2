// Rectangle probability P(a_i <= X_i <= b_i, i = 1..n) of a standard normal vector with
// correlation matrix Sigma, n <= 7, with a guaranteed bound on its absolute error
// (Schervish's method). Infinite sides are cut at +-z, z about the normal quantile of
// 1 - 0.15 eps/n, and the cut-off mass is added to the bound. For n >= 3 the variables
// n, n-1, ..., 3 are integrated one inside the other against their conditional normal
// densities by composite Newton-Cotes rules (trapezoid, Simpson, Boole), chosen interval
// by interval as the cheapest one whose derivative-based error bound fits the level's
// allowance, halving intervals until one does (at most 35 pending right ends per level).
// At every innermost point the pair (1, 2) contributes its conditional rectangle
// probability in closed form through bivnor. n = 1 and n = 2 are closed forms.
// The derivative bounds of each level scale with Q, the squared rate (in the metric of
// the inner conditional covariance) at which the level's variable moves the conditional
// means of all inner variables, so strongly dependent and nearly singular matrices ask
// for more points rather than losing the bound.
// The accuracy is limited by bivnor and alnorm (about 1e-9); eps must be a finite number
// above 1e-8. A NaN limit that its code uses, or a correlation that is not finite, is a
// fault; the probability is clamped to [0, 1]. One call evaluates the innermost pair at
// most max_pair_evaluations times (fault 7 with the best value so far and a sound bound).
// The cost is about (points per level)^(n-2): at fine eps every stretch between two
// pattern breakpoints takes at least one Boole interval, so a level needs some 40 to 60
// points, and n = 7 at eps 1e-6 can take 1e8 to 3e8 pair evaluations (minutes).
// Everything lives in the call's frame: no allocation, no state, reentrant.
#include "velmor.h"

#include "hermite.h"
#include "../foundations/unit_interval.h"

#include <cmath>

namespace {

using namespace velmor::schervish;
using velmor::unit_interval;

constexpr int max_dimension = 7;
constexpr int max_levels = max_dimension - 2;
constexpr int packed_length = 30;    // packed Sigma of order 7 takes 28 slots after slot 0
constexpr int trailing_row = 16;     // row s of the trailing-inverse table starts at 16 s
constexpr int trailing_length = trailing_row * (max_levels + 1);
constexpr int max_stack = 35;        // pending right ends of one level
constexpr int max_breakpoints = 27;  // both ends and the 25 pattern values
constexpr int max_orders = 7;        // derivative orders 0..6 of the bound vectors
// Work cap of one call, in evaluations of the innermost pair (one to four bivnor calls
// each, well under a microsecond apiece); reaching it gives fault 7. A test build may
// set a smaller cap to reach it quickly.
#ifndef VELMOR_MULNOR_PAIR_CAP
#define VELMOR_MULNOR_PAIR_CAP 300000000
#endif
constexpr long max_pair_evaluations = VELMOR_MULNOR_PAIR_CAP;

constexpr double smallest_eps = 1e-8;        // eps <= this: fault 2
constexpr double truncation_share = 0.15;    // share of eps spent on the cut-off tails
constexpr double truncation_offset = 1e-8;
constexpr double low_order_det = 0.05;       // low-order rules for det(Sigma) >= this ...
constexpr double low_order_eps = 6e-5;       // ... and eps above this

// Zeros of He_2..He_7 together with 0 (high-order mode) and of He_2..He_5 with 0.
constexpr int full_pattern_size = 25;
constexpr double full_pattern[full_pattern_size] = {
    -3.75043972, -3.3242574, -2.85697,   -2.36675941, -2.3344142, -1.8891759, -1.7320508,
    -1.3556262,  -1.15440539, -1.0,      -0.74196378, -0.61670659, 0.0,       0.61670659,
    0.74196378,  1.0,         1.15440539, 1.3556262,  1.7320508,   1.8891759, 2.3344142,
    2.36675941,  2.85697,     3.3242574,  3.75043972};
constexpr int low_pattern_size = 13;
constexpr double low_pattern[low_pattern_size] = {
    -2.85697, -2.3344142, -1.7320508, -1.3556262, -1.0,      -0.74196378, 0.0,
    0.74196378, 1.0,      1.3556262,  1.7320508,  2.3344142, 2.85697};

// Rules: 1 Boole (step a quarter of the interval), 2 Simpson (half), 3 trapezoid (whole).
// Phases: 5 left end, 4 first quarter point, 3 midpoint, 2 third quarter point, 1 right end.
constexpr int boole = 1, simpson = 2, trapezoid = 3;
constexpr double rule_weight[4][6] = {
    {0, 0, 0, 0, 0, 0},
    {0, 14.0 / 45.0, 64.0 / 45.0, 24.0 / 45.0, 64.0 / 45.0, 14.0 / 45.0},
    {0, 1.0 / 3.0, 0, 4.0 / 3.0, 0, 1.0 / 3.0},
    {0, 0.5, 0, 0, 0, 0.5}};
constexpr double binomial2[3] = {1, 2, 1};
constexpr double binomial4[5] = {1, 4, 6, 4, 1};
constexpr double binomial6[7] = {1, 6, 15, 20, 15, 6, 1};

inline int packed(int i, int j) { return i * (i - 1) / 2 + j; }


// Element (i, j) of a symmetric matrix held as a packed lower triangle.
inline double symmetric(const double *p, int i, int j) { return i >= j ? p[packed(i, j)] : p[packed(j, i)]; }

// Everything the nested integration needs, fixed for one call.
struct Problem {
    int n = 0, m = 0;            // dimension and number of integration levels
    bool low_order = false;
    double lo[max_dimension + 1] = {}, up[max_dimension + 1] = {};  // truncated limits
    // Level s integrates variable n+1-s.
    double sd[max_levels + 1] = {}, log_sd[max_levels + 1] = {};
    double coef[max_levels + 1][max_levels + 1] = {};  // coef[s][i]: c_s(i)
    double derivative_factor[max_levels + 1][max_orders] = {};  // E_0(s)..E_6(s)
    double coef1[max_levels + 1] = {};                 // g(l): conditional mean of variable 1
    double width_product[max_levels + 2] = {};         // W_r
    double level_share = 0;                            // e1
    // Innermost pair: conditional standard deviations and correlation, pairing mode.
    double s1 = 1, s2 = 1, rho = 0, sign = 1;
    bool single_orthant = false;
};

// Probability of the pair (1, 2) in its truncated rectangle given conditional means mu1,
// mu2: one upper orthant, or four combined (the two-variable case subtracts the middle
// terms in the other order).
double pair_value(const Problem &p, double mu1, double mu2, bool two_variable_order)
{
    const double a1 = p.sign * (mu1 - p.up[1]) / p.s1;
    const double a2 = p.sign * (mu2 - p.up[2]) / p.s2;
    const double upper_orthant = bivnor(a1, a2, p.rho);
    if (p.single_orthant)
        return upper_orthant;
    const double c1 = (mu1 - p.lo[1]) / p.s1;
    const double c2 = (mu2 - p.lo[2]) / p.s2;
    if (two_variable_order)
        return ((bivnor(c1, c2, p.rho) - bivnor(c1, a2, p.rho)) - bivnor(a1, c2, p.rho)) + upper_orthant;
    return ((bivnor(c1, c2, p.rho) - bivnor(a1, c2, p.rho)) - bivnor(c1, a2, p.rho)) + upper_orthant;
}

// Bounds of the density of level r and of its derivatives at y (measured from the mean).
void bound_vector(const Problem &p, int r, double y, double *v)
{
    const double sd = p.sd[r];
    const double t = y / sd;
    v[0] = phistar(t, p.log_sd[r]);
    v[1] = std::fabs(t / sd) * v[0];
    v[2] = hermite2(t, sd) * v[0];
    v[3] = hermite3(t, sd) * v[0];
    v[4] = hermite4(t, sd) * v[0];
    if (p.low_order) {
        v[5] = 0;
        v[6] = 0;
    } else {
        v[5] = hermite5(t, sd) * v[0];
        v[6] = hermite6(t, sd) * v[0];
    }
}

// Leibniz bound of the order-th derivative of density times inner function on [xl, xr]:
// sum_j C(order, j) max(left_j, right_j) E_(order-j).
double derivative_bound(const double *binomial, int order, const double *left, const double *right,
                        const double *factor)
{
    double sum = 0;
    for (int j = 0; j <= order; j++) {
        const double larger = left[j] > right[j] ? left[j] : right[j];
        sum = sum + binomial[j] * larger * factor[order - j];
    }
    return sum;
}

enum class Outcome { complete, gave_up, capped };

// Work done so far by one call, against its cap.
struct Work {
    long pair_evaluations = 0;
};

// Conditional normal mass of [from, to] (measured from the mean) at standard deviation sd.
double normal_mass(double from, double to, double sd)
{
    const double scale = 1 / (sd * std::sqrt(2.0));
    const double mass = 0.5 * (std::erfc(from * scale) - std::erfc(to * scale));
    return mass > 0 ? mass : 0;
}

// Integrates level r (variable n+1-r) at the outer point whose conditional mean of this
// variable is mu and whose outer density weights multiply to weight_product; partial[v]
// holds the partial conditional means of the inner variables v. Gives the value and its
// error bound; gave_up when a level needs more than max_stack pending right ends; capped
// when the call's pair evaluations reach their cap: the level then keeps what its
// completed intervals gave and takes the remaining range [xl, top] at half its
// conditional mass, with the other half added to its error. The inner probability lies
// in [0, 1], so the remaining range contributes between 0 and its mass, and the bound
// stays sound however early the work stops. Errors, unlike values, are carried scaled
// by the outer density weights (weight_product), as the rule errors are.
Outcome integrate_level(const Problem &p, Work &work, int r, double mu, double weight_product,
                        const double *partial, double *value_out, double *error_out)
{
    const int variable = p.n + 1 - r;
    const double sd = p.sd[r];
    const double log_sd = p.log_sd[r];
    const double *factor = p.derivative_factor[r];
    const double *pattern = p.low_order ? low_pattern : full_pattern;
    const int pattern_size = p.low_order ? low_pattern_size : full_pattern_size;

    // Breakpoints: the level's ends and the pattern values (times sd) strictly inside,
    // a value equal to the upper end included.
    double breakpoint[max_breakpoints + 1];
    breakpoint[1] = p.lo[variable] - mu;
    const double top = p.up[variable] - mu;
    int first = 0;
    while (first < pattern_size && pattern[first] * sd <= breakpoint[1])
        first++;
    int last = pattern_size - 1;
    while (last >= first && pattern[last] * sd > top)
        last--;
    int count = 1;
    for (int i = first; i <= last; i++)
        breakpoint[++count] = pattern[i] * sd;
    breakpoint[++count] = top;
    const double range = breakpoint[count] - breakpoint[1];

    double allowance = p.level_share / p.width_product[r + 1];
    double right_end[max_stack + 2];
    double right_bound[max_stack + 2][max_orders];
    double left_bound[max_orders];
    double xl = breakpoint[1];
    right_end[1] = breakpoint[2];
    int k = 1;
    int phase = 6;  // the level's left end is not yet evaluated
    double accepted_error = 0, value = 0, error = 0;
    double committed_value = 0, committed_error = 0;  // the completed intervals alone
    double last_weighted_value = 0, last_inner_error = 0;
    int segment = 2;
    bound_vector(p, r, breakpoint[1], left_bound);
    bound_vector(p, r, right_end[1], right_bound[1]);

    for (;;) {
        // Interval test for [xl, right_end[k]], cheapest rule first, halving until one fits.
        int rule;
        double interval_error;
        double step[4] = {0, 0, 0, 0};
        for (;;) {
            const double xr = right_end[k];
            const double mid = (xr + xl) / 2;
            right_end[k + 1] = mid;
            const double h = mid - xl;
            step[simpson] = h;
            step[trapezoid] = h + h;
            const double tol = (xr - breakpoint[1]) * allowance;
            const double *rb = right_bound[k];

            const double d2 = derivative_bound(binomial2, 2, left_bound, rb, factor);
            interval_error = std::pow(step[trapezoid], 3) * d2 * weight_product / 12 + accepted_error;
            rule = trapezoid;
            if (tol >= interval_error)
                break;
            const double d4 = derivative_bound(binomial4, 4, left_bound, rb, factor);
            interval_error = std::pow(h, 5) * d4 * weight_product / 90 + accepted_error;
            rule = simpson;
            if (tol >= interval_error)
                break;
            if (!p.low_order) {
                step[boole] = h / 2;
                const double d6 = derivative_bound(binomial6, 6, left_bound, rb, factor);
                interval_error = std::pow(h / 2, 7) * d6 * weight_product * 8 / 945 + accepted_error;
                rule = boole;
                if (!(interval_error > tol))
                    break;
            }
            if (k + 1 > max_stack)
                return Outcome::gave_up;
            k = k + 1;
            bound_vector(p, r, right_end[k], right_bound[k]);
        }

        // Accepted: evaluate its points, the left end only for the level's first interval.
        error = error + (interval_error - accepted_error);
        accepted_error = interval_error;
        const int ip = k;
        double y, weight;
        if (phase == 6) {
            phase = 5;
            y = xl;
            weight = left_bound[0];
        } else if (rule == simpson) {
            phase = 3;
            y = right_end[ip + 1];
            weight = phistar(y / sd, log_sd);
        } else if (rule == boole) {
            phase = 4;
            y = (xl + right_end[ip + 1]) / 2;
            weight = phistar(y / sd, log_sd);
        } else {
            phase = 1;
            y = right_end[ip];
            weight = right_bound[ip][0];
        }

        for (;;) {
            const double x = y + mu;
            double next[max_dimension + 1];
            for (int v = 1; v <= p.n; v++)
                next[v] = partial[v];
            next[1] = partial[1] + p.coef1[r] * x;
            next[2] = partial[2] + p.coef[p.m][r] * x;
            for (int c = r; c <= p.m - 1; c++)
                next[p.n - c] = partial[p.n - c] + p.coef[c][r] * x;

            double inner_value, inner_error;
            Outcome inner = Outcome::complete;
            if (r < p.m) {
                inner = integrate_level(p, work, r + 1, next[p.n - r], weight_product * weight, next,
                                        &inner_value, &inner_error);
                if (inner == Outcome::gave_up)
                    return inner;
            } else if (work.pair_evaluations >= max_pair_evaluations) {
                inner = Outcome::capped;
            } else {
                work.pair_evaluations++;
                inner_value = pair_value(p, next[1], next[2], false);
                inner_error = 0;
            }
            if (inner == Outcome::capped) {
                const double half_mass = normal_mass(xl, top, sd) / 2;
                *value_out = committed_value + half_mass;
                *error_out = committed_error + weight_product * half_mass;
                return inner;
            }

            double f = inner_value * weight;
            double e = inner_error;
            int multiplicity = 1;
            if (phase == 1) {
                // The right end also stands for the left end of the next interval, whose
                // rule weight equals this one: both are added here.
                e = inner_error + last_inner_error;
                last_inner_error = inner_error;
                f = last_weighted_value + inner_value * weight;
                last_weighted_value = inner_value * weight;
                multiplicity = 2;
            }
            const double c = rule_weight[rule][phase] * step[rule];
            value = value + f * c;
            error = error + e * c;
            allowance = allowance +
                        c * ((p.m - r) * multiplicity * p.level_share / p.width_product[r + 1] - e) / range;

            if (phase == 1)
                break;
            phase = phase - 1 - rule * (rule - 1) / 2;
            switch (phase) {
            case 1:
                y = right_end[ip];
                weight = right_bound[ip][0];
                break;
            case 2:
                y = (right_end[ip] + right_end[ip + 1]) / 2;
                weight = phistar(y / sd, log_sd);
                break;
            case 3:
                y = right_end[ip + 1];
                weight = phistar(y / sd, log_sd);
                break;
            default:
                y = (xl + right_end[ip + 1]) / 2;
                weight = phistar(y / sd, log_sd);
                break;
            }
        }

        // Interval done: its right end is the next left end.
        committed_value = value;
        committed_error = error;
        for (int j = 0; j < max_orders; j++)
            left_bound[j] = right_bound[ip][j];
        xl = right_end[ip];
        phase = 5;
        if (ip > 1) {
            k = ip - 1;
        } else if (segment < count) {
            segment = segment + 1;
            right_end[1] = breakpoint[segment];
            k = 1;
            bound_vector(p, r, right_end[1], right_bound[1]);
        } else {
            *value_out = value;
            *error_out = error;
            return Outcome::complete;
        }
    }
}

} // namespace

extern "C" {

void mulnor(const double *upper, const double *lower, const double *corr, double eps, int n,
            const int *codes, double *prob, double *bound, int *fault)
{
    *fault = eps > smallest_eps && std::isfinite(eps) ? 0 : 2;
    if (n < 1 || n > max_dimension)
        *fault = 3;
    if (*fault != 0)
        return;

    // 1-based copies.
    double b[max_dimension + 1], a[max_dimension + 1];
    int code[max_dimension + 1];
    double r[max_dimension * (max_dimension - 1) / 2 + 1];
    for (int i = 1; i <= n; i++) {
        b[i] = upper[i - 1];
        a[i] = lower[i - 1];
        code[i] = codes[i - 1];
    }
    const int correlations = n * (n - 1) / 2;
    for (int k = 1; k <= correlations; k++)
        r[k] = corr[k - 1];

    // Crossed limits, or a limit that the code uses and that is not a number.
    for (int i = 1; i <= n; i++) {
        const bool lower_used = code[i] != 1, upper_used = code[i] != 0;
        if ((code[i] == 2 && a[i] > b[i]) || (lower_used && std::isnan(a[i])) || (upper_used && std::isnan(b[i])))
            *fault = 100 + i;
    }
    if (*fault != 0)
        return;

    *bound = eps;
    const double q = gauinv(truncation_share * eps / n, fault);
    if (*fault != 0)
        return;
    const double z = truncation_offset - q;
    const double qz = alnorm(z, 1);
    for (int k = 1; k <= correlations; k++) {
        if (!std::isfinite(r[k])) {
            *fault = 4;
            return;
        }
    }

    double sigma[packed_length] = {};
    int next_corr = 0;
    for (int i = 1; i <= n; i++) {
        for (int j = 1; j < i; j++)
            sigma[packed(i, j)] = r[++next_corr];
        sigma[packed(i, i)] = 1.0;
    }

    Problem p;
    p.n = n;
    double sinv[packed_length] = {};
    double tinv[trailing_length] = {};
    if (n >= 3) {
        double det = 0;
        invert(sigma, sinv, tinv, n, &det, fault);
        if (*fault != 0)
            return;
        p.low_order = det >= low_order_det && eps > low_order_eps;
        *prob = 0;
        // Pair (1, 2) given variables 3..n: the inverse of the leading 2 x 2 corner of Sinv.
        const double p11 = sinv[packed(1, 1)], p21 = sinv[packed(2, 1)], p22 = sinv[packed(2, 2)];
        const double det2 = p11 * p22 - p21 * p21;
        p.s1 = std::sqrt(p22 / det2);
        p.s2 = std::sqrt(p11 / det2);
        p.rho = -p21 / (p.s1 * p.s2 * det2);
        if (!(std::fabs(p.rho) <= 1)) {
            *fault = 4;
            return;
        }
    }

    // Cut the infinite sides at +-z; every cut side adds the tail mass beyond z.
    double tail = 0;
    for (int i = 1; i <= n; i++) {
        p.lo[i] = -z > a[i] ? -z : a[i];
        p.up[i] = b[i] < z ? b[i] : z;
        if (code[i] == 0)
            p.up[i] = z;
        if (code[i] == 1)
            p.lo[i] = -z;
        if (b[i] > z || code[i] == 0)
            tail = tail + qz;
        if (-z > a[i] || code[i] == 1)
            tail = tail + qz;
        if (p.lo[i] >= p.up[i]) {
            *prob = 0;
            return;
        }
    }

    if (n == 1) {
        *prob = unit_interval(alnorm(p.up[1], 0) - alnorm(p.lo[1], 0));
        return;
    }

    // Pairing mode of variables 1 and 2: both half-lines of one kind need one orthant,
    // whose open sides are then exact (their tails leave the bound).
    if (code[1] == 0 && code[2] == 0) {
        p.single_orthant = true;
        p.sign = -1;
        p.up[1] = p.lo[1];
        p.up[2] = p.lo[2];
        tail = tail - 2 * qz;
    } else if (code[1] == 1 && code[2] == 1) {
        p.single_orthant = true;
        p.sign = 1;
        tail = tail - 2 * qz;
    }

    if (n == 2) {
        p.rho = r[1];
        if (std::fabs(p.rho) > 1) {
            *fault = 4;
            return;
        }
        *prob = unit_interval(pair_value(p, 0, 0, true));
        return;
    }

    // n >= 3: levels 1..m integrate variables n..3.
    const int m = n - 2;
    p.m = m;
    p.level_share = (eps - tail) / m;
    *fault = 5;

    for (int s = 1; s <= m; s++) {
        const double *t_s = tinv + trailing_row * s;  // packed inverse of the trailing s x s block
        p.sd[s] = 1 / std::sqrt(t_s[packed(1, 1)]);
        p.log_sd[s] = std::log(p.sd[s]);

        // Conditional mean of variable n-s given n-s+1..n, by the levels' values.
        for (int i = 1; i <= s; i++) {
            double sum = 0;
            for (int t = 1; t <= s; t++)
                sum = sum + symmetric(sigma, n - s, n - s + t) * symmetric(t_s, s + 1 - i, t);
            p.coef[s][i] = sum;
        }

        // Derivative-scale factor Q_s. The integrand of level s is the density of its
        // variable x times F(x), the probability of the rectangle of the inner variables
        // 1..n-s given the outer ones. F depends on x only through the inner conditional
        // means, mu + d x, with d(a) the coefficient of x in the mean of variable a; the
        // inner conditional covariance C does not depend on x. So the j-th derivative of
        // F is the j-th derivative of a normal probability along d, bounded by
        // Q^(j/2) E|He_j(Z)| with Q = d' C^-1 d, and C^-1 is the block of Sinv on 1..n-s.
        double d[max_dimension + 1] = {};
        const int inner = n - s;
        for (int a = 1; a <= inner; a++) {
            double sum = 0;
            for (int t = 1; t <= s; t++)
                sum = sum + symmetric(sigma, a, n - s + t) * symmetric(t_s, t, 1);
            d[a] = sum;
        }
        double q_s = 0;
        for (int a = 1; a <= inner; a++)
            for (int c = 1; c <= inner; c++)
                q_s = q_s + d[a] * d[c] * symmetric(sinv, a, c);
        if (!(q_s > 0))
            q_s = 0;
        double *e = p.derivative_factor[s];
        e[0] = 1;
        e[1] = hermite_mean_bound[1] * std::sqrt(q_s);
        e[2] = hermite_mean_bound[2] * q_s;
        e[3] = hermite_mean_bound[3] * q_s * std::sqrt(q_s);
        e[4] = hermite_mean_bound[4] * q_s * q_s;
        if (!p.low_order) {
            e[5] = hermite_mean_bound[5] * q_s * q_s * std::sqrt(q_s);
            e[6] = hermite_mean_bound[6] * std::pow(q_s, 3);
        }

        if (s == m) {
            // Conditional mean of variable 1 given 3..n.
            for (int l = 1; l <= m; l++) {
                double sum = 0;
                for (int t = 1; t <= m; t++)
                    sum = sum + symmetric(sigma, t + 2, 1) * symmetric(t_s, m + 1 - l, t);
                p.coef1[l] = sum;
            }
        }
    }
    p.width_product[1] = 1;
    for (int s = 1; s <= m; s++)
        p.width_product[s + 1] = p.width_product[s] * (p.up[n + 1 - s] - p.lo[n + 1 - s]);

    const double no_partial[max_dimension + 1] = {};
    double value = 0, integration_error = 0;
    Work work;
    const Outcome outcome = integrate_level(p, work, 1, 0.0, 1.0, no_partial, &value, &integration_error);
    if (outcome == Outcome::gave_up)
        return;
    *prob = unit_interval(value);
    *bound = tail + integration_error;
    *fault = outcome == Outcome::capped ? 7 : 0;
}

void mvnscher(const double *upper, const double *lower, const double *corr, const double *eps,
              const int *n, const int *codes, double *prob, double *bound, int *fault)
{
    mulnor(upper, lower, corr, *eps, *n, codes, prob, bound, fault);
}

} // extern "C"
