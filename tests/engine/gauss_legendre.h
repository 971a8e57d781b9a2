// Gauss-Legendre nodes and weights on (-1, 1), the quadrature of the tests' references:
// Newton's method on the Legendre polynomial's three-term recurrence from the Chebyshev
// guesses, in the precision of Real (double or long double).
#pragma once

#include <cmath>
#include <limits>
#include <vector>

namespace velmor::engine::testing {

template <class Real>
void gauss_legendre(int n, std::vector<Real>* nodes, std::vector<Real>* weights) {
  const Real pi = 3.141592653589793238462643383279502884L;
  const Real converged = std::numeric_limits<Real>::epsilon() / 2;
  nodes->assign(n, Real(0));
  weights->assign(n, Real(0));
  for (int i = 0; i < n; ++i) {
    Real x = std::cos(pi * (i + Real(0.75)) / (n + Real(0.5)));
    Real derivative = 1;
    for (int iteration = 0; iteration < 100; ++iteration) {
      Real previous = 1, value = x;
      for (int k = 2; k <= n; ++k) {
        const Real next = ((2 * k - 1) * x * value - (k - 1) * previous) / k;
        previous = value;
        value = next;
      }
      derivative = n * (x * value - previous) / (x * x - 1);
      const Real step = value / derivative;
      x -= step;
      if (std::fabs(step) < converged) break;
    }
    (*nodes)[i] = x;
    (*weights)[i] = 2 / ((1 - x * x) * derivative * derivative);
  }
}

}  // namespace velmor::engine::testing
