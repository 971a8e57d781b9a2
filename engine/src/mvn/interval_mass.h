// Logarithms of standard normal probabilities that stay accurate where the probability
// itself underflows: the upper tail log Q(x) = log P(Z > x) and the interval mass
// log P(alpha < Z < beta). Used by the factor and Markov rectangle probabilities, which
// accumulate logs of many such factors.
//
// Method: Q(x) = erfc(x / sqrt 2) / 2 up to x = 35 (about 1e-268, still a normal
// double); beyond, the asymptotic series of the Mills ratio to eight terms (truncation
// below 1e-18 relative there). An interval on one side of 0 is the difference of two
// tails, taken directly when the far tail is below half the near one and otherwise as
// Q(near) (1 - exp(log Q(far) - log Q(near))) through expm1; an interval around 0 is a
// sum of two erf values of opposite sign (no cancellation).
//
// Limits: relative accuracy near 1e-15 for tails and wide intervals; an interval much
// narrower than 1/x at tail position x loses digits to the difference of the two logs
// (about 1e-16 x^2 / (width x) relative). alpha < beta is the caller's job; +-inf ends
// are allowed.
#pragma once

namespace velmor::engine::mvn {

// log P(Z > x); -inf for x = +inf, 0 for x = -inf.
double log_upper_tail(double x);

// log P(alpha < Z < beta) for alpha < beta (either may be infinite).
double log_interval_mass(double alpha, double beta);

// P(alpha < Z < beta) itself, by the same branches (no log taken where none is needed);
// it underflows to subnormal values or 0 beyond about 37.5 standard deviations, where a
// caller takes log_interval_mass instead.
double interval_mass(double alpha, double beta);

}  // namespace velmor::engine::mvn
