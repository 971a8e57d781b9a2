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
// Each grid covers the restricted mode +- this (a cut mass of order e^(-kModeReach^2 / 2)
// per variable, which the error figure adds) ...
constexpr double kModeReach = 8.0;
// ... or, at a bound where the gradient is g, kRateReach / g (density below e^-kRateReach).
constexpr double kRateReach = 48.0;
// Panel width in units of the narrowest kernel scale at the variable.
constexpr double kPanelScales = 6.0;
// Terms of a sum more than this below its largest (in log) are skipped.
constexpr double kKernelCut = 40.0;
// The largest offset part |alpha|, |beta| of z in a pair of panels (panels of 6 kernel
// scales give at most 3; wider ones, held to kMarkovMaxPanels, are summed term by term).
constexpr double kMaxOffset = 3.0;
// Sums of scaled terms below this (near the subnormal range, where digits are lost)
// are taken again term by term in logs.
constexpr double kSmallestSum = 1e-290;
// The mass a grid's cut leaves out, relative: e^(-kModeReach^2 / 2).
constexpr double kCutMass = 1.2664165549094176e-14;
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

// Each variable's cut interval and panel count (see markov.h). work: 7 n doubles, held:
// n ints. Returns the nodes of all grids under a rule of kLegendreHighOrder points.
int plan_grids(const double* lower, const double* upper, const double* neighbour, std::size_t n,
               double* work, int* held, Grid* grids) {
  double* diag = work;
  double* off = work + n;
  double* mode = work + 2 * n;
  chain_precision(neighbour, n, diag, off);
  restricted_mode(lower, upper, diag, off, n, mode, work + 3 * n, held);
  int nodes = 0;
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
    if (std::isnan(wanted)) wanted = 1.0;  // a mode lost far out: the result is refused later
    g.panels = static_cast<int>(std::min(std::max(wanted, 1.0), double(kMarkovMaxPanels)));
    grids[k] = g;
    nodes += g.panels * kLegendreHighOrder;
  }
  return nodes;
}

enum class Direction { kForward, kBackward };

// One step of the chain between variable k (nodes x) and k + 1 (nodes y), c = c_k, in
// logs: for each target t,
//   out(t) = log sum_j w_j exp(log_v_j) phi(z_j) / s,   s = sqrt(1 - c^2),
// forward (sources u = x, targets y, v = f_k): z_j = (t - c u_j) / s, giving f_(k+1)(t);
// backward (sources u = y, targets x, v = B_(k+1)): z_j = (u_j - c t) / s, giving
// B_k(t) = int_(a_(k+1))^(b_(k+1)) phi((y - c t) / s) / s B_(k+1)(y) dy.
// The terms log_v_j - z_j^2 / 2 are concave in j (log-concave functions), so their
// largest is found by bisection on the sorted sources and the sum runs outwards from it
// while a term is within kKernelCut of it. With mean_h, also the terms' weighted mean of
// h = d log(phi(z) / s) / dc = (c - z (c y - x) / s) / s^2 at each target.
void kernel_sums(Direction direction, const double* u, const double* w, const double* log_v,
                 std::size_t count, const double* targets, std::size_t target_count, double c,
                 double* out, double* mean_h) {
  const double s = std::sqrt((1.0 - c) * (1.0 + c));
  const double inv_s = 1.0 / s;
  const double log_norm = -std::log(s) - kLogSqrt2Pi;
  const bool forward = direction == Direction::kForward;
  for (std::size_t i = 0; i < target_count; ++i) {
    const double t = targets[i];
    auto z_of = [&](std::size_t j) { return forward ? (t - c * u[j]) * inv_s : (u[j] - c * t) * inv_s; };
    auto term = [&](std::size_t j) {
      const double z = z_of(j);
      return log_v[j] - 0.5 * z * z;
    };
    auto h_of = [&](std::size_t j) { return (c - z_of(j) * (c * u[j] - t) * inv_s) * inv_s * inv_s; };
    std::size_t lo = 0, hi = count - 1;
    while (lo < hi) {
      const std::size_t mid = lo + (hi - lo) / 2;
      if (term(mid + 1) > term(mid)) lo = mid + 1; else hi = mid;
    }
    const double top = term(lo);
    if (std::isinf(top)) {  // no mass reaches this node (or none is left at all)
      out[i] = -INFINITY;
      if (mean_h != nullptr) mean_h[i] = 0.0;
      continue;
    }
    double sum = w[lo];
    double h_sum = mean_h != nullptr ? w[lo] * h_of(lo) : 0.0;
    for (std::size_t j = lo + 1; j < count; ++j) {
      const double e = term(j) - top;
      if (e < -kKernelCut) break;
      const double weighted = w[j] * std::exp(e);
      sum += weighted;
      if (mean_h != nullptr) h_sum += weighted * h_of(j);
    }
    for (std::size_t j = lo; j-- > 0;) {
      const double e = term(j) - top;
      if (e < -kKernelCut) break;
      const double weighted = w[j] * std::exp(e);
      sum += weighted;
      if (mean_h != nullptr) h_sum += weighted * h_of(j);
    }
    out[i] = top + std::log(sum) + log_norm;
    if (mean_h != nullptr) mean_h[i] = h_sum / sum;
  }
}

double log_normal_density(double x) { return -0.5 * x * x - kLogSqrt2Pi; }

// Scratch space of panel_kernel_sums for grids of at most max_panels panels of
// kLegendreHighOrder points.
std::size_t panel_scratch_doubles(std::size_t max_panels) {
  return max_panels * static_cast<std::size_t>(kLegendreHighOrder) + 3 * max_panels;
}

// exp(a + x_m) for offsets x_m antisymmetric about the middle (x_(M-1-m) = -x_m) from
// the upper half's exponentials, the lower half as exp(2a) / exp(a + x_m) where that
// does not underflow.
template <int Order>
void exp_antisymmetric(double a, const double* x, double* out) {
  constexpr int half = Order / 2;
  const double twice = 2.0 * a;
  const bool mirrored = twice > -600.0;
  const double both = std::exp(twice);
  for (int m = half; m < Order; ++m) {
    out[m] = std::exp(a + x[m]);
    out[Order - 1 - m] = mirrored ? both / out[m] : std::exp(a - x[m]);
  }
}

// kernel_sums for every node of a target grid, a pair of panels at a time. With panel
// midpoints U_p (sources) and T_q (targets), half-widths h_u and h_t and the rule's
// offsets tau in (-1, 1), z = D_pq + alpha_l + beta_m, D_pq the midpoints' z,
// alpha_l and beta_m proportional to tau_l and tau_m, and
//   exp(-z^2 / 2) = exp(-D^2 / 2 - D alpha_l + |D| beta_max) exp(-D beta_m - |D| beta_max) E_lm,
//   E_lm = exp(-(alpha_l + beta_m)^2 / 2),
// so that each pair costs about Order exponentials and one product of the fixed
// Order x Order matrix E with the source panel's values (|alpha|, |beta| <= 3 as panels
// are at most 6 kernel scales wide, so no factor overflows). Each source panel holds
// its values relative to its largest, sigma_p, and each target panel sums relative to
// R - D_b alpha_l, D_b that of its pair of largest bound and R the largest over its
// pairs of sigma_p - D^2 / 2 + |D| beta_max + |D - D_b| alpha_max, so that no scaled
// term exceeds 1. A pair is left out when the bound sigma_p + log(sum_m w_m v_m /
// e^sigma_p) - zmin^2 / 2 on each of its terms (zmin the least |z| over the pair) lies
// kKernelCut below a term of the same target known to be in its sum; a target whose
// sum falls below kSmallestSum is summed term by term in logs by kernel_sums, and so is
// a whole step whose panels are wider than 6 kernel scales (held to kMarkovMaxPanels).
template <int Order>
void panel_kernel_sums(Direction direction, const Grid& source, const double* u, const double* w,
                       const double* log_v, const Grid& target, const double* t,
                       const LegendreNode* rule, double c, double* out, double* mean_h,
                       double* scratch, int* selected) {
  constexpr std::size_t M = Order;
  const std::size_t source_panels = static_cast<std::size_t>(source.panels);
  const std::size_t source_count = source_panels * M;
  double* v = scratch;                       // w_j exp(log_v_j - sigma_p)
  double* sigma = v + source_count;          // per source panel
  double* log_mass = sigma + source_panels;  // log sum_m v_pm
  double* pair_d = log_mass + source_panels; // D of each selected pair
  double kernel[M * M];                      // E_lm by columns: kernel[m * M + l]
  double tau[M], alpha[M], beta[M], scaled[M], base[M], row[M], sum[M], h_sum[M], shift[M];

  const bool forward = direction == Direction::kForward;
  const double s = std::sqrt((1.0 - c) * (1.0 + c));
  const double inv_s = 1.0 / s;
  const double log_norm = -std::log(s) - kLogSqrt2Pi;
  const double source_width = (source.hi - source.lo) / source.panels;
  const double target_width = (target.hi - target.lo) / target.panels;
  const double source_half = 0.5 * source_width, target_half = 0.5 * target_width;
  for (std::size_t m = 0; m < M; ++m) tau[m] = rule[M - 1 - m].node;
  // z = (t - c u) / s forward, (u - c t) / s backward.
  const double alpha_scale = (forward ? target_half : -c * target_half) * inv_s;
  const double beta_scale = (forward ? -c * source_half : source_half) * inv_s;
  for (std::size_t m = 0; m < M; ++m) {
    alpha[m] = alpha_scale * tau[m];
    beta[m] = beta_scale * tau[m];
  }
  const double alpha_max = std::fabs(alpha_scale) * tau[M - 1];
  const double beta_max = std::fabs(beta_scale) * tau[M - 1];
  const std::size_t target_panels = static_cast<std::size_t>(target.panels);
  if (alpha_max > kMaxOffset || beta_max > kMaxOffset) {
    // Panels held to kMarkovMaxPanels are wider than the split allows: the whole step
    // term by term.
    kernel_sums(direction, u, w, log_v, source_count, t, target_panels * M, c, out, mean_h);
    return;
  }
  // E_lm = exp(-alpha_l^2 / 2) exp(-beta_m^2 / 2) exp(-alpha_l beta_m), the last from
  // the upper half of the offsets only (tau_(M-1-m) = -tau_m; each factor below e^9).
  {
    double alpha_factor[M], beta_factor[M];
    for (std::size_t m = 0; m < M; ++m) {
      alpha_factor[m] = std::exp(-0.5 * alpha[m] * alpha[m]);
      beta_factor[m] = std::exp(-0.5 * beta[m] * beta[m]);
    }
    for (std::size_t m = M / 2; m < M; ++m) {
      for (std::size_t l = M / 2; l < M; ++l) {
        const double product = std::exp(-alpha[l] * beta[m]);
        const double inverse = 1.0 / product;
        const std::size_t m_mirror = M - 1 - m, l_mirror = M - 1 - l;
        kernel[m * M + l] = alpha_factor[l] * beta_factor[m] * product;
        kernel[m_mirror * M + l_mirror] = alpha_factor[l_mirror] * beta_factor[m_mirror] * product;
        kernel[m * M + l_mirror] = alpha_factor[l_mirror] * beta_factor[m] * inverse;
        kernel[m_mirror * M + l] = alpha_factor[l] * beta_factor[m_mirror] * inverse;
      }
    }
  }
  for (std::size_t p = 0; p < source_panels; ++p) {
    const double* log_panel = log_v + p * M;
    double top = -INFINITY;
    for (std::size_t m = 0; m < M; ++m) top = std::max(top, log_panel[m]);
    sigma[p] = top;
    double mass = 0.0;
    for (std::size_t m = 0; m < M; ++m) {
      const double value = std::isinf(top) ? 0.0 : w[p * M + m] * std::exp(log_panel[m] - top);
      v[p * M + m] = value;
      mass += value;
    }
    log_mass[p] = std::isinf(top) ? -INFINITY : std::log(mass);
  }
  auto source_mid = [&](std::size_t p) { return source.lo + (static_cast<double>(p) + 0.5) * source_width; };

  for (std::size_t q = 0; q < target_panels; ++q) {
    const double target_mid = target.lo + (static_cast<double>(q) + 0.5) * target_width;
    auto pair_z = [&](std::size_t p) {
      return forward ? (target_mid - c * source_mid(p)) * inv_s : (source_mid(p) - c * target_mid) * inv_s;
    };
    auto pair_bound = [&](double d, std::size_t p) {
      const double zmin = std::max(0.0, std::fabs(d) - alpha_max - beta_max);
      return sigma[p] + log_mass[p] - 0.5 * zmin * zmin;
    };
    // The pair of largest bound, and a term of it in every target's sum.
    double best_bound = -INFINITY;
    std::size_t best = source_panels;
    for (std::size_t p = 0; p < source_panels; ++p) {
      if (std::isinf(sigma[p])) continue;
      const double bound = pair_bound(pair_z(p), p);
      if (bound > best_bound) best_bound = bound, best = p;
    }
    double* out_panel = out + q * M;
    double* h_panel = mean_h != nullptr ? mean_h + q * M : nullptr;
    if (best == source_panels) {
      for (std::size_t l = 0; l < M; ++l) {
        out_panel[l] = -INFINITY;
        if (h_panel != nullptr) h_panel[l] = 0.0;
      }
      continue;
    }
    std::size_t largest = 0;
    for (std::size_t m = 1; m < M; ++m)
      if (v[best * M + m] > v[best * M + largest]) largest = m;
    const double d_best = pair_z(best);
    double known = INFINITY;  // the least over the targets of a term in their sums
    {
      const double log_term = sigma[best] + std::log(v[best * M + largest]);
      for (std::size_t l = 0; l < M; ++l) {
        const double z = d_best + alpha[l] + beta[largest];
        known = std::min(known, log_term - 0.5 * z * z);
      }
    }
    std::size_t pairs = 0;
    double reference = -INFINITY;
    for (std::size_t p = 0; p < source_panels; ++p) {
      if (std::isinf(sigma[p])) continue;
      const double d = pair_z(p);
      if (pair_bound(d, p) < known - kKernelCut) continue;
      selected[pairs] = static_cast<int>(p);
      pair_d[pairs] = d;
      ++pairs;
      reference = std::max(reference, sigma[p] - 0.5 * d * d + std::fabs(d) * beta_max +
                                           std::fabs(d - d_best) * alpha_max);
    }
    for (std::size_t l = 0; l < M; ++l) sum[l] = 0.0, h_sum[l] = 0.0;
    for (std::size_t i = 0; i < pairs; ++i) {
      const std::size_t p = static_cast<std::size_t>(selected[i]);
      const double d = pair_d[i];
      const double* v_panel = v + p * M;
      for (std::size_t m = 0; m < M; ++m) shift[m] = -d * beta[m];
      exp_antisymmetric<Order>(-std::fabs(d) * beta_max, shift, scaled);
      for (std::size_t m = 0; m < M; ++m) scaled[m] *= v_panel[m];
      for (std::size_t l = 0; l < M; ++l) shift[l] = -(d - d_best) * alpha[l];
      exp_antisymmetric<Order>(sigma[p] - 0.5 * d * d + std::fabs(d) * beta_max - reference, shift, base);
      for (std::size_t l = 0; l < M; ++l) row[l] = 0.0;
      for (std::size_t m = 0; m < M; ++m) {
        const double* e = kernel + m * M;
        const double y = scaled[m];
        for (std::size_t l = 0; l < M; ++l) row[l] += e[l] * y;
      }
      for (std::size_t l = 0; l < M; ++l) sum[l] += base[l] * row[l];
      if (h_panel == nullptr) continue;
      // h = (c - z (c y - x) / s) / s^2, x the target and y the source (backward), with
      // z = z_m + alpha_l and c y - x = g_m + delta_l split as z is: the sums of E y z,
      // E y (c y - x) and E y z (c y - x) are three more products with E.
      const double cross = c * source_mid(p) - target_mid;
      double row_z[M], row_g[M], row_zg[M];
      for (std::size_t l = 0; l < M; ++l) row_z[l] = row_g[l] = row_zg[l] = 0.0;
      for (std::size_t m = 0; m < M; ++m) {
        const double* e = kernel + m * M;
        const double z_m = d + beta[m];
        const double g_m = cross + c * source_half * tau[m];
        const double y = scaled[m], y_z = y * z_m, y_g = y * g_m, y_zg = y_z * g_m;
        for (std::size_t l = 0; l < M; ++l) {
          row_z[l] += e[l] * y_z;
          row_g[l] += e[l] * y_g;
          row_zg[l] += e[l] * y_zg;
        }
      }
      for (std::size_t l = 0; l < M; ++l) {
        const double delta = -target_half * tau[l];
        const double zg = row_zg[l] + delta * row_z[l] + alpha[l] * row_g[l] + alpha[l] * delta * row[l];
        h_sum[l] += base[l] * ((c * row[l] - zg * inv_s) * inv_s * inv_s);
      }
    }
    for (std::size_t l = 0; l < M; ++l) {
      if (sum[l] >= kSmallestSum && std::isfinite(sum[l]) && std::isfinite(reference)) {
        // The sums were taken relative to reference - d_best alpha_l.
        out_panel[l] = reference - d_best * alpha[l] + std::log(sum[l]) + log_norm;
        if (h_panel != nullptr) h_panel[l] = h_sum[l] / sum[l];
      } else {
        kernel_sums(direction, u, w, log_v, source_count, t + q * M + l, 1, c, out_panel + l,
                    h_panel != nullptr ? h_panel + l : nullptr);
      }
    }
  }
}

// The panel kernel sums under the 16- or the 20-point rule.
void panel_kernel_sums(Direction direction, const Grid& source, const double* u, const double* w,
                       const double* log_v, const Grid& target, const double* t,
                       const LegendreNode* rule, int order, double c, double* out, double* mean_h,
                       double* scratch, int* selected) {
  if (order == kLegendre16Order)
    panel_kernel_sums<kLegendre16Order>(direction, source, u, w, log_v, target, t, rule, c, out, mean_h,
                                        scratch, selected);
  else
    panel_kernel_sums<kLegendreHighOrder>(direction, source, u, w, log_v, target, t, rule, c, out, mean_h,
                                          scratch, selected);
}

// log sum_j w_j exp(log_v_j).
double log_weighted_sum(const double* w, const double* log_v, std::size_t count) {
  double top = -INFINITY;
  for (std::size_t j = 0; j < count; ++j) top = std::max(top, log_v[j]);
  if (std::isinf(top)) return top;
  double total = 0.0;
  for (std::size_t j = 0; j < count; ++j) total += w[j] * std::exp(log_v[j] - top);
  return top + std::log(total);
}

// The nodes of every grid under one rule, laid end to end: grid k starts at start[k].
struct Nodes {
  double* x;
  double* w;
  std::size_t* start;  // n + 1 entries
};

void lay_all_nodes(const Grid* grids, std::size_t n, const LegendreNode* rule, int order,
                   Nodes nodes) {
  nodes.start[0] = 0;
  for (std::size_t k = 0; k < n; ++k) {
    lay_nodes(grids[k], rule, order, nodes.x + nodes.start[k], nodes.w + nodes.start[k]);
    nodes.start[k + 1] = nodes.start[k] + static_cast<std::size_t>(grids[k].panels) * order;
  }
}

// Scratch of the panel kernel sums, for every step of a chain.
struct Workspace {
  double* scratch;
  int* selected;
};

// The forward functions log f_k at every node (log_f laid out as the nodes), and log P.
double forward_pass(const Grid* grids, const Nodes& nodes, const double* neighbour, std::size_t n,
                    const LegendreNode* rule, int order, double* log_f, Workspace work) {
  for (std::size_t j = 0; j < nodes.start[1]; ++j) log_f[j] = log_normal_density(nodes.x[j]);
  for (std::size_t k = 0; k + 1 < n; ++k) {
    const std::size_t from = nodes.start[k], to = nodes.start[k + 1];
    panel_kernel_sums(Direction::kForward, grids[k], nodes.x + from, nodes.w + from, log_f + from,
                      grids[k + 1], nodes.x + to, rule, order, neighbour[k], log_f + to, nullptr,
                      work.scratch, work.selected);
  }
  const std::size_t last = nodes.start[n - 1];
  return log_weighted_sum(nodes.w + last, log_f + last, nodes.start[n] - last);
}

struct Checked {
  Status status;
  bool empty = false;
};

Checked check_arguments(const double* lower, const double* upper, const double* neighbour,
                        std::size_t n) {
  Checked result;
  if (n == 0) {
    result.status = fault(kInvalidArgument, "no variables");
    return result;
  }
  if (lower == nullptr || upper == nullptr || (n > 1 && neighbour == nullptr)) {
    result.status = fault(kInvalidArgument, "missing bounds or neighbour correlations");
    return result;
  }
  for (std::size_t k = 0; k < n; ++k) {
    if (std::isnan(lower[k]) || std::isnan(upper[k])) {
      result.status = fault(kNonFiniteValue, "a bound is NaN");
      return result;
    }
    if (lower[k] > upper[k]) {
      result.status = fault(kInvalidArgument, "a lower bound exceeds its upper bound");
      return result;
    }
    if (lower[k] == upper[k]) result.empty = true;
    if (k + 1 < n && !std::isfinite(neighbour[k])) {
      result.status = fault(kNonFiniteValue, "a neighbour correlation is not finite");
      return result;
    }
    if (k + 1 < n && !(std::fabs(neighbour[k]) < 1.0)) {
      result.status = fault(kInvalidArgument, "a neighbour correlation has modulus 1 or more");
      return result;
    }
  }
  return result;
}

// The result from log P of the 20-point recursion and, when estimated, of the 16-point
// one (NaN otherwise), with the checks shared by both entries.
MarkovProbability finish(const double* lower, const double* upper, std::size_t n, double log_high,
                         double log_low, bool estimate_error, int nodes) {
  if (std::isnan(log_high) || (estimate_error && std::isnan(log_low)))
    return invalid(kInvalidArgument, "the rectangle lies too far out for the recursion");
  // Every interval is non-empty and every |neighbour| < 1, so P > 0: a log of -inf means
  // the recursion's grids lost the rectangle far out, unless it lies beyond the range of
  // a double's log.
  if (log_high == -INFINITY && !lies_beyond_log_range(lower, upper, static_cast<int>(n)))
    return invalid(kInvalidArgument, "the rectangle lies too far out for the recursion");
  MarkovProbability r;
  r.nodes = nodes;
  r.log_value = log_high;
  r.value = std::exp(log_high);
  if (estimate_error) {
    r.relative_error = std::isinf(log_high) ? 0.0
                       : std::fabs(std::expm1(log_low - log_high)) +
                             kMassRoundoff * (static_cast<double>(n) + std::fabs(log_high)) +
                             static_cast<double>(n) * kCutMass;
    r.error = r.relative_error * r.value;
    if (std::isnan(r.error))
      return invalid(kInvalidArgument, "the rectangle lies too far out for the recursion");
  } else {
    r.relative_error = r.error = nan_value();
  }
  // Grids too coarse for a neighbour correlation near 1 can overshoot 1; the error
  // figure then says so, and the value is held to 1.
  if (r.value > 1.0) {
    if (estimate_error) r.error += r.value - 1.0;
    r.value = 1.0;
    r.log_value = 0.0;
  }
  return r;
}

MarkovProbability one_variable(double lower, double upper) {
  MarkovProbability r;
  r.log_value = log_interval_mass(lower, upper);
  r.value = std::exp(r.log_value);
  r.relative_error = kMassRoundoff * (1.0 + std::fabs(r.log_value));
  r.error = r.relative_error * r.value;
  return r;
}

// Storage of one evaluation: the chain work and the grids, then the nodes of all grids
// with their forward and backward functions and h means.
struct Storage {
  double* chain = nullptr;
  int* held = nullptr;
  Grid* grids = nullptr;
  std::size_t* start = nullptr;
  double* nodes = nullptr;
  double* scratch = nullptr;
  int* selected = nullptr;

  bool allocate_plan(std::size_t n) {
    chain = static_cast<double*>(std::malloc(7 * n * sizeof(double)));
    held = static_cast<int*>(std::malloc(n * sizeof(int)));
    grids = static_cast<Grid*>(std::malloc(n * sizeof(Grid)));
    start = static_cast<std::size_t*>(std::malloc((n + 1) * sizeof(std::size_t)));
    return chain != nullptr && held != nullptr && grids != nullptr && start != nullptr;
  }
  // Node arrays of total entries each, and the panel sums' scratch for the grids.
  bool allocate_nodes(std::size_t total, std::size_t arrays, std::size_t n) {
    std::size_t max_panels = 0;
    for (std::size_t k = 0; k < n; ++k) max_panels = std::max(max_panels, static_cast<std::size_t>(grids[k].panels));
    nodes = static_cast<double*>(std::malloc(arrays * total * sizeof(double)));
    scratch = static_cast<double*>(std::malloc(panel_scratch_doubles(max_panels) * sizeof(double)));
    selected = static_cast<int*>(std::malloc(max_panels * sizeof(int)));
    return nodes != nullptr && scratch != nullptr && selected != nullptr;
  }
  Workspace workspace() const { return Workspace{scratch, selected}; }
  ~Storage() {
    std::free(chain);
    std::free(held);
    std::free(grids);
    std::free(start);
    std::free(nodes);
    std::free(scratch);
    std::free(selected);
  }
};

}  // namespace

MarkovProbability markov_rectangle_probability(const double* lower, const double* upper,
                                               const double* neighbour, std::size_t n) {
  const Checked checked = check_arguments(lower, upper, neighbour, n);
  if (!checked.status.ok()) return invalid(checked.status.code, checked.status.message.c_str());
  if (checked.empty) {
    MarkovProbability r;
    r.log_value = -INFINITY;
    return r;
  }
  if (n == 1) return one_variable(lower[0], upper[0]);

  Storage storage;
  if (!storage.allocate_plan(n)) return invalid(kOutOfMemory, "out of memory for the recursion's grids");
  const int total = plan_grids(lower, upper, neighbour, n, storage.chain, storage.held, storage.grids);
  if (!storage.allocate_nodes(static_cast<std::size_t>(total), 3, n))
    return invalid(kOutOfMemory, "out of memory for the recursion's grids");
  const Nodes nodes{storage.nodes, storage.nodes + total, storage.start};
  double* log_f = storage.nodes + 2 * static_cast<std::size_t>(total);
  lay_all_nodes(storage.grids, n, kLegendreHigh, kLegendreHighOrder, nodes);
  const double log_high = forward_pass(storage.grids, nodes, neighbour, n, kLegendreHigh, kLegendreHighOrder,
                                       log_f, storage.workspace());
  lay_all_nodes(storage.grids, n, kLegendre16, kLegendre16Order, nodes);
  const double log_low = forward_pass(storage.grids, nodes, neighbour, n, kLegendre16, kLegendre16Order,
                                      log_f, storage.workspace());
  return finish(lower, upper, n, log_high, log_low, true, total);
}

MarkovProbability markov_rectangle_gradient(const double* lower, const double* upper,
                                            const double* neighbour, std::size_t n,
                                            MarkovError error, double* d_lower, double* d_upper,
                                            double* d_neighbour) {
  const Checked checked = check_arguments(lower, upper, neighbour, n);
  if (!checked.status.ok()) return invalid(checked.status.code, checked.status.message.c_str());
  if (d_lower == nullptr || d_upper == nullptr || (n > 1 && d_neighbour == nullptr))
    return invalid(kInvalidArgument, "no storage for the derivatives");
  if (checked.empty)
    return invalid(kInvalidArgument, "an empty rectangle (a lower bound equal to its upper bound) has no gradient of log P");
  const bool estimate_error = error == MarkovError::kEstimate;
  auto bound_derivative = [](double bound, double log_face, double log_p) {
    return std::isinf(bound) ? 0.0 : std::exp(log_face - log_p);
  };
  if (n == 1) {
    MarkovProbability r = one_variable(lower[0], upper[0]);
    if (!estimate_error) r.error = r.relative_error = nan_value();
    if (std::isinf(r.log_value))
      return invalid(kInvalidArgument, "the rectangle lies too far out for the gradient of log P");
    d_lower[0] = -bound_derivative(lower[0], log_normal_density(lower[0]), r.log_value);
    d_upper[0] = bound_derivative(upper[0], log_normal_density(upper[0]), r.log_value);
    return r;
  }

  Storage storage;
  if (!storage.allocate_plan(n)) return invalid(kOutOfMemory, "out of memory for the recursion's grids");
  const int total = plan_grids(lower, upper, neighbour, n, storage.chain, storage.held, storage.grids);
  const std::size_t size = static_cast<std::size_t>(total);
  if (!storage.allocate_nodes(size, 5, n)) return invalid(kOutOfMemory, "out of memory for the recursion's grids");
  const Nodes nodes{storage.nodes, storage.nodes + size, storage.start};
  double* log_f = storage.nodes + 2 * size;
  double* log_b = storage.nodes + 3 * size;
  double* mean_h = storage.nodes + 4 * size;
  double log_low = nan_value();
  if (estimate_error) {
    lay_all_nodes(storage.grids, n, kLegendre16, kLegendre16Order, nodes);
    log_low = forward_pass(storage.grids, nodes, neighbour, n, kLegendre16, kLegendre16Order, log_f,
                           storage.workspace());
  }
  lay_all_nodes(storage.grids, n, kLegendreHigh, kLegendreHighOrder, nodes);
  const double log_p = forward_pass(storage.grids, nodes, neighbour, n, kLegendreHigh, kLegendreHighOrder,
                                    log_f, storage.workspace());
  MarkovProbability r = finish(lower, upper, n, log_p, log_low, estimate_error, total);
  if (!r.status.ok()) return r;
  if (std::isinf(log_p))
    return invalid(kInvalidArgument, "the rectangle lies too far out for the gradient of log P");

  // Backward functions, B_(n-1) = 1, and with them
  //   dP/dc_k = int int f_k(x) dK/dc (x, y) B_(k+1)(y) dx dy = sum_j w_j f_k(x_j) B_k(x_j) mean_h(x_j).
  const std::size_t* start = nodes.start;
  for (std::size_t j = start[n - 1]; j < start[n]; ++j) log_b[j] = 0.0;
  for (std::size_t k = n - 1; k-- > 0;) {
    const std::size_t from = start[k + 1], to = start[k];
    panel_kernel_sums(Direction::kBackward, storage.grids[k + 1], nodes.x + from, nodes.w + from,
                      log_b + from, storage.grids[k], nodes.x + to, kLegendreHigh, kLegendreHighOrder,
                      neighbour[k], log_b + to, mean_h + to, storage.scratch, storage.selected);
    double derivative = 0.0;
    for (std::size_t j = to; j < from; ++j)
      derivative += nodes.w[j] * std::exp(log_f[j] + log_b[j] - log_p) * mean_h[j];
    d_neighbour[k] = derivative;
  }
  // dP/db_k = f_k(b_k) B_k(b_k): the integral over the face x_k = b_k.
  for (std::size_t k = 0; k < n; ++k) {
    const double bounds[2] = {lower[k], upper[k]};
    double log_face[2] = {-INFINITY, -INFINITY};
    for (int side = 0; side < 2; ++side) {
      const double b = bounds[side];
      if (std::isinf(b)) continue;
      double log_forward, log_backward = 0.0;
      if (k == 0) {
        log_forward = log_normal_density(b);
      } else {
        kernel_sums(Direction::kForward, nodes.x + start[k - 1], nodes.w + start[k - 1],
                    log_f + start[k - 1], start[k] - start[k - 1], &b, 1, neighbour[k - 1],
                    &log_forward, nullptr);
      }
      if (k + 1 < n) {
        kernel_sums(Direction::kBackward, nodes.x + start[k + 1], nodes.w + start[k + 1],
                    log_b + start[k + 1], start[k + 2] - start[k + 1], &b, 1, neighbour[k],
                    &log_backward, nullptr);
      }
      log_face[side] = log_forward + log_backward;
    }
    d_lower[k] = -bound_derivative(lower[k], log_face[0], log_p);
    d_upper[k] = bound_derivative(upper[k], log_face[1], log_p);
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
