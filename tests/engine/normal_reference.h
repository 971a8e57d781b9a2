// Normal probabilities in extended precision, the references of the rectangle-probability
// tests: Phi(b) - Phi(a) by long double erf/erfc, each tail taken from its own side so
// that small masses keep their digits.
#pragma once

#include <cmath>

namespace velmor::engine::testing {

inline long double normal_mass(long double a, long double b) {
  const long double r = 0.70710678118654752440084436210484903L;  // 1 / sqrt(2)
  if (a >= 0) return 0.5L * (erfcl(a * r) - erfcl(b * r));
  if (b <= 0) return 0.5L * (erfcl(-b * r) - erfcl(-a * r));
  return 0.5L * (erfl(b * r) - erfl(a * r));
}

}  // namespace velmor::engine::testing
