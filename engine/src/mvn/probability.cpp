// Rectangle probabilities of a zero-mean normal vector: the arguments are checked once
// here, then the normal, bivariate, trivariate, factor, Markov or lattice method runs,
// chosen by dimension and detected structure (or named by the caller), and its result
// and status are carried over into one form. Limits are those of the methods; see
// probability.h.
#include "mvn/probability.h"

#include <cmath>
#include <cstdlib>
#include <string>

#include "mvn/bivariate.h"
#include "mvn/factor.h"
#include "mvn/markov.h"
#include "mvn/trivariate.h"

namespace velmor::engine::mvn {
namespace {

// The normal interval is accurate to a few units of rounding relative to its value.
constexpr double kNormalRelativeError = 4.0 * 2.220446049250313e-16;

double entry(const double* correlation, std::size_t n, std::size_t i, std::size_t j) {
  return correlation[i * n + j];
}

// An off-diagonal entry within the tolerance beyond +-1 taken as +-1.
double clamped_entry(const double* correlation, std::size_t n, std::size_t i, std::size_t j) {
  const double r = entry(correlation, n, i, j);
  if (r > 1.0) return 1.0;
  if (r < -1.0) return -1.0;
  return r;
}

std::string index_text(std::size_t i) { return std::to_string(i); }

std::string pair_text(std::size_t i, std::size_t j) {
  return "(" + std::to_string(i) + ", " + std::to_string(j) + ")";
}

Status check_arguments(std::size_t n, const double* lower, const double* upper,
                       const double* correlation, const RectangleOptions& options) {
  if (n == 0) return fault(kInvalidArgument, "the rectangle has no variables");
  if (lower == nullptr || upper == nullptr || correlation == nullptr)
    return fault(kInvalidArgument, "the bounds or the correlation matrix are missing");
  for (std::size_t i = 0; i < n; ++i) {
    if (std::isnan(lower[i]) || std::isnan(upper[i]))
      return fault(kNonFiniteValue, "bound " + index_text(i) + " is NaN");
    if (lower[i] > upper[i])
      return fault(kInvalidArgument, "lower bound " + index_text(i) + " exceeds the upper bound");
  }
  for (std::size_t i = 0; i < n * n; ++i) {
    if (!std::isfinite(correlation[i]))
      return fault(kNonFiniteValue, "correlation entry " + pair_text(i / n, i % n) + " is not finite");
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (std::fabs(entry(correlation, n, i, i) - 1.0) > kCorrelationTolerance)
      return fault(kInvalidArgument, "correlation diagonal entry " + index_text(i) + " is not 1");
    for (std::size_t j = 0; j < i; ++j) {
      const double below = entry(correlation, n, i, j);
      if (std::fabs(below - entry(correlation, n, j, i)) > kCorrelationTolerance)
        return fault(kInvalidArgument, "the correlation matrix is not symmetric at " + pair_text(i, j));
      if (std::fabs(below) > 1.0 + kCorrelationTolerance)
        return fault(kNotPositiveSemidefinite,
                     "correlation " + pair_text(i, j) + " has modulus above 1: the matrix is not positive semi-definite");
    }
  }
  if (!(options.abseps >= 0.0) || !(options.releps >= 0.0))
    return fault(kInvalidArgument, "abseps and releps must be non-negative numbers");
  if (options.max_points == 0) return fault(kInvalidArgument, "max_points must be positive");
  const int method = static_cast<int>(options.method);
  if (method < static_cast<int>(RectangleMethod::kAutomatic) ||
      method > static_cast<int>(RectangleMethod::kLattice))
    return fault(kInvalidArgument, "the method is not one of those named in probability.h");
  return ok_status();
}

void fill(RectangleResult* result, RectangleMethod method, double value, double log_value,
          double error, std::size_t points) {
  result->value = value;
  result->log_value = log_value;
  result->error = error;
  result->method = method;
  result->method_name = rectangle_method_name(method);
  result->points = points;
}

void fill_fault(RectangleResult* result, RectangleMethod method) {
  fill(result, method, NAN, NAN, NAN, 0);
}

Status from_probability(const Status& status, const Probability& p, RectangleMethod method,
                        RectangleResult* result) {
  if (!status.ok()) {
    fill_fault(result, method);
    return status;
  }
  fill(result, method, p.value, p.log_value, p.error, 0);
  return status;
}

Status normal_branch(const double* lower, const double* upper, RectangleResult* result) {
  const double value = normal_interval(lower[0], upper[0]);
  fill(result, RectangleMethod::kNormal, value, log_normal_interval(lower[0], upper[0]),
       kNormalRelativeError * value, 0);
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
  const double lower_triangle[3] = {clamped_entry(correlation, 3, 1, 0),
                                    clamped_entry(correlation, 3, 2, 0),
                                    clamped_entry(correlation, 3, 2, 1)};
  Probability p;
  const Status status = trivariate_rectangle(lower, upper, lower_triangle, &p);
  return from_probability(status, p, RectangleMethod::kTrivariate, result);
}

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
  if (n > static_cast<std::size_t>(kSovMaxDimension)) {
    fill_fault(result, RectangleMethod::kLattice);
    return fault(kInvalidArgument, "the lattice method takes at most " +
                                       std::to_string(kSovMaxDimension) + " variables");
  }
  SovOptions sov_options;
  sov_options.abseps = options.abseps;
  sov_options.releps = options.releps;
  sov_options.seed = options.seed;
  sov_options.max_points = options.max_points;
  const SovResult sov = sov_probability(static_cast<int>(n), lower, upper, correlation, sov_options);
  const RectangleMethod method = RectangleMethod::kLattice;
  switch (sov.status) {
    case SovStatus::kOk:
    case SovStatus::kPointCap: {
      const double log_value = sov.value > 0.0 ? std::log(sov.value) : -INFINITY;
      fill(result, method, sov.value, log_value, sov.error, sov.points);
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
    case SovStatus::kBadSize:
    case SovStatus::kBoundsReversed:
    case SovStatus::kBadOption:
      break;
  }
  fill_fault(result, method);
  return fault(kInvalidArgument, "the lattice method refused its arguments");
}

// Scratch for loadings or neighbour correlations, freed on every path.
struct Scratch {
  double* data = nullptr;
  explicit Scratch(std::size_t n) : data(static_cast<double*>(std::malloc(n * sizeof(double)))) {}
  ~Scratch() { std::free(data); }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
};

Status not_applicable(RectangleMethod method, const char* needs, RectangleResult* result) {
  fill_fault(result, method);
  return fault(kInvalidArgument, std::string("the ") + rectangle_method_name(method) +
                                     " method needs " + needs);
}

}  // namespace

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

Status rectangle_probability(std::size_t n, const double* lower, const double* upper,
                             const double* correlation, const RectangleOptions& options,
                             RectangleResult* result) {
  if (result == nullptr) return fault(kInvalidArgument, "no result was given");
  const RectangleMethod asked = options.method;
  const Status checked = check_arguments(n, lower, upper, correlation, options);
  if (!checked.ok()) {
    fill_fault(result, asked);
    return checked;
  }
  const bool automatic = asked == RectangleMethod::kAutomatic;

  if (asked == RectangleMethod::kNormal || (automatic && n == 1)) {
    if (n != 1) return not_applicable(asked, "one variable", result);
    return normal_branch(lower, upper, result);
  }
  if (asked == RectangleMethod::kBivariate || (automatic && n == 2)) {
    if (n != 2) return not_applicable(asked, "two variables", result);
    return bivariate_branch(lower, upper, correlation, result);
  }
  if (asked == RectangleMethod::kTrivariate || (automatic && n == 3)) {
    if (n != 3) return not_applicable(asked, "three variables", result);
    return trivariate_branch(lower, upper, correlation, result);
  }
  if (asked == RectangleMethod::kLattice)
    return lattice_branch(n, lower, upper, correlation, options, result);

  Scratch scratch(n);
  if (scratch.data == nullptr) {
    fill_fault(result, asked);
    return fault(kOutOfMemory, "storage for the rectangle probability could not be allocated");
  }
  if (asked == RectangleMethod::kFactor || automatic) {
    const FactorDetection detection =
        detect_one_factor(correlation, n, kCorrelationTolerance, scratch.data);
    if (detection.structure == FactorStructure::kOneFactor) {
      const FactorProbability p = factor_rectangle_probability(lower, upper, scratch.data, n);
      return from_one_dimensional(p, RectangleMethod::kFactor, result);
    }
    if (!automatic) return not_applicable(asked, "a one-factor correlation matrix", result);
  }
  if (asked == RectangleMethod::kMarkov || automatic) {
    Status detection_status;
    if (detect_markov(correlation, n, kCorrelationTolerance, scratch.data, &detection_status)) {
      const MarkovProbability p = markov_rectangle_probability(lower, upper, scratch.data, n);
      return from_one_dimensional(p, RectangleMethod::kMarkov, result);
    }
    if (!automatic) return not_applicable(asked, "a correlation matrix that is Markov in the given order", result);
  }
  return lattice_branch(n, lower, upper, correlation, options, result);
}

}  // namespace velmor::engine::mvn
