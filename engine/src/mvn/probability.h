// Rectangle probabilities P(lower < X < upper) of a zero-mean normal vector X with a
// correlation matrix R, by the method that suits the dimension and the structure of R.
//
// Method. The arguments are checked first (sizes, NaN bounds, lower > upper, a matrix
// with finite entries, unit diagonal and symmetry within kCorrelationTolerance,
// off-diagonal entries of modulus at most 1 within it). Then, unless a method is named:
//   n = 1  the normal interval Phi(b) - Phi(a);
//   n = 2  the bivariate integral over the correlation;
//   n = 3  the trivariate integral of bivariate terms;
//   n >= 4 a one-factor matrix (exchangeable with rho >= 0 included, detected within
//          kCorrelationTolerance) by the factor integral; else a matrix that is Markov in
//          the given order by the forward recursion; else separation of variables on
//          randomized lattice rules, to the requested abseps / releps.
// The first five methods are deterministic quadratures with their own accuracy (1e-14 or
// better) and ignore abseps, releps and the seed; only the lattice method uses them. A
// matrix that is not positive semi-definite is found by the method that meets it (the
// trivariate determinant, the lattice method's Cholesky factor; one-factor and Markov
// matrices with loadings and neighbour correlations below 1 are positive definite, and an
// off-diagonal entry beyond 1 is refused here).
//
// Covariance input (prepare_matrix with MatrixKind::kCovariance) is scaled to a
// correlation matrix, r_ij = s_ij / (sd_i sd_j), and the bounds by the standard
// deviations; a variable of variance 0 is the constant 0: its covariances must be 0
// (else kNotPositiveSemidefinite), it contributes a factor 1 when lower < 0 < upper and
// makes P = 0 otherwise, and it drops out before the method is chosen for the others.
// A prepared matrix holds the checked matrix, the method it takes and the structure that
// method needs (one-factor loadings, Markov neighbour correlations), so that a batch of
// rectangles checks and detects once; each rectangle then checks only its bounds.
//
// Limits: the lattice method takes at most kSovMaxDimension variables; its log value is
// accurate where P underflows when its integrand is tilted (small P to a relative
// tolerance, or P below 1e-300; see sov.h), otherwise the log of its estimate. The other
// methods give log P accurately where P underflows. Deterministic: the same
// arguments and seed give the same bits. Pure: no shared state, safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "mvn/sov.h"
#include "status.h"

namespace velmor::engine::mvn {

// Unit diagonal, symmetry, the modulus bound and the structure detections hold to this.
constexpr double kCorrelationTolerance = 1e-12;

enum class RectangleMethod : int {
  kAutomatic = 0,  // chosen by dimension and structure (options only)
  kNormal,
  kBivariate,
  kTrivariate,
  kFactor,
  kMarkov,
  kLattice,
};

// "automatic", "normal", "bivariate", "trivariate", "factor", "markov", "lattice".
const char* rectangle_method_name(RectangleMethod method);

struct RectangleOptions {
  double abseps = 1e-6;  // lattice method: stop when error <= max(abseps, releps * value)
  double releps = 0.0;
  std::uint64_t seed = kSovDefaultSeed;             // lattice method's random shifts
  std::size_t max_points = kSovDefaultMaxPoints;    // lattice method's evaluation cap
  RectangleMethod method = RectangleMethod::kAutomatic;  // or a named method
};

struct RectangleResult {
  double value = 0.0;      // P (NaN on a fault other than kToleranceNotMet)
  double log_value = 0.0;  // log P (-inf when P = 0)
  double error = 0.0;      // estimated absolute error of value
  RectangleMethod method = RectangleMethod::kAutomatic;  // the method that ran
  const char* method_name = "automatic";
  std::size_t points = 0;  // integrand evaluations of the lattice method (0 for the others)
};

enum class MatrixKind : int { kCorrelation = 0, kCovariance = 1 };

// abseps and releps non-negative numbers, max_points positive, a known method.
Status check_rectangle_options(const RectangleOptions& options);

// Bounds: non-null, not NaN (kNonFiniteValue), lower[i] <= upper[i] (kInvalidArgument).
Status check_rectangle_bounds(std::size_t n, const double* lower, const double* upper);

// A matrix checked once, with the method it takes and that method's structure. Refers to
// the caller's matrix (correlation input), which must outlive it; not copyable.
struct PreparedMatrix {
  std::size_t n = 0;       // variables of the caller
  std::size_t active = 0;  // variables of positive variance, in the caller's order
  const double* correlation = nullptr;  // active x active, row-major
  bool scaled = false;     // covariance input: bounds are divided by `deviation`
  RectangleMethod method = RectangleMethod::kAutomatic;  // the method rectangles take
  std::vector<double> deviation;            // n standard deviations (covariance input)
  std::vector<std::size_t> active_variable; // caller's index of each active variable
  std::vector<double> owned_correlation;    // the scaled matrix (covariance input)
  std::vector<double> structure;            // loadings (factor) or neighbours (Markov)

  PreparedMatrix() = default;
  PreparedMatrix(const PreparedMatrix&) = delete;
  PreparedMatrix& operator=(const PreparedMatrix&) = delete;
};

// Checks the n x n matrix (row-major, full, both triangles read) and the options and
// picks the method. Faults: kInvalidArgument for n = 0 or too large to address, a null
// matrix, a diagonal entry other than 1 (correlation) or below 0 (covariance), an
// asymmetry beyond kCorrelationTolerance (of the scaled entries), bad options, a named
// method that does not fit, more than kSovMaxDimension variables for the lattice method;
// kNonFiniteValue for a non-finite entry; kNotPositiveSemidefinite for a correlation of
// modulus beyond 1 or a variable of variance 0 with a covariance other than 0. On a
// fault prepared->method is the method that was asked or meant.
Status prepare_matrix(std::size_t n, const double* matrix, MatrixKind kind,
                      const RectangleOptions& options, PreparedMatrix* prepared);

// P(lower < X < upper) for a prepared matrix; lower and upper hold prepared.n bounds in
// the caller's scale. Faults: kInvalidArgument for a null array or lower > upper,
// kNonFiniteValue for a NaN bound, and those the method meets (kNotPositiveSemidefinite,
// kOutOfMemory, kToleranceNotMet as below; kInvalidArgument for a rectangle beyond a
// method's reach, and for any NaN value, log or error a method would have returned).
// With no active variable left no method runs
// (value 0 or 1, method the one asked, kNormal for kAutomatic).
Status rectangle_probability(const PreparedMatrix& prepared, const double* lower,
                             const double* upper, const RectangleOptions& options,
                             RectangleResult* result);

// P(lower < X < upper) for the n x n correlation matrix `correlation` (row-major, full,
// both triangles read). Bounds may be +-inf. Faults: kInvalidArgument for n = 0, a null
// array, lower > upper, a diagonal entry other than 1, an asymmetry, abseps or releps
// negative or NaN, max_points 0, an unknown method, a named method that does not fit the
// dimension or the matrix, more than kSovMaxDimension variables for the lattice method;
// kNonFiniteValue for a NaN bound or a non-finite matrix entry; kNotPositiveSemidefinite
// for a matrix with a negative eigenvalue (an off-diagonal entry beyond +-1 included);
// kOutOfMemory; kToleranceNotMet when the lattice method reached max_points first
// (result filled with its last estimate). On the other faults value, log_value and error
// are NaN.
Status rectangle_probability(std::size_t n, const double* lower, const double* upper,
                             const double* correlation, const RectangleOptions& options,
                             RectangleResult* result);

}  // namespace velmor::engine::mvn
