// Rank-1 lattice rules: the construction criterion and the fast component-by-component
// construction that wrote the table (see lattice.h; the table and its accessors are in
// lattice_table.cpp).
#include "mvn/lattice.h"

#include <cmath>
#include <complex>

namespace velmor::engine::mvn {

namespace {

constexpr double kPi = 3.14159265358979323846;

using Complex = std::complex<double>;

bool is_odd_prime(std::uint32_t n)
{
  if (n < 3 || n % 2 == 0)
    return false;
  for (std::uint32_t d = 3; d <= n / d; d += 2)
    if (n % d == 0)
      return false;
  return true;
}

std::uint32_t power_mod(std::uint64_t base, std::uint64_t exponent, std::uint64_t modulus)
{
  std::uint64_t result = 1;
  base %= modulus;
  while (exponent > 0) {
    if (exponent & 1)
      result = result * base % modulus;
    base = base * base % modulus;
    exponent >>= 1;
  }
  return static_cast<std::uint32_t>(result);
}

// Smallest primitive root of the odd prime p: g^((p-1)/q) != 1 for every prime q | p-1.
std::uint32_t primitive_root(std::uint32_t p)
{
  std::vector<std::uint32_t> factors;
  std::uint32_t rest = p - 1;
  for (std::uint32_t q = 2; q <= rest / q; ++q) {
    if (rest % q == 0) {
      factors.push_back(q);
      while (rest % q == 0)
        rest /= q;
    }
  }
  if (rest > 1)
    factors.push_back(rest);
  for (std::uint32_t g = 2;; ++g) {
    bool primitive = true;
    for (std::uint32_t q : factors)
      if (power_mod(g, (p - 1) / q, p) == 1) {
        primitive = false;
        break;
      }
    if (primitive)
      return g;
  }
}

// In-place radix-2 FFT of a power-of-two length; inverse = conjugate twiddles, unscaled.
void fft(std::vector<Complex>& data, bool inverse)
{
  const std::size_t n = data.size();
  for (std::size_t i = 1, j = 0; i < n; ++i) {
    std::size_t bit = n >> 1;
    for (; j & bit; bit >>= 1)
      j ^= bit;
    j ^= bit;
    if (i < j)
      std::swap(data[i], data[j]);
  }
  std::vector<Complex> twiddle(n / 2);
  const double sign = inverse ? 1.0 : -1.0;
  for (std::size_t k = 0; k < n / 2; ++k) {
    const double angle = 2 * kPi * static_cast<double>(k) / static_cast<double>(n);
    twiddle[k] = Complex(std::cos(angle), sign * std::sin(angle));
  }
  for (std::size_t length = 2; length <= n; length <<= 1) {
    const std::size_t half = length / 2;
    const std::size_t stride = n / length;
    for (std::size_t start = 0; start < n; start += length)
      for (std::size_t k = 0; k < half; ++k) {
        const Complex t = twiddle[k * stride] * data[start + k + half];
        data[start + k + half] = data[start + k] - t;
        data[start + k] += t;
      }
  }
}

}  // namespace

double lattice_weight(int component) { return 1.0 / (static_cast<double>(component) * component); }

double korobov_kernel(double x) { return 2 * kPi * kPi * (x * x - x + 1.0 / 6.0); }

double lattice_squared_error(std::uint32_t points, const std::uint32_t* generator, int dimensions)
{
  double sum = 0;
  for (std::uint32_t k = 0; k < points; ++k) {
    double product = 1;
    for (int j = 0; j < dimensions; ++j) {
      const std::uint64_t residue = static_cast<std::uint64_t>(k) * generator[j] % points;
      product *= 1 + lattice_weight(j + 1) * korobov_kernel(static_cast<double>(residue) / points);
    }
    sum += product;
  }
  return sum / points - 1;
}

bool construct_lattice(std::uint32_t points, int dimensions, std::vector<std::uint32_t>& generator)
{
  generator.clear();
  if (!is_odd_prime(points) || dimensions < 1)
    return false;

  // Candidates z = g^i and points k = g^-l (i, l = 0..M-1) turn the candidate sums
  //   T(i) = sum_{k=1}^{N-1} p(k) omega(frac(k z / N))
  // into the circular convolution T(i) = sum_l a(l) b(i - l mod M), a(l) = p(g^-l),
  // b(t) = omega(g^t / N). It is read off a linear convolution of a with b repeated
  // twice, over an FFT length L >= 2M (outputs M..2M-1 are free of wrap-around).
  const std::uint32_t n = points;
  const std::size_t m = n - 1;
  const std::uint32_t g = primitive_root(n);
  std::vector<std::uint32_t> power(m);
  power[0] = 1;
  for (std::size_t t = 1; t < m; ++t)
    power[t] = static_cast<std::uint32_t>(static_cast<std::uint64_t>(power[t - 1]) * g % n);

  std::size_t length = 1;
  while (length < 2 * m)
    length <<= 1;
  std::vector<Complex> kernel(length, Complex(0, 0));
  for (std::size_t t = 0; t < 2 * m; ++t)
    kernel[t] = korobov_kernel(static_cast<double>(power[t % m]) / n);
  fft(kernel, false);

  std::vector<double> product(n, 1.0);  // p(k) = prod over chosen components, k = 0..N-1
  std::vector<Complex> work(length);
  for (int component = 1; component <= dimensions; ++component) {
    std::uint32_t z = 1;
    if (component > 1) {
      std::fill(work.begin(), work.end(), Complex(0, 0));
      for (std::size_t l = 0; l < m; ++l)
        work[l] = product[power[(m - l) % m]];
      fft(work, false);
      for (std::size_t f = 0; f < length; ++f)
        work[f] *= kernel[f];
      fft(work, true);
      std::size_t best = 0;
      double best_sum = work[m].real();
      for (std::size_t i = 1; i < m; ++i) {
        const double sum = work[m + i].real();
        if (sum < best_sum) {
          best_sum = sum;
          best = i;
        }
      }
      z = power[best];
      // z and N - z give the same rule up to reflection: keep the smaller.
      if (z > n / 2)
        z = n - z;
    }
    generator.push_back(z);
    const double weight = lattice_weight(component);
    for (std::uint32_t k = 0; k < n; ++k) {
      const std::uint64_t residue = static_cast<std::uint64_t>(k) * z % n;
      product[k] *= 1 + weight * korobov_kernel(static_cast<double>(residue) / n);
    }
  }
  return true;
}

}  // namespace velmor::engine::mvn
