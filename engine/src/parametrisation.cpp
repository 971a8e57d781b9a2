// Maps between the minimiser's unconstrained theta and a probit model's natural
// parameters, with the Jacobian d natural / d theta; see parametrisation.h for the maps.
#include "parametrisation.h"

#include <cmath>
#include <string>

namespace velmor::engine {
namespace {

// One NaN or infinity among the values makes this false, and an empty vector passes. Both mapping
// directions call it before any arithmetic, so later range tests deal with finite input.
bool all_finite(const std::vector<double>& values) {
  for (double v : values) {
    if (!std::isfinite(v)) return false;
  }
  return true;
}

// Number of entries above the diagonal of a dimension x dimension matrix, which is also the length
// of one pair-ordered block. Dimension 4 gives 6, and pair_index(4, 1, 2) = 4 - 1 + 0 = 3 is the
// fourth of them, after (0,1), (0,2) and (0,3).
int pair_count(int dimension) { return dimension * (dimension - 1) / 2; }

// Position of the pair (a, b), a < b, 0-based, in the order (0,1), (0,2), ..., (d-2,d-1).
int pair_index(int dimension, int a, int b) { return a * dimension - a * (a + 1) / 2 + (b - a - 1); }

// For very negative t the exponential overflows to infinity and the quotient becomes 0, not NaN.
// For t around 40 the added exponential is lost beside 1, so the result rounds to exactly 1.
double logistic(double t) { return 1.0 / (1.0 + std::exp(-t)); }

// Cholesky factor of a full symmetric d x d matrix (row-major, lower factor); false when a
// pivot is not positive or not finite.
bool cholesky(int d, const std::vector<double>& a, std::vector<double>& l) {
  // Zeroing the whole factor leaves the entries above the diagonal at 0, since the loops below
  // write the lower triangle alone.
  l.assign(static_cast<size_t>(d) * d, 0.0);
  for (int i = 0; i < d; ++i) {
    for (int j = 0; j <= i; ++j) {
      // What remains of a_ij after the columns already found. Row i reads finished rows j < i and
      // its own earlier entries, so the loops must run in this order.
      double sum = a[i * d + j];
      for (int k = 0; k < j; ++k) sum -= l[i * d + k] * l[j * d + k];
      if (i == j) {
        // Written as a negated comparison so that a NaN pivot fails as well. The test comes before
        // the square root and before later rows divide by this pivot. On failure l is left partly
        // filled.
        if (!(sum > 0.0) || !std::isfinite(sum)) return false;
        l[i * d + i] = std::sqrt(sum);
      } else {
        l[i * d + j] = sum / l[j * d + j];
      }
    }
  }
  return true;
}

// Partial correlations z (pair order) of a correlation matrix from its Cholesky factor:
// z_ab = L_ba / sqrt(1 - sum_(k<a) L_bk^2).
void partial_correlations(int d, const std::vector<double>& l, double* z) {
  // Undoes the row construction of correlation_matrix_from_theta. It expects rows of unit length,
  // that is, a matrix with unit diagonal: only then is 1 minus the squares used so far the squared
  // length still left in row b.
  for (int b = 1; b < d; ++b) {
    double remaining = 1.0;
    for (int a = 0; a < b; ++a) {
      // With L_20 = 0.6 and L_21 = 0.4, the first value is 0.6 / 1 and leaves 0.64, so the second
      // is 0.4 / 0.8 = 0.5.
      double value = l[b * d + a] / std::sqrt(remaining);
      z[pair_index(d, a, b)] = value;
      remaining -= l[b * d + a] * l[b * d + a];
    }
  }
}

// The full correlation matrix from the pair correlations, unit diagonal.
std::vector<double> matrix_from_pairs(int d, const double* pairs) {
  // Each pair is written to both triangles, because the callers hand the result on as a full
  // symmetric matrix. The pair values themselves are not range-checked here.
  std::vector<double> r(static_cast<size_t>(d) * d, 0.0);
  for (int a = 0; a < d; ++a) {
    r[a * d + a] = 1.0;
    for (int b = a + 1; b < d; ++b) {
      r[a * d + b] = pairs[pair_index(d, a, b)];
      r[b * d + a] = r[a * d + b];
    }
  }
  return r;
}

Status wrong_length(const char* what, size_t got, int want) {
  return fault(kWrongLength, std::string(what) + " has " + std::to_string(got) + " entries, the model has " +
                                 std::to_string(want) + " parameters");
}

}  // namespace

Status check_layout(const ParameterLayout& layout) {
  if (layout.cut_points < 0 || layout.linear < 0) {
    return fault(kInvalidLayout, "the numbers of cut-points and linear parameters must not be negative");
  }
  // The second test subtracts from the limit instead of adding the two counts, so two huge counts
  // cannot overflow int. It relies on the first test having bounded cut_points.
  if (layout.cut_points > kMaxParameters || layout.linear > kMaxParameters - layout.cut_points) {
    return fault(kInvalidLayout, "a model has at most " + std::to_string(kMaxParameters) + " parameters");
  }
  // The order has to be bounded before correlation_count multiplies it out below. The other
  // structures ignore dimension, so any value passes for them.
  if (layout.structure == CorrelationStructure::unstructured &&
      (layout.dimension < 2 || layout.dimension > kMaxUnstructuredOrder)) {
    return fault(kInvalidLayout, "an unstructured correlation matrix needs an order from 2 to " +
                                     std::to_string(kMaxUnstructuredOrder) + ", got " +
                                     std::to_string(layout.dimension));
  }
  // The correlations share the same limit: order 50 takes 50 * 49 / 2 = 1225 of the 2000 places,
  // leaving 775 for cut-points and linear parameters.
  if (layout.cut_points + layout.linear > kMaxParameters - correlation_count(layout)) {
    return fault(kInvalidLayout, "a model has at most " + std::to_string(kMaxParameters) + " parameters");
  }
  return ok_status();
}

// The mapping functions call check_layout first, so that the product for an unstructured order is
// formed from a bounded dimension.
int correlation_count(const ParameterLayout& layout) {
  switch (layout.structure) {
    case CorrelationStructure::independence: return 0;
    case CorrelationStructure::exchangeable:
    case CorrelationStructure::ar1: return 1;
    case CorrelationStructure::unstructured: return pair_count(layout.dimension);
  }
  // Reached only when structure holds a value that is none of the enumerators.
  return 0;
}

// This sum is the p that fixes both the vector lengths and the p x p Jacobian. The parts sit in
// the order added here, so the correlations start at cut_points + linear.
int parameter_count(const ParameterLayout& layout) {
  return layout.cut_points + layout.linear + correlation_count(layout);
}

// Builds L row by row from z = tanh(theta), then multiplies out L L'. It trusts d and the length
// of theta, so callers check the layout beforehand. At the boundary it still fills matrix and the
// Jacobian and reports the fault at the end.
Status correlation_matrix_from_theta(int d, const double* theta, std::vector<double>& matrix,
                                     std::vector<double>* jacobian) {
  const int pairs = pair_count(d);
  std::vector<double> z(pairs);
  bool at_boundary = false;
  for (int m = 0; m < pairs; ++m) {
    z[m] = std::tanh(theta[m]);
    // A theta of 20 is enough to trip this, since tanh(20) differs from 1 by less than double
    // precision can hold. The loop goes on, as the outputs are wanted even then.
    if (!(std::fabs(z[m]) < 1.0)) at_boundary = true;
  }
  // Rows of L: row b uses the partial correlations of the pairs (a, b), a < b.
  std::vector<double> l(static_cast<size_t>(d) * d, 0.0);
  // Row 0 has no earlier variables to depend on, so its unit length lies wholly on the diagonal.
  l[0] = 1.0;
  for (int b = 1; b < d; ++b) {
    double length = 1.0;  // prod_(k<a) sqrt(1 - z_kb^2)
    for (int a = 0; a < b; ++a) {
      const double za = z[pair_index(d, a, b)];
      // The row's remaining length is split between this entry and the rest. With z = 0.6 and then
      // 0.5, row 2 is 0.6, then 0.5 * 0.8 = 0.4, then 0.8 * sqrt(0.75) = 0.693, and the squares
      // add to 1.
      l[b * d + a] = za * length;
      length *= std::sqrt(1.0 - za * za);
    }
    l[b * d + b] = length;
    // In high orders the product can underflow to 0 although each |z| is below 1, so this is
    // tested apart from the z themselves.
    if (!(length > 0.0)) at_boundary = true;
  }
  matrix.assign(static_cast<size_t>(d) * d, 0.0);
  for (int a = 0; a < d; ++a) {
    matrix[a * d + a] = 1.0;
    for (int b = a + 1; b < d; ++b) {
      double sum = 0.0;
      // The sum stops at a because row a of L is zero past its diagonal. The unit diagonal is set
      // directly above and so carries no rounding from the row lengths.
      for (int k = 0; k <= a; ++k) sum += l[a * d + k] * l[b * d + k];
      matrix[a * d + b] = sum;
      matrix[b * d + a] = sum;
    }
  }
  if (jacobian != nullptr) {
    // d L_jk / d t_(i,j): 0 for k < i; (1 - z^2) * prod_(k<i) sqrt(1 - z_kj^2) for k = i;
    // -z_ij * L_jk for i < k <= j (each later entry carries the factor sqrt(1 - z_ij^2)).
    jacobian->assign(static_cast<size_t>(pairs) * pairs, 0.0);
    // One theta moves one row of L, so a vector of length d holds the whole derivative and is
    // refilled for each pair (i, j).
    std::vector<double> dl(d);
    for (int i = 0; i < d; ++i) {
      for (int j = i + 1; j < d; ++j) {
        const int column = pair_index(d, i, j);
        const double zij = z[column];
        // The length row j had left when column i was reached. It is recomputed from z instead of
        // dividing L_ji by z_ij, which would fail at z_ij = 0.
        double prefix = 1.0;
        for (int k = 0; k < i; ++k) {
          const double zk = z[pair_index(d, k, j)];
          prefix *= std::sqrt(1.0 - zk * zk);
        }
        for (int k = 0; k < d; ++k) {
          // No division by 1 - z^2 is needed: tanh has slope 1 - z^2, which cancels against the
          // derivative of sqrt(1 - z^2) and leaves the factor -z. The formulas therefore stay
          // finite at |z| = 1.
          if (k < i || k > j) dl[k] = 0.0;
          else if (k == i) dl[k] = (1.0 - zij * zij) * prefix;
          else dl[k] = -zij * l[j * d + k];
        }
        // Row j of L moves: r_aj (a < j) = sum_(k<=a) L_ak L_jk, r_jb (b > j) = sum_(k<=j) L_jk L_bk.
        for (int a = 0; a < j; ++a) {
          double sum = 0.0;
          for (int k = 0; k <= a; ++k) sum += l[a * d + k] * dl[k];
          (*jacobian)[pair_index(d, a, j) * pairs + column] = sum;
        }
        // Correlations that do not involve variable j do not depend on this theta, so their rows
        // keep the zeros from the assign.
        for (int b = j + 1; b < d; ++b) {
          double sum = 0.0;
          for (int k = 0; k <= j; ++k) sum += dl[k] * l[b * d + k];
          (*jacobian)[pair_index(d, j, b) * pairs + column] = sum;
        }
      }
    }
  }
  if (at_boundary) {
    return fault(kThetaAtBoundary, "a partial correlation rounds to +-1: the correlation matrix is singular");
  }
  return ok_status();
}

// Factorises, recovers z and applies atanh. Theta is written as the loop goes, so a fault part-way
// leaves earlier entries changed; theta_from_natural passes a local buffer for this reason.
Status theta_from_correlation_matrix(int d, const std::vector<double>& matrix, double* theta) {
  std::vector<double> l;
  if (!cholesky(d, matrix, l)) {
    return fault(kNaturalInadmissible, "the correlation matrix is not positive definite");
  }
  const int pairs = pair_count(d);
  std::vector<double> z(pairs);
  partial_correlations(d, l, z.data());
  for (int m = 0; m < pairs; ++m) {
    // A matrix can pass the Cholesky test and still give a z that rounds to 1, where atanh would
    // be infinite.
    if (!(std::fabs(z[m]) < 1.0)) {
      return fault(kNaturalInadmissible, "the correlation matrix is singular to working precision");
    }
    theta[m] = std::atanh(z[m]);
  }
  return ok_status();
}

// Faults in the layout, length or finiteness return before the outputs are touched. A boundary
// fault returns last, with natural and the Jacobian filled.
Status natural_from_theta(const ParameterLayout& layout, const std::vector<double>& theta,
                          std::vector<double>& natural, std::vector<double>* jacobian) {
  Status status = check_layout(layout);
  if (!status.ok()) return status;
  const int p = parameter_count(layout);
  if (theta.size() != static_cast<size_t>(p)) return wrong_length("theta", theta.size(), p);
  if (!all_finite(theta)) return fault(kNonFiniteParameter, "theta has an entry that is NaN or infinite");

  natural.assign(p, 0.0);
  // At the limit of 2000 parameters this is 4 million doubles, 32 MB. The zeros matter, because
  // only the diagonal blocks are written afterwards.
  if (jacobian != nullptr) jacobian->assign(static_cast<size_t>(p) * p, 0.0);
  auto set_jacobian = [&](int i, int j, double value) {
    if (jacobian != nullptr) (*jacobian)[static_cast<size_t>(i) * p + j] = value;
  };
  // Boundary trouble is recorded rather than returned at once, so that the remaining parts are
  // still computed. If several parts hit their edge, the message of the last one is kept.
  bool at_boundary = false;
  std::string boundary_message;

  // Cut-points: c1 = t1, c_k = c_(k-1) + exp(t_k); d c_k / d t_1 = 1, d c_k / d t_m = exp(t_m), 2 <= m <= k.
  const int nc = layout.cut_points;
  for (int k = 0; k < nc; ++k) {
    // Theta (-1, 0, 0.693) gives the cut-points -1, -1 + 1 = 0 and 0 + 2 = 2.
    natural[k] = (k == 0) ? theta[0] : natural[k - 1] + std::exp(theta[k]);
    for (int m = 0; m <= k; ++m) set_jacobian(k, m, m == 0 ? 1.0 : std::exp(theta[m]));
    // Catches both ends: an overflowing exponential, and a spacing too small to register, as with
    // c = 1 and t = -40, where adding about 4e-18 leaves 1 unchanged. The first cut-point is theta
    // itself and already known to be finite.
    if (k > 0 && !(natural[k] > natural[k - 1] && std::isfinite(natural[k]))) {
      at_boundary = true;
      boundary_message = "cut-point " + std::to_string(k + 1) + " is not finite or not above the one before";
    }
  }
  for (int k = nc; k < nc + layout.linear; ++k) {
    natural[k] = theta[k];
    set_jacobian(k, k, 1.0);
  }
  const int first = nc + layout.linear;
  switch (layout.structure) {
    case CorrelationStructure::independence: break;
    case CorrelationStructure::exchangeable: {
      const double rho = logistic(theta[first]);
      natural[first] = rho;
      set_jacobian(first, first, rho * (1.0 - rho));
      // Only the upper edge is a fault. A very negative theta may round rho to 0, which the
      // exchangeable model admits.
      if (!(rho < 1.0)) {
        at_boundary = true;
        boundary_message = "the exchangeable correlation rounds to 1";
      }
      break;
    }
    case CorrelationStructure::ar1: {
      const double rho = std::tanh(theta[first]);
      natural[first] = rho;
      set_jacobian(first, first, 1.0 - rho * rho);
      if (!(std::fabs(rho) < 1.0)) {
        at_boundary = true;
        boundary_message = "the AR(1) correlation rounds to +-1";
      }
      break;
    }
    case CorrelationStructure::unstructured: {
      const int d = layout.dimension;
      const int pairs = pair_count(d);
      std::vector<double> matrix;
      std::vector<double> block;
      Status block_status = correlation_matrix_from_theta(d, theta.data() + first, matrix,
                                                          jacobian != nullptr ? &block : nullptr);
      // The correlations are copied before block_status is looked at, so natural is complete at
      // the boundary too.
      for (int a = 0; a < d; ++a) {
        for (int b = a + 1; b < d; ++b) natural[first + pair_index(d, a, b)] = matrix[a * d + b];
      }
      for (int i = 0; jacobian != nullptr && i < pairs; ++i) {
        for (int j = 0; j < pairs; ++j) set_jacobian(first + i, first + j, block[i * pairs + j]);
      }
      if (!block_status.ok()) {
        at_boundary = true;
        boundary_message = block_status.message;
      }
      break;
    }
  }
  if (at_boundary) return fault(kThetaAtBoundary, boundary_message);
  return ok_status();
}

Status theta_from_natural(const ParameterLayout& layout, const std::vector<double>& natural,
                          std::vector<double>& theta) {
  Status status = check_layout(layout);
  if (!status.ok()) return status;
  const int p = parameter_count(layout);
  if (natural.size() != static_cast<size_t>(p)) return wrong_length("the natural parameter vector", natural.size(), p);
  if (!all_finite(natural)) {
    return fault(kNonFiniteParameter, "the natural parameter vector has an entry that is NaN or infinite");
  }
  // Work goes into a local vector that is assigned to theta at the very end, so a fault leaves the
  // caller's theta as it was.
  std::vector<double> result(p, 0.0);
  const int nc = layout.cut_points;
  for (int k = 0; k < nc; ++k) {
    if (k == 0) {
      result[0] = natural[0];
      continue;
    }
    // Cut-points -1, 0, 2 have spacings 1 and 2 and give theta -1, 0, 0.693. Equal neighbours
    // would need log(0), so they are refused.
    const double spacing = natural[k] - natural[k - 1];
    if (!(spacing > 0.0)) {
      return fault(kNaturalInadmissible, "cut-point " + std::to_string(k + 1) + " is not above the one before");
    }
    result[k] = std::log(spacing);
  }
  for (int k = nc; k < nc + layout.linear; ++k) result[k] = natural[k];
  const int first = nc + layout.linear;
  switch (layout.structure) {
    case CorrelationStructure::independence: break;
    case CorrelationStructure::exchangeable: {
      const double rho = natural[first];
      if (!(rho > 0.0 && rho < 1.0)) {
        return fault(kNaturalInadmissible, "the exchangeable correlation must lie strictly between 0 and 1");
      }
      // The logit: rho = 0.2 gives log(0.25) = -1.386. The open range tested above keeps both the
      // quotient and the logarithm finite.
      result[first] = std::log(rho / (1.0 - rho));
      break;
    }
    case CorrelationStructure::ar1: {
      const double rho = natural[first];
      if (!(std::fabs(rho) < 1.0)) {
        return fault(kNaturalInadmissible, "the AR(1) correlation must lie strictly between -1 and 1");
      }
      result[first] = std::atanh(rho);
      break;
    }
    case CorrelationStructure::unstructured: {
      const int d = layout.dimension;
      std::vector<double> matrix = matrix_from_pairs(d, natural.data() + first);
      Status block = theta_from_correlation_matrix(d, matrix, result.data() + first);
      if (!block.ok()) return block;
      break;
    }
  }
  theta = result;
  return ok_status();
}

Status start_theta(const ParameterLayout& layout, const std::vector<double>& natural, std::vector<double>& theta) {
  Status status = check_layout(layout);
  if (!status.ok()) return status;
  const int p = parameter_count(layout);
  if (natural.size() != static_cast<size_t>(p)) return wrong_length("the natural start", natural.size(), p);
  // Must come before the clamping below, because fmax and fmin pass over a NaN and would turn it
  // into a margin value that looks like a valid start.
  if (!all_finite(natural)) return fault(kNonFiniteParameter, "the natural start has an entry that is NaN or infinite");
  std::vector<double> start = natural;
  const int first = layout.cut_points + layout.linear;
  const double margin = kStartCorrelationMargin;
  switch (layout.structure) {
    case CorrelationStructure::independence: break;
    case CorrelationStructure::exchangeable:
      // A start of 0 becomes 0.01, that is, a theta of log(0.01 / 0.99), about -4.6. A start
      // already between the margins is unchanged.
      start[first] = std::fmin(std::fmax(start[first], margin), 1.0 - margin);
      break;
    case CorrelationStructure::ar1:
      start[first] = std::fmin(std::fmax(start[first], -1.0 + margin), 1.0 - margin);
      break;
    case CorrelationStructure::unstructured: {
      const int d = layout.dimension;
      const int pairs = pair_count(d);
      for (int m = 0; m < pairs; ++m) {
        // Shrinking is meant for matrices whose entries are correlations; an entry outside [-1, 1]
        // is refused and not pulled in.
        if (std::fabs(start[first + m]) > 1.0) {
          return fault(kNaturalInadmissible, "a starting correlation lies outside [-1, 1]");
        }
      }
      const std::vector<double> target = matrix_from_pairs(d, natural.data() + first);
      std::vector<double> z(pairs);
      const int steps = static_cast<int>(std::lround(1.0 / margin));
      // Step 0 tries the matrix as given, and the last step multiplies the off-diagonals by 0,
      // giving the identity with all z = 0, so the search ends with an accepted matrix. For order
      // 2 and a correlation of 1, step 0 has a zero pivot, 0.99 is not strictly inside the margin,
      // and 0.98 is taken.
      for (int step = 0; step <= steps; ++step) {
        const double shrink = step * margin;
        std::vector<double> matrix = target;
        for (int a = 0; a < d; ++a) {
          for (int b = 0; b < d; ++b) {
            // Scales from target afresh in each step, so the shrinkage does not compound.
            if (a != b) matrix[a * d + b] = (1.0 - shrink) * target[a * d + b];
          }
        }
        std::vector<double> l;
        if (!cholesky(d, matrix, l)) continue;
        partial_correlations(d, l, z.data());
        bool inside = true;
        for (int m = 0; m < pairs; ++m) inside = inside && std::fabs(z[m]) < 1.0 - margin;
        if (!inside) continue;
        for (int a = 0; a < d; ++a) {
          for (int b = a + 1; b < d; ++b) start[first + pair_index(d, a, b)] = matrix[a * d + b];
        }
        break;
      }
      break;
    }
  }
  // The adjusted start goes through the strict inverse, which also checks the cut-points; these
  // were not altered above.
  return theta_from_natural(layout, start, theta);
}

}  // namespace velmor::engine
