// Reference rectangle probabilities for the mulnor tests, computed independently of the
// library: models in which the variables are independent given one standard normal
// variable F (a common factor, or one of the variables itself), so the probability is a
// one-dimensional integral of products of normal distribution functions. The integral
// is taken by a composite 20-point Gauss-Legendre rule in long double, fine enough for
// conditional standard deviations down to about 0.02 (loadings up to 0.9998); callers
// compare two panel counts to confirm the value. Normal functions from erfc in long double.
#ifndef VELMOR_TESTS_SCHERVISH_REFERENCE_H
#define VELMOR_TESTS_SCHERVISH_REFERENCE_H

#include <cmath>
#include <vector>

namespace reference {

constexpr long double pi = 3.141592653589793238462643383279502884L;
constexpr long double factor_reach = 12;  // the factor's mass beyond +-12 is below 1e-32

inline long double normal_cdf(long double x) { return 0.5L * std::erfc(-x / std::sqrt(2.0L)); }
inline long double normal_density(long double x) { return std::exp(-0.5L * x * x) / std::sqrt(2 * pi); }

// Nodes and weights of the 20-point Gauss-Legendre rule on [-1, 1], by Newton's method on
// the Legendre polynomial P_20 from the Chebyshev guesses.
struct GaussLegendre {
    static constexpr int points = 20;
    long double node[points], weight[points];
    GaussLegendre()
    {
        for (int i = 0; i < points; i++) {
            long double x = std::cos(pi * (i + 0.75L) / (points + 0.5L));
            long double derivative = 1;
            for (int iteration = 0; iteration < 100; iteration++) {
                long double p0 = 1, p1 = x;
                for (int k = 2; k <= points; k++) {
                    const long double p2 = ((2 * k - 1) * x * p1 - (k - 1) * p0) / k;
                    p0 = p1;
                    p1 = p2;
                }
                derivative = points * (x * p1 - p0) / (x * x - 1);
                const long double step = p1 / derivative;
                x -= step;
                if (std::fabs(step) < 1e-19L)
                    break;
            }
            node[i] = x;
            weight[i] = 2 / ((1 - x * x) * derivative * derivative);
        }
    }
};

template <class Function>
long double integrate(Function f, long double from, long double to, int panels)
{
    static const GaussLegendre rule;
    const long double width = (to - from) / panels;
    long double sum = 0;
    for (int k = 0; k < panels; k++) {
        const long double centre = from + (k + 0.5L) * width;
        for (int i = 0; i < GaussLegendre::points; i++)
            sum += rule.weight[i] * f(centre + 0.5L * width * rule.node[i]);
    }
    return sum * 0.5L * width;
}

// P(X in the interval of code 0 = [lo, inf), 1 = (-inf, up], 2 = [lo, up]) for X normal
// with the given mean and standard deviation, each tail taken on its accurate side.
inline long double interval_probability(int code, double lo, double up, long double mean, long double sd)
{
    const long double low = (lo - mean) / sd, high = (up - mean) / sd;
    if (code == 0)
        return normal_cdf(-low);
    if (code == 1)
        return normal_cdf(high);
    if (low > 0)
        return normal_cdf(-low) - normal_cdf(-high);
    return normal_cdf(high) - normal_cdf(low);
}

// Variables in group g > 0 share the factor F_g: X_i = l_i F_g + sqrt(1 - l_i^2) E_i.
// Group 0 variables are independent of everything.
struct FactorModel {
    std::vector<int> group;
    std::vector<double> loading;
};

// Correlations below the diagonal, packed row by row: l_i l_j within a group, else 0.
inline std::vector<double> packed_correlations(const FactorModel &model)
{
    std::vector<double> corr;
    for (size_t i = 1; i < model.group.size(); i++)
        for (size_t j = 0; j < i; j++) {
            const bool shared = model.group[i] > 0 && model.group[i] == model.group[j];
            corr.push_back(shared ? model.loading[i] * model.loading[j] : 0.0);
        }
    return corr;
}

inline long double factor_probability(const FactorModel &model, const std::vector<int> &codes,
                                      const std::vector<double> &lower, const std::vector<double> &upper,
                                      int panels)
{
    const size_t n = codes.size();
    long double product = 1;
    int largest_group = 0;
    for (size_t i = 0; i < n; i++) {
        if (model.group[i] == 0)
            product *= interval_probability(codes[i], lower[i], upper[i], 0, 1);
        if (model.group[i] > largest_group)
            largest_group = model.group[i];
    }
    for (int g = 1; g <= largest_group; g++) {
        auto integrand = [&](long double f) {
            long double value = normal_density(f);
            for (size_t i = 0; i < n; i++) {
                if (model.group[i] != g)
                    continue;
                const long double l = model.loading[i];
                value *= interval_probability(codes[i], lower[i], upper[i], l * f, std::sqrt(1 - l * l));
            }
            return value;
        };
        product *= integrate(integrand, -factor_reach, factor_reach, panels);
    }
    return product;
}

// Three variables of which the others are independent given variable k (an AR(1) chain
// with k in the middle): P = integral over the interval of X_k of phi(x) times
// P(X_i in its interval | X_k = x), X_i given x normal with mean r_ik x and variance
// 1 - r_ik^2. r holds r21, r31, r32.
inline long double chain_probability(int k, const std::vector<double> &r, const std::vector<int> &codes,
                                     const std::vector<double> &lower, const std::vector<double> &upper,
                                     int panels)
{
    auto r_with_k = [&](int i) -> long double {
        const int hi = i > k ? i : k, lo = i > k ? k : i;  // 0-based, hi > lo
        return r[hi * (hi - 1) / 2 + lo];
    };
    const long double from = codes[k] == 1 ? -factor_reach : lower[k];
    const long double to = codes[k] == 0 ? factor_reach : upper[k];
    auto integrand = [&](long double x) {
        long double value = normal_density(x);
        for (int i = 0; i < 3; i++) {
            if (i == k)
                continue;
            const long double c = r_with_k(i);
            value *= interval_probability(codes[i], lower[i], upper[i], c * x, std::sqrt(1 - c * c));
        }
        return value;
    };
    return integrate(integrand, from, to, panels);
}

} // namespace reference

#endif
