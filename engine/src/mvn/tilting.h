// Small rectangle probabilities to a relative accuracy: the separation-of-variables
// integrand of sov.h with exponential tilting, on the same randomized lattice rules.
//
// Method. With the rows of a SovProblem (one per level, y_k standard normal and
// lo_k - c_k . y_<k < y_k < hi_k - c_k . y_<k), y_k is drawn instead from the normal of
// mean mu_k truncated to its interval, for k < d - 1 (d = rank; mu_(d-1) = 0), and the
// draw is weighted by the likelihood ratio. The probability is P = E[exp(psi(y; mu))] with
//   psi(y; mu) = sum_k ( mu_k^2 / 2 - mu_k y_k + log(Phi(u_k - mu_k) - Phi(l_k - mu_k)) ),
// l_k, u_k the bounds given y_<k. psi is concave in y and convex in mu; its saddle point
// (y*, mu*), found by Newton's method on the gradient (2 (d - 1) equations, dense, with a
// backtracking line search on the squared residual), makes the weights exp(psi - psi*)
// at most 1 for every draw and exp(psi*) an upper bound on P, so that the relative error
// stays bounded however small P is. The estimate is exp(psi*) times the mean weight: its
// log, psi* + log(mean), is accurate where P underflows a double. Every piece is taken in
// log space where it would leave the doubles: interval masses by log_normal_interval,
// and truncated normal quantiles through the upper tail when the interval lies above 0
// (mirrored below 0), beyond 37 standard deviations by Newton's method on log Q.
//
// The lattice integration is that of sov_probability (rules of increasing size, kSovShifts
// random shifts from the seed, error three standard errors), with the tolerance
// max(abseps, releps * P) compared in units of exp(psi*).
//
// Limits: problems with a level of several rows (singular matrices) are not tilted
// (tilting_applies is false); neither are problems whose saddle point search fails to
// converge, nor those with |psi*| above kMaxLogBound (bounds beyond about 1e5 standard
// deviations); the result's status is then kNoSaddlePoint and the caller integrates
// untilted.
// A saddle point costs O(d^3) per Newton step (about 10 steps). Deterministic: the same
// problem, options and seed give the same bits.
#pragma once

#include <cstddef>
#include <vector>

#include "mvn/sov.h"

namespace velmor::engine::mvn {

// A draw from the standard normal truncated to (a, b), a < b, at u in [0, 1]: x with the
// normal mass of (x, b) for an interval above 0, of (a, x) otherwise, equal to u times
// that of (a, b); from the nearer tail, through log Q beyond 37 standard deviations (a draw
// there leaves at least 1e-280 of the mass beyond it, so it stays finite).
// Also the interval's mass, or its log when the mass is below 1e-280 (mass is then 0;
// log_mass is 0 while mass holds it, -inf when the mass is 0).
struct TruncatedDraw {
  double x;
  double mass;
  double log_mass;
};

TruncatedDraw truncated_normal_draw(double a, double b, double u);

// Whether the problem can be tilted: rank >= 2 and one row per level.
bool tilting_applies(const SovProblem& problem);

struct SaddlePoint {
  std::vector<double> y;   // y*_0 .. y*_(d-2)
  std::vector<double> mu;  // mu*_0 .. mu*_(d-2) (mu_(d-1) = 0)
  double psi = 0;          // psi(y*; mu*): log of an upper bound on P
  int iterations = 0;      // Newton steps taken
  bool found = false;      // a saddle point, as below, was reached
};

// A saddle point is found when psi* is finite with |psi*| <= kMaxLogBound and the gradient's
// largest component is at most kSaddleTolerance times 1 + the largest coordinate, or, where
// Newton's method can improve it no further (its rounding floor), kSaddleStallTolerance
// times that. Any mu gives an unbiased estimator; an inexact saddle point only lets the
// weights pass 1 a little. Beyond kMaxLogBound the doubles of psi carry no relative
// accuracy of P at all (rounding of 1e-16 |psi| in its exponent).
constexpr double kSaddleTolerance = 1e-10;
constexpr double kSaddleStallTolerance = 1e-6;
constexpr double kMaxLogBound = 1e10;

// The saddle point of psi for a problem that tilting_applies to.
SaddlePoint find_saddle_point(const SovProblem& problem);

// exp(psi(y(w); mu*) - psi*) at w in [0,1]^(d-1), the draws y(w) by the tilted truncated
// normal quantiles; `y` holds d - 1 values of scratch.
double tilted_integrand(const SovProblem& problem, const SaddlePoint& saddle, const double* w, double* y);

// The tilted estimate for a problem that tilting_applies to; status kOk, kPointCap or
// kNoSaddlePoint (nothing integrated). value = exp(log_value) may underflow to 0;
// relative_error = error / value is accurate also then.
struct TiltedResult {
  double value = 0;
  double log_value = 0;
  double error = 0;           // three standard errors of value
  double relative_error = 0;  // error / value
  double log_bound = 0;       // psi*, log of an upper bound on P
  std::size_t points = 0;     // integrand evaluations
  enum class Status { kOk, kPointCap, kNoSaddlePoint } status = Status::kOk;
};

TiltedResult tilted_sov_probability(const SovProblem& problem, const SovOptions& options);

// The same for a saddle point already found (saddle.found).
TiltedResult tilted_sov_probability(const SovProblem& problem, const SaddlePoint& saddle, const SovOptions& options);

// The choice of integrand. Tilting pays when the problem can be tilted, its guess of log P
// (below) is under kLogTiltingBelow, and either a relative tolerance is asked that binds
// (releps * exp(psi*) > abseps) or P may not be representable (the guess under
// kLogUnderflowGuess, and then the bound psi* under kLogUnderflow, where the untilted
// estimate gives no log). The guess filters out ordinary probabilities before any saddle
// point is sought; a saddle point that is not found leaves the untilted integrand. On
// true, *saddle holds the saddle point.
constexpr double kLogTiltingBelow = -4.6051701859880914;   // log 1e-2
constexpr double kLogUnderflowGuess = -575.64627324851142;  // log 1e-250
constexpr double kLogUnderflow = -690.77552789821368;      // log 1e-300
bool tilting_pays(const SovProblem& problem, const SovOptions& options, SaddlePoint* saddle);

// A cheap guess of log P for the choice of integrand, for a problem that tilting_applies
// to: the sum over levels of the log interval masses with the earlier variables at their
// truncated means (the variable order's own estimate), in log space.
double sov_log_guess(const SovProblem& problem);

}  // namespace velmor::engine::mvn
