// Separation of variables on one fixed randomized lattice rule in a given variable order
// (method and limits in fixed_rule.h).
#include "mvn/fixed_rule.h"

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "mvn/lattice.h"
#include "mvn/probability.h"

namespace velmor::engine::mvn {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kInvSqrt2 = 0.70710678118654752440;  // 1 / sqrt(2)
constexpr double kLn2 = 0.69314718055994530942;
constexpr double kInvSqrt2Pi = 0.39894228040143267794;  // 1 / sqrt(2 pi)

// phi(x), 0 at the infinite ends.
double density(double x) { return std::isinf(x) ? 0.0 : kInvSqrt2Pi * std::exp(-0.5 * x * x); }

// phi(x) / phi(y) as exp((y - x)(y + x) / 2), which stays finite where both underflow; 0
// for an infinite x.
double density_ratio(double x, double y) { return std::isinf(x) ? 0.0 : std::exp(0.5 * (y - x) * (y + x)); }

// Phi(x) from the C library's erfc (relative accuracy in the lower tail to a few units
// times x^2 in the last place, from the rounding of x / sqrt 2); the infinite ends that
// one-sided intervals give are taken without a call.
double phi_cdf(double x)
{
  if (x == -kInf)
    return 0;
  if (x == kInf)
    return 1;
  return 0.5 * std::erfc(-x * kInvSqrt2);
}

// The interval (lo, hi) of one level as the sampling sees it: y = direction Phi^-1(from +
// direction w width) draws y from the standard normal truncated to (lo, hi) at w in
// [0, 1], and width is the interval's mass (0 for an empty interval or an underflowed
// mass). Above 0 the masses are upper tail areas (direction -1), which keep their relative
// accuracy there; the map of w is the same either way.
struct LevelInterval {
  double from;
  double width;
  double direction;
};

LevelInterval level_interval(double lo, double hi)
{
  if (!(lo < hi))
    return LevelInterval{0.5, 0.0, 1.0};
  const bool upper_tail = lo > 0;
  const double near_mass = upper_tail ? phi_cdf(-lo) : phi_cdf(lo);
  const double far_mass = upper_tail ? phi_cdf(-hi) : phi_cdf(hi);
  const double width = upper_tail ? near_mass - far_mass : far_mass - near_mass;
  if (!(width > 0))
    return LevelInterval{0.5, 0.0, 1.0};
  return LevelInterval{near_mass, width, upper_tail ? -1.0 : 1.0};
}

// x = m 2^e with m in [0.5, 1), as std::frexp splits it: from the bits for normal x (no
// call), by frexp for subnormal x.
double split_exponent(double x, int* e)
{
  if (!(x >= DBL_MIN))
    return std::frexp(x, e);
  std::uint64_t bits;
  std::memcpy(&bits, &x, sizeof bits);
  constexpr std::uint64_t kExponentBits = 0x7ffull << 52;
  constexpr std::uint64_t kHalfExponent = 1022ull << 52;  // the exponent field of [0.5, 1)
  *e = static_cast<int>((bits & kExponentBits) >> 52) - 1022;
  bits = (bits & ~kExponentBits) | kHalfExponent;
  std::memcpy(&x, &bits, sizeof x);
  return x;
}

// A sum of terms m 2^e (m >= 0) on a common binary scale: sum 2^exponent. The scale is the
// largest exponent met, so terms far below the smallest double still add up.
struct ScaledSum {
  double sum = 0;
  int exponent = 0;

  // Adds mantissa 2^term_exponent and returns that term on the scale after the addition;
  // *rescale is the factor the earlier sum was multiplied by (1 when the scale stayed).
  double add(double mantissa, int term_exponent, double* rescale)
  {
    *rescale = 1;
    if (sum == 0) {
      sum = mantissa;
      exponent = term_exponent;
      return mantissa;
    }
    if (term_exponent > exponent) {
      *rescale = std::ldexp(1.0, exponent - term_exponent);
      sum = std::ldexp(sum, exponent - term_exponent);
      exponent = term_exponent;
    }
    const double term = std::ldexp(mantissa, term_exponent - exponent);
    sum += term;
    return term;
  }
};

// The problem in the given order: level k bounds y_k by
//   lower[k] - c_k . y_<k  <  y_k  <  upper[k] - c_k . y_<k,
// c_k = L_k,<k / L_kk and the bounds of variable order[k] over L_kk.
struct OrderedProblem {
  int n = 0;
  std::vector<double> factor;       // row-major n x n, L (lower triangle)
  std::vector<double> coefficient;  // row-major n x n, c_kj for j < k
  std::vector<double> lower, upper;
};

// Derivatives of the estimate's log with respect to the ordered problem: the standardised
// bounds lower[k], upper[k] and the coefficients c_kj (row-major n x n).
struct ProblemGradient {
  std::vector<double> lower, upper, coefficient;
};

std::string number_text(double x)
{
  char text[32];
  std::snprintf(text, sizeof text, "%.17g", x);
  return text;
}

std::string entry_text(int i, int j, double value)
{
  return "correlation[" + std::to_string(i) + "][" + std::to_string(j) + "] = " + number_text(value);
}

Status check_matrix(int n, const double* matrix)
{
  if (matrix == nullptr)
    return fault(kInvalidArgument, "the correlation matrix is missing (a null pointer)");
  for (int i = 0; i < n; ++i)
    for (int j = 0; j <= i; ++j)
      if (!std::isfinite(matrix[i * n + j]))
        return fault(kNonFiniteValue, entry_text(i, j, matrix[i * n + j]) + " is not finite");
  return ok_status();
}

Status check_size(int n)
{
  if (n < 1 || n > kSovMaxDimension)
    return fault(kInvalidArgument, "n = " + std::to_string(n) + " is outside 1.." + std::to_string(kSovMaxDimension));
  return ok_status();
}

Status check_order(int n, const int* order)
{
  if (order == nullptr)
    return fault(kInvalidArgument, "the variable order is missing (a null pointer)");
  std::vector<int> position(n, -1);
  for (int k = 0; k < n; ++k) {
    const int v = order[k];
    const std::string text = "order[" + std::to_string(k) + "] = " + std::to_string(v);
    if (v < 0 || v >= n)
      return fault(kInvalidArgument, text + " is not a variable index 0.." + std::to_string(n - 1));
    if (position[v] >= 0)
      return fault(kInvalidArgument, text + " repeats order[" + std::to_string(position[v]) + "]");
    position[v] = k;
  }
  return ok_status();
}

// Cholesky factor of the matrix permuted to `order`, without pivoting.
Status factor_in_order(int n, const double* lower, const double* upper, const double* matrix, const int* order,
                       OrderedProblem& problem)
{
  auto entry = [&](int a, int b) {
    const int i = order[a], j = order[b];
    return i >= j ? matrix[i * n + j] : matrix[j * n + i];
  };
  std::vector<double> factor(static_cast<std::size_t>(n) * n, 0.0);
  for (int k = 0; k < n; ++k) {
    for (int j = 0; j < k; ++j) {
      double sum = entry(k, j);
      for (int m = 0; m < j; ++m)
        sum -= factor[k * n + m] * factor[j * n + m];
      factor[k * n + j] = sum / factor[j * n + j];
    }
    const double variance = entry(k, k);
    double conditional = variance;
    for (int m = 0; m < k; ++m)
      conditional -= factor[k * n + m] * factor[k * n + m];
    if (!(conditional > kFixedRuleDependentVariance * variance) || !(variance > 0))
      return fault(kNotPositiveSemidefinite,
                   "the matrix is not positive definite in the variable order: variable " + std::to_string(order[k]) +
                       " (order[" + std::to_string(k) + "]) has conditional variance " + number_text(conditional) +
                       " given those before it");
    factor[k * n + k] = std::sqrt(conditional);
  }
  problem.n = n;
  problem.factor = factor;
  problem.coefficient.assign(static_cast<std::size_t>(n) * n, 0.0);
  problem.lower.resize(n);
  problem.upper.resize(n);
  for (int k = 0; k < n; ++k) {
    const double diagonal = factor[k * n + k];
    for (int j = 0; j < k; ++j)
      problem.coefficient[k * n + j] = factor[k * n + j] / diagonal;
    problem.lower[k] = lower[order[k]] / diagonal;
    problem.upper[k] = upper[order[k]] / diagonal;
  }
  return ok_status();
}

// The estimate on the ordered problem, and with `gradient` the derivatives of its log with
// respect to the problem's bounds and coefficients: each point's product g of masses is
// differentiated in reverse through the levels (d log g, from the masses' densities and
// the draws' dependence y_k = Phi^-1((1 - w_k) Phi(lo_k) + w_k Phi(hi_k)) on the bounds),
// and g d log g is summed on the scale of g, so that d log P = sum g d log g / sum g.
FixedRuleProbability integrate(const OrderedProblem& problem, int rule, std::uint64_t seed, ProblemGradient* gradient)
{
  const int n = problem.n;
  // The first level's interval is the same at every point.
  const LevelInterval first = level_interval(problem.lower[0], problem.upper[0]);
  int first_exponent = 0;
  const double first_mantissa = first.width > 0 ? std::frexp(first.width, &first_exponent) : 0.0;

  const int dimensions = n - 1;
  const std::uint32_t points = lattice_points(rule);
  const std::uint32_t* generator = lattice_generator(rule);
  std::vector<double> shift(static_cast<std::size_t>(kSovShifts) * (dimensions > 0 ? dimensions : 1));
  LatticeShiftGenerator random{seed};
  for (double& s : shift)
    s = random.uniform();
  const double inverse_points = 1.0 / points;

  // Points run in blocks of kBlock, level by level: the lanes' chains of masses and
  // quantiles are independent, so their latencies overlap. Lane p of a block keeps the
  // residues (first + p) z_j mod N and steps them by kBlock z_j; lanes past the last point
  // run on into valid points mod N and are not counted.
  constexpr int kBlock = kLatticeBlock;
  const int lanes = dimensions > 0 ? dimensions * kBlock : 1;
  std::vector<std::uint32_t> first_residue(lanes), residue(lanes), block_step(dimensions > 0 ? dimensions : 1);
  for (int j = 0; j < dimensions; ++j) {
    std::uint32_t r = 0;
    for (int p = 0; p < kBlock; ++p) {
      first_residue[j * kBlock + p] = r;
      r += generator[j] % points;
      r = r >= points ? r - points : r;
    }
    block_step[j] = r;
  }
  std::vector<double> w(lanes), y(static_cast<std::size_t>(n) * kBlock);
  double mantissa[kBlock], centre[kBlock], argument[kBlock], direction[kBlock], quantile[kBlock];
  int exponent[kBlock];
  ScaledSum estimate[kSovShifts];
  // With a gradient: each level's bounds and mass per lane, the adjoints of the draws, and
  // per shift the sums of g d log g over the bounds (2n) and coefficients (n^2).
  const std::size_t parameters = static_cast<std::size_t>(n) * (n + 2);
  std::vector<double> level_lower, level_upper, level_width, y_adjoint, shift_gradient;
  if (gradient) {
    level_lower.resize(static_cast<std::size_t>(n) * kBlock);
    level_upper.resize(static_cast<std::size_t>(n) * kBlock);
    level_width.resize(static_cast<std::size_t>(n) * kBlock);
    y_adjoint.resize(n);
    shift_gradient.assign(kSovShifts * parameters, 0.0);
    for (int p = 0; p < kBlock; ++p) {
      level_lower[p] = problem.lower[0];
      level_upper[p] = problem.upper[0];
      level_width[p] = first.width;
    }
  }
  const int shift_count = dimensions > 0 && first_mantissa > 0 ? kSovShifts : 0;
  for (int s = 0; s < shift_count; ++s) {
    const double* shift_s = &shift[static_cast<std::size_t>(s) * dimensions];
    double* sums = gradient ? &shift_gradient[s * parameters] : nullptr;
    residue = first_residue;
    for (std::uint32_t first_point = 0; first_point < points; first_point += kBlock) {
      // Points k z / N of the rule, shifted and folded by the baker's transform.
      for (int j = 0; j < dimensions; ++j) {
        std::uint32_t* lane_residue = &residue[j * kBlock];
        double* w_j = &w[j * kBlock];
        for (int p = 0; p < kBlock; ++p) {
          double x = lane_residue[p] * inverse_points + shift_s[j];
          x = x >= 1 ? x - 1 : x;
          w_j[p] = 1 - std::fabs(2 * x - 1);
          const std::uint32_t next = lane_residue[p] + block_step[j];
          lane_residue[p] = next >= points ? next - points : next;
        }
      }
      // The product of the levels' masses as a mantissa times 2^exponent.
      for (int p = 0; p < kBlock; ++p) {
        mantissa[p] = first_mantissa;
        exponent[p] = first_exponent;
        argument[p] = first.from + first.direction * w[p] * first.width;
      }
      normal_quantile_lanes(argument, quantile);
      for (int p = 0; p < kBlock; ++p)
        y[p] = first.direction * quantile[p];
      for (int k = 1; k < n; ++k) {
        const double* c = &problem.coefficient[static_cast<std::size_t>(k) * n];
        for (int p = 0; p < kBlock; ++p)
          centre[p] = 0;
        for (int j = 0; j < k; ++j) {
          const double* y_j = &y[j * kBlock];
          for (int p = 0; p < kBlock; ++p)
            centre[p] += c[j] * y_j[p];
        }
        for (int p = 0; p < kBlock; ++p) {
          const double lo = problem.lower[k] - centre[p], hi = problem.upper[k] - centre[p];
          const LevelInterval level = level_interval(lo, hi);
          int level_exponent = 0;
          mantissa[p] *= level.width > 0 ? split_exponent(level.width, &level_exponent) : 0.0;
          exponent[p] += level_exponent;
          if (k < dimensions) {
            argument[p] = level.from + level.direction * w[k * kBlock + p] * level.width;
            direction[p] = level.direction;
          }
          if (gradient) {
            level_lower[k * kBlock + p] = lo;
            level_upper[k * kBlock + p] = hi;
            level_width[k * kBlock + p] = level.width;
          }
        }
        if (k < dimensions) {
          normal_quantile_lanes(argument, quantile);
          for (int p = 0; p < kBlock; ++p)
            y[k * kBlock + p] = direction[p] * quantile[p];
        }
      }
      const int count = points - first_point < kBlock ? static_cast<int>(points - first_point) : kBlock;
      for (int p = 0; p < count; ++p) {
        if (!(mantissa[p] > 0))
          continue;
        double rescale = 1;
        const double term = estimate[s].add(mantissa[p], exponent[p], &rescale);
        if (!gradient)
          continue;
        if (rescale != 1)
          for (std::size_t i = 0; i < parameters; ++i)
            sums[i] *= rescale;
        // Reverse through the levels: d log g / d lo_k and d hi_k, then the centre's share
        // to the draws before (y_adjoint) and to the coefficients.
        for (int k = 0; k < n; ++k)
          y_adjoint[k] = 0;
        for (int k = n - 1; k >= 0; --k) {
          const double lo = level_lower[k * kBlock + p], hi = level_upper[k * kBlock + p];
          const double width = level_width[k * kBlock + p];
          double d_lo = -density(lo) / width, d_hi = density(hi) / width;
          if (k < dimensions && y_adjoint[k] != 0) {
            // dy / d lo = (1 - w) phi(lo) / phi(y), dy / d hi = w phi(hi) / phi(y); a weight
            // of 0 (a draw at an end of its interval) contributes nothing.
            const double y_k = y[k * kBlock + p], w_k = w[k * kBlock + p];
            if (w_k < 1)
              d_lo += y_adjoint[k] * (1 - w_k) * density_ratio(lo, y_k);
            if (w_k > 0)
              d_hi += y_adjoint[k] * w_k * density_ratio(hi, y_k);
          }
          sums[k] += term * d_lo;
          sums[n + k] += term * d_hi;
          const double d_centre = -(d_lo + d_hi);
          const double* c = &problem.coefficient[static_cast<std::size_t>(k) * n];
          double* c_sums = &sums[2 * n + static_cast<std::size_t>(k) * n];
          for (int j = 0; j < k; ++j) {
            y_adjoint[j] += d_centre * c[j];
            c_sums[j] += term * d_centre * y[j * kBlock + p];
          }
        }
      }
    }
  }

  FixedRuleProbability result{0.0, -kInf, 0.0, 0.0, ok_status()};
  if (gradient) {
    gradient->lower.assign(n, 0.0);
    gradient->upper.assign(n, 0.0);
    gradient->coefficient.assign(static_cast<std::size_t>(n) * n, 0.0);
  }
  if (dimensions == 0 || shift_count == 0) {
    // No integration: the first level's mass is the probability.
    if (first_mantissa > 0) {
      result.value = first.width;
      result.log_value = std::log(first_mantissa) + first_exponent * kLn2;
      if (gradient && dimensions == 0) {
        gradient->lower[0] = -density(problem.lower[0]) / first.width;
        gradient->upper[0] = density(problem.upper[0]) / first.width;
      }
    }
    return result;
  }
  // Shifts' means N^-1 sum 2^exponent on the largest exponent among them.
  int scale = std::numeric_limits<int>::min();
  for (const ScaledSum& e : estimate)
    if (e.sum > 0 && e.exponent > scale)
      scale = e.exponent;
  if (scale == std::numeric_limits<int>::min())
    return result;
  double scaled[kSovShifts];
  double mean = 0;
  for (int s = 0; s < kSovShifts; ++s) {
    scaled[s] = estimate[s].sum > 0 ? std::ldexp(estimate[s].sum, estimate[s].exponent - scale) * inverse_points : 0.0;
    mean += scaled[s];
  }
  mean /= kSovShifts;
  double squares = 0;
  for (double e : scaled)
    squares += (e - mean) * (e - mean);
  const double spread = 3 * std::sqrt(squares / (kSovShifts - 1) / kSovShifts);
  result.value = std::ldexp(mean, scale);
  result.log_value = std::log(mean) + scale * kLn2;
  result.error = std::ldexp(spread, scale);
  result.relative_error = spread / mean;
  if (gradient) {
    // d log P = sum over shifts of the sums of g d log g over those of g, on one scale.
    std::vector<double> total(parameters, 0.0);
    double total_value = 0;
    for (int s = 0; s < kSovShifts; ++s) {
      if (!(estimate[s].sum > 0))
        continue;
      const double factor = std::ldexp(1.0, estimate[s].exponent - scale);
      total_value += estimate[s].sum * factor;
      for (std::size_t i = 0; i < parameters; ++i)
        total[i] += shift_gradient[s * parameters + i] * factor;
    }
    for (int k = 0; k < n; ++k) {
      gradient->lower[k] = total[k] / total_value;
      gradient->upper[k] = total[n + k] / total_value;
      for (int j = 0; j < k; ++j)
        gradient->coefficient[k * n + j] = total[2 * n + static_cast<std::size_t>(k) * n + j] / total_value;
    }
  }
  return result;
}

// From the ordered problem's gradient to the caller's bounds and matrix: a_k = lower /
// L_kk and c_kj = L_kj / L_kk give the factor's adjoint, and the adjoint of the Cholesky
// recursion (each step of factor_in_order taken back in reverse) gives that of the matrix
// entries, in the variable order's lower triangle (entry_gradient, row-major n x n).
void caller_gradient(const OrderedProblem& problem, const ProblemGradient& g, const int* order,
                     FixedRuleLogGradient* gradient)
{
  const int n = problem.n;
  const std::vector<double>& factor = problem.factor;
  std::vector<double> factor_adjoint(static_cast<std::size_t>(n) * n, 0.0);
  gradient->lower.assign(n, 0.0);
  gradient->upper.assign(n, 0.0);
  gradient->correlation.assign(static_cast<std::size_t>(n) * n, 0.0);
  for (int k = 0; k < n; ++k) {
    const double diagonal = factor[k * n + k];
    gradient->lower[order[k]] = g.lower[k] / diagonal;
    gradient->upper[order[k]] = g.upper[k] / diagonal;
    double d_diagonal = 0;
    if (std::isfinite(problem.lower[k]))
      d_diagonal -= g.lower[k] * problem.lower[k];
    if (std::isfinite(problem.upper[k]))
      d_diagonal -= g.upper[k] * problem.upper[k];
    for (int j = 0; j < k; ++j) {
      factor_adjoint[k * n + j] = g.coefficient[k * n + j] / diagonal;
      d_diagonal -= g.coefficient[k * n + j] * problem.coefficient[k * n + j];
    }
    factor_adjoint[k * n + k] = d_diagonal / diagonal;
  }
  std::vector<double> entry_adjoint(static_cast<std::size_t>(n) * n, 0.0);
  for (int k = n - 1; k >= 0; --k) {
    // L_kk = sqrt(A_kk - sum_m L_km^2).
    const double d_conditional = factor_adjoint[k * n + k] / (2 * factor[k * n + k]);
    entry_adjoint[k * n + k] += d_conditional;
    for (int m = 0; m < k; ++m)
      factor_adjoint[k * n + m] -= 2 * factor[k * n + m] * d_conditional;
    // L_kj = (A_kj - sum_{m<j} L_km L_jm) / L_jj, j = k-1 down to 0.
    for (int j = k - 1; j >= 0; --j) {
      const double d_sum = factor_adjoint[k * n + j] / factor[j * n + j];
      factor_adjoint[j * n + j] -= d_sum * factor[k * n + j];
      entry_adjoint[k * n + j] += d_sum;
      for (int m = 0; m < j; ++m) {
        factor_adjoint[k * n + m] -= d_sum * factor[j * n + m];
        factor_adjoint[j * n + m] -= d_sum * factor[k * n + m];
      }
    }
  }
  for (int k = 0; k < n; ++k)
    for (int j = 0; j <= k; ++j) {
      const int a = order[k], b = order[j];
      gradient->correlation[a * n + b] = entry_adjoint[k * n + j];
      gradient->correlation[b * n + a] = entry_adjoint[k * n + j];
    }
}

FixedRuleProbability faulted(Status status)
{
  return FixedRuleProbability{kNaN, kNaN, kNaN, kNaN, std::move(status)};
}

}  // namespace

Status sov_variable_order(int n, const double* lower, const double* upper, const double* correlation,
                          int* order)
{
  Status status = check_size(n);
  if (status.ok() && order == nullptr)
    status = fault(kInvalidArgument, "the variable order is missing (a null pointer)");
  if (status.ok())
    status = check_rectangle_bounds(static_cast<std::size_t>(n), lower, upper);
  if (status.ok())
    status = check_matrix(n, correlation);
  if (!status.ok())
    return status;
  SovProblem problem;
  const SovStatus prepared = prepare_sov(n, lower, upper, correlation, problem);
  if (prepared == SovStatus::kNotPsd)
    return fault(kNotPositiveSemidefinite, "the matrix is not positive semi-definite");
  if (prepared != SovStatus::kOk)
    return fault(kInvalidArgument, "separation of variables refused the rectangle");
  // Rows by level are the variables in the order they were placed; a variable of zero
  // variance takes no row and goes last.
  std::vector<bool> placed(n, false);
  int k = 0;
  for (int v : problem.variable) {
    order[k++] = v;
    placed[v] = true;
  }
  for (int v = 0; v < n; ++v)
    if (!placed[v])
      order[k++] = v;
  return ok_status();
}

FixedRuleProbability fixed_rule_probability(int n, const double* lower, const double* upper,
                                            const double* correlation, const int* order, int rule,
                                            std::uint64_t seed)
{
  return fixed_rule_probability(n, lower, upper, correlation, order, rule, seed, nullptr);
}

FixedRuleProbability fixed_rule_probability(int n, const double* lower, const double* upper,
                                            const double* correlation, const int* order, int rule,
                                            std::uint64_t seed, FixedRuleLogGradient* gradient)
{
  Status status = check_size(n);
  if (status.ok() && (rule < 0 || rule >= fixed_rule_count()))
    status = fault(kInvalidArgument, "rule " + std::to_string(rule) + " is outside the table's 0.." +
                                         std::to_string(fixed_rule_count() - 1));
  if (status.ok())
    status = check_order(n, order);
  if (status.ok())
    status = check_rectangle_bounds(static_cast<std::size_t>(n), lower, upper);
  if (status.ok())
    status = check_matrix(n, correlation);
  OrderedProblem problem;
  if (status.ok())
    status = factor_in_order(n, lower, upper, correlation, order, problem);
  if (!status.ok()) {
    if (gradient)
      *gradient = FixedRuleLogGradient();
    return faulted(std::move(status));
  }
  ProblemGradient problem_gradient;
  const FixedRuleProbability result = integrate(problem, rule, seed, gradient ? &problem_gradient : nullptr);
  if (result.log_value == -kInf) {
    // P = 0 is exact only for an empty interval; else the masses underflowed.
    bool empty = false;
    for (int i = 0; i < n; ++i)
      empty = empty || !(lower[i] < upper[i]);
    if (gradient)
      *gradient = FixedRuleLogGradient();
    if (!empty)
      return faulted(fault(kInvalidArgument, "the rectangle lies beyond the fixed rule's reach: its conditional "
                                             "probabilities underflow (bounds about 38 standard deviations out)"));
    return result;
  }
  if (gradient)
    caller_gradient(problem, problem_gradient, order, gradient);
  return result;
}

int fixed_rule_count() { return kLatticeRules; }

std::size_t fixed_rule_points(int rule)
{
  if (rule < 0 || rule >= kLatticeRules)
    return 0;
  return static_cast<std::size_t>(lattice_points(rule)) * kSovShifts;
}

}  // namespace velmor::engine::mvn
