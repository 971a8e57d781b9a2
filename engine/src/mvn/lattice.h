// Rank-1 lattice rules for integration over the unit cube [0,1)^d.
//
// A rule with a prime number of points N and generating vector z has the points
// x_k = frac(k z / N), k = 0..N-1. The shipped vectors (lattice_table.cpp, written by
// engine/tools/make_lattice_table.cpp) are built component by component: z_1 = 1 and each
// further z_j in 1..N-1 minimises the squared worst-case error, given z_1..z_{j-1}, in the
// weighted Korobov space of smoothness 2 with product weights gamma_j = 1 / j^2:
//   e^2(z) = -1 + (1/N) sum_{k=0}^{N-1} prod_j (1 + gamma_j omega(frac(k z_j / N))),
//   omega(x) = 2 pi^2 (x^2 - x + 1/6).
// The search over candidates is the fast construction: with a primitive root g of N the
// candidate sums form a circular convolution of length N - 1, done by a zero-padded FFT,
// so a component costs O(N log N) instead of O(N^2). Limits: prime N, d <= 100 in the
// table; the rules' point counts roughly double from 31 to 1 048 573.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace velmor::engine::mvn {

// Dimensions and rules of the shipped table.
constexpr int kLatticeDimensions = 100;
constexpr int kLatticeRules = 16;

// Point count (prime) of table rule `rule`, 0 <= rule < kLatticeRules, increasing.
std::uint32_t lattice_points(int rule);

// Generating vector of table rule `rule`: kLatticeDimensions entries in 1..N-1.
const std::uint32_t* lattice_generator(int rule);

// Product weight of component j = 1, 2, ... of the construction criterion.
double lattice_weight(int component);

// omega(x) = 2 pi^2 B_2(x) for x in [0, 1): the one-dimensional kernel of the criterion.
double korobov_kernel(double x);

// Squared worst-case error e^2(z) of the rule (N, z[0..d-1]) in the weighted Korobov
// space above, summed directly over the N points (O(N d)); used to check constructions.
double lattice_squared_error(std::uint32_t points, const std::uint32_t* generator, int dimensions);

// Component-by-component construction of a generating vector of `dimensions` entries for
// the prime `points` (>= 3), by the fast search. Returns false (and leaves `generator`
// empty) when `points` is not an odd prime or `dimensions` < 1.
bool construct_lattice(std::uint32_t points, int dimensions, std::vector<std::uint32_t>& generator);

}  // namespace velmor::engine::mvn
