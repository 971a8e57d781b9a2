// Exponentially tilted separation of variables (method and limits in tilting.h).
#include "mvn/tilting.h"

#include <cmath>
#include <limits>

#include "mvn/bivariate.h"
#include "mvn/lattice.h"

namespace velmor::engine::mvn {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kLogSqrtTwoPi = 0.9189385332046727417803;  // log sqrt(2 pi)

// Newton's method on the gradient: at most this many steps, each step halved at most
// kMaxHalvings times until the squared residual falls.
constexpr int kMaxNewtonSteps = 100;
constexpr int kMaxHalvings = 40;
// A truncated variance is kept at least this, so that the Jacobian stays regular.
constexpr double kMinVariance = 1e-300;
// Tail areas below this are taken as logs (the product of masses is folded into the log
// weight below it too): far from the end of the normal doubles.
constexpr double kSmallMass = 1e-280;
// Newton's method for a far-tail quantile: steps until the change is below this, relative.
constexpr double kQuantileTolerance = 1e-15;
constexpr int kMaxQuantileSteps = 60;

// log phi(x); -inf at infinite x.
double log_density(double x) { return std::isinf(x) ? -kInf : -0.5 * x * x - kLogSqrtTwoPi; }

// The standard normal truncated to (a, b): the log of its mass, its mean, and 1 - its
// variance, the derivative of the mean when both ends move together.
struct Truncated {
  double log_mass;
  double mean;
  double slope;
};

Truncated truncated_moments(double a, double b)
{
  Truncated t;
  t.log_mass = log_normal_interval(a, b);
  const double at_lower = std::isinf(a) ? 0.0 : std::exp(log_density(a) - t.log_mass);
  const double at_upper = std::isinf(b) ? 0.0 : std::exp(log_density(b) - t.log_mass);
  t.mean = at_lower - at_upper;
  double variance = 1.0 - t.mean * t.mean;
  if (!std::isinf(a))
    variance += a * at_lower;
  if (!std::isinf(b))
    variance -= b * at_upper;
  t.slope = 1.0 - std::fmin(1.0, std::fmax(variance, kMinVariance));
  return t;
}

// The x > 0 with log Q(x) = target, starting from a point `from` with log Q(from) >= target
// (Newton's method on the concave log Q; the iterates pass the root once, then fall to it).
double upper_tail_quantile(double target, double from)
{
  double x = from;
  for (int step = 0; step < kMaxQuantileSteps; ++step) {
    const double log_tail = log_normal_cdf(-x);
    const double slope = -std::exp(log_density(x) - log_tail);  // d log Q / dx
    const double change = (log_tail - target) / slope;
    x -= change;
    if (std::fabs(change) <= kQuantileTolerance * x)
      break;
  }
  return x;
}

// c_k . y_<k: the bounds of level k given y_<k are lo_k and hi_k less this.
double row_shift(const SovProblem& problem, int level, const double* y)
{
  const double* c = &problem.coefficients[static_cast<std::size_t>(level) * problem.rank];
  double shift = 0;
  for (int j = 0; j < level; ++j)
    shift += c[j] * y[j];
  return shift;
}

double coefficient(const SovProblem& problem, int level, int j)
{
  return problem.coefficients[static_cast<std::size_t>(level) * problem.rank + j];
}

// Each y_k, k = 0..d-1, set to the mean of its truncated normal given y_<k; returns the
// sum of the log masses of the intervals on that path.
double truncated_mean_path(const SovProblem& problem, double* y)
{
  double log_mass = 0;
  for (int k = 0; k < problem.rank; ++k) {
    const double shift = row_shift(problem, k, y);
    const Truncated t = truncated_moments(problem.lower[k] - shift, problem.upper[k] - shift);
    log_mass += t.log_mass;
    y[k] = t.mean;
  }
  return log_mass;
}

// psi, its gradient F (first the d - 1 derivatives in y, then those in mu) and its
// Hessian J (row-major, 2 (d - 1) square) at (y, mu).
double evaluate_psi(const SovProblem& problem, const std::vector<double>& y, const std::vector<double>& mu,
                    std::vector<double>* gradient, std::vector<double>* hessian)
{
  const int d = problem.rank, m = d - 1, size = 2 * m;
  std::vector<double> mean(d), slope(d);
  double psi = 0;
  for (int k = 0; k < d; ++k) {
    const double tilt = k < m ? mu[k] : 0.0;
    const double shift = row_shift(problem, k, y.data()) + tilt;
    const Truncated t = truncated_moments(problem.lower[k] - shift, problem.upper[k] - shift);
    psi += t.log_mass;
    if (k < m)
      psi += tilt * (0.5 * tilt - y[k]);
    mean[k] = t.mean;
    slope[k] = t.slope;
  }
  if (gradient) {
    std::vector<double>& f = *gradient;
    f.assign(size, 0.0);
    for (int j = 0; j < m; ++j) {
      double sum = -mu[j];
      for (int k = j + 1; k < d; ++k)
        sum += coefficient(problem, k, j) * mean[k];
      f[j] = sum;
      f[m + j] = mu[j] - y[j] + mean[j];
    }
  }
  if (hessian) {
    std::vector<double>& h = *hessian;
    h.assign(static_cast<std::size_t>(size) * size, 0.0);
    for (int i = 0; i < m; ++i) {
      for (int j = 0; j <= i; ++j) {
        double sum = 0;
        for (int k = i + 1; k < d; ++k)
          sum -= coefficient(problem, k, i) * coefficient(problem, k, j) * slope[k];
        h[i * size + j] = h[j * size + i] = sum;
      }
      for (int l = 0; l < m; ++l) {
        double cross = l == i ? -1.0 : 0.0;
        if (l > i)
          cross -= coefficient(problem, l, i) * slope[l];
        h[i * size + m + l] = h[(m + l) * size + i] = cross;
      }
      h[(m + i) * size + m + i] = 1.0 - slope[i];
    }
  }
  return psi;
}

// Solves h x = rhs in place (rhs becomes x) by Gaussian elimination with partial
// pivoting; false when h is singular to working precision.
bool solve(std::vector<double> h, std::vector<double>& rhs)
{
  const int n = static_cast<int>(rhs.size());
  for (int col = 0; col < n; ++col) {
    int pivot = col;
    for (int r = col + 1; r < n; ++r)
      if (std::fabs(h[r * n + col]) > std::fabs(h[pivot * n + col]))
        pivot = r;
    if (!(std::fabs(h[pivot * n + col]) > 0))
      return false;
    if (pivot != col) {
      for (int c = 0; c < n; ++c)
        std::swap(h[col * n + c], h[pivot * n + c]);
      std::swap(rhs[col], rhs[pivot]);
    }
    for (int r = col + 1; r < n; ++r) {
      const double factor = h[r * n + col] / h[col * n + col];
      if (factor == 0)
        continue;
      for (int c = col; c < n; ++c)
        h[r * n + c] -= factor * h[col * n + c];
      rhs[r] -= factor * rhs[col];
    }
  }
  for (int r = n - 1; r >= 0; --r) {
    double sum = rhs[r];
    for (int c = r + 1; c < n; ++c)
      sum -= h[r * n + c] * rhs[c];
    rhs[r] = sum / h[r * n + r];
  }
  for (double v : rhs)
    if (!std::isfinite(v))
      return false;
  return true;
}

double squared_norm(const std::vector<double>& v)
{
  double sum = 0;
  for (double x : v)
    sum += x * x;
  return sum;
}

// The largest modulus of the components; +inf when one is NaN.
double largest_component(const std::vector<double>& v)
{
  double largest = 0;
  for (double x : v) {
    if (std::isnan(x))
      return kInf;
    largest = std::fmax(largest, std::fabs(x));
  }
  return largest;
}

// Whether the Newton iterate is a saddle point: psi finite and within kMaxLogBound, and the
// gradient below `tolerance` times 1 + the largest coordinate (its rounding grows with the
// coordinates, as the terms of psi grow with their squares).
bool settled(const std::vector<double>& gradient, const SaddlePoint& saddle, double tolerance)
{
  if (!std::isfinite(saddle.psi) || std::fabs(saddle.psi) > kMaxLogBound)
    return false;
  const double scale = 1 + std::fmax(largest_component(saddle.y), largest_component(saddle.mu));
  return largest_component(gradient) <= tolerance * scale;
}

}  // namespace

TruncatedDraw truncated_normal_draw(double a, double b, double u)
{
  if (b <= 0) {
    TruncatedDraw d = truncated_normal_draw(-b, -a, u);
    d.x = -d.x;
    return d;
  }
  if (a >= 0) {
    // Above 0: through the upper tail areas Q, which keep their relative accuracy.
    const double tail_a = normal_ccdf(a), tail_b = normal_ccdf(b);
    if (tail_a >= kSmallMass) {
      const double mass = tail_a - tail_b;
      return TruncatedDraw{-normal_quantile(tail_b + u * mass), mass, mass > 0 ? 0.0 : -kInf};
    }
    // Beyond: Q(x) = Q(b) + u (Q(a) - Q(b)) as a fraction of Q(a), kept at least kSmallMass
    // so that the draw at u = 0 of an interval open above stays finite.
    const double log_tail_a = log_normal_cdf(-a);
    const double log_ratio = log_normal_cdf(-b) - log_tail_a;  // log Q(b) / Q(a)
    const double kept = -std::expm1(log_ratio);                 // mass / Q(a)
    const double fraction = std::fmax(std::exp(log_ratio) + u * kept, kSmallMass);
    return TruncatedDraw{upper_tail_quantile(log_tail_a + std::log(fraction), a), 0.0, log_tail_a + std::log(kept)};
  }
  // Around 0: from the nearer tail, so that neither end loses digits.
  const double below = normal_cdf(a), above = normal_ccdf(b);
  const double mass = (1.0 - above) - below;
  const double p = below + u * mass;
  const double x = p <= 0.5 ? normal_quantile(p) : -normal_quantile(above + (1.0 - u) * mass);
  return TruncatedDraw{x, mass, mass > 0 ? 0.0 : -kInf};
}

bool tilting_applies(const SovProblem& problem)
{
  if (problem.empty || problem.rank < 2)
    return false;
  for (int level = 0; level <= problem.rank; ++level)
    if (problem.level_begin[level] != level)
      return false;
  return true;
}

SaddlePoint find_saddle_point(const SovProblem& problem)
{
  SaddlePoint saddle;
  const int m = problem.rank - 1;
  // Start at mu = 0 with each y_k the mean of its truncated normal given y_<k, where the
  // derivatives in mu vanish.
  saddle.y.assign(m + 1, 0.0);
  truncated_mean_path(problem, saddle.y.data());
  saddle.y.resize(m);
  saddle.mu.assign(m, 0.0);
  std::vector<double> gradient, hessian, step, trial_gradient;
  std::vector<double> trial_y(m), trial_mu(m);
  saddle.psi = evaluate_psi(problem, saddle.y, saddle.mu, &gradient, &hessian);
  double residual = squared_norm(gradient);
  for (int iteration = 0; iteration < kMaxNewtonSteps; ++iteration) {
    if (settled(gradient, saddle, kSaddleTolerance)) {
      saddle.found = true;
      return saddle;
    }
    step = gradient;
    for (double& s : step)
      s = -s;
    if (!solve(hessian, step)) {
      saddle.found = settled(gradient, saddle, kSaddleStallTolerance);
      return saddle;
    }
    ++saddle.iterations;
    double length = 1;
    bool improved = false;
    for (int halving = 0; halving <= kMaxHalvings; ++halving, length *= 0.5) {
      for (int k = 0; k < m; ++k) {
        trial_y[k] = saddle.y[k] + length * step[k];
        trial_mu[k] = saddle.mu[k] + length * step[m + k];
      }
      const double trial_psi = evaluate_psi(problem, trial_y, trial_mu, &trial_gradient, nullptr);
      const double trial_residual = squared_norm(trial_gradient);
      if (std::isfinite(trial_psi) && trial_residual < residual) {
        saddle.y = trial_y;
        saddle.mu = trial_mu;
        residual = trial_residual;
        improved = true;
        break;
      }
    }
    if (!improved) {
      saddle.found = settled(gradient, saddle, kSaddleStallTolerance);
      return saddle;
    }
    saddle.psi = evaluate_psi(problem, saddle.y, saddle.mu, &gradient, &hessian);
  }
  saddle.found = settled(gradient, saddle, kSaddleTolerance);
  return saddle;
}

double tilted_integrand(const SovProblem& problem, const SaddlePoint& saddle, const double* w, double* y)
{
  const int d = problem.rank, m = d - 1;
  double log_weight = -saddle.psi;
  double mass_product = 1;
  for (int k = 0; k < d; ++k) {
    const double tilt = k < m ? saddle.mu[k] : 0.0;
    const double shift = row_shift(problem, k, y) + tilt;
    const double a = problem.lower[k] - shift, b = problem.upper[k] - shift;
    if (!(a < b))
      return 0;
    double mass, log_mass = 0;
    if (k < m) {
      const TruncatedDraw draw = truncated_normal_draw(a, b, w[k]);
      y[k] = tilt + draw.x;
      log_weight += tilt * (0.5 * tilt - y[k]);
      mass = draw.mass;
      log_mass = draw.log_mass;
    } else {
      mass = normal_interval(a, b);
      if (mass < kSmallMass) {
        log_mass = log_normal_interval(a, b);
        mass = 0;
      }
    }
    if (mass > 0) {
      mass_product *= mass;
    } else {
      log_weight += log_mass;
    }
    if (mass_product < kSmallMass) {
      log_weight += std::log(mass_product);
      mass_product = 1;
    }
  }
  return std::exp(log_weight + std::log(mass_product));
}

TiltedResult tilted_sov_probability(const SovProblem& problem, const SovOptions& options)
{
  const SaddlePoint saddle = find_saddle_point(problem);
  if (!saddle.found) {
    TiltedResult result;
    result.status = TiltedResult::Status::kNoSaddlePoint;
    return result;
  }
  return tilted_sov_probability(problem, saddle, options);
}

TiltedResult tilted_sov_probability(const SovProblem& problem, const SaddlePoint& saddle, const SovOptions& options)
{
  TiltedResult result;
  result.log_bound = saddle.psi;
  // The tolerance in units of exp(psi*): abseps / exp(psi*) overflows to +inf when any
  // error below abseps is met at once.
  const double scaled_abseps = options.abseps * std::exp(-saddle.psi);

  LatticeOptions lattice;
  lattice.abseps = scaled_abseps;
  lattice.releps = options.releps;
  lattice.seed = options.seed;
  lattice.max_points = options.max_points;
  std::vector<double> y(problem.rank - 1);
  const LatticeIntegral integral = lattice_integral(
      problem.rank - 1, [&](const double* w) { return tilted_integrand(problem, saddle, w, y.data()); }, lattice);
  const double scale = std::exp(saddle.psi);
  result.value = scale * integral.value;
  result.log_value = saddle.psi + std::log(integral.value);
  result.error = scale * integral.error;
  result.relative_error = integral.value > 0 ? integral.error / integral.value : 0.0;
  result.points = integral.points;
  if (!integral.met)
    result.status = TiltedResult::Status::kPointCap;
  return result;
}

bool tilting_pays(const SovProblem& problem, const SovOptions& options, SaddlePoint* saddle)
{
  if (!tilting_applies(problem))
    return false;
  const double log_guess = sov_log_guess(problem);
  if (!(log_guess < kLogTiltingBelow) || !(options.releps > 0 || log_guess < kLogUnderflowGuess))
    return false;
  *saddle = find_saddle_point(problem);
  if (!saddle->found)
    return false;
  return saddle->psi < kLogUnderflow || options.releps * std::exp(saddle->psi) > options.abseps;
}

double sov_log_guess(const SovProblem& problem)
{
  std::vector<double> y(problem.rank);
  return truncated_mean_path(problem, y.data());
}

}  // namespace velmor::engine::mvn
