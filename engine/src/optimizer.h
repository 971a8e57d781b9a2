// Minimiser of a smooth function of unconstrained parameters: BFGS on the inverse Hessian
// with a line search that satisfies the strong Wolfe conditions (c1 = 1e-4, c2 = 0.9; a
// bracketing phase that doubles the step, then zoom with safeguarded cubic interpolation).
// The first direction is steepest descent with a step of at most 1 in every parameter;
// the inverse Hessian starts as (s'y / y'y) I after the first step, an update whose
// curvature s'y is not clearly positive is skipped, and a direction that is not downhill
// (or a failed line search) resets it to that scaled identity once before the run gives
// up. A trial point whose value or gradient is not finite is treated as lying too far:
// the step is shortened, and the run ends with kEndNonFinite if it stays so.
// Convergence: the largest gradient component is at most gradient_tolerance, or at most
// relative_gradient_tolerance * |value|; or an iteration changed the value by at most
// value_tolerance * max(|value before|, |value after|); or a line search found no lower
// value along a direction whose first-order promise, -slope * first step, is at most
// value_tolerance * |value| (the value no longer resolves the decrease). The run also
// ends at the limits on iterations and on objective calls, on a request of the progress
// callback, or on a fault of the objective. Nothing is printed; no state outlives a call.
// Also: central-difference gradients of a value-only function, with a step scaled to each
// parameter (h_i = cbrt(machine epsilon) * max(|theta_i|, 1) by default, 2 n calls).
#pragma once

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "status.h"

namespace velmor::engine {

// Value and gradient at theta. A Status with a non-zero code ends the run (kEndObjectiveFault,
// with its message); a non-finite value or gradient with code 0 marks the point unusable.
using Objective = std::function<Status(const std::vector<double>& theta, double& value, std::vector<double>& gradient)>;
using ValueFunction = std::function<Status(const std::vector<double>& theta, double& value)>;

// Called with the start (iteration 0) and after every iteration; returning true (or
// throwing) cancels.
using ProgressCallback = std::function<bool(int iteration, double value, double gradient_norm)>;

struct OptimizerOptions {
  int max_iterations = 500;
  int max_evaluations = 5000;  // calls of the objective
  double gradient_tolerance = 1e-6;
  double relative_gradient_tolerance = 1e-10;
  double value_tolerance = 1e-14;
  ProgressCallback progress;
};

// End codes; the first two are convergence.
enum OptimizerEnd : int {
  kEndGradient = 0,          // converged: the gradient norm is within tolerance
  kEndValueChange = 1,       // converged: the relative change of the value is within tolerance
  kEndIterationLimit = 2,    // the iteration limit was reached
  kEndEvaluationLimit = 3,   // the limit on objective calls was reached
  kEndLineSearch = 4,        // no step along the search direction lowers the value
  kEndNonFinite = 5,         // the objective stayed NaN or infinite however short the step
  kEndCancelled = 6,         // the progress callback asked to stop
  kEndObjectiveFault = 7,    // the objective reported a fault
  kEndStartNotFinite = 8,    // the value or gradient at the start is NaN or infinite
  kEndInvalidArgument = 9,   // a non-finite start, options outside their range, or no memory
};

struct OptimizerResult {
  std::vector<double> estimates;  // the last accepted point (the start if none)
  double value = 0.0;             // the objective there
  std::vector<double> gradient;   // its gradient there
  bool converged = false;
  int end_code = kEndInvalidArgument;
  std::string message;
  int iterations = 0;
  int evaluations = 0;            // calls of the objective
  double gradient_norm = 0.0;     // largest absolute gradient component at the estimates
  double seconds = 0.0;           // wall time of the run
};

OptimizerResult minimize_bfgs(const Objective& objective, const std::vector<double>& start,
                              const OptimizerOptions& options);

// Central differences (f(theta + h_i e_i) - f(theta - h_i e_i)) / (2 h_i) with
// h_i = step_scale * max(|theta_i|, 1), the step rounded so that theta_i +- h_i are exact.
// The default scale, cbrt(machine epsilon) = 6.06e-6, balances truncation against the
// rounding of a value accurate to machine precision; a value accurate only to a relative
// delta calls for a scale near cbrt(delta). A fault of f is passed on; a non-finite value
// on either side gives a NaN element.
inline const double kDefaultDifferenceScale = std::cbrt(std::numeric_limits<double>::epsilon());
Status central_difference_gradient(const ValueFunction& function, const std::vector<double>& theta,
                                   std::vector<double>& gradient, double step_scale = kDefaultDifferenceScale);

// An Objective that evaluates function at theta and differences it for the gradient.
Objective with_central_differences(ValueFunction function, double step_scale = kDefaultDifferenceScale);

}  // namespace velmor::engine
