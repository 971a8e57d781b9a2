// Parametrisation of a probit model: maps between the unconstrained vector theta the
// minimiser moves and the natural parameters the likelihood and the user see, with the
// Jacobian d natural / d theta that carries covariances to the natural scale (delta
// method). Every theta of finite entries gives an admissible model, by construction:
//   - ordered cut-points  c1 = t1, c_k = c_(k-1) + exp(t_k)  (strictly increasing);
//   - linear parameters (intercept, coefficients): the identity;
//   - exchangeable correlation  rho = 1 / (1 + exp(-t))  in (0, 1): the logistic map.
//     Its slope rho (1 - rho) is positive everywhere inside, so the delta method never
//     degenerates at an interior estimate, and its inverse is the logit. rho = 0, which
//     the exchangeable likelihood admits, is the limit t -> -inf: a fit whose correlation
//     tends to 0 drifts to very negative t with a vanishing slope;
//   - AR(1) correlation  rho = tanh(t)  in (-1, 1);
//   - unstructured correlation matrix R = L L' with L lower triangular with rows of unit
//     length, built from partial correlations z = tanh(t): for the pair (a, b), a < b,
//     L_ba = z_ab * prod_(k<a) sqrt(1 - z_kb^2), L_bb = prod_(k<b) sqrt(1 - z_kb^2), so
//     z_ab is the partial correlation of a and b given 1..a-1 and R is positive definite
//     whenever every |z| < 1. Correlations and thetas are both ordered by pair (1,2),
//     (1,3), ..., (1,d), (2,3), ..., (d-1,d).
// Limits: in floating point a large |t| rounds a correlation (or a partial correlation)
// to +-1 and a large t_k overflows a cut-point spacing; such a theta is reported as a
// fault (kThetaAtBoundary) with the outputs still filled, so that an objective can refuse
// the point and the minimiser step back. The exchangeable correlation must lie in [0, 1).
#pragma once

#include <vector>

#include "status.h"

namespace velmor::engine {

// Fault codes of the parametrisation (70..79).
enum ParametrisationCode : int {
  kInvalidLayout = 70,        // negative counts, an unstructured order outside 2..50,
                              // more than 2000 parameters
  kWrongLength = 71,          // a vector's length is not the layout's parameter count
  kNonFiniteParameter = 72,   // a theta or natural parameter is NaN or infinite
  kThetaAtBoundary = 73,      // theta maps onto the edge of the admissible range
  kNaturalInadmissible = 74,  // a natural value outside its open range: cut-points not
                              // strictly increasing, |rho| >= 1, exchangeable rho <= 0,
                              // a correlation matrix not positive definite
};

enum class CorrelationStructure { independence, exchangeable, ar1, unstructured };

// The parameter vector is laid out as: cut_points ordered cut-points, then linear
// unconstrained parameters (intercept and coefficients), then the correlations of the
// structure (none, one, or dimension (dimension - 1) / 2 for unstructured).
struct ParameterLayout {
  int cut_points = 0;
  int linear = 0;
  CorrelationStructure structure = CorrelationStructure::independence;
  int dimension = 0;  // order of the unstructured correlation matrix; unused otherwise
};

// Largest unstructured order and parameter count (the Jacobian is held as a full square
// matrix).
constexpr int kMaxUnstructuredOrder = 50;
constexpr int kMaxParameters = 2000;

Status check_layout(const ParameterLayout& layout);
int correlation_count(const ParameterLayout& layout);
int parameter_count(const ParameterLayout& layout);

// natural = map(theta); when jacobian is given it receives the p x p matrix, row-major,
// jacobian[i * p + j] = d natural_i / d theta_j (block diagonal by part).
Status natural_from_theta(const ParameterLayout& layout, const std::vector<double>& theta,
                          std::vector<double>& natural, std::vector<double>* jacobian);

// The exact inverse on the open admissible range; values on or beyond its edge are faults.
Status theta_from_natural(const ParameterLayout& layout, const std::vector<double>& natural,
                          std::vector<double>& theta);

// A starting theta from a natural start that may sit on or just beyond the edge of the
// admissible range (for instance a correlation of 0 for an exchangeable model, or a
// correlation matrix estimated pairwise): an exchangeable rho is held to
// [kStartCorrelationMargin, 1 - kStartCorrelationMargin], an AR(1) rho to
// [-1 + margin, 1 - margin], an unstructured matrix is shrunk toward the identity,
// R -> (1 - s) R + s I, with the smallest s in steps of kStartCorrelationMargin that
// makes every partial correlation lie within (-1 + margin, 1 - margin). Cut-points must
// still be strictly increasing; non-finite values are faults.
constexpr double kStartCorrelationMargin = 0.01;
Status start_theta(const ParameterLayout& layout, const std::vector<double>& natural,
                   std::vector<double>& theta);

// The unstructured block alone: d (d - 1) / 2 thetas to the d x d correlation matrix
// (row-major, full) and, when given, the Jacobian of the pair correlations (rows, in pair
// order) by the thetas (columns).
Status correlation_matrix_from_theta(int dimension, const double* theta, std::vector<double>& matrix,
                                     std::vector<double>* jacobian);
// Its inverse: the partial-correlation thetas of a positive definite correlation matrix.
Status theta_from_correlation_matrix(int dimension, const std::vector<double>& matrix, double* theta);

}  // namespace velmor::engine
