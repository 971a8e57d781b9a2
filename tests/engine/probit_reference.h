// A binary probit regression written out for the engine's tests: a fixed simulated data
// set, its negative log-likelihood with the closed-form gradient and observed Hessian,
// and its maximum found by Newton's method, independently of the engine's minimiser.
//   nll = -sum_i [y_i log Phi(eta_i) + (1 - y_i) log Phi(-eta_i)],  eta_i = x_i' beta;
//   gradient = -sum_i q_i lambda(q_i eta_i) x_i,  q_i = 2 y_i - 1,  lambda = phi / Phi;
//   Hessian = sum_i lambda(q eta) (lambda(q eta) + q eta) x_i x_i'.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

namespace probit_reference {

struct Data {
  int rows = 0;
  int columns = 0;          // including the intercept column
  std::vector<double> x;    // rows x columns, row-major
  std::vector<double> y;    // 0 or 1
};

inline double normal_cdf(double t) { return 0.5 * std::erfc(-t / std::sqrt(2.0)); }
inline double normal_density(double t) { return std::exp(-0.5 * t * t) / std::sqrt(2.0 * M_PI); }

// Fixed linear congruential generator and Box-Muller normals.
struct Generator {
  std::uint64_t state;
  double uniform() {  // in (0, 1)
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return (static_cast<double>(state >> 11) + 0.5) * (1.0 / 9007199254740992.0);
  }
  double normal() { return std::sqrt(-2.0 * std::log(uniform())) * std::cos(2.0 * M_PI * uniform()); }
};

// rows observations: intercept, a uniform covariate on (-2, 2), a 0/1 covariate;
// true coefficients (-0.3, 0.8, -0.5).
inline Data simulate(int rows, std::uint64_t seed) {
  Data data;
  data.rows = rows;
  data.columns = 3;
  Generator generator{seed};
  const double beta[3] = {-0.3, 0.8, -0.5};
  for (int i = 0; i < rows; ++i) {
    const double row[3] = {1.0, -2.0 + 4.0 * generator.uniform(), generator.uniform() < 0.4 ? 1.0 : 0.0};
    double eta = 0.0;
    for (int j = 0; j < 3; ++j) {
      data.x.push_back(row[j]);
      eta += beta[j] * row[j];
    }
    data.y.push_back(eta + generator.normal() > 0.0 ? 1.0 : 0.0);
  }
  return data;
}

inline double eta_of(const Data& data, int i, const std::vector<double>& beta) {
  double eta = 0.0;
  for (int j = 0; j < data.columns; ++j) eta += data.x[i * data.columns + j] * beta[j];
  return eta;
}

inline double nll(const Data& data, const std::vector<double>& beta) {
  double sum = 0.0;
  for (int i = 0; i < data.rows; ++i) {
    const double q = 2.0 * data.y[i] - 1.0;
    sum -= std::log(normal_cdf(q * eta_of(data, i, beta)));
  }
  return sum;
}

// Score (gradient of the nll) of observation i alone.
inline std::vector<double> observation_gradient(const Data& data, int i, const std::vector<double>& beta) {
  const double q = 2.0 * data.y[i] - 1.0;
  const double t = q * eta_of(data, i, beta);
  const double lambda = normal_density(t) / normal_cdf(t);
  std::vector<double> g(data.columns);
  for (int j = 0; j < data.columns; ++j) g[j] = -q * lambda * data.x[i * data.columns + j];
  return g;
}

inline std::vector<double> gradient(const Data& data, const std::vector<double>& beta) {
  std::vector<double> g(data.columns, 0.0);
  for (int i = 0; i < data.rows; ++i) {
    const std::vector<double> gi = observation_gradient(data, i, beta);
    for (int j = 0; j < data.columns; ++j) g[j] += gi[j];
  }
  return g;
}

inline std::vector<double> hessian(const Data& data, const std::vector<double>& beta) {
  const int p = data.columns;
  std::vector<double> h(p * p, 0.0);
  for (int i = 0; i < data.rows; ++i) {
    const double q = 2.0 * data.y[i] - 1.0;
    const double t = q * eta_of(data, i, beta);
    const double lambda = normal_density(t) / normal_cdf(t);
    const double w = lambda * (lambda + t);
    for (int a = 0; a < p; ++a) {
      for (int b = 0; b < p; ++b) h[a * p + b] += w * data.x[i * p + a] * data.x[i * p + b];
    }
  }
  return h;
}

// Solves A z = r by Gauss-Jordan elimination with partial pivoting (A is p x p).
inline std::vector<double> solve(std::vector<double> a, std::vector<double> r, int p) {
  for (int k = 0; k < p; ++k) {
    int pivot = k;
    for (int i = k + 1; i < p; ++i) {
      if (std::fabs(a[i * p + k]) > std::fabs(a[pivot * p + k])) pivot = i;
    }
    for (int j = 0; j < p; ++j) std::swap(a[k * p + j], a[pivot * p + j]);
    std::swap(r[k], r[pivot]);
    for (int i = 0; i < p; ++i) {
      if (i == k) continue;
      const double factor = a[i * p + k] / a[k * p + k];
      for (int j = 0; j < p; ++j) a[i * p + j] -= factor * a[k * p + j];
      r[i] -= factor * r[k];
    }
  }
  for (int k = 0; k < p; ++k) r[k] /= a[k * p + k];
  return r;
}

// Inverse by solving for each unit vector.
inline std::vector<double> inverse(const std::vector<double>& a, int p) {
  std::vector<double> result(p * p);
  for (int j = 0; j < p; ++j) {
    std::vector<double> unit(p, 0.0);
    unit[j] = 1.0;
    const std::vector<double> column = solve(a, unit, p);
    for (int i = 0; i < p; ++i) result[i * p + j] = column[i];
  }
  return result;
}

// The maximum likelihood estimate by Newton's method from 0 (the probit log-likelihood is
// concave), iterated until the step no longer changes the estimate.
inline std::vector<double> newton_optimum(const Data& data) {
  std::vector<double> beta(data.columns, 0.0);
  for (int iteration = 0; iteration < 100; ++iteration) {
    const std::vector<double> step = solve(hessian(data, beta), gradient(data, beta), data.columns);
    double largest = 0.0;
    for (int j = 0; j < data.columns; ++j) {
      beta[j] -= step[j];
      largest = std::fmax(largest, std::fabs(step[j]));
    }
    if (largest < 1e-15) break;
  }
  return beta;
}

}  // namespace probit_reference
