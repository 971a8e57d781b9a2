// Markov rectangle probabilities by the forward recursion, and the detection of Markov
// matrices; see markov.h for the method and its limits.
#include "mvn/markov.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <utility>

#include "mvn/bivariate.h"
#include "mvn/interval_mass.h"
#include "mvn/legendre_rules.h"

namespace velmor::engine::mvn {

namespace {

constexpr double kLogSqrt2Pi = 0.91893853320467274178;
// Each grid covers the restricted mode +- this.
constexpr double kModeReach = 10.0;
// ... or, at a bound where the gradient is g, kRateReach / g (density below e^-kRateReach).
constexpr double kRateReach = 60.0;
// Panel width in units of the narrowest kernel scale at the variable.
constexpr double kPanelScales = 6.0;
// Terms of a sum more than this below its largest (in log) are skipped.
constexpr double kKernelCut = 40.0;
// Relative rounding error of a single interval mass, and per unit of |log P| once exp
// is taken.
constexpr double kMassRoundoff = 1e-15;

double nan_value() { return std::numeric_limits<double>::quiet_NaN(); }

MarkovProbability invalid(int code, const char* message) {
  MarkovProbability r;
  r.value = r.log_value = r.error = r.relative_error = nan_value();
  r.status = fault(code, message);
  return r;
}

// The tridiagonal precision of the chain: diag[k] and off[k] = Q_k,k+1.
void chain_precision(const double* neighbour, std::size_t n, double* diag, double* off) {
  for (std::size_t k = 0; k < n; ++k) diag[k] = k == 0 ? 1.0 : 0.0;
  for (std::size_t k = 0; k + 1 < n; ++k) {
    const double c = neighbour[k];
    const double inv_var = 1.0 / ((1.0 - c) * (1.0 + c));
    diag[k] += c * c * inv_var;
    diag[k + 1] += inv_var;
    off[k] = -c * inv_var;
  }
  // diag[0] was 1 + c^2 / s^2 and the last 1 / s^2; interior ones 1/s_(k-1)^2 + c_k^2/s_k^2.
}

// Mode of the normal density restricted to the box: minimise x'Qx / 2 over lower <= x
// <= upper by a primal active-set method, each step a tridiagonal solve with the bound
// variables held. work needs 4 n doubles, held n ints.
void restricted_mode(const double* lower, const double* upper, const double* diag,
                     const double* off, std::size_t n, double* x, double* work, int* held) {
  double* target = work;
  double* sub = work + n;
  double* rhs = work + 2 * n;
  double* gradient = work + 3 * n;
  for (std::size_t k = 0; k < n; ++k) {
    x[k] = std::min(std::max(0.0, lower[k]), upper[k]);
    held[k] = x[k] == lower[k] ? -1 : (x[k] == upper[k] ? 1 : 0);
  }
  const std::size_t max_iterations = 10 * n + 10;
  for (std::size_t iteration = 0; iteration < max_iterations; ++iteration) {
    // Thomas algorithm: free rows of Q y = 0, held rows y_k = x_k.
    for (std::size_t k = 0; k < n; ++k) {
      const bool free_row = held[k] == 0;
      const double a = free_row && k > 0 ? off[k - 1] : 0.0;
      const double b = free_row ? diag[k] : 1.0;
      const double c = free_row && k + 1 < n ? off[k] : 0.0;
      const double d = free_row ? 0.0 : x[k];
      const double pivot = k > 0 ? b - a * sub[k - 1] : b;
      sub[k] = c / pivot;
      rhs[k] = k > 0 ? (d - a * rhs[k - 1]) / pivot : d / pivot;
    }
    for (std::size_t k = n; k-- > 0;)
      target[k] = k + 1 < n ? rhs[k] - sub[k] * target[k + 1] : rhs[k];
    // Longest feasible step towards the target; the first bound met becomes held.
    double step = 1.0;
    std::size_t blocking = n;
    int blocking_side = 0;
    for (std::size_t k = 0; k < n; ++k) {
      if (held[k] != 0) continue;
      if (target[k] < lower[k]) {
        const double t = (lower[k] - x[k]) / (target[k] - x[k]);
        if (t < step) step = t, blocking = k, blocking_side = -1;
      } else if (target[k] > upper[k]) {
        const double t = (upper[k] - x[k]) / (target[k] - x[k]);
        if (t < step) step = t, blocking = k, blocking_side = 1;
      }
    }
    for (std::size_t k = 0; k < n; ++k)
      if (held[k] == 0) x[k] += step * (target[k] - x[k]);
    if (blocking < n) {
      x[blocking] = blocking_side < 0 ? lower[blocking] : upper[blocking];
      held[blocking] = blocking_side;
      continue;
    }
    // Optimal for this set: release the held variable whose multiplier has the wrong
    // sign the most, or stop.
    double worst = 0.0;
    std::size_t release = n;
    for (std::size_t k = 0; k < n; ++k) {
      gradient[k] = diag[k] * x[k] + (k > 0 ? off[k - 1] * x[k - 1] : 0.0) +
                    (k + 1 < n ? off[k] * x[k + 1] : 0.0);
      const double violation = held[k] == -1 ? -gradient[k] : (held[k] == 1 ? gradient[k] : 0.0);
      if (violation > worst) worst = violation, release = k;
    }
    if (release == n || worst <= 1e-12 * (1.0 + std::fabs(x[release]) * diag[release])) return;
    held[release] = 0;
  }
}

struct Grid {
  double lo;
  double hi;
  int panels;
};

// Nodes (ascending) and weights of a grid under the given rule.
void lay_nodes(const Grid& grid, const LegendreNode* rule, int order, double* nodes,
               double* weights) {
  const double width = (grid.hi - grid.lo) / grid.panels;
  int index = 0;
  for (int p = 0; p < grid.panels; ++p) {
    const double mid = grid.lo + (p + 0.5) * width;
    for (int j = order - 1; j >= 0; --j) {
      nodes[index] = mid + 0.5 * width * rule[j].node;
      weights[index] = 0.5 * width * rule[j].weight;
      ++index;
    }
  }
}

// log P by the recursion with one panel rule, the densities held as logs. For a target
// y the terms log f(x_j) - z_j^2 / 2, z_j = (y - c x_j) / s, are concave in j (the
// density is log-concave), so their largest is found by bisection on the sorted nodes and
// the sum runs outwards from it while a term is within kKernelCut of it. buffers: 6 x
// max nodes.
double recursion_log_probability(const Grid* grids, const double* neighbour, std::size_t n,
                                 const LegendreNode* rule, int order, double* buffers,
                                 std::size_t max_nodes) {
  double* x_prev = buffers;
  double* w_prev = buffers + max_nodes;
  double* log_prev = buffers + 2 * max_nodes;
  double* x_next = buffers + 3 * max_nodes;
  double* w_next = buffers + 4 * max_nodes;
  double* log_next = buffers + 5 * max_nodes;

  std::size_t count = static_cast<std::size_t>(grids[0].panels) * order;
  lay_nodes(grids[0], rule, order, x_prev, w_prev);
  for (std::size_t j = 0; j < count; ++j) log_prev[j] = -0.5 * x_prev[j] * x_prev[j] - kLogSqrt2Pi;

  for (std::size_t k = 0; k + 1 < n; ++k) {
    const double c = neighbour[k];
    const double s = std::sqrt((1.0 - c) * (1.0 + c));
    const double inv_s = 1.0 / s;
    const double log_norm = -std::log(s) - kLogSqrt2Pi;
    const std::size_t next_count = static_cast<std::size_t>(grids[k + 1].panels) * order;
    lay_nodes(grids[k + 1], rule, order, x_next, w_next);
    for (std::size_t i = 0; i < next_count; ++i) {
      const double y = x_next[i];
      auto term = [&](std::size_t j) {
        const double z = (y - c * x_prev[j]) * inv_s;
        return log_prev[j] - 0.5 * z * z;
      };
      std::size_t lo = 0, hi = count - 1;
      while (lo < hi) {
        const std::size_t mid = lo + (hi - lo) / 2;
        if (term(mid + 1) > term(mid)) lo = mid + 1; else hi = mid;
      }
      const double top = term(lo);
      if (std::isinf(top)) {  // no mass reaches this node (or none is left at all)
        log_next[i] = -INFINITY;
        continue;
      }
      double sum = w_prev[lo];
      for (std::size_t j = lo + 1; j < count; ++j) {
        const double e = term(j) - top;
        if (e < -kKernelCut) break;
        sum += w_prev[j] * std::exp(e);
      }
      for (std::size_t j = lo; j-- > 0;) {
        const double e = term(j) - top;
        if (e < -kKernelCut) break;
        sum += w_prev[j] * std::exp(e);
      }
      log_next[i] = top + std::log(sum) + log_norm;
    }
    std::swap(x_prev, x_next);
    std::swap(w_prev, w_next);
    std::swap(log_prev, log_next);
    count = next_count;
  }
  double top = -INFINITY;
  for (std::size_t j = 0; j < count; ++j) top = std::max(top, log_prev[j]);
  if (std::isinf(top)) return top;
  double total = 0.0;
  for (std::size_t j = 0; j < count; ++j) total += w_prev[j] * std::exp(log_prev[j] - top);
  return top + std::log(total);
}

}  // namespace

MarkovProbability markov_rectangle_probability(const double* lower, const double* upper,
                                               const double* neighbour, std::size_t n) {
  if (n == 0) return invalid(kInvalidArgument, "no variables");
  if (lower == nullptr || upper == nullptr || (n > 1 && neighbour == nullptr))
    return invalid(kInvalidArgument, "missing bounds or neighbour correlations");
  bool empty = false;
  for (std::size_t k = 0; k < n; ++k) {
    if (std::isnan(lower[k]) || std::isnan(upper[k]))
      return invalid(kNonFiniteValue, "a bound is NaN");
    if (lower[k] > upper[k])
      return invalid(kInvalidArgument, "a lower bound exceeds its upper bound");
    if (lower[k] == upper[k]) empty = true;
    if (k + 1 < n && !std::isfinite(neighbour[k]))
      return invalid(kNonFiniteValue, "a neighbour correlation is not finite");
    if (k + 1 < n && !(std::fabs(neighbour[k]) < 1.0))
      return invalid(kInvalidArgument, "a neighbour correlation has modulus 1 or more");
  }
  MarkovProbability r;
  if (empty) {
    r.log_value = -INFINITY;
    return r;
  }
  if (n == 1) {
    r.log_value = log_interval_mass(lower[0], upper[0]);
    r.value = std::exp(r.log_value);
    r.relative_error = kMassRoundoff * (1.0 + std::fabs(r.log_value));
    r.error = r.relative_error * r.value;
    return r;
  }

  // Working storage: the precision and mode (7 n doubles, n ints), the grids, then the
  // recursion's buffers once the largest grid is known.
  double* chain = static_cast<double*>(std::malloc(7 * n * sizeof(double)));
  int* held = static_cast<int*>(std::malloc(n * sizeof(int)));
  Grid* grids = static_cast<Grid*>(std::malloc(n * sizeof(Grid)));
  double* buffers = nullptr;
  if (chain != nullptr && held != nullptr && grids != nullptr) {
    double* diag = chain;
    double* off = chain + n;
    double* mode = chain + 2 * n;
    chain_precision(neighbour, n, diag, off);
    restricted_mode(lower, upper, diag, off, n, mode, chain + 3 * n, held);
    std::size_t max_nodes = 0;
    for (std::size_t k = 0; k < n; ++k) {
      // At a bound the density falls off into the box at least at the rate of the
      // gradient there (convexity), which sets both the reach and a scale.
      const double rate = std::fabs(diag[k] * mode[k] + (k > 0 ? off[k - 1] * mode[k - 1] : 0.0) +
                                    (k + 1 < n ? off[k] * mode[k + 1] : 0.0));
      const double reach = std::min(kModeReach, kRateReach / std::max(rate, 1e-300));
      double scale = std::min(1.0, 1.0 / std::max(rate, 1e-300));
      if (k > 0) scale = std::min(scale, std::sqrt((1.0 - neighbour[k - 1]) * (1.0 + neighbour[k - 1])));
      if (k + 1 < n && neighbour[k] != 0.0)
        scale = std::min(scale, std::sqrt((1.0 - neighbour[k]) * (1.0 + neighbour[k])) /
                                    std::fabs(neighbour[k]));
      Grid g;
      g.lo = std::max(lower[k], mode[k] - reach);
      g.hi = std::min(upper[k], mode[k] + reach);
      double wanted = std::ceil((g.hi - g.lo) / (kPanelScales * scale));
      if (std::isnan(wanted)) wanted = 1.0;  // a mode lost far out: the result is refused below
      g.panels = static_cast<int>(std::min(std::max(wanted, 1.0), double(kMarkovMaxPanels)));
      grids[k] = g;
      max_nodes = std::max(max_nodes, static_cast<std::size_t>(g.panels) * kLegendreHighOrder);
      r.nodes += g.panels * kLegendreHighOrder;
    }
    buffers = static_cast<double*>(std::malloc(6 * max_nodes * sizeof(double)));
    if (buffers != nullptr) {
      const double log_high = recursion_log_probability(grids, neighbour, n, kLegendreHigh,
                                                        kLegendreHighOrder, buffers, max_nodes);
      const double log_low = recursion_log_probability(grids, neighbour, n, kLegendre16,
                                                       kLegendre16Order, buffers, max_nodes);
      if (std::isnan(log_high) || std::isnan(log_low)) {
        r = invalid(kInvalidArgument, "the rectangle lies too far out for the recursion");
      } else {
        r.log_value = log_high;
        r.value = std::exp(log_high);
        r.relative_error = std::isinf(log_high) ? 0.0
                           : std::fabs(std::expm1(log_low - log_high)) +
                                 kMassRoundoff * (static_cast<double>(n) + std::fabs(log_high));
        r.error = r.relative_error * r.value;
      }
    }
  }
  const bool stored = buffers != nullptr;
  std::free(chain);
  std::free(held);
  std::free(grids);
  std::free(buffers);
  if (!stored) return invalid(kOutOfMemory, "out of memory for the recursion's grids");
  // Every interval is non-empty and every |neighbour| < 1, so P > 0: a log of -inf means
  // the recursion's grids lost the rectangle far out, unless it lies beyond the range of
  // a double's log.
  if (std::isnan(r.log_value) || std::isnan(r.error) ||
      (r.log_value == -INFINITY && !lies_beyond_log_range(lower, upper, static_cast<int>(n))))
    return invalid(kInvalidArgument, "the rectangle lies too far out for the recursion");
  // Grids too coarse for a neighbour correlation near 1 can overshoot 1; the error
  // figure then says so, and the value is held to 1.
  if (r.value > 1.0) {
    r.error += r.value - 1.0;
    r.value = 1.0;
    r.log_value = 0.0;
  }
  return r;
}

Status ar1_neighbour_correlations(double rho, const double* positions, std::size_t n,
                                  double* neighbour) {
  if (!(std::fabs(rho) < 1.0)) return fault(kInvalidArgument, "rho is not in (-1, 1)");
  if (n > 0 && positions == nullptr) return fault(kInvalidArgument, "no positions");
  if (n > 1 && neighbour == nullptr) return fault(kInvalidArgument, "no storage for the correlations");
  for (std::size_t k = 0; k < n; ++k)
    if (!std::isfinite(positions[k])) return fault(kNonFiniteValue, "a position is not finite");
  for (std::size_t k = 0; k + 1 < n; ++k) {
    const double gap = positions[k + 1] - positions[k];
    if (!(gap > 0.0)) return fault(kInvalidArgument, "positions are not strictly increasing");
    if (rho < 0.0 && gap != std::floor(gap))
      return fault(kInvalidArgument, "a negative rho needs whole position gaps");
  }
  for (std::size_t k = 0; k + 1 < n; ++k)
    neighbour[k] = std::pow(rho, positions[k + 1] - positions[k]);
  return ok_status();
}

bool detect_markov(const double* correlation, std::size_t n, double tolerance,
                   double* neighbour, Status* status) {
  Status local;
  Status& st = status != nullptr ? *status : local;
  st = ok_status();
  if (n == 0 || correlation == nullptr || (n > 1 && neighbour == nullptr)) {
    st = fault(kInvalidArgument, "no matrix or no storage for the correlations");
    return false;
  }
  if (!(tolerance >= 0.0) || !std::isfinite(tolerance)) {
    st = fault(kInvalidArgument, "the tolerance is negative or not finite");
    return false;
  }
  auto at = [&](std::size_t i, std::size_t j) { return correlation[i * n + j]; };
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) {
      if (!std::isfinite(at(i, j))) {
        st = fault(kNonFiniteValue, "a correlation is not finite");
        return false;
      }
      if (i == j && at(i, j) != 1.0) {
        st = fault(kInvalidArgument, "a diagonal entry is not 1");
        return false;
      }
      if (std::fabs(at(i, j) - at(j, i)) > tolerance) {
        st = fault(kInvalidArgument, "the matrix is not symmetric");
        return false;
      }
    }
  }
  for (std::size_t k = 0; k + 1 < n; ++k)
    if (!(std::fabs(at(k, k + 1)) < 1.0)) return false;
  for (std::size_t i = 0; i < n; ++i) {
    double product = 1.0;
    for (std::size_t j = i + 1; j < n; ++j) {
      product *= at(j - 1, j);
      if (std::fabs(at(i, j) - product) > tolerance) return false;
    }
  }
  for (std::size_t k = 0; k + 1 < n; ++k) neighbour[k] = at(k, k + 1);
  return true;
}

}  // namespace velmor::engine::mvn
