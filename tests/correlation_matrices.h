// Correlation matrices for the rectangle-probability tests, built from their structure
// (identity, equicorrelated, Markov in the given order, one-factor), and the closed forms
// of orthant probabilities of two and three variables by the arcsine formulas.
#pragma once

#include <cmath>
#include <cstddef>
#include <vector>

namespace velmor::testing {

struct Matrix {
  std::size_t n = 0;
  std::vector<double> entries;  // row-major, full
};

inline Matrix identity(std::size_t n) {
  Matrix m{n, std::vector<double>(n * n, 0.0)};
  for (std::size_t i = 0; i < n; ++i) m.entries[i * n + i] = 1.0;
  return m;
}

inline void set_pair(Matrix& m, std::size_t i, std::size_t j, double r) {
  m.entries[i * m.n + j] = r;
  m.entries[j * m.n + i] = r;
}

inline Matrix equicorrelated(std::size_t n, double rho) {
  Matrix m = identity(n);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < i; ++j) set_pair(m, i, j, rho);
  return m;
}

// Markov in the given order: R_ij = c_i c_(i+1) ... c_(j-1).
inline Matrix markov_matrix(const std::vector<double>& neighbour) {
  Matrix m = identity(neighbour.size() + 1);
  for (std::size_t i = 0; i < m.n; ++i) {
    double product = 1.0;
    for (std::size_t j = i + 1; j < m.n; ++j) {
      product *= neighbour[j - 1];
      set_pair(m, i, j, product);
    }
  }
  return m;
}

// R_ij = l_i l_j off the diagonal.
inline Matrix one_factor(const std::vector<double>& loadings) {
  Matrix m = identity(loadings.size());
  for (std::size_t i = 0; i < m.n; ++i)
    for (std::size_t j = 0; j < i; ++j) set_pair(m, i, j, loadings[i] * loadings[j]);
  return m;
}

constexpr double kPi = 3.14159265358979323846;

// Closed forms of upper orthants P(X > 0).
inline double bivariate_orthant(double r) { return 0.25 + std::asin(r) / (2.0 * kPi); }

inline double trivariate_orthant(double r01, double r02, double r12) {
  return 0.125 + (std::asin(r01) + std::asin(r02) + std::asin(r12)) / (4.0 * kPi);
}

}  // namespace velmor::testing
