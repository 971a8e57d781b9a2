// Rectangle probabilities of a zero-mean normal vector: the matrix is checked and
// prepared once (scaled from a covariance matrix, variables of variance 0 set aside, the
// method picked by dimension and detected structure, or the one named, with the
// loadings or neighbour correlations it needs), then each rectangle's bounds are checked
// and the normal, bivariate, trivariate, factor, Markov or lattice method runs on the
// variables left; results and statuses are carried over into one form. Limits are those
// of the methods; see probability.h.
#include "mvn/probability.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

#include "mvn/bivariate.h"
#include "mvn/factor.h"
#include "mvn/markov.h"
#include "mvn/trivariate.h"

namespace velmor::engine::mvn {
namespace {

// Largest n whose n x n matrix of doubles can be addressed.
const std::size_t kLargestDimension = static_cast<std::size_t>(std::sqrt(static_cast<double>(SIZE_MAX / sizeof(double))));

// Row-major lookup: n is the stride, so it must be the dimension the matrix is currently stored
// with. In keep_active that dimension changes from n to m.
double entry(const double* matrix, std::size_t n, std::size_t i, std::size_t j) {
  return matrix[i * n + j];
}

// An off-diagonal entry within the tolerance beyond +-1 taken as +-1.
double clamped_entry(const double* correlation, std::size_t n, std::size_t i, std::size_t j) {
  const double r = entry(correlation, n, i, j);
  // check_off_diagonal lets a modulus slightly above 1 through, and the bivariate and trivariate
  // routines receive their correlations by way of this clamp. The lattice method is handed the
  // matrix as it stands.
  if (r > 1.0) return 1.0;
  if (r < -1.0) return -1.0;
  return r;
}

// The shortest of 15, 16 or 17 significant digits that reads back as x.
std::string number_text(double x) {
  // At 17 significant digits the longest text is 24 characters (sign, digits, point, an exponent
  // such as e-308), so 40 bytes hold it with the terminator.
  char text[40];
  for (int digits = 15; digits <= 17; ++digits) {
    std::snprintf(text, sizeof text, "%.*g", digits, x);
    // 0.1 stops at 15 digits; 0.1 + 0.2 needs all 17 and gives 0.30000000000000004. A NaN compares
    // unequal even to itself, so without the isnan test it would run through every precision.
    if (std::strtod(text, nullptr) == x || std::isnan(x)) break;
  }
  return text;
}

std::string element_text(const char* name, std::size_t i) {
  return std::string(name) + "[" + std::to_string(i) + "]";
}

// "matrix[i][j] = x"
std::string matrix_entry_text(const double* matrix, std::size_t n, std::size_t i, std::size_t j) {
  return "matrix[" + std::to_string(i) + "][" + std::to_string(j) + "] = " +
         number_text(entry(matrix, n, i, j));
}

}  // namespace

// Infinite bounds and lower[i] == upper[i] pass; the first offending index is the one reported.
// The pointers are tested before the loop, so a null array is a fault even for n = 0.
Status check_rectangle_bounds(std::size_t n, const double* lower, const double* upper) {
  if (lower == nullptr) return fault(kInvalidArgument, "lower is missing (a null pointer)");
  if (upper == nullptr) return fault(kInvalidArgument, "upper is missing (a null pointer)");
  for (std::size_t i = 0; i < n; ++i) {
    // The NaN tests have to precede the comparison below: lower > upper is false when either side
    // is NaN, so a NaN would otherwise pass as an ordered pair.
    if (std::isnan(lower[i])) return fault(kNonFiniteValue, element_text("lower", i) + " is NaN");
    if (std::isnan(upper[i])) return fault(kNonFiniteValue, element_text("upper", i) + " is NaN");
    if (lower[i] > upper[i])
      return fault(kInvalidArgument, element_text("lower", i) + " = " + number_text(lower[i]) +
                                         " is above " + element_text("upper", i) + " = " +
                                         number_text(upper[i]));
  }
  return ok_status();
}

namespace {

// Runs before any other test of the entries, because the later checks are written as "fault if
// greater" or "fault if less" and a NaN would satisfy none of them.
Status check_finite(std::size_t n, const double* matrix) {
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) {
      if (!std::isfinite(entry(matrix, n, i, j)))
        return fault(kNonFiniteValue, matrix_entry_text(matrix, n, i, j) + " is not finite");
    }
  }
  return ok_status();
}

// Off-diagonal entries of a correlation matrix (or the scaled entries of a covariance
// matrix, `scaled` holding them): symmetric within the tolerance, of modulus at most 1
// within it.
Status check_off_diagonal(std::size_t n, const double* matrix, const double* scaled) {
  // Visits each pair once, with i > j. The tests use the scaled entries, so the tolerance is in
  // units of correlation whatever the variances are, while the messages quote the entries as the
  // caller gave them.
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      const double below = entry(scaled, n, i, j);
      if (std::fabs(below - entry(scaled, n, j, i)) > kCorrelationTolerance)
        return fault(kInvalidArgument, matrix_entry_text(matrix, n, i, j) + " and " +
                                           matrix_entry_text(matrix, n, j, i) +
                                           " differ: the matrix is not symmetric");
      // A correlation r beyond 1 in modulus makes the 2 x 2 determinant 1 - r^2 negative: r = 1.5
      // gives -1.25. Only the entry below the diagonal needs the test, since its mirror image is
      // already known to agree within the tolerance.
      if (std::fabs(below) > 1.0 + kCorrelationTolerance)
        return fault(kNotPositiveSemidefinite,
                     matrix_entry_text(matrix, n, i, j) +
                         " is a correlation of modulus above 1: the matrix is not positive semi-definite");
    }
  }
  // Success covers symmetry and single pairs, not semi-definiteness as a whole: three variables
  // with correlations 0.9, 0.9 and -0.9 pass, although their determinant is about -2.89.
  return ok_status();
}

// Requires the diagonal to be 1 within the tolerance, then hands the same matrix over twice, since
// a correlation matrix is its own scaled form.
Status check_correlation(std::size_t n, const double* matrix) {
  for (std::size_t i = 0; i < n; ++i) {
    if (std::fabs(entry(matrix, n, i, i) - 1.0) > kCorrelationTolerance)
      return fault(kInvalidArgument, matrix_entry_text(matrix, n, i, i) +
                                         ": a correlation matrix has 1 on its diagonal");
  }
  return check_off_diagonal(n, matrix, matrix);
}

// Scales the covariance matrix to correlations: deviation (n) receives the standard
// deviations, scaled (n x n) the correlations, 0 in the rows and columns of variables of
// variance 0 and 1 on the diagonal.
Status scale_covariance(std::size_t n, const double* matrix, std::vector<double>& deviation,
                        std::vector<double>& scaled) {
  // Works in two passes because an entry needs the deviations of both its row and its column. For
  // variances 4 and 9 with covariance 3 the deviations are 2 and 3, and the correlation is 3 / (2
  // * 3) = 0.5.
  deviation.assign(n, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    const double variance = entry(matrix, n, i, i);
    if (variance < 0.0)
      return fault(kInvalidArgument, matrix_entry_text(matrix, n, i, i) + " is a negative variance");
    deviation[i] = std::sqrt(variance);
  }
  scaled.assign(n * n, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) {
      const double s = entry(matrix, n, i, j);
      if (i == j) {
        // Written as exactly 1 instead of being divided out, which could leave a rounding error;
        // this also gives variables of variance 0 a diagonal of 1 with no division by 0.
        scaled[i * n + j] = 1.0;
      } else if (deviation[i] > 0.0 && deviation[j] > 0.0) {
        scaled[i * n + j] = s / (deviation[i] * deviation[j]);
      } else if (s != 0.0) {
        // At least one of the two deviations is 0 here. If row i has a positive one, column j is
        // the constant; otherwise i is named, also when both are constant.
        const std::size_t constant = deviation[i] > 0.0 ? j : i;
        return fault(kNotPositiveSemidefinite,
                     matrix_entry_text(matrix, n, i, j) + ": variable " + std::to_string(constant) +
                         " has variance 0, so its covariances must be 0; the matrix is not positive semi-definite");
      }
    }
  }
  return check_off_diagonal(n, matrix, scaled.data());
}

// Keeps the rows and columns of the variables of positive variance.
void keep_active(PreparedMatrix* prepared) {
  // Appends to active_variable, which therefore has to be empty on entry. Indices go in ascending
  // order, and the compaction below relies on that.
  const std::size_t n = prepared->n;
  for (std::size_t i = 0; i < n; ++i) {
    if (prepared->deviation[i] > 0.0) prepared->active_variable.push_back(i);
  }
  const std::size_t m = prepared->active_variable.size();
  prepared->active = m;
  if (m < n) {
    std::vector<double>& matrix = prepared->owned_correlation;
    // Compacts in place, front to back. An entry's new position a * m + b never lies beyond its
    // old one, so no entry is overwritten before it has been read. With variances 4, 0, 9 the
    // active variables are 0 and 2, and their entries move from positions 0, 2, 6, 8 to 0, 1, 2,
    // 3.
    for (std::size_t a = 0; a < m; ++a) {
      for (std::size_t b = 0; b < m; ++b)
        matrix[a * m + b] = matrix[prepared->active_variable[a] * n + prepared->active_variable[b]];
    }
    matrix.resize(m * m);
  }
  // Taken after the resize, as the pointer refers to the vector's own storage; later changes to
  // the size of owned_correlation could leave it dangling. With no active variable there is
  // nothing behind it to read, and choose_method and rectangle_probability both return before
  // doing so.
  prepared->correlation = prepared->owned_correlation.data();
}

Status not_applicable(RectangleMethod method, const char* needs) {
  return fault(kInvalidArgument, std::string("the ") + rectangle_method_name(method) +
                                     " method needs " + needs);
}

Status lattice_dimension_fault() {
  return fault(kInvalidArgument, "the lattice method takes at most " +
                                     std::to_string(kSovMaxDimension) + " variables");
}

// The method for m active variables, as named or by dimension and structure, with the
// loadings or neighbour correlations it needs.
Status choose_method(RectangleMethod asked, PreparedMatrix* prepared) {
  // The exact low-dimensional methods are settled first by m alone, then a named lattice, then the
  // structure searches, with the lattice as the automatic fallback. Here m counts the active
  // variables, so a 4 x 4 covariance matrix with one zero variance is treated as trivariate.
  const std::size_t m = prepared->active;
  const bool automatic = asked == RectangleMethod::kAutomatic;
  // Stored before any test so that a refusal still leaves the requested method in prepared, from
  // where it is copied into the result.
  prepared->method = asked;
  // Reached when every variance of a covariance matrix is 0. A named method is accepted whatever
  // it needs, because rectangle_probability answers 0 or 1 without running it.
  if (m == 0) {
    if (automatic) prepared->method = RectangleMethod::kNormal;
    return ok_status();
  }
  if (asked == RectangleMethod::kNormal || (automatic && m == 1)) {
    if (m != 1) return not_applicable(asked, "one variable");
    prepared->method = RectangleMethod::kNormal;
    return ok_status();
  }
  if (asked == RectangleMethod::kBivariate || (automatic && m == 2)) {
    if (m != 2) return not_applicable(asked, "two variables");
    prepared->method = RectangleMethod::kBivariate;
    return ok_status();
  }
  if (asked == RectangleMethod::kTrivariate || (automatic && m == 3)) {
    if (m != 3) return not_applicable(asked, "three variables");
    prepared->method = RectangleMethod::kTrivariate;
    return ok_status();
  }
  // Asking for the lattice by name skips both structure searches, so a factor or Markov matrix can
  // still be computed by it.
  if (asked == RectangleMethod::kLattice) {
    prepared->method = RectangleMethod::kLattice;
    if (m > static_cast<std::size_t>(kSovMaxDimension)) return lattice_dimension_fault();
    return ok_status();
  }
  // Serves both searches: the factor method uses m loadings, the Markov method the first m - 1
  // entries as neighbour correlations.
  prepared->structure.assign(m, 0.0);
  if (asked == RectangleMethod::kFactor || automatic) {
    // Tried before the Markov search, so a matrix that both would accept goes to the factor
    // method.
    const FactorDetection detection =
        detect_one_factor(prepared->correlation, m, kCorrelationTolerance, prepared->structure.data());
    if (detection.structure == FactorStructure::kOneFactor) {
      prepared->method = RectangleMethod::kFactor;
      return ok_status();
    }
    if (!automatic) return not_applicable(asked, "a one-factor correlation matrix");
  }
  if (asked == RectangleMethod::kMarkov || automatic) {
    Status detection_status;
    // A false result means either not Markov or a fault in detection. Both are treated alike:
    // automatic choice moves on to the lattice, and a named Markov method is refused.
    if (detect_markov(prepared->correlation, m, kCorrelationTolerance, prepared->structure.data(),
                      &detection_status)) {
      prepared->method = RectangleMethod::kMarkov;
      return ok_status();
    }
    if (!automatic) return not_applicable(asked, "a correlation matrix that is Markov in the given order");
  }
  // Only the automatic choice gets here. The lattice works from the matrix itself, so the partly
  // tried structure is dropped. The dimension limit applies to this fallback, not to the factor
  // and Markov methods chosen above.
  prepared->structure.clear();
  prepared->method = RectangleMethod::kLattice;
  if (m > static_cast<std::size_t>(kSovMaxDimension)) return lattice_dimension_fault();
  return ok_status();
}

// Common exit of all branches, so that the numbers, the method and its name are replaced together
// and nothing stays behind from an earlier use of the same result.
void fill(RectangleResult* result, RectangleMethod method, double value, double log_value,
          double error, std::size_t points) {
  result->value = value;
  result->log_value = log_value;
  result->error = error;
  result->method = method;
  result->method_name = rectangle_method_name(method);
  result->points = points;
}

// NaN in all three numbers keeps a caller who overlooks the status from reading a fault as a
// probability.
void fill_fault(RectangleResult* result, RectangleMethod method) {
  fill(result, method, NAN, NAN, NAN, 0);
}

// Adapter for the bivariate and trivariate routines, which return their status apart from the
// numbers. On a fault p is not read. The point count is 0, as it is for every method but the
// lattice.
Status from_probability(const Status& status, const Probability& p, RectangleMethod method,
                        RectangleResult* result) {
  if (!status.ok()) {
    fill_fault(result, method);
    return status;
  }
  fill(result, method, p.value, p.log_value, p.error, 0);
  return status;
}

// The interval functions return plain numbers with no status, so it is run_checked_method that
// turns a NaN from them into a fault.
Status normal_branch(const double* lower, const double* upper, RectangleResult* result) {
  const double value = normal_interval(lower[0], upper[0]);
  fill(result, RectangleMethod::kNormal, value, log_normal_interval(lower[0], upper[0]),
       normal_interval_error(lower[0], upper[0]), 0);
  return ok_status();
}

Status bivariate_branch(const double* lower, const double* upper, const double* correlation,
                        RectangleResult* result) {
  Probability p;
  const Status status = bivariate_rectangle(lower, upper, clamped_entry(correlation, 2, 1, 0), &p);
  return from_probability(status, p, RectangleMethod::kBivariate, result);
}

Status trivariate_branch(const double* lower, const double* upper, const double* correlation,
                         RectangleResult* result) {
  // Row by row below the diagonal: (1,0), (2,0), (2,1). These are the entries whose modulus
  // check_off_diagonal tested.
  const double lower_triangle[3] = {clamped_entry(correlation, 3, 1, 0),
                                    clamped_entry(correlation, 3, 2, 0),
                                    clamped_entry(correlation, 3, 2, 1)};
  Probability p;
  const Status status = trivariate_rectangle(lower, upper, lower_triangle, &p);
  return from_probability(status, p, RectangleMethod::kTrivariate, result);
}

// Takes any type with status, value, log_value and error members, here the factor and Markov
// results, which carry their status inside. Other members, such as the Markov node count and
// relative error, are not passed on.
template <typename OneDimensional>
Status from_one_dimensional(const OneDimensional& p, RectangleMethod method, RectangleResult* result) {
  if (!p.status.ok()) {
    fill_fault(result, method);
    return p.status;
  }
  fill(result, method, p.value, p.log_value, p.error, 0);
  return ok_status();
}

Status lattice_branch(std::size_t n, const double* lower, const double* upper,
                      const double* correlation, const RectangleOptions& options,
                      RectangleResult* result) {
  SovOptions sov_options;
  sov_options.abseps = options.abseps;
  sov_options.releps = options.releps;
  sov_options.seed = options.seed;
  sov_options.max_points = options.max_points;
  // The narrowing to int relies on choose_method having refused more than kSovMaxDimension
  // variables for this method.
  const SovResult sov = sov_probability(static_cast<int>(n), lower, upper, correlation, sov_options);
  const RectangleMethod method = RectangleMethod::kLattice;
  switch (sov.status) {
    case SovStatus::kOk:
    // Reaching the point limit is the one case in which a status that is not ok comes with usable
    // numbers: the estimate, its error and the point count are filled in, and kToleranceNotMet
    // says that the error exceeds what was asked.
    case SovStatus::kPointCap: {
      fill(result, method, sov.value, sov.log_value, sov.error, sov.points);
      if (sov.status == SovStatus::kOk) return ok_status();
      return fault(kToleranceNotMet,
                   "the tolerance was not met within the point limit: the value is the last estimate");
    }
    case SovStatus::kNotPsd:
      fill_fault(result, method);
      return fault(kNotPositiveSemidefinite, "the correlation matrix is not positive semi-definite");
    case SovStatus::kNonFinite:
      fill_fault(result, method);
      return fault(kNonFiniteValue, "a bound or correlation entry is not finite");
    // These leave the switch for the general refusal below, which also catches a status value that
    // matches no case.
    case SovStatus::kBadSize:
    case SovStatus::kBoundsReversed:
    case SovStatus::kBadOption:
      break;
  }
  fill_fault(result, method);
  return fault(kInvalidArgument, "the lattice method refused its arguments");
}

// The prepared method on m active variables with bounds already in correlation scale.
Status run_method(const PreparedMatrix& prepared, const double* lower, const double* upper,
                  const RectangleOptions& options, RectangleResult* result) {
  // Bounds, correlation and structure are all indexed by active variable, so the three must come
  // from the same preparation.
  const std::size_t m = prepared.active;
  const double* correlation = prepared.correlation;
  switch (prepared.method) {
    case RectangleMethod::kNormal: return normal_branch(lower, upper, result);
    case RectangleMethod::kBivariate: return bivariate_branch(lower, upper, correlation, result);
    case RectangleMethod::kTrivariate: return trivariate_branch(lower, upper, correlation, result);
    case RectangleMethod::kFactor: {
      const FactorProbability p = factor_rectangle_probability(lower, upper, prepared.structure.data(), m);
      return from_one_dimensional(p, RectangleMethod::kFactor, result);
    }
    case RectangleMethod::kMarkov: {
      const MarkovProbability p = markov_rectangle_probability(lower, upper, prepared.structure.data(), m);
      return from_one_dimensional(p, RectangleMethod::kMarkov, result);
    }
    case RectangleMethod::kLattice:
      return lattice_branch(m, lower, upper, correlation, options, result);
    // Still set when prepare_matrix failed before choose_method could replace it, so an unfinished
    // preparation ends in a fault.
    case RectangleMethod::kAutomatic:
      break;
  }
  fill_fault(result, prepared.method);
  return fault(kInvalidArgument, "the matrix was not prepared");
}

// run_method with a last guard: a method that reports success with a NaN value, log or
// error (or a negative or infinite error) has met bounds beyond its reach; that becomes
// a fault rather than a number.
Status run_checked_method(const PreparedMatrix& prepared, const double* lower, const double* upper,
                          const RectangleOptions& options, RectangleResult* result) {
  const Status status = run_method(prepared, lower, upper, options, result);
  // A fault goes back untouched, which also preserves the estimate that comes with
  // kToleranceNotMet.
  if (!status.ok()) return status;
  // The log is tested for NaN only, because -inf is the proper log of a probability of 0. The
  // error must be finite and not negative.
  if (!std::isnan(result->value) && !std::isnan(result->log_value) && std::isfinite(result->error) &&
      result->error >= 0.0)
    return status;
  const RectangleMethod method = result->method;
  fill_fault(result, method);
  return fault(kInvalidArgument, std::string("the ") + rectangle_method_name(method) +
                                     " method gave no valid number for this rectangle (bounds too far out)");
}

}  // namespace

// Values outside the enumeration do arrive here: with a method of 9, prepare_matrix stores it
// before the options are checked, and the faulted result is then labelled "unknown".
const char* rectangle_method_name(RectangleMethod method) {
  switch (method) {
    case RectangleMethod::kAutomatic: return "automatic";
    case RectangleMethod::kNormal: return "normal";
    case RectangleMethod::kBivariate: return "bivariate";
    case RectangleMethod::kTrivariate: return "trivariate";
    case RectangleMethod::kFactor: return "factor";
    case RectangleMethod::kMarkov: return "markov";
    case RectangleMethod::kLattice: return "lattice";
  }
  return "unknown";
}

// The tolerances are tested as "not at least 0" so that NaN is refused along with negative values;
// 0 and +inf pass.
Status check_rectangle_options(const RectangleOptions& options) {
  if (!(options.abseps >= 0.0))
    return fault(kInvalidArgument, "abseps = " + number_text(options.abseps) + " is not a non-negative number");
  if (!(options.releps >= 0.0))
    return fault(kInvalidArgument, "releps = " + number_text(options.releps) + " is not a non-negative number");
  if (options.max_points == 0) return fault(kInvalidArgument, "max_points = 0: it must be positive");
  // The range test depends on kAutomatic being the first enumerator and kLattice the last, with no
  // gaps between them. A method added at the end would be refused until this test and its message
  // are changed.
  const int method = static_cast<int>(options.method);
  if (method < static_cast<int>(RectangleMethod::kAutomatic) ||
      method > static_cast<int>(RectangleMethod::kLattice))
    return fault(kInvalidArgument, "method = " + std::to_string(method) + " is not one of the methods (0 to 6)");
  return ok_status();
}

Status prepare_matrix(std::size_t n, const double* matrix, MatrixKind kind,
                      const RectangleOptions& options, PreparedMatrix* prepared) {
  if (prepared == nullptr) return fault(kInvalidArgument, "no prepared matrix was given");
  // Both fields are set ahead of the checks, so that after a fault the caller can still report
  // which method was asked for.
  prepared->n = n;
  prepared->method = options.method;
  if (n == 0) return fault(kInvalidArgument, "n = 0: the rectangle has no variables");
  // Beyond this limit n * n, or its size in bytes, would wrap around in size_t and the index i * n
  // + j would go wrong. With a 64-bit size_t the limit is 1518500249.
  if (n > kLargestDimension) return fault(kInvalidArgument, "n = " + std::to_string(n) + " is too large");
  if (matrix == nullptr) return fault(kInvalidArgument, "matrix is missing (a null pointer)");
  Status status = check_finite(n, matrix);
  if (!status.ok()) return status;
  if (kind == MatrixKind::kCorrelation) {
    status = check_correlation(n, matrix);
    if (!status.ok()) return status;
    prepared->active = n;
    // The caller's matrix is referenced, not copied, so it must stay alive and unchanged for as
    // long as prepared is in use. The covariance branch instead points to storage that prepared
    // owns.
    prepared->correlation = matrix;
  } else if (kind == MatrixKind::kCovariance) {
    status = scale_covariance(n, matrix, prepared->deviation, prepared->owned_correlation);
    if (!status.ok()) return status;
    // Tells rectangle_probability that bounds arrive in the units of the variables and must be
    // divided by the deviations. It is set even if no variable was dropped.
    prepared->scaled = true;
    keep_active(prepared);
  } else {
    return fault(kInvalidArgument, "the matrix kind is neither correlation nor covariance");
  }
  // Checked after the matrix, so a bad matrix is reported first, but before choose_method, which
  // counts on a method within the enumeration.
  status = check_rectangle_options(options);
  if (!status.ok()) return status;
  return choose_method(options.method, prepared);
}

Status rectangle_probability(const PreparedMatrix& prepared, const double* lower,
                             const double* upper, const RectangleOptions& options,
                             RectangleResult* result) {
  if (result == nullptr) return fault(kInvalidArgument, "no result was given");
  // Uses n, not the active count: the caller passes bounds for every variable, including those of
  // variance 0.
  const Status checked = check_rectangle_bounds(prepared.n, lower, upper);
  if (!checked.ok()) {
    fill_fault(result, prepared.method);
    return checked;
  }
  if (!prepared.scaled) return run_checked_method(prepared, lower, upper, options, result);

  // A constant 0 lies inside (lower, upper) or makes the rectangle empty.
  for (std::size_t i = 0; i < prepared.n; ++i) {
    // Both comparisons are strict: a constant 0 with bounds (-1, 1) leaves the result to the other
    // variables, while (0, 1) gives probability 0 at once, with log -inf and error 0.
    if (prepared.deviation[i] == 0.0 && !(lower[i] < 0.0 && 0.0 < upper[i])) {
      fill(result, prepared.method, 0.0, -INFINITY, 0.0, 0);
      return ok_status();
    }
  }
  const std::size_t m = prepared.active;
  // All variables are constants inside their bounds, so the probability is exactly 1 and its log
  // 0.
  if (m == 0) {
    fill(result, prepared.method, 1.0, 0.0, 0.0, 0);
    return ok_status();
  }
  // One allocation serves both arrays, lower bounds in the first m places and upper bounds in the
  // last m.
  std::vector<double> bounds(2 * m);
  double* scaled_lower = bounds.data();
  double* scaled_upper = bounds.data() + m;
  for (std::size_t a = 0; a < m; ++a) {
    // Follows the same order as the compacted matrix, so position a means the same variable in
    // both.
    const std::size_t i = prepared.active_variable[a];
    // A deviation of 2 turns the bounds (-1, 3) into (-0.5, 1.5). The divisor is positive, so
    // infinite bounds stay infinite and lower <= upper still holds.
    scaled_lower[a] = lower[i] / prepared.deviation[i];
    scaled_upper[a] = upper[i] / prepared.deviation[i];
  }
  return run_checked_method(prepared, scaled_lower, scaled_upper, options, result);
}

// Prepares the matrix and uses it once. For many rectangles on one matrix, prepare_matrix followed
// by the overload above avoids repeating the checks and the structure search.
Status rectangle_probability(std::size_t n, const double* lower, const double* upper,
                             const double* correlation, const RectangleOptions& options,
                             RectangleResult* result) {
  if (result == nullptr) return fault(kInvalidArgument, "no result was given");
  const RectangleMethod asked = options.method;
  // The bounds are checked before the matrix, so a bad rectangle costs n steps, not n * n, and its
  // fault takes precedence over one in the matrix.
  Status status = n == 0 ? fault(kInvalidArgument, "n = 0: the rectangle has no variables")
                         : check_rectangle_bounds(n, lower, upper);
  if (!status.ok()) {
    fill_fault(result, asked);
    return status;
  }
  try {
    PreparedMatrix prepared;
    status = prepare_matrix(n, correlation, MatrixKind::kCorrelation, options, &prepared);
    if (!status.ok()) {
      fill_fault(result, prepared.method);
      return status;
    }
    // Called inside the try block so that a std::bad_alloc thrown while the method runs also
    // becomes kOutOfMemory.
    return rectangle_probability(prepared, lower, upper, options, result);
  } catch (const std::bad_alloc&) {
    // prepared is out of scope here, hence the copy of the requested method taken at the start.
    fill_fault(result, asked);
    return fault(kOutOfMemory, "storage for the rectangle probability could not be allocated");
  }
}

}  // namespace velmor::engine::mvn
