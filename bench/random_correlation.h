// Random test problems of the rectangle-probability benchmarks: a small linear
// congruential generator with Box-Muller normals, and Gram correlation matrices of
// random rows (a common shift in the first column makes them mostly positive).
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

namespace velmor::bench {

struct Generator {
  std::uint64_t state;

  double uniform()
  {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return (static_cast<double>(state >> 11) + 0.5) * 0x1.0p-53;
  }
  double gaussian() { return std::sqrt(-2 * std::log(uniform())) * std::cos(6.283185307179586 * uniform()); }
};

// The n x n correlation of n random rows of `columns` normals, the first shifted by 1.5.
inline std::vector<double> gram_correlation(int n, int columns, Generator& g)
{
  std::vector<double> rows(static_cast<std::size_t>(n) * columns), r(static_cast<std::size_t>(n) * n);
  for (int i = 0; i < n; ++i)
    for (int k = 0; k < columns; ++k)
      rows[i * columns + k] = (k == 0 ? 1.5 : 0.0) + g.gaussian();
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) {
      double dot = 0, ii = 0, jj = 0;
      for (int k = 0; k < columns; ++k) {
        dot += rows[i * columns + k] * rows[j * columns + k];
        ii += rows[i * columns + k] * rows[i * columns + k];
        jj += rows[j * columns + k] * rows[j * columns + k];
      }
      r[i * n + j] = i == j ? 1.0 : dot / std::sqrt(ii * jj);
    }
  return r;
}

}  // namespace velmor::bench
