// Derivatives of an exchangeable rectangle probability over one set of trapezoid levels
// (see exchangeable_gradient.h).
#include "exchangeable_gradient.h"

#include <cmath>

#include "exchangeable/integral.h"
#include "velmor.h"

namespace velmor::engine {

namespace {

constexpr double kFactorLimit = 6;  // the common factor is integrated over [-6, 6]
// Level i uses 2^(i-1) intervals, so level 12 has 2048.
constexpr int kMaxLevels = 12;      // trapezoid sums on up to 2^11 intervals

// The integrands at one t: [0] the probability's, [1..m] by lower, [m+1..2m] by upper,
// [2m+1] by rho (left 0 at rho = 0).
class Integrand {
 public:
  // Keeps the four array pointers without copying, so the caller's arrays must outlive the object.
  // rho must be below 1, since r1_ is a divisor in every call.
  Integrand(int m, const double* lower, const double* upper, const char* moves_lower, const char* moves_upper,
            double rho)
      : m_(m), lower_(lower), upper_(upper), moves_lower_(moves_lower), moves_upper_(moves_upper),
        rs_(std::sqrt(rho)), r1_(std::sqrt(1 - rho)), with_rho_(rho > 0),
        factor_(m), density_lower_(m), density_upper_(m), rho_term_(m), prefix_(m + 1), suffix_(m + 1) {}

  int size() const { return 2 * m_ + 2; }

  // Writes size() values for one t. The work vectors are members overwritten by each call, so one
  // object must not be called from two threads at once.
  void operator()(double t, double* values) {
    const double weight = phi(t);
    for (int j = 0; j < m_; ++j) {
      const double s_lower = (lower_[j] - rs_ * t) / r1_;
      const double s_upper = (upper_[j] - rs_ * t) / r1_;
      factor_[j] = pnorms(s_upper) - pnorms(s_lower);
      const double phi_lower = phi(s_lower);
      const double phi_upper = phi(s_upper);
      density_lower_[j] = phi_lower / r1_;
      density_upper_[j] = phi_upper / r1_;
      // This is dF_j/drho, the upper end's term minus the lower end's. Its divisor contains
      // sqrt(rho), hence the zero branch at rho = 0.
      rho_term_[j] = with_rho_ ? (phi_upper * (rs_ * upper_[j] - t) - phi_lower * (rs_ * lower_[j] - t)) /
                                     (2 * rs_ * r1_ * r1_ * r1_)
                               : 0.0;
    }
    prefix_[0] = 1;
    for (int j = 0; j < m_; ++j) prefix_[j + 1] = prefix_[j] * factor_[j];
    suffix_[m_] = 1;
    for (int j = m_ - 1; j >= 0; --j) suffix_[j] = suffix_[j + 1] * factor_[j];
    values[0] = weight * prefix_[m_];
    double by_rho = 0;
    for (int j = 0; j < m_; ++j) {
      // The product over the other factors without dividing by factor_[j], which may have
      // underflowed to 0. For m = 3 and j = 1 it is weight * F_0 * F_2.
      const double others = weight * prefix_[j] * suffix_[j + 1];
      values[1 + j] = moves_lower_[j] ? -density_lower_[j] * others : 0.0;
      values[1 + m_ + j] = moves_upper_[j] ? density_upper_[j] * others : 0.0;
      // Fixed ends count here whatever their flags, because their standardised bounds still change
      // with rho.
      by_rho = by_rho + rho_term_[j] * others;
    }
    values[2 * m_ + 1] = by_rho;
  }

 private:
  int m_;
  const double* lower_;
  const double* upper_;
  const char* moves_lower_;
  const char* moves_upper_;
  double rs_, r1_;
  bool with_rho_;
  std::vector<double> factor_, density_lower_, density_upper_, rho_term_, prefix_, suffix_;
};

}  // namespace

bool exchangeable_derivatives(int m, const double* lower, const double* upper, const char* moves_lower,
                              const char* moves_upper, double rho, double probability_eps, double eps,
                              RectangleDerivatives* out) {
  // The negated comparisons also reject NaN; *out is untouched on this return.
  if (m < 1 || !(rho >= 0 && rho < 1) || !(eps > 0) || !(probability_eps > 0)) return false;
  Integrand integrand(m, lower, upper, moves_lower, moves_upper, rho);
  // Column 0 of the Romberg rows stays unused, hence kMaxLevels + 1 columns.
  const int size = integrand.size();
  // Romberg rows: previous[j * size + c] and current[...] for column j = 1..level.
  std::vector<double> previous((kMaxLevels + 1) * size), current((kMaxLevels + 1) * size);
  std::vector<double> at_a(size), at_b(size), at_t(size), midpoints(size);

  const double a = -kFactorLimit, b = kFactorLimit;
  double h = b - a;
  integrand(a, at_a.data());
  integrand(b, at_b.data());
  for (int c = 0; c < size; ++c) previous[1 * size + c] = (at_a[c] + at_b[c]) * h * 0.5;

  int intervals = 1;
  int level = 2;
  bool probability_done = false;
  for (; level <= kMaxLevels; ++level) {
    h = h / 2;
    intervals *= 2;
    for (int c = 0; c < size; ++c) midpoints[c] = 0;
    // Odd k are the points new to this level; the even ones are already in the previous sum. Level
    // 2 adds t = 0, level 3 (h = 3) adds t = -3 and 3.
    for (int k = 1; k < intervals; k += 2) {
      integrand(k * h + a, at_t.data());
      for (int c = 0; c < size; ++c) midpoints[c] += at_t[c];
    }
    // Halving the old sum rescales its points to the new h.
    for (int c = 0; c < size; ++c) current[1 * size + c] = 0.5 * previous[1 * size + c] + h * midpoints[c];
    double power4 = 1;
    for (int j = 2; j <= level; ++j) {
      power4 *= 4;
      for (int c = 0; c < size; ++c) {
        const double finer = current[(j - 1) * size + c];
        // Column j removes the next even power of h from the error: the divisor is 3 for j = 2, 15
        // for j = 3.
        current[j * size + c] = finer + (finer - previous[(j - 1) * size + c]) / (power4 - 1);
      }
    }
    // The probability's own test, as the library's integral makes it.
    const double value = current[level * size + 0];
    // Compares neighbouring diagonal entries. If value is 0 the quotient is NaN or infinite, the
    // test fails and the levels go on.
    if (!probability_done && std::fabs((value - previous[(level - 1) * size + 0]) / value) <= probability_eps) {
      out->probability = value;
      probability_done = true;
    }
    // The derivatives' test on their trapezoid sums.
    bool converged = true;
    // Starts at 1 because entry 0, the probability, has its own test. Entries of fixed ends are 0
    // and pass at once.
    for (int c = 1; c < size && converged; ++c) {
      const double now = current[1 * size + c];
      const double before = previous[1 * size + c];
      converged = std::fabs(now - before) <= eps * (std::fabs(now) + std::fabs(current[1 * size + 0]));
    }
    // Swapping before the break leaves the newest row in previous on either way out of the loop.
    previous.swap(current);
    if (converged && probability_done) break;
  }
  // previous holds the last row computed, of the last level run.
  const int last = level > kMaxLevels ? kMaxLevels : level;
  // Without convergence the last diagonal value is used, and the function still returns true.
  if (!probability_done) out->probability = previous[last * size + 0];
  out->fine_probability = previous[1 * size + 0];
  out->by_lower.assign(m, 0.0);
  out->by_upper.assign(m, 0.0);
  for (int j = 0; j < m; ++j) {
    out->by_lower[j] = previous[1 * size + 1 + j];
    out->by_upper[j] = previous[1 * size + 1 + m + j];
  }
  if (rho > 0) {
    out->by_rho = previous[1 * size + 2 * m + 1];
  } else {
    out->by_rho = velmor::exchangeable::rho_derivative(velmor::exchangeable::Problem{m, 0, lower, upper, rho}, eps);
  }
  return true;
}

}  // namespace velmor::engine
